// Ends a command that runs too long or that the user interrupts: it asks
// the port to cancel first (a Send then returns with what it sent), gives
// the running call a moment to come back, and only then leaves the process
// itself, with one clear message.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "marvane/marvane.h"
#include "output.h"

namespace portctl {

class Watchdog {
public:
    enum class Reason { None, Timeout, Interrupt };

    Watchdog(Output* output, std::atomic<int>* interrupts, uint32_t timeoutMs, uint32_t graceMs = 2000);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The port to cancel; null before it exists and before it is given back.
    void SetPort(IPortControl* port);
    // What the command is doing, for the time-out message ("locking the printer").
    void SetStep(const char* step) { step_.store(step); }
    Reason Fired() const { return reason_.load(); }
    // True exactly once: the caller prints the final message.
    bool ClaimFinalMessage() { return !finalMessage_.exchange(true); }
    std::string TimeoutMessage() const;
    uint32_t TimeoutMs() const { return timeoutMs_; }
    // Stops the watch; the command has ended.
    void Finish();

private:
    void Run();
    void Fire(Reason reason);

    Output* output_;
    std::atomic<int>* interrupts_;
    uint32_t timeoutMs_;
    uint32_t graceMs_;
    std::atomic<Reason> reason_{Reason::None};
    std::atomic<bool> finalMessage_{false};
    std::atomic<bool> finished_{false};
    std::atomic<const char*> step_{"starting"};
    std::atomic<const char*> firedStep_{nullptr};  // the step when the limit passed
    std::mutex portLock_;  // held while the cancel runs, so the port is not given back meanwhile
    IPortControl* port_ = nullptr;
    std::thread cancel_;
    std::thread thread_;
};

}  // namespace portctl
