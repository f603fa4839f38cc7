/*
 * Checks starting, waiting for and closing threads. Body records its thread's id, blocks on the go
 * event and then counts a run, so a test decides when the thread may end.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/wait_until.h"

namespace {

struct Work {
    plat::EventHandle go = plat::EventCreate(false);
    std::atomic<int> runs{0};
    uint64_t threadId = 0;
    ~Work() { plat::EventClose(go); }
};

unsigned Body(void* p) {
    auto* w = static_cast<Work*>(p);
    w->threadId = plat::CurrentThreadId();
    plat::EventWait(w->go, plat::kInfinite);
    // This is the last use of the Work object, so a test that sees the count may destroy it even
    // without waiting for the thread.
    ++w->runs;
    return 0;
}

TEST(Thread, RunsTheEntryWithItsArgumentAndCanBeWaitedFor) {
    Work work;
    int error = -1;
    plat::ThreadHandle t = plat::ThreadStart(&Body, &work, &error);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(error, 0);
    // The go event is not set yet, so the thread cannot have ended and the wait must time out.
    EXPECT_EQ(plat::ThreadWait(t, 20), plat::WaitResult::Timeout);
    plat::EventSet(work.go);
    EXPECT_EQ(plat::ThreadWait(t, plat::kInfinite), plat::WaitResult::Signaled);
    EXPECT_EQ(plat::ThreadWait(t, 0), plat::WaitResult::Signaled) << "an ended thread stays ended";
    EXPECT_EQ(work.runs.load(), 1);
    EXPECT_NE(work.threadId, plat::CurrentThreadId());
    plat::ThreadClose(t);
}

TEST(Thread, StartWithoutEntryFailsWithAnErrorNumber) {
    int error = 0;
    EXPECT_EQ(plat::ThreadStart(nullptr, nullptr, &error), nullptr);
    EXPECT_NE(error, 0);
    EXPECT_EQ(plat::ThreadWait(nullptr, 0), plat::WaitResult::Failed);
}

TEST(Thread, ClosingTheHandleOfARunningThreadLetsItFinish) {
    Work work;
    plat::ThreadHandle t = plat::ThreadStart(&Body, &work, nullptr);
    ASSERT_NE(t, nullptr);
    plat::ThreadClose(t);
    plat::EventSet(work.go);
    // The handle is already closed, so the run count is the only way left to learn that the thread
    // has finished with work, which lives on this stack.
    testsupport::WaitUntil([&] { return work.runs.load() != 0; }, std::chrono::seconds(5));
    EXPECT_EQ(work.runs.load(), 1);
}

}  // namespace
