#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/event.h"
#include "platform/clock.h"
#include "support/wait_until.h"

namespace {

// A body that watches the stop event, as every thread of the module does.
struct Worker {
    CThread thread;
    CEvent release{false};
    std::atomic<int> runs{0};

    static unsigned UntilReleased(void* p) {
        auto* w = static_cast<Worker*>(p);
        ++w->runs;
        plat::EventHandle events[2] = {w->release.Handle(), w->thread.StopEvent()};
        plat::EventWaitAny(events, 2, plat::kInfinite);
        return 0;
    }
};

TEST(CThread, StartWhileRunningIsRefusedAndStartsNothing) {
    Worker w;
    ASSERT_TRUE(w.thread.Start(&Worker::UntilReleased, &w));
    EXPECT_TRUE(w.thread.IsRunning());
    EXPECT_FALSE(w.thread.Start(&Worker::UntilReleased, &w));
    w.release.Set();
    EXPECT_TRUE(w.thread.Wait(plat::kInfinite));
    EXPECT_EQ(w.runs.load(), 1);

    // Once it has ended, a new thread may start.
    w.release.Reset();
    ASSERT_TRUE(w.thread.Start(&Worker::UntilReleased, &w));
    w.release.Set();
    EXPECT_TRUE(w.thread.Wait(plat::kInfinite));
    EXPECT_EQ(w.runs.load(), 2);
    EXPECT_FALSE(w.thread.IsRunning());
}

TEST(CThread, WaitWithoutAThreadIsFalseAtOnce) {
    CThread t;
    EXPECT_FALSE(t.HasThread());
    EXPECT_FALSE(t.Wait(0));
    EXPECT_FALSE(t.Wait(plat::kInfinite));
}

TEST(CThread, WaitTimesOutWhileTheThreadRuns) {
    Worker w;
    ASSERT_TRUE(w.thread.Start(&Worker::UntilReleased, &w));
    EXPECT_FALSE(w.thread.Wait(20));
    w.release.Set();
    EXPECT_TRUE(w.thread.Wait(plat::kInfinite));
}

TEST(CThread, SetRaisesTheStopEventAndNeverResetsIt) {
    CThread t;
    t.Set(false);
    EXPECT_EQ(plat::EventWait(t.StopEvent(), 0), plat::WaitResult::Timeout);
    t.Set(true);
    t.Set(false);
    EXPECT_EQ(plat::EventWait(t.StopEvent(), 0), plat::WaitResult::Signaled);
}

TEST(CThread, DestructorStopsAndWaitsForTheThread) {
    std::atomic<int> runs{0};
    struct Ctx {
        plat::EventHandle stop;
        std::atomic<int>* runs;
    };
    auto* t = new CThread;
    Ctx ctx{t->StopEvent(), &runs};
    ASSERT_TRUE(t->Start(
        [](void* p) -> unsigned {
            auto* c = static_cast<Ctx*>(p);
            plat::EventWait(c->stop, plat::kInfinite);
            ++*c->runs;
            return 0;
        },
        &ctx));
    delete t;  // sets the stop event, then waits
    EXPECT_EQ(runs.load(), 1);
}

// Another thread waits on the thread while the owner restarts it: Start
// releases the ended thread's handle, which must not be the one the waiter
// is using (a freed handle shows under the sanitizers, or as a crash).
TEST(CThread, RestartWhileAnotherThreadWaitsKeepsTheWaitersHandleValid) {
    CThread t;
    auto quick = [](void*) -> unsigned { return 0; };
    ASSERT_TRUE(t.Start(quick, nullptr));
    std::atomic<bool> done{false};
    std::atomic<int> waits{0};
    std::thread waiter([&] {
        while (!done) {
            t.Wait(plat::kInfinite);
            t.IsRunning();
            ++waits;
        }
    });
    for (int i = 0; i < 500; ++i) {
        EXPECT_TRUE(t.Wait(plat::kInfinite));
        ASSERT_TRUE(t.Start(quick, nullptr));
    }
    done = true;
    waiter.join();
    EXPECT_TRUE(t.Wait(plat::kInfinite));
    EXPECT_GT(waits.load(), 0);
}

// A thread that never ran has nothing to wait for: its destructor returns,
// and whoever waits on its stop event is let go.
TEST(CThread, DestroyingANeverStartedThreadReleasesStopWaitersAndReturns) {
    auto* t = new CThread;
    const plat::EventHandle stop = t->StopEvent();
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        plat::EventWait(stop, plat::kInfinite);
        released = true;
    });
    plat::SleepMs(50);  // the waiter is inside its wait
    EXPECT_FALSE(released.load());
    std::atomic<bool> deleted{false};
    std::thread owner([&] {
        delete t;
        deleted = true;
    });
    testsupport::WaitUntil([&] { return deleted && released; }, std::chrono::seconds(10));
    EXPECT_TRUE(deleted.load()) << "the destructor waits for a thread that never ran";
    EXPECT_TRUE(released.load()) << "a waiter on the stop event is still held";
    if (!deleted || !released) {
        // Left hanging: the process ends with them.
        owner.detach();
        waiter.detach();
        return;
    }
    owner.join();
    waiter.join();
}

}  // namespace
