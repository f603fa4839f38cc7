// What the backend prints when cupsd runs it without arguments (lpinfo -v,
// an "add printer" dialog): the printers it finds on the local network,
// one device line each.
#pragma once

#include <cstdio>
#include <string>

#include "discovery.h"

namespace cupsbackend {

// The time a search takes unless MARVANE_DISCOVERY_TIMEOUT (milliseconds,
// 100 to 10000) says otherwise; well inside the time cupsd gives backends.
constexpr unsigned kListTimeoutMs = 3000;

// network marvane://ADDRESS?family=F "make-and-model" "info" "" ""
std::string DeviceLine(const discovery::Printer& printer);

// Searches the networks of this computer's interfaces and writes one device
// line per printer found. A search that cannot run writes a DEBUG: line to
// standard error; the backend still ends well (cupsd lists the others).
void ListPrinters(std::FILE* out);

}  // namespace cupsbackend
