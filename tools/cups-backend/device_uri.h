// The device URI of a queue that prints through the module:
//
//   marvane://ADDRESS?family=rova|zaz[&NAME=VALUE...]
//
// ADDRESS is a dotted IPv4 address. NAME is one of the open record's timing
// and counting settings (statusInterval, requestTimeout, boardBusyFailures,
// boardOfflineFailures, busyFailures, offlineFailures, offlineStatusInterval,
// probeTimeout, probeCount) or retry, the first wait in ms before the
// backend asks for the printer again. The SNMP community is refused here:
// every user can read a queue's URI, so it comes from the environment.
#pragma once

#include <cstdint>
#include <string>

#include "open_record.h"

namespace cupsbackend {

// The nine settings are the open record's; a queue polls more often and
// probes an offline printer longer than the suggested values.
struct DeviceUri : hostcommon::Timing {
    DeviceUri() {
        statusInterval = 500;
        probeTimeout = 1000;
    }

    std::string address;
    uint32_t family = MV_FAMILY_ROVA;

    uint32_t retryMs = 5000;  // doubled after every refused lock, up to kMaxRetryMs
};

constexpr uint32_t kMaxRetryMs = 60000;

// false with a message for the queue's log when the URI is not usable.
bool ParseDeviceUri(const std::string& uri, DeviceUri* out, std::string* error);

}  // namespace cupsbackend
