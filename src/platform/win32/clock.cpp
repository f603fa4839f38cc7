/*
 * Thin Win32 wrappers for sleeping and a wrapping 32-bit millisecond counter.
 */
#include "platform/clock.h"

#include <windows.h>

namespace plat {

uint32_t TickCount() { return static_cast<uint32_t>(GetTickCount()); }

void SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace plat
