// Ends the test process when a scope is not left in time: a call that hangs
// cannot be taken back, so the run reports what hung and exits at once (a
// failure CTest sees), instead of waiting for the test's time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class Watchdog {
public:
    Watchdog(std::string what, uint32_t limitMs) : what_(std::move(what)) {
        thread_ = std::thread([this, limitMs] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return left_; })) {
                std::fprintf(stderr, "\nwatchdog: %s did not return within %u ms; the run ends here\n", what_.c_str(),
                             limitMs);
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            left_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool left_ = false;
    std::thread thread_;
};

}  // namespace testsupport
