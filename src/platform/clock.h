// The 32-bit millisecond tick count and sleeping.
#pragma once

#include "platform/types.h"

namespace plat {

// Milliseconds since an arbitrary start; wraps after about 49.7 days.
// Differences are taken modulo 2^32 (see ElapsedMs).
uint32_t TickCount();

inline uint32_t ElapsedMs(uint32_t start, uint32_t now) { return now - start; }
// Milliseconds left of interval after elapsed; 0 when due.
inline uint32_t RemainingMs(uint32_t interval, uint32_t elapsed) { return elapsed < interval ? interval - elapsed : 0; }

void SleepMs(uint32_t ms);

}  // namespace plat
