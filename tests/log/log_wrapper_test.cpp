// The binding to the logging library: loading from a folder, its failure
// paths, release, and safety against threads that log meanwhile.
#include "log/log_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "capture.h"
#include "marvane/marvane.h"
#include "support/wait_until.h"

using logtest::CaptureSink;
using logtest::TestLibraryFolder;

namespace {

// Each test makes its own CLogWrapper as a local, so no component name or binding carries over
// from another test. The locals die before this member, so the sink still sees the terminate and
// unload events of their destructors.
class LogBindingTest : public ::testing::Test {
protected:
    CaptureSink sink;
};

TEST_F(LogBindingTest, BindsTheLibraryInTheFolderAndHandsRecordsOverWithTheComponent) {
    CLogWrapper log;
    ASSERT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
    EXPECT_TRUE(log.IsLoaded());
    EXPECT_EQ(sink.Count(kKvetInitialize), 1);

    log.Emit(PLAT_W("rec"));
    const uint8_t bytes[] = {1, 2, 3};
    log.EmitData(PLAT_W("data"), 3, bytes);
    // A null record is dropped: the three events below are the initialize and the two real
    // records.
    log.Emit(nullptr);
    const auto events = sink.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, kKvetLog);
    EXPECT_EQ(events[1].component, "PORT");
    EXPECT_EQ(events[1].record, "rec");
    EXPECT_EQ(events[2].kind, kKvetLogData);
    EXPECT_EQ(events[2].bytes, std::vector<uint8_t>(bytes, bytes + 3));
}

TEST_F(LogBindingTest, ASecondInitializeKeepsTheFirstBindingAndComponent) {
    CLogWrapper log;
    ASSERT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
    EXPECT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("OTHER")), 0u);
    // On an unbound wrapper a null path gives MV_S_NO_LOG_LIBRARY. Getting 0 here shows that the
    // check for an existing binding comes first.
    EXPECT_EQ(log.Initialize(nullptr, PLAT_W("OTHER")), 0u);
    log.Emit(PLAT_W("rec"));
    EXPECT_EQ(sink.Count(kKvetInitialize), 1);
    ASSERT_EQ(sink.Events().back().kind, kKvetLog);
    EXPECT_EQ(sink.Events().back().component, "PORT");
}

TEST_F(LogBindingTest, TerminateStopsAndUnloadsOnceAndTheBindingCanLoadAgain) {
    CLogWrapper log;
    ASSERT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
    log.Terminate();
    EXPECT_FALSE(log.IsLoaded());
    // The second call finds nothing bound, so the counts below stay at one each.
    log.Terminate();
    EXPECT_EQ(sink.Count(kKvetTerminate), 1);
    EXPECT_EQ(sink.Count(kKvetUnloaded), 1);

    log.Emit(PLAT_W("dropped"));
    EXPECT_TRUE(sink.Records().empty());

    // The component stays: a new binding without one still carries it.
    ASSERT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), nullptr), 0u);
    log.Emit(PLAT_W("again"));
    // Exactly one record also shows that the one emitted while unbound was discarded, not held
    // back for the next binding.
    ASSERT_EQ(sink.Records().size(), 1u);
    EXPECT_EQ(sink.Events().back().component, "PORT");
}

TEST_F(LogBindingTest, DestructionReleasesTheLibrary) {
    {
        CLogWrapper log;
        ASSERT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
    }
    // The closing brace has run the destructor, which must stop and unload the library without an
    // explicit Terminate.
    EXPECT_EQ(sink.Count(kKvetTerminate), 1);
    EXPECT_EQ(sink.Count(kKvetUnloaded), 1);
}

TEST_F(LogBindingTest, MissingLibraryOrUnusableFolderLoadsNothing) {
    CLogWrapper log;
    EXPECT_EQ(log.InitializeFromFolder(TestLibraryFolder("absent"), PLAT_W("PORT")), MV_S_NO_LOG_LIBRARY);
    EXPECT_EQ(log.InitializeFromFolder(plat::wstring(), PLAT_W("PORT")), MV_S_NO_LOG_LIBRARY);
    // A folder must end with the separator: a bare name would not be a path.
    plat::wstring noSeparator = TestLibraryFolder("capture");
    // The library does exist in this folder, so only the missing separator can make the load fail.
    noSeparator.pop_back();
    EXPECT_EQ(log.InitializeFromFolder(noSeparator, PLAT_W("PORT")), MV_S_NO_LOG_LIBRARY);
    // No path of the module's own file: nothing is loaded, no search path is tried.
    EXPECT_EQ(log.Initialize(nullptr, PLAT_W("PORT")), MV_S_NO_LOG_LIBRARY);
    EXPECT_FALSE(log.IsLoaded());
    log.Emit(PLAT_W("dropped"));
    log.Terminate();
    EXPECT_TRUE(sink.Events().empty());
}

TEST_F(LogBindingTest, ComponentGivenToAFailedInitializeIsKeptForALaterLoad) {
    CLogWrapper log;
    // The component is stored even though the load fails, and the null passed by the next call
    // leaves it as it was.
    EXPECT_EQ(log.InitializeFromFolder(TestLibraryFolder("absent"), PLAT_W("FIRST")), MV_S_NO_LOG_LIBRARY);
    ASSERT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), nullptr), 0u);
    log.Emit(PLAT_W("rec"));
    EXPECT_EQ(sink.Events().back().component, "FIRST");
}

TEST_F(LogBindingTest, LibraryWithoutLogDataIsTerminatedOnceAndUnloaded) {
    CLogWrapper log;
    EXPECT_EQ(log.InitializeFromFolder(TestLibraryFolder("nologdata"), PLAT_W("PORT")), MV_S_NO_LOG_LIBRARY);
    EXPECT_FALSE(log.IsLoaded());
    // The missing entry is found before the library is initialized, yet its terminate still runs
    // once before the unload. The later Terminate on the wrapper must not repeat it.
    EXPECT_EQ(sink.Count(kKvetInitialize), 0);
    EXPECT_EQ(sink.Count(kKvetTerminate), 1);
    EXPECT_EQ(sink.Count(kKvetUnloaded), 1);
    log.Terminate();
    EXPECT_EQ(sink.Count(kKvetTerminate), 1);
}

TEST_F(LogBindingTest, InitializeStatusIsReturnedAndTheLibraryUnloadedWithoutTerminate) {
    CLogWrapper log;
    // The library's own status comes back unchanged instead of MV_S_NO_LOG_LIBRARY. Unlike the
    // library without LogData, one that refuses to initialize is unloaded without its terminate
    // being called.
    EXPECT_EQ(log.InitializeFromFolder(TestLibraryFolder("init5"), PLAT_W("PORT")), 5u);
    EXPECT_FALSE(log.IsLoaded());
    EXPECT_EQ(sink.Count(kKvetInitialize), 1);
    EXPECT_EQ(sink.Count(kKvetTerminate), 0);
    EXPECT_EQ(sink.Count(kKvetUnloaded), 1);
}

TEST_F(LogBindingTest, InitializeFromSeveralThreadsAtOnceBindsOnce) {
    CLogWrapper log;
    // Holds the threads until all eight have been created, so that their calls overlap instead of
    // running one by one.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            // The threads that lose the race must get 0 as well, like any second initialize.
            if (log.InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")) != 0) ++failures;
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sink.Count(kKvetInitialize), 1);
}

TEST_F(LogBindingTest, TerminateWaitsForARecordInFlight) {
    CLogWrapper log;
    ASSERT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
    // Guards both flags. They share one condition variable, so each side waits on its own
    // predicate.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    sink.onEvent = [&](const logtest::CapturedEvent& e) {
        // Only the chosen record blocks; the terminate and unload events must pass, or the closer
        // could never finish.
        if (e.record != "hold") return;
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    std::thread writer([&] { log.Emit(PLAT_W("hold")); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Makes sure the writer is inside the library before the release starts; otherwise
        // Terminate could come first and the record would be dropped.
        cv.wait(lock, [&] { return entered; });
    }
    std::atomic<bool> terminated{false};
    // Terminate blocks until the writer returns, and the writer waits for this test to set
    // release, so calling it on the main thread would hang.
    std::thread closer([&] {
        log.Terminate();
        terminated = true;
    });
    // The release has begun once the binding is gone; it must not finish
    // while the record is still inside the library.
    testsupport::WaitUntil([&] { return !log.IsLoaded(); }, std::chrono::seconds(10));
    EXPECT_FALSE(log.IsLoaded());
    // Gives a Terminate that does not wait the time to finish and be caught by the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(terminated.load());
    // Can be read while the writer is blocked, because the sink runs onEvent before it takes the
    // lock on its events.
    EXPECT_EQ(sink.Count(kKvetTerminate), 0);
    // No new record gets in once the release has begun.
    log.Emit(PLAT_W("late"));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    writer.join();
    closer.join();
    // The handler refers to locals of this test, which the sink outlives. It is cleared only after
    // both threads are joined, so none can be running it.
    sink.onEvent = nullptr;
    const auto events = sink.Events();
    // Initialize, hold, terminate, unload: the order shows that the release waited, and the count
    // that the late record was dropped.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].record, "hold");
    EXPECT_EQ(events[2].kind, kKvetTerminate);
    EXPECT_EQ(events[3].kind, kKvetUnloaded);
}

TEST_F(LogBindingTest, ThreadsLogSafelyWhileTheLibraryIsBoundAndReleased) {
    CLogWrapper log;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Shared by all the writers, which are joined before it goes out of scope.
    const uint8_t bytes[4] = {9, 8, 7, 6};
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&] {
            while (!stop.load()) {
                log.Emit(PLAT_W("r"));
                log.EmitData(PLAT_W("d"), 4, bytes);
            }
        });
    }
    // Only this thread binds and releases, so each round gives exactly one initialize and one
    // terminate, while the writers run into every stage of both.
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(log.InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
        log.Terminate();
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(sink.Count(kKvetInitialize), 50);
    EXPECT_EQ(sink.Count(kKvetTerminate), 50);
    // Every record that got through was whole, and none arrived unbound:
    // between a Terminate and the next Initialize there is nothing.
    bool bound = false;
    // Replays the events in the order they were stored and tracks the binding. A record seen while
    // the flag is false reached the library before its initialize or after its terminate.
    for (const auto& e : sink.Events()) {
        if (e.kind == kKvetInitialize) bound = true;
        if (e.kind == kKvetTerminate) bound = false;
        if (e.kind == kKvetLog || e.kind == kKvetLogData) {
            EXPECT_TRUE(bound);
            EXPECT_EQ(e.component, "PORT");
            if (e.kind == kKvetLogData) EXPECT_EQ(e.bytes, std::vector<uint8_t>(bytes, bytes + 4));
        }
    }
}

}  // namespace
