/*
 * Holds the base behaviour the printer families share: a private copy of the port's settings,
 * polling intervals, this computer's address list and a query-failure flag. The constructor takes
 * the copy and the destructor releases it, while the property and channel objects are only
 * borrowed. Address listing converts each host-order entry to network order before the loopback
 * test, since that test reads octets by memory position.
 */
#include "device/ethernet_device.h"

#include <cstring>
#include <new>

#include "platform/socket.h"
#include "port/open_params.h"
#include "port/property.h"

namespace {

// The category of the module's own property reads.
constexpr uint32_t kOwnCategory = 1;

}  // namespace

uint32_t CEthernetDevice::ToNetworkOrder(uint32_t hostOrder) {
    // Shifts fix the octet order whatever the CPU's endianness: 0xC0A80001 is stored as C0 A8 00
    // 01.
    const uint8_t bytes[4] = {static_cast<uint8_t>(hostOrder >> 24), static_cast<uint8_t>(hostOrder >> 16),
                              static_cast<uint8_t>(hostOrder >> 8), static_cast<uint8_t>(hostOrder)};
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof bytes);
    return value;
}

uint32_t CEthernetDevice::ToHostOrder(uint32_t networkOrder) {
    uint8_t bytes[4];
    std::memcpy(bytes, &networkOrder, sizeof bytes);
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

CEthernetDevice::CEthernetDevice(CPropertyEthernet* properties, CCommunicateEthernet* channels,
                                 const PortOpenParams* settings, uint64_t id, std::atomic<uint8_t>* cancelFlag)
    : properties_(properties), channels_(channels), id_(id), cancelFlag_(cancelFlag) {
    settings_ = CopyPortOpenParams(settings);
    // Points into the copy, so it is valid only as long as settings_ and is null when the copy is.
    ethernetSettings_ = settings_ ? settings_->ethernet : nullptr;
}

CEthernetDevice::~CEthernetDevice() {
    ReleasePortOpenParams(settings_);
    ethernetSettings_ = nullptr;
    failedQueries_ = 0;
}

uint32_t CEthernetDevice::GetStatusInterval() {
    if (!settings_ || !ethernetSettings_ || !properties_) return kNoSettingsStatusIntervalMs;
    if (properties_->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE))
        return ethernetSettings_->offlineStatusInterval;
    return ethernetSettings_->statusInterval;
}

uint32_t CEthernetDevice::GetReceiveInterval() { return kReceiveIntervalMs; }

bool CEthernetDevice::GetLocalAddresses(std::vector<uint32_t>* addresses) {
    if (!addresses) return false;
    // Cleared up front, so every later failure leaves the caller an empty list.
    addresses->clear();
    // The platform lists the addresses in host order; grow the buffer until
    // the whole list fits.
    std::vector<uint32_t> own;
    size_t count = 0;
    for (size_t capacity = 16;; capacity *= 2) {
        try {
            own.assign(capacity, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!plat::LocalAddresses(own.data(), own.size(), &count)) return false;
        // A full buffer may mean a cut list: 16 entries in 16 slots cause a retry with 32. At 4096
        // the result is taken even if full.
        if (count < capacity || capacity >= 4096) break;
    }
    try {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t address = ToNetworkOrder(own[i]);
            if (!IsLoopback(address)) addresses->push_back(address);
        }
    } catch (const std::bad_alloc&) {
        // push_back can throw midway; a partial list must not pass for the whole one.
        addresses->clear();
        return false;
    }
    return !addresses->empty();
}

// Hands out the model's own copy, which the destructor releases.
PortOpenParams* CEthernetDevice::GetSettings() { return settings_; }

bool CEthernetDevice::IsLoopback(uint32_t address) {
    uint8_t octet[4];
    std::memcpy(octet, &address, sizeof octet);
    if (octet[0] != 127) return false;
    if (octet[1] != 0 && octet[1] != 255) return true;
    return !(octet[2] == octet[1] && octet[3] == octet[1]);
}

bool CEthernetDevice::GetQueryFailed() { return queryFailed_; }

void CEthernetDevice::SetQueryFailed(bool value) { queryFailed_ = value; }
