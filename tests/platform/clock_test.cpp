/*
 * Checks the 32-bit millisecond arithmetic on a table of start, now and interval values, including
 * a counter that wraps and an overdue interval, and then that the real counter moves during a
 * sleep.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

struct TickCase {
    uint32_t start, now, interval;
    uint32_t elapsed, remaining;
};

class TickArithmetic : public ::testing::TestWithParam<TickCase> {};

TEST_P(TickArithmetic, WrapsModulo2To32) {
    const TickCase& c = GetParam();
    EXPECT_EQ(plat::ElapsedMs(c.start, c.now), c.elapsed);
    EXPECT_EQ(plat::RemainingMs(c.interval, plat::ElapsedMs(c.start, c.now)), c.remaining);
}

// In the second row 0x10 - 0xFFFFFFF0 wraps to 0x20, that is 32, and 100 - 32 leaves 68. An
// overdue interval stops at 0 instead of wrapping to a huge wait.
INSTANTIATE_TEST_SUITE_P(Cases, TickArithmetic,
                         ::testing::Values(TickCase{100, 150, 100, 50, 50},                // plain
                                           TickCase{0xFFFFFFF0u, 0x10, 100, 0x20, 68},     // across the wrap
                                           TickCase{5, 105, 100, 100, 0},                  // due exactly
                                           TickCase{5, 500, 100, 495, 0},                  // overdue
                                           TickCase{0, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu}));  // long wait stays long

TEST(Clock, TickCountAdvancesWhileSleeping) {
    const uint32_t start = plat::TickCount();
    plat::SleepMs(100);
    EXPECT_GE(plat::ElapsedMs(start, plat::TickCount()), 20u);
}

}  // namespace
