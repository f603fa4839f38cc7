// Finds the printers of both families on the local network.
//
// Every address of the plan (or its broadcast address) is asked two
// questions: the SNMP system group and the control protocol's
// identification. A device that answers the identification is a Rova
// printer. One that answers only SNMP is asked for a listener on port 9100
// in its TCP connection table (under its own address or 0.0.0.0): with one
// it is a raw port-9100 printer, which the ZAZ family drives. Anything else
// is not a printer of ours and is not listed.
//
// Bounded: datagrams go out at most at the given rate, only to addresses of
// the plan's networks (and to those that answered from inside them), and
// the search ends at its time-out whatever is still outstanding.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "network.h"

namespace discovery {

enum class Family { Rova, Zaz };
const char* FamilyName(Family family);  // "rova", "zaz"

struct Printer {
    uint32_t address = 0;
    Family family = Family::Rova;
    std::string identification;  // Rova: the identification text
    std::string description;     // the SNMP system description, when it answered
    std::string objectId;        // the SNMP system object identifier, dotted
    // The text to show: the identification for Rova (or the description
    // when the identification is empty), the description for ZAZ.
    std::string Text() const;
};

// What one address said; Classify decides what it is.
struct Answers {
    bool identification = false;  // answered the control protocol's identification
    bool snmp = false;            // answered the SNMP system query
    bool listener = false;        // lists a listener on port 9100
};
// False when the device is not listed.
bool Classify(const Answers& answers, Family* family);

constexpr uint32_t kDefaultTimeoutMs = 3000;
// Datagrams per second: two per address, so 200 addresses a second, and as
// many ARP requests a second on the link.
constexpr uint32_t kDefaultRate = 400;

struct Settings {
    uint32_t timeoutMs = kDefaultTimeoutMs;
    uint32_t rate = kDefaultRate;
    // Ends the search early when it is not zero (Ctrl-C).
    const std::atomic<int>* stop = nullptr;
};

struct Result {
    bool ok = false;
    std::string error;              // when not ok
    std::vector<Printer> printers;  // by address
    uint64_t addressesAsked = 0;    // addresses of sweeps asked before the time-out
    uint64_t addressesLeft = 0;     // addresses of sweeps the time-out left unasked
    bool stopped = false;           // ended by Settings::stop
};

Result Discover(const Plan& plan, const Settings& settings);

}  // namespace discovery
