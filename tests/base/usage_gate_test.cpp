/*
 * Checks who waits for whom at a UsageGate: one thread holds the gate while another tries to enter
 * or destroy it, and an atomic flag shows whether it got through. The short sleeps give the other
 * thread time to reach its wait; a slow start can only let a check pass, not fail it.
 */
#include "base/usage_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"

namespace {

TEST(UsageGate, ExclusiveEntryWaitsForBothSharedHolders) {
    UsageGate gate;
    gate.EnterShared();
    gate.EnterShared();
    EXPECT_EQ(gate.SharedCount(), 2);

    std::atomic<bool> inside{false};
    std::thread exclusive([&] {
        gate.EnterExclusive();
        inside = true;
        gate.LeaveExclusive();
    });
    plat::SleepMs(40);
    EXPECT_FALSE(inside.load());
    gate.LeaveShared();
    plat::SleepMs(40);
    EXPECT_FALSE(inside.load()) << "one shared holder is still inside";
    gate.LeaveShared();
    exclusive.join();
    EXPECT_TRUE(inside.load());
    EXPECT_EQ(gate.SharedCount(), 0);
}

TEST(UsageGate, SharedHoldersWaitWhileAnExclusiveHolderIsInside) {
    UsageGate gate;
    gate.EnterExclusive();
    std::atomic<bool> entered{false};
    std::thread shared([&] {
        SharedUse use(gate);
        entered = true;
    });
    plat::SleepMs(40);
    EXPECT_FALSE(entered.load());
    gate.LeaveExclusive();
    shared.join();
    EXPECT_TRUE(entered.load());
}

// Both entries are made on one thread, so a gate that made its own exclusive holder wait would
// hang here.
TEST(UsageGate, TheExclusiveHolderMayAlsoEnterShared) {
    UsageGate gate;
    ExclusiveUse exclusive(gate);
    {
        SharedUse use(gate);
        EXPECT_EQ(gate.SharedCount(), 1);
    }
    EXPECT_EQ(gate.SharedCount(), 0);
}

TEST(UsageGate, TeardownWaitsForTheLastSharedHolder) {
    auto* gate = new UsageGate;
    gate->EnterShared();
    std::atomic<bool> left{false};
    std::thread holder([&] {
        plat::SleepMs(40);
        // Set before LeaveShared, because the delete may return as soon as the last holder has
        // left.
        left = true;
        gate->LeaveShared();
    });
    delete gate;
    EXPECT_TRUE(left.load());
    holder.join();
}

}  // namespace
