// CEvent's own rules on top of the platform event (whose waits, pulses and
// threads tests/platform/sync_test.cpp covers): what its slots map to and
// what its boolean wait answers.
#include "base/event.h"

#include <gtest/gtest.h>

namespace {

TEST(CEvent, WaitIsFalseOnlyWhenTheTimeOutPasses) {
    CEvent set(true);
    CEvent reset(false);
    EXPECT_TRUE(set.Wait(0));
    EXPECT_FALSE(reset.Wait(0));
    EXPECT_TRUE(set.WaitFor(0));
    EXPECT_FALSE(reset.WaitFor(0));
}

TEST(CEvent, SetWithFalseResetsAndPulseLeavesItReset) {
    CEvent e(false);
    e.Set(true);
    EXPECT_TRUE(e.Wait(0));
    e.Set(false);
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    e.Pulse();
    EXPECT_FALSE(e.Wait(0));
    EXPECT_NE(e.Handle(), nullptr);
    EXPECT_EQ(e.Handle(), e.EventHandle());
}

}  // namespace
