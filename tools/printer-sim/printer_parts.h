// What the printer's own files share: the job marker, the simulator's own
// system identifiers, texts for logs and the lock every setting takes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "printer.h"
#include "snmp.h"

namespace printersim {

constexpr uint64_t kNoJob = ~uint64_t(0);

// The simulator's own identifiers, one per family, under the enterprise
// number of the Rova object.
const snmp::Oid kRovaSysObjectId = {1, 3, 6, 1, 4, 1, 9473, 1, 1};
const snmp::Oid kZazSysObjectId = {1, 3, 6, 1, 4, 1, 9473, 1, 2};

inline std::string Hex32(uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Long texts from the network are kept and logged only up to the cap.
inline std::string CapText(std::string text) {
    if (text.size() <= kMaxRequestText) return text;
    const std::string more = "... (" + std::to_string(text.size()) + " characters)";
    text.resize(kMaxRequestText - more.size());
    return text + more;
}

// Faults, settings and readings take the simulator's lock; the I/O thread
// holds it while it serves a printer.
#define PRINTER_LOCKED std::lock_guard<std::mutex> guard(sim_->mutex_)

}  // namespace printersim
