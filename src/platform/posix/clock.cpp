/*
 * Reads ticks from the monotonic clock, which setting the system time does not move, and sleeps
 * with nanosleep.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace plat {

uint32_t TickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // Keeps the low 32 bits: 4294967301 ms gives 5.
    return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) {
    // 1500 ms splits into 1 s and 500000000 ns, since nanosleep rejects nanoseconds of a full
    // second.
    timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    // A signal cuts nanosleep short; sleep the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace plat
