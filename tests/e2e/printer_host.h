// What the tests that print to simulated printers on the test network share,
// on Linux and under Wine: the host's open record for one printer, and waits
// on what the host sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "marvane/marvane.h"

namespace e2e {

// The record's timing values: short, so that a fault shows within a second.
struct Timings {
    uint32_t statusInterval = 200;
    uint32_t requestTimeout = 300;
    uint32_t failures = 1;  // each of the four busy and offline thresholds
    uint32_t probeTimeout = 200;
};

// An open record with its Ethernet part and address text, kept together.
struct OpenRecord {
    OpenRecord(const std::string& address, uint32_t family, const Timings& t = Timings()) {
        for (char c : address) text.push_back(static_cast<MvChar>(c));
        text.push_back(0);
        ethernet.address = text.data();
        ethernet.statusInterval = t.statusInterval;
        ethernet.offlineStatusInterval = t.statusInterval;
        ethernet.requestTimeout = t.requestTimeout;
        ethernet.boardBusyFailures = t.failures;
        ethernet.boardOfflineFailures = t.failures;
        ethernet.busyFailures = t.failures;
        ethernet.offlineFailures = t.failures;
        ethernet.probeTimeout = t.probeTimeout;
        ethernet.probeCount = 1;
        record.version = MV_OPEN_VERSION;
        record.portType = MV_PORT_ETHERNET;
        record.deviceFamily = family;
        record.ethernet = &ethernet;
    }
    OpenRecord(const OpenRecord&) = delete;
    OpenRecord& operator=(const OpenRecord&) = delete;
    std::vector<MvChar> text;
    EthernetOpenParams ethernet{};
    PortOpenParams record{};
};

// Polls until pred() is true; false after ms.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The info words of the recorder's events with this code, in order.
template <typename Recorder>
std::vector<uint32_t> Codes(Recorder& r, uint32_t code) {
    std::vector<uint32_t> out;
    for (const auto& e : r.Events()) {
        if (e.code == code) out.push_back(e.info);
    }
    return out;
}

// True when wanted appears in seen in this order (other values may lie between).
inline bool InOrder(const std::vector<uint32_t>& seen, const std::vector<uint32_t>& wanted) {
    size_t i = 0;
    for (uint32_t v : seen) {
        if (i < wanted.size() && v == wanted[i]) ++i;
    }
    return i == wanted.size();
}

}  // namespace e2e
