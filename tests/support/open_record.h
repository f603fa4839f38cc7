// An Ethernet open record for tests: the record, its Ethernet part and the
// address text it points to, kept together; the timings are the test's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "marvane/marvane.h"
#include "platform/socket.h"

namespace testsupport {

struct OpenRecord {
    // The printer at this address text; every timing is 0 until the test
    // sets it on `ethernet`.
    OpenRecord(const std::string& addressText, uint32_t family) {
        for (char c : addressText) address.push_back(static_cast<MvChar>(static_cast<unsigned char>(c)));
        address.push_back(0);
        ethernet.address = address.data();
        record.version = MV_OPEN_VERSION;
        record.portType = MV_PORT_ETHERNET;
        record.deviceFamily = family;
        record.ethernet = &ethernet;
    }
    // The printer at a host-order IPv4 address.
    OpenRecord(uint32_t hostOrderAddress, uint32_t family)
        : OpenRecord(plat::FormatDottedAddress(hostOrderAddress), family) {}
    // The record points into itself.
    OpenRecord(const OpenRecord&) = delete;
    OpenRecord& operator=(const OpenRecord&) = delete;

    // The status interval while the printer answers and while it is offline.
    void SetStatusIntervals(uint32_t ms) {
        ethernet.statusInterval = ms;
        ethernet.offlineStatusInterval = ms;
    }
    // The four busy and offline thresholds.
    void SetFailures(uint32_t count) {
        ethernet.boardBusyFailures = count;
        ethernet.boardOfflineFailures = count;
        ethernet.busyFailures = count;
        ethernet.offlineFailures = count;
    }

    std::vector<MvChar> address;
    EthernetOpenParams ethernet{};
    PortOpenParams record{};
};

}  // namespace testsupport
