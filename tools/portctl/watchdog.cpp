#include "watchdog.h"

#include <chrono>

#include "host_os.h"

namespace portctl {

namespace {
uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

Watchdog::Watchdog(Output* output, std::atomic<int>* interrupts, uint32_t timeoutMs, uint32_t graceMs)
    : output_(output), interrupts_(interrupts), timeoutMs_(timeoutMs), graceMs_(graceMs) {
    thread_ = std::thread([this] { Run(); });
}

Watchdog::~Watchdog() { Finish(); }

void Watchdog::SetPort(IPortControl* port) {
    std::lock_guard<std::mutex> guard(portLock_);
    port_ = port;
}

std::string Watchdog::TimeoutMessage() const {
    const char* step = firedStep_.load();
    return "timed out after " + std::to_string(timeoutMs_) + " ms while " + (step != nullptr ? step : step_.load());
}

void Watchdog::Fire(Reason reason) {
    firedStep_.store(step_.load());
    Reason none = Reason::None;
    if (!reason_.compare_exchange_strong(none, reason)) return;
    // CancelOperation may wait while an Open or Close holds the port, so it
    // runs on a thread of its own and the grace period below still counts.
    cancel_ = std::thread([this] {
        std::lock_guard<std::mutex> guard(portLock_);
        if (port_ != nullptr) port_->CancelOperation();
    });
}

void Watchdog::Run() {
    const uint64_t start = NowMs();
    uint64_t firedAt = 0;
    while (!finished_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (finished_.load()) break;
        uint64_t now = NowMs();
        int interrupts = interrupts_ != nullptr ? interrupts_->load() : 0;
        if (interrupts >= 2) {
            if (ClaimFinalMessage()) output_->Error("interrupted again; leaving at once");
            ExitNow(130);
        }
        if (reason_.load() == Reason::None) {
            if (interrupts >= 1) {
                Fire(Reason::Interrupt);
            } else if (timeoutMs_ != 0 && now - start >= timeoutMs_) {
                Fire(Reason::Timeout);
            }
            if (reason_.load() != Reason::None) firedAt = now;
            continue;
        }
        // The command had its chance to end after the cancel; a module call
        // that still waits is left behind.
        if (now - firedAt >= graceMs_) {
            bool timeout = reason_.load() == Reason::Timeout;
            // The process ends now; the cancel thread may still be inside the module.
            if (cancel_.joinable()) cancel_.detach();
            if (ClaimFinalMessage()) output_->Error(timeout ? TimeoutMessage() : std::string("interrupted"));
            ExitNow(timeout ? 4 : 130);
        }
    }
}

void Watchdog::Finish() {
    finished_.store(true);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (cancel_.joinable()) cancel_.join();
}

}  // namespace portctl
