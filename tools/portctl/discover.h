// portctl discover: the printers of both families on the local network.
#pragma once

#include <atomic>

#include "options.h"

namespace portctl {

// Searches, prints one line (or JSON object) per printer found and a
// summary; returns the exit status. Needs no module.
int RunDiscover(const Options& options, std::atomic<int>* interrupts);

}  // namespace portctl
