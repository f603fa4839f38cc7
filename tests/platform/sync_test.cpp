/*
 * Checks the critical section, manual-reset events and the wait on several events, using second
 * threads where ownership or waking matters. Event tests go through a fixture that closes the
 * handles afterwards. Waiter threads are started, given a short sleep to reach the wait, released,
 * and joined before the final checks.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "support/wait_until.h"

namespace {

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
    plat::CriticalSection cs;
    cs.Enter();
    cs.Enter();
    bool otherGot = true;
    // The try must run on another thread, because the owner may enter again and would always
    // succeed.
    std::thread([&] { otherGot = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGot);
    cs.Leave();
    std::thread([&] { otherGot = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGot) << "one Leave for two Enters must keep it held";
    cs.Leave();
    std::thread([&] {
        otherGot = cs.TryEnter();
        // The thread that entered must also leave, or cs would be destroyed while held.
        if (otherGot) cs.Leave();
    }).join();
    EXPECT_TRUE(otherGot);
}

class EventTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& e : events) plat::EventClose(e);
    }
    // A test can make at most four events, the size of the array. TearDown also passes the unused
    // null entries to EventClose.
    plat::EventHandle Make(bool set) {
        plat::EventHandle e = plat::EventCreate(set);
        events[count++] = e;
        return e;
    }
    plat::EventHandle events[4] = {};
    int count = 0;
};

TEST_F(EventTest, ZeroWaitReportsTheStateWithoutChangingIt) {
    plat::EventHandle e = Make(true);
    EXPECT_EQ(plat::EventWait(e, 0), plat::WaitResult::Signaled);
    EXPECT_EQ(plat::EventWait(e, 0), plat::WaitResult::Signaled) << "manual reset: a wait does not consume it";
    EXPECT_TRUE(plat::EventReset(e));
    EXPECT_EQ(plat::EventWait(e, 0), plat::WaitResult::Timeout);
    EXPECT_EQ(plat::EventWait(nullptr, 0), plat::WaitResult::Failed);
}

TEST_F(EventTest, SetReleasesAWaiter) {
    plat::EventHandle e = Make(false);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(plat::EventWait(e, plat::kInfinite), plat::WaitResult::Signaled);
        woke = true;
    });
    plat::SleepMs(20);
    EXPECT_FALSE(woke.load());
    plat::EventSet(e);
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST_F(EventTest, PulseReleasesCurrentWaitersAndLeavesItReset) {
    plat::EventHandle e = Make(false);
    std::atomic<int> woke{0}, started{0};
    auto waiter = [&] {
        ++started;
        // Adds 1 only for a signalled wait; the limit of 5000 ms lets a missed pulse end as a
        // wrong count instead of a hang.
        woke += plat::EventWait(e, 5000) == plat::WaitResult::Signaled;
    };
    std::thread a(waiter);
    std::thread b(waiter);
    // Starting a thread can take long on a loaded machine; from "started" to
    // the wait itself is only a few instructions.
    testsupport::WaitUntil([&] { return started.load() >= 2; }, std::chrono::seconds(5));
    plat::SleepMs(50);  // both are waiting by now
    plat::EventPulse(e);
    a.join();
    b.join();
    EXPECT_EQ(woke.load(), 2);
    EXPECT_EQ(plat::EventWait(e, 0), plat::WaitResult::Timeout);
}

TEST_F(EventTest, WaitAnyReturnsTheLowestSetEvent) {
    plat::EventHandle list[3] = {Make(false), Make(true), Make(true)};
    // Events 1 and 2 are both set and the lower index wins. The events stay set after a wait, so
    // each is reset by hand to reach the next result.
    EXPECT_EQ(plat::EventWaitAny(list, 3, 0), 1);
    plat::EventReset(list[1]);
    EXPECT_EQ(plat::EventWaitAny(list, 3, 0), 2);
    plat::EventReset(list[2]);
    EXPECT_EQ(plat::EventWaitAny(list, 3, 10), plat::kWaitAnyTimeout);
}

TEST_F(EventTest, WaitAnyWakesOnASetFromAnotherThread) {
    plat::EventHandle list[2] = {Make(false), Make(false)};
    std::thread setter([&] {
        plat::SleepMs(20);
        plat::EventSet(list[1]);
    });
    EXPECT_EQ(plat::EventWaitAny(list, 2, plat::kInfinite), 1);
    setter.join();
}

TEST_F(EventTest, WaitAnyRefusesBadArguments) {
    plat::EventHandle list[2] = {Make(false), nullptr};
    EXPECT_EQ(plat::EventWaitAny(list, 2, 0), plat::kWaitAnyFailed);
    EXPECT_EQ(plat::EventWaitAny(nullptr, 1, 0), plat::kWaitAnyFailed);
    EXPECT_EQ(plat::EventWaitAny(list, 0, 0), plat::kWaitAnyFailed);
}

}  // namespace
