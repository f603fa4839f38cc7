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

namespace cupsbackend {

struct DeviceUri {
    std::string address;
    uint32_t family = 1;  // 0 ZAZ, 1 Rova

    uint32_t statusInterval = 500;
    uint32_t requestTimeout = 1000;
    uint32_t boardBusyFailures = 2;
    uint32_t boardOfflineFailures = 3;
    uint32_t busyFailures = 2;
    uint32_t offlineFailures = 3;
    uint32_t offlineStatusInterval = 2000;
    uint32_t probeTimeout = 1000;
    uint32_t probeCount = 1;

    uint32_t retryMs = 5000;  // doubled after every refused lock, up to kMaxRetryMs
};

constexpr uint32_t kMaxRetryMs = 60000;

// false with a message for the queue's log when the URI is not usable.
bool ParseDeviceUri(const std::string& uri, DeviceUri* out, std::string* error);

}  // namespace cupsbackend
