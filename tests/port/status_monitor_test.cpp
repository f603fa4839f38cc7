// The status monitor of CCommonPort, driven through the scripted transport.
#include "port/common_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "port/test_port.h"
#include "support/wait_until.h"

namespace {

using porttest::OpenRecord;
using porttest::Recorder;
using porttest::TestPort;
using namespace std::chrono_literals;

constexpr uint32_t kHour = 3600u * 1000u;

using testsupport::WaitUntil;

class Monitor : public ::testing::Test {
protected:
    // Opens with the monitor running and waits for its first pass.
    void OpenAndWaitForFirstPass() {
        ASSERT_EQ(port.Open(&record.record, 3), MV_OK);
        ASSERT_TRUE(WaitUntil([&] { return port.idleTicks.load() >= 1; }));
    }
    Recorder recorder;
    OpenRecord record;
    TestPort port{&recorder};
};

TEST_F(Monitor, InitialPollReportsTheStatusEvenWhenItEqualsTheStoredOne) {
    port.startMonitor = false;
    port.deviceStatus = MV_STATUS_OFFLINE;  // a new store already holds 2
    ASSERT_EQ(port.Open(&record.record, 3), MV_OK);
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, MV_EVENT_STATUS);
    EXPECT_EQ(events[0].category, 1u);
    EXPECT_EQ(events[0].info, MV_STATUS_OFFLINE);
}

// The first pass polls status and receive and ticks at once; afterwards the
// thread sleeps until the next poll is due, however large the interval (an
// interval read as a negative number would make it spin). Both receive
// modes: timed polls, and polls when the transport's receive signal is set.
class MonitorIntervals : public Monitor, public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {};

TEST_P(MonitorIntervals, FirstPassPollsEverythingThenTheThreadSleeps) {
    const uint32_t interval = std::get<0>(GetParam());
    port.signalled = std::get<1>(GetParam());
    port.statusInterval = interval;
    port.receiveInterval = interval;
    port.idleInterval = interval;
    OpenAndWaitForFirstPass();
    ASSERT_TRUE(WaitUntil([&] { return port.receivePolls.load() >= 1 && port.statusIntervalCalls.load() >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(port.statusPolls.load(), 2);  // Open's initial poll and the first pass
    EXPECT_EQ(port.receivePolls.load(), 1);
    EXPECT_EQ(port.idleTicks.load(), 1);
    EXPECT_EQ(port.statusIntervalCalls.load(), 1);
    EXPECT_EQ(port.MonitorPasses(), 1u);  // one pass, then one long wait
}

INSTANTIATE_TEST_SUITE_P(LargeIntervals, MonitorIntervals,
                         ::testing::Combine(::testing::Values(kHour, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu,
                                                              0xFFFFFFFFu),
                                            ::testing::Bool()));

// Fixture for the tests run in both receive modes (parameter: signalled).
class MonitorModes : public Monitor, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { port.signalled = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, MonitorModes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Signalled" : "Timed"; });

TEST_P(MonitorModes, ReceivedDataIsHandedOverInOrderAndTheReceivePollRepeatsAtOnce) {
    port.statusInterval = kHour;
    port.receiveInterval = kHour;  // only the repeat after data can fetch the later pieces
    port.idleInterval = kHour;
    port.QueueData({1, 2, 3});
    port.QueueData({4});
    port.QueueData({5, 6});
    OpenAndWaitForFirstPass();
    ASSERT_TRUE(recorder.WaitForCount(4));  // initial status + three data events
    EXPECT_EQ(recorder.Data(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    for (const auto& e : recorder.Events()) {
        if (e.code == MV_EVENT_DATA) {
            EXPECT_EQ(e.category, 0u);
        }
    }
    // The fourth poll finds nothing; the next would be an hour later.
    ASSERT_TRUE(WaitUntil([&] { return port.receivePolls.load() >= 4; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port.receivePolls.load(), 4);
}

TEST_P(MonitorModes, NoReceivePollWhileReceivingIsSwitchedOffOrThePrinterIsOffline) {
    for (bool offline : {false, true}) {
        Recorder events;
        TestPort local(&events);
        local.signalled = GetParam();
        local.startMonitor = false;
        local.deviceStatus = offline ? MV_STATUS_OFFLINE : MV_STATUS_ONLINE;
        local.QueueData({9});
        ASSERT_EQ(local.Open(&record.record, 3), MV_OK);
        if (!offline) {
            ASSERT_EQ(local.SetInternal(MV_PROP_RECEIVE_OFF, 1), MV_OK);
        }
        local.StartMonitor();
        ASSERT_TRUE(WaitUntil([&] { return local.idleTicks.load() >= 1; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(local.receivePolls.load(), 0) << (offline ? "offline" : "switched off");
        EXPECT_TRUE(events.Data().empty());
    }
}

TEST_F(Monitor, StatusSwitchSuspendsPollsButRefreshesStillComplete) {
    port.statusInterval = kHour;
    OpenAndWaitForFirstPass();
    ASSERT_EQ(port.Lock(), MV_OK);
    ASSERT_EQ(port.SetProperty(0, MV_PROP_STATUS_OFF, 1), MV_OK);
    const int polls = port.statusPolls.load();
    for (int i = 0; i < 3; ++i) {
        port.Updated().Reset();
        port.Refresh();
        ASSERT_TRUE(port.Updated().Wait(10000));
    }
    EXPECT_EQ(port.statusPolls.load(), polls);

    ASSERT_EQ(port.SetProperty(0, MV_PROP_STATUS_OFF, 0), MV_OK);
    port.Updated().Reset();
    port.Refresh();
    ASSERT_TRUE(port.Updated().Wait(10000));
    EXPECT_EQ(port.statusPolls.load(), polls + 1);
}

TEST_F(Monitor, SwitchingStatusPollsOffWaitsForThePollInProgress) {
    port.statusInterval = kHour;
    std::mutex mutex;
    std::condition_variable cv;
    bool inPoll = false, release = false;
    std::atomic<bool> armed{false};
    port.statusHook = [&]() -> uint32_t {
        if (!armed.load()) return MV_STATUS_ONLINE;
        std::unique_lock<std::mutex> guard(mutex);
        inPoll = true;
        cv.notify_all();
        cv.wait(guard, [&] { return release; });
        return MV_STATUS_ONLINE;
    };
    OpenAndWaitForFirstPass();
    ASSERT_EQ(port.Lock(), MV_OK);
    armed = true;
    port.Refresh();
    {
        std::unique_lock<std::mutex> guard(mutex);
        ASSERT_TRUE(cv.wait_for(guard, 10s, [&] { return inPoll; }));
    }
    std::atomic<bool> returned{false};
    std::thread host([&] {
        EXPECT_EQ(port.SetProperty(0, MV_PROP_STATUS_OFF, 1), MV_OK);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    {
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
    }
    cv.notify_all();
    host.join();
    EXPECT_TRUE(returned.load());
}

TEST_F(Monitor, StopEndsAWaitingThreadAndIsImmediateWithoutAThread) {
    TestPort neverStarted(nullptr);
    neverStarted.StopMonitor();

    port.statusInterval = kHour;
    port.receiveInterval = kHour;
    port.idleInterval = kHour;
    OpenAndWaitForFirstPass();
    port.StopMonitor();  // would hang if the wait ignored the stop request
    const int ticks = port.idleTicks.load();
    port.Refresh();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port.idleTicks.load(), ticks);
    EXPECT_EQ(port.Close(), MV_OK);
}

// ---- Receive polls driven by the transport's signal ----------------------------

class SignalledMonitor : public Monitor {
protected:
    void SetUp() override {
        port.signalled = true;
        port.statusInterval = kHour;
        port.receiveInterval = 10;  // not used while the signal drives the polls
        port.idleInterval = kHour;
        OpenAndWaitForFirstPass();
        ASSERT_TRUE(WaitUntil([&] { return port.receivePolls.load() >= 1; }));
        recorder.Clear();
    }
    // Passes made while nothing should wake the thread (a spin makes thousands).
    uint64_t PassesDuring(std::chrono::milliseconds span) {
        const uint64_t before = port.MonitorPasses();
        std::this_thread::sleep_for(span);
        return port.MonitorPasses() - before;
    }
};

TEST_F(SignalledMonitor, IdleThreadWakesOnlyForTheSignal) {
    EXPECT_EQ(PassesDuring(100ms), 0u);  // timed polls at 10 ms would make about ten
    port.QueueData({1, 2});
    ASSERT_TRUE(recorder.WaitForCount(1));
    EXPECT_EQ(recorder.Data(), (std::vector<uint8_t>{1, 2}));
    // The poll after the data finds nothing; then the thread sleeps again.
    ASSERT_TRUE(WaitUntil([&] { return port.receivePolls.load() >= 3; }));
    EXPECT_LE(PassesDuring(50ms), 1u);
}

// A producer thread queues while the monitor takes: a wake-up lost between
// the monitor's reset and the producer's set would leave data behind (the
// intervals are an hour, so nothing else would fetch it).
TEST_F(SignalledMonitor, DataQueuedWhileTheMonitorTakesIsNeitherLostNorReordered) {
    constexpr int kPieces = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kPieces; ++i) {
            port.QueueData({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
            if (i % 64 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    producer.join();
    // Each piece may cost a round trip through a slow system (Wine on busy
    // cores), so there is no deadline for the whole: only a stretch with no
    // new data at all counts as a hang.
    size_t received = 0;
    for (;;) {
        const size_t before = received;
        const bool grew = WaitUntil(
            [&] {
                received = recorder.Data().size();
                return received >= 2u * kPieces || received != before;
            },
            60s);
        ASSERT_TRUE(grew) << "no data for 60 s after " << received << " of " << 2 * kPieces << " bytes";
        if (received >= 2u * kPieces) break;
    }
    const std::vector<uint8_t> data = recorder.Data();
    ASSERT_EQ(data.size(), 2u * kPieces);
    for (int i = 0; i < kPieces; ++i) {
        ASSERT_EQ(data[2 * i] | data[2 * i + 1] << 8, i) << "piece " << i;
    }
}

// Data that arrives just after a read found the queue empty: the signal it
// sets must survive until the next wait.
TEST_F(SignalledMonitor, DataQueuedRightAfterAnEmptyReadIsFetched) {
    std::atomic<int> left{3};
    port.onEmptyRead = [&] {
        if (left.load() > 0) port.QueueData({static_cast<uint8_t>(left.fetch_sub(1))});
    };
    port.QueueData({9});
    ASSERT_TRUE(WaitUntil([&] { return recorder.Data() == std::vector<uint8_t>{9, 3, 2, 1}; }));
    port.StopMonitor();  // before the hook's captures go
}

// While receive polls are suspended the set signal stays out of the wait
// (else every wait would end at once); the data comes once they resume.
TEST_F(SignalledMonitor, SuspendedReceivingDoesNotSpinOnASetSignal) {
    ASSERT_EQ(port.Lock(), MV_OK);
    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "switched off");
        recorder.Clear();
        if (offline) {
            port.deviceStatus = MV_STATUS_OFFLINE;
            port.Updated().Reset();
            port.Refresh();
            ASSERT_TRUE(port.Updated().Wait(10000));
        } else {
            ASSERT_EQ(port.SetProperty(0, MV_PROP_RECEIVE_OFF, 1), MV_OK);
        }
        const int polls = port.receivePolls.load();
        port.QueueData({7});
        // At most one pass for a wait that began before the switch was seen.
        EXPECT_LE(PassesDuring(100ms), 1u);
        EXPECT_EQ(port.receivePolls.load(), polls);
        EXPECT_TRUE(port.SignalSet());
        EXPECT_TRUE(recorder.Data().empty());

        if (offline) {
            port.deviceStatus = MV_STATUS_ONLINE;
            port.Refresh();
        } else {
            ASSERT_EQ(port.SetProperty(0, MV_PROP_RECEIVE_OFF, 0), MV_OK);  // wakes the thread itself
        }
        ASSERT_TRUE(WaitUntil([&] { return recorder.Data() == std::vector<uint8_t>{7}; }));
    }
}

TEST_F(SignalledMonitor, DataQueuedWithoutTheSignalIsCollectedAtTheNextStatusPoll) {
    port.QueueDataSilently({5});
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(recorder.Data().empty());
    port.Refresh();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Data() == std::vector<uint8_t>{5}; }));
}

// ---- The busy debounce, by polls made directly (no thread) ---------------------

class Debounce : public Monitor {
protected:
    void SetUp() override {
        port.startMonitor = false;
        ASSERT_EQ(port.Open(&record.record, 3), MV_OK);  // online, reported
        recorder.Clear();
    }
    void Poll(uint32_t status) {
        port.deviceStatus = status;
        port.PollStatus(false);
    }
};

TEST_F(Debounce, ShortBusySpellsAreNotReported) {
    Poll(MV_STATUS_BUSY);
    Poll(MV_STATUS_ONLINE);
    // A second short spell well after the first is judged on its own.
    std::this_thread::sleep_for(60ms);
    Poll(MV_STATUS_BUSY);
    Poll(MV_STATUS_ONLINE);
    EXPECT_TRUE(recorder.Statuses().empty());
    EXPECT_EQ(port.Property(MV_PROP_PRINTER_STATUS), MV_STATUS_ONLINE);
}

TEST_F(Debounce, SustainedBusyIsReportedAndOtherChangesAtOnce) {
    Poll(MV_STATUS_BUSY);
    EXPECT_TRUE(recorder.Statuses().empty());
    std::this_thread::sleep_for(60ms);
    Poll(MV_STATUS_BUSY);
    Poll(MV_STATUS_BUSY);
    Poll(MV_STATUS_ONLINE);
    Poll(MV_STATUS_OFFLINE);
    Poll(MV_STATUS_OFFLINE);
    EXPECT_EQ(recorder.Statuses(), (std::vector<uint32_t>{MV_STATUS_BUSY, MV_STATUS_ONLINE, MV_STATUS_OFFLINE}));
    EXPECT_EQ(port.Property(MV_PROP_PRINTER_STATUS), MV_STATUS_OFFLINE);
}

}  // namespace
