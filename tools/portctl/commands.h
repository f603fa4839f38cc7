// portctl's commands. Each returns the process's exit status.
#pragma once

#include <atomic>
#include <cstdint>

#include "options.h"

namespace portctl {

// Exit statuses (the help text lists them).
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitModule = 3,
    kExitTimeout = 4,
    kExitOffline = 5,
    kExitLockedByOther = 6,
    kExitJobBroken = 7,  // the connection was replaced after part of the job went out
    kExitInterrupted = 130,
};

// The exit status for a module result that ends a command.
int ExitCodeForResult(uint32_t result);

// Runs the parsed command. interrupts counts Ctrl-C presses.
int RunCommand(const Options& options, std::atomic<int>* interrupts);

}  // namespace portctl
