// Deep copies of the host's open record. Every owner inside the module keeps
// its own copy and releases it when it closes; a copy is never shared.
#pragma once

#include "marvane/marvane.h"

// Null when source is null, not version MV_OPEN_VERSION, not port type
// MV_PORT_ETHERNET, or memory runs out. The copy's ethernet (and its
// address) may be null when the source had none.
PortOpenParams* CopyPortOpenParams(const PortOpenParams* source);
// Releases a copy made by CopyPortOpenParams; null is ignored.
void FreePortOpenParams(PortOpenParams* record);
// In the port's own copy, the status intervals (statusInterval and
// offlineStatusInterval) that lie in 2900..3100 ms inclusive are raised to
// 3100; other values stay. Null records and records without an Ethernet
// part are left alone. Never applied to the host's record.
void RaiseStatusIntervals(PortOpenParams* copy);
// Releases the copy held in *member and clears the member.
inline void ReleasePortOpenParams(PortOpenParams*& member) {
    FreePortOpenParams(member);
    member = nullptr;
}
