// The system side of the power listener, played by the test: the shared
// tests (power_listener_test.cpp) drive it the same way on every backend;
// each backend's file defines MakePowerSystem and its own tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/record_capture.h"

namespace powertest {

// The records of one test: bound while it exists.
using RecordCapture = testsupport::ScopedRecordCapture;

inline std::string Dump(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

class PowerSystem {
public:
    virtual ~PowerSystem() = default;
    // Empty when the system side is up, else what is missing.
    virtual std::string NotReady() = 0;
    // Waits until the system sees whether the module asks it to wait before
    // a suspend (while some port holds its printer); false when it never does.
    virtual bool SeesHold(bool held) = 0;
    // Sends a suspend and waits until the system would go on; returns the
    // journal position of that moment, -1 when it never came.
    virtual int Suspend() = 0;
    // Sends a resume and waits until the module has handled it; returns the
    // journal position of that moment, -1 when it never came.
    virtual int Resume() = 0;
    // Nothing the listener made is left in the system.
    virtual bool ListenerGone() = 0;
};

std::unique_ptr<PowerSystem> MakePowerSystem();

}  // namespace powertest
