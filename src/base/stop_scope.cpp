/*
 * Holds one flag pointer per thread; scopes and pauses replace it and put the saved one back, so
 * they must end in reverse order on the thread that made them.
 */
#include "base/stop_scope.h"

#include "platform/clock.h"

namespace {

thread_local const std::atomic<bool>* t_flag = nullptr;

}  // namespace

StopScope::StopScope(const std::atomic<bool>* flag) : saved_(t_flag) { t_flag = flag; }

StopScope::~StopScope() { t_flag = saved_; }

bool StopScope::Stopped() {
    const std::atomic<bool>* flag = t_flag;
    return flag != nullptr && flag->load();
}

bool StopScope::Sleep(uint32_t ms) {
    const uint32_t t0 = plat::TickCount();
    // Sleep(120) sleeps 50, 50 and 20 ms if each slice is exact.
    for (;;) {
        if (Stopped()) return false;
        const uint32_t elapsed = plat::ElapsedMs(t0, plat::TickCount());
        if (elapsed >= ms) return true;
        const uint32_t left = ms - elapsed;
        plat::SleepMs(left < kSliceMs ? left : kSliceMs);
    }
}

StopScope::Pause::Pause() : saved_(t_flag) { t_flag = nullptr; }

StopScope::Pause::~Pause() { t_flag = saved_; }
