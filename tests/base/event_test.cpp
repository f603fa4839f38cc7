#include "base/event.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(CEvent, ZeroWaitIsTrueWhenSignalledAndFalseWhenReset) {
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
}

TEST(CEvent, SetFromAnotherThreadEndsAWait) {
    CEvent e(false);
    std::thread t([&] { e.Set(); });
    EXPECT_TRUE(e.Wait(plat::kInfinite));
    t.join();
}

}  // namespace
