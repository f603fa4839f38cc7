/*
 * Copies an open record into separate zeroed heap blocks for the record, its Ethernet part and the
 * address text, and frees the same three again. Copying accepts just the version and port type
 * that freeing checks before it follows the ethernet pointer, so the two conditions must change
 * together. Raising the intervals is a separate step that edits an existing copy in place.
 */
#include "port/open_params.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kIntervalBandLow = 2900;
constexpr uint32_t kIntervalBandHigh = 3100;

void RaiseInterval(uint32_t& interval) {
    // Both ends count: 2900 and 3000 become 3100, while 2899 and 3101 stay.
    if (interval >= kIntervalBandLow && interval <= kIntervalBandHigh) interval = kIntervalBandHigh;
}

MvChar* DuplicateText(const MvChar* text) {
    if (text == nullptr) return nullptr;
    size_t length = 0;
    while (text[length] != 0) ++length;
    // The extra unit carries the terminator: a text of two units takes three, and an empty text
    // yields a one-unit block, not null.
    auto* copy = static_cast<MvChar*>(std::malloc((length + 1) * sizeof(MvChar)));
    if (copy != nullptr) std::memcpy(copy, text, (length + 1) * sizeof(MvChar));
    return copy;
}

}  // namespace

PortOpenParams* CopyPortOpenParams(const PortOpenParams* source) {
    if (source == nullptr || source->version != MV_OPEN_VERSION || source->portType != MV_PORT_ETHERNET) {
        return nullptr;
    }
    // Zeroed memory leaves ethernet null, so the early return below hands out a record that
    // FreePortOpenParams can release.
    auto* copy = static_cast<PortOpenParams*>(std::calloc(1, sizeof(PortOpenParams)));
    if (copy == nullptr) return nullptr;
    copy->version = source->version;
    copy->portType = source->portType;
    copy->deviceFamily = source->deviceFamily;
    if (source->ethernet == nullptr) return copy;

    auto* ethernet = static_cast<EthernetOpenParams*>(std::calloc(1, sizeof(EthernetOpenParams)));
    if (ethernet == nullptr) {
        std::free(copy);
        return nullptr;
    }
    const EthernetOpenParams& from = *source->ethernet;
    // A failed duplication leaves the address null; the channels refuse to open then.
    ethernet->address = DuplicateText(from.address);
    ethernet->statusInterval = from.statusInterval;
    ethernet->requestTimeout = from.requestTimeout;
    ethernet->boardBusyFailures = from.boardBusyFailures;
    ethernet->boardOfflineFailures = from.boardOfflineFailures;
    ethernet->busyFailures = from.busyFailures;
    ethernet->offlineFailures = from.offlineFailures;
    ethernet->offlineStatusInterval = from.offlineStatusInterval;
    ethernet->probeTimeout = from.probeTimeout;
    ethernet->probeCount = from.probeCount;
    copy->ethernet = ethernet;
    return copy;
}

void FreePortOpenParams(PortOpenParams* record) {
    if (record == nullptr) return;
    if (record->version == MV_OPEN_VERSION && record->portType == MV_PORT_ETHERNET && record->ethernet != nullptr) {
        // The address goes first, because its pointer lives in the block freed next.
        std::free(const_cast<MvChar*>(record->ethernet->address));
        std::free(record->ethernet);
    }
    std::free(record);
}

void RaiseStatusIntervals(PortOpenParams* copy) {
    if (copy == nullptr || copy->ethernet == nullptr) return;
    RaiseInterval(copy->ethernet->statusInterval);
    RaiseInterval(copy->ethernet->offlineStatusInterval);
}
