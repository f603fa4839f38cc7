// What the hosts in tools/ put in a port's open record: the printer's
// address and family and the nine timing and counting settings, with the
// names they are given on a command line and in a device URI. Uses only the
// public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "marvane/marvane.h"

namespace hostcommon {

// The nine settings, with the values the host guide suggests.
struct Timing {
    uint32_t statusInterval = 1000;
    uint32_t requestTimeout = 1000;
    uint32_t boardBusyFailures = 2;
    uint32_t boardOfflineFailures = 3;
    uint32_t busyFailures = 2;
    uint32_t offlineFailures = 3;
    uint32_t offlineStatusInterval = 2000;
    uint32_t probeTimeout = 500;
    uint32_t probeCount = 1;
};

// One setting: its name in a device URI (the open record's field name), its
// command-line option, and where it is kept.
struct TimingSetting {
    const char* name;
    const char* option;
    uint32_t Timing::*field;
};
extern const TimingSetting kTimingSettings[9];

// The setting called name ("statusInterval") or option ("--status-interval");
// null when there is none.
const TimingSetting* FindTimingSettingByName(const std::string& name);
const TimingSetting* FindTimingSettingByOption(const std::string& option);

// The module takes every value as it stands; these are the ones that make a
// port misbehave without another sign: one line each, naming the setting
// and what the user will see (empty when none).
std::vector<std::string> TimingWarnings(const Timing& timing);

// How a number may be written: a device URI takes decimal digits only (at
// most ten); a command line also takes 0x and hex digits (at most twenty
// characters in all).
enum class NumberText { Decimal, DecimalOrHex };

// text as a number from 0 to max; false for anything else (a sign, a unit,
// a space, nothing, or more than max).
bool ParseNumber(const std::string& text, NumberText form, uint64_t max, uint64_t* value);

// Sets one of the nine settings from text, a number from 0 to 0xFFFFFFFF;
// false, with the setting unchanged, for anything else.
bool SetTiming(const TimingSetting& setting, const std::string& text, NumberText form, Timing* timing);

// "rova" or "zaz" to the open record's deviceFamily; false for any other name.
bool FamilyByName(const std::string& name, uint32_t* family);

// An Ethernet open record and the storage its pointers lead to, so that it
// stays valid as long as this object.
class OpenRecord {
public:
    OpenRecord() = default;
    OpenRecord(const OpenRecord&) = delete;
    OpenRecord& operator=(const OpenRecord&) = delete;

    // Fills the record for the printer at a dotted IPv4 address.
    const PortOpenParams* Set(const std::string& address, uint32_t family, const Timing& timing);
    const PortOpenParams* Get() const { return &record_; }

private:
    std::basic_string<MvChar> address_;
    EthernetOpenParams ethernet_{};
    PortOpenParams record_{};
};

}  // namespace hostcommon
