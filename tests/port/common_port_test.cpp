/*
 * Drives the common port code through a TestPort whose announcement, write and completion steps
 * can be scripted and are counted. It covers the answers of a closed port, event delivery, locking
 * and properties, and above all Send: checks first, then the announcement, repeated until
 * accepted, then writes until all data is taken, then the wait for completion. The fixtures build
 * on each other, OpenPort opening the port and SendTest also locking it. The tables of Send cases
 * share one port across their rows, so each row first restores the lock and the printer status.
 */
#include "port/common_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "port/test_port.h"
#include "support/job_bytes.h"

namespace {

using porttest::OpenRecord;
using porttest::Recorder;
using porttest::TestPort;
using Clock = std::chrono::steady_clock;

using testsupport::CountingPattern;

// ---- A port that is not open ------------------------------------------------

struct ClosedCase {
    const char* name;
    std::function<uint32_t(TestPort&)> call;
    uint32_t expected;
};

// Runs each operation on a port that was never opened and on one that was closed while locked, so
// it also shows that Close leaves no lock behind.
TEST(CommonPortClosed, EveryHostOperationAnswersAsAClosedPort) {
    const std::vector<ClosedCase> cases = {
        {"Lock", [](TestPort& p) { return p.Lock(); }, MV_E_NOT_OPEN},
        {"Unlock", [](TestPort& p) { return p.Unlock(); }, MV_E_NOT_OPEN},
        {"Send",
         [](TestPort& p) {
             const uint8_t byte = 1;
             uint32_t sent = 0xAAAA;
             // Send must leave *sent alone on a closed port, while GetProperty below sets its
             // output to 0; both start from a value that would show a difference.
             const uint32_t r = p.Send(0, 100, &byte, 1, &sent);
             EXPECT_EQ(sent, 0xAAAAu);
             return r;
         },
         MV_E_NOT_OPEN},
        {"CancelOperation", [](TestPort& p) { return p.CancelOperation(); }, MV_E_NOT_OPEN},
        {"GetProperty",
         [](TestPort& p) {
             uint64_t value = 99;
             const uint32_t r = p.GetProperty(0, MV_PROP_PRINTER_STATUS, &value);
             EXPECT_EQ(value, 0u);
             return r;
         },
         MV_E_NOT_OPEN},
        // A closed port never holds the printer.
        {"SetProperty", [](TestPort& p) { return p.SetProperty(0, MV_PROP_BUSY_WRITE, 1); }, MV_E_NOT_LOCKED},
    };
    for (bool usedBefore : {false, true}) {
        Recorder recorder;
        OpenRecord record;
        TestPort port(&recorder);
        port.startMonitor = false;
        if (usedBefore) {
            ASSERT_EQ(port.Open(&record.record, 5), MV_OK);
            ASSERT_EQ(port.Lock(), MV_OK);
            ASSERT_EQ(port.Close(), MV_OK);
        }
        for (const ClosedCase& c : cases) {
            EXPECT_EQ(c.call(port), c.expected) << c.name << (usedBefore ? " after Close" : " on a new port");
        }
        EXPECT_EQ(port.writeCalls.load(), 0);
    }
}

// ---- Events -------------------------------------------------------------------

TEST(CommonPortEvents, NullReceiverDropsEventsAndThePortStillWorks) {
    OpenRecord record;
    TestPort port(nullptr);
    port.startMonitor = false;
    uint32_t info[2] = {0, 10054};
    // With no receiver to ask, the event's answer is 0.
    EXPECT_EQ(port.OnCommunicateEvent(MV_EVENT_CHANNEL_ERROR, 2, info, 0, nullptr), 0u);
    ASSERT_EQ(port.Open(&record.record, 1), MV_OK);  // its initial status event goes nowhere
    ASSERT_EQ(port.Lock(), MV_OK);
    const std::vector<uint8_t> data = CountingPattern(10);
    uint32_t sent = 0;
    EXPECT_EQ(port.Send(0, 100, data.data(), 10, &sent), MV_OK);
    EXPECT_EQ(sent, 10u);
}

TEST(CommonPortEvents, EventsReachTheReceiverUnchangedWithItsAnswer) {
    Recorder recorder;
    recorder.answer = 0x123456789ull;
    TestPort port(&recorder);
    uint32_t info[2] = {0, 10054};
    uint8_t bytes[3] = {1, 2, 3};
    // The answer needs 33 bits, so a path that cut it to 32 would return 0x23456789 and fail.
    EXPECT_EQ(port.OnCommunicateEvent(MV_EVENT_CHANNEL_ERROR, 2, info, 0, nullptr), 0x123456789ull);
    EXPECT_EQ(port.OnCommunicateEvent(MV_EVENT_DATA, 0, nullptr, 3, bytes), 0x123456789ull);
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, MV_EVENT_CHANNEL_ERROR);
    EXPECT_EQ(events[0].category, 2u);
    EXPECT_EQ(events[0].info, 0u);
    EXPECT_EQ(events[1].code, MV_EVENT_DATA);
    EXPECT_EQ(events[1].data, (std::vector<uint8_t>{1, 2, 3}));
}

// ---- Lock, Unlock and the property operations ---------------------------------

class OpenPort : public ::testing::Test {
protected:
    void SetUp() override {
        port.startMonitor = false;
        ASSERT_EQ(port.Open(&record.record, 7), MV_OK);
    }
    Recorder recorder;
    OpenRecord record;
    // Declared last because it holds the address of recorder and is opened with record: members
    // are destroyed in reverse order, so the port goes first.
    TestPort port{&recorder};
};

TEST_F(OpenPort, LockSetsTheLockStateAndUnlockClearsStateAndSwitches) {
    ASSERT_EQ(port.Lock(), MV_OK);
    EXPECT_EQ(port.Property(MV_PROP_LOCK_STATE), 1u);
    for (uint32_t id : {MV_PROP_BUSY_WRITE, MV_PROP_RECEIVE_OFF, MV_PROP_STATUS_OFF}) {
        ASSERT_EQ(port.SetProperty(0, id, 1), MV_OK) << id;
    }
    ASSERT_EQ(port.SetProperty(0, MV_PROP_UNSENT_BYTES, 9), MV_OK);
    EXPECT_EQ(port.Unlock(), MV_OK);
    // Unlock sets properties 0 to 3 back to 0 but keeps the unsent count, so a host can still read
    // it after giving the lock back.
    for (uint32_t id = 0; id <= 3; ++id) EXPECT_EQ(port.Property(id), 0u) << id;
    EXPECT_EQ(port.Property(MV_PROP_UNSENT_BYTES), 9u);
}

TEST_F(OpenPort, HostMayChangePropertiesOnlyWhileLockedButReadThemAlways) {
    uint64_t value = 99;
    EXPECT_EQ(port.GetProperty(0, MV_PROP_PRINTER_STATUS, &value), MV_OK);
    EXPECT_EQ(value, MV_STATUS_ONLINE);  // from the initial poll
    EXPECT_EQ(port.SetProperty(0, MV_PROP_BUSY_WRITE, 1), MV_E_NOT_LOCKED);
    EXPECT_EQ(port.CancelOperation(), MV_E_NOT_LOCKED);
    ASSERT_EQ(port.Lock(), MV_OK);
    EXPECT_EQ(port.SetProperty(0, MV_PROP_BUSY_WRITE, 1), MV_OK);
    // The lock state is read-only for the host even while it holds the lock; tests change it
    // through SetInternal instead.
    EXPECT_EQ(port.SetProperty(0, MV_PROP_LOCK_STATE, 0), MV_S_READ_ONLY);
    EXPECT_EQ(port.GetProperty(0, MV_PROP_BUSY_WRITE, &value), MV_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(port.GetProperty(0, 9, &value), MV_E_NOT_SUPPORTED);
}

// ---- Send -------------------------------------------------------------------------

class SendTest : public OpenPort {
protected:
    void SetUp() override {
        // The base SetUp must run first, since Lock on a port that is not open fails.
        OpenPort::SetUp();
        ASSERT_EQ(port.Lock(), MV_OK);
    }
    const std::vector<uint8_t> data = CountingPattern(20000);
};

// Each row must be refused with the right code before any step towards the printer. Failed
// argument and lock checks leave *sent and the unsent count as they were, while an offline printer
// is found later, so *sent becomes 0 and the unsent count becomes the full 10.
TEST_F(SendTest, RefusedBeforeAnythingIsAnnouncedOrWritten) {
    struct Case {
        const char* name;
        std::function<void(TestPort&)> setup;
        bool nullData, nullSent;
        uint32_t expected;
        uint32_t sentAfter;    // 0xAAAA: not written
        uint64_t unsentAfter;  // property 5; 77 is the earlier Send's
    };
    const std::vector<Case> cases = {
        {"not locked", [](TestPort& p) { p.SetInternal(MV_PROP_LOCK_STATE, MV_LOCK_NONE); }, false, false,
         MV_E_NOT_LOCKED, 0xAAAA, 77},
        {"locked by another", [](TestPort& p) { p.SetInternal(MV_PROP_LOCK_STATE, MV_LOCK_OTHER); }, false, false,
         MV_E_NOT_LOCKED, 0xAAAA, 77},
        {"null data", nullptr, true, false, MV_E_INVALID_ARG, 0xAAAA, 77},
        {"null sent", nullptr, false, true, MV_E_INVALID_ARG, 0xAAAA, 77},
        // Past the checks: nothing sent, all of it unsent.
        {"offline", [](TestPort& p) { p.SetInternal(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE); }, false, false,
         MV_S_OFFLINE, 0, 10},
    };
    for (const Case& c : cases) {
        port.SetInternal(MV_PROP_LOCK_STATE, MV_LOCK_OURS);
        port.SetInternal(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
        port.SetInternal(MV_PROP_UNSENT_BYTES, 77);
        // Runs after the resets, so it overrides just the one value the row is about.
        if (c.setup) c.setup(port);
        uint32_t sent = 0xAAAA;
        EXPECT_EQ(port.Send(0, 100, c.nullData ? nullptr : data.data(), 10, c.nullSent ? nullptr : &sent), c.expected)
            << c.name;
        EXPECT_EQ(sent, c.sentAfter) << c.name;
        EXPECT_EQ(port.Property(MV_PROP_UNSENT_BYTES), c.unsentAfter) << c.name;
    }
    // The counters run across all rows, so 0 here covers every one of them.
    EXPECT_EQ(port.prepareCalls.load(), 0);
    EXPECT_EQ(port.writeCalls.load(), 0);
    EXPECT_EQ(port.finishCalls.load(), 0);
}

TEST_F(SendTest, SizeZeroAnnouncesWaitsAndLeavesNothingUnsent) {
    ASSERT_EQ(port.SetInternal(MV_PROP_UNSENT_BYTES, 77), MV_OK);
    uint32_t sent = 0xAAAA;
    EXPECT_EQ(port.Send(0, 100, data.data(), 0, &sent), MV_OK);
    EXPECT_EQ(sent, 0u);
    // An empty Send still announces itself and waits for completion; only the write is skipped.
    EXPECT_EQ(port.prepareCalls.load(), 1);
    EXPECT_EQ(port.writeCalls.load(), 0);
    EXPECT_EQ(port.finishCalls.load(), 1);
    // The count tells about this Send, not the one before.
    EXPECT_EQ(port.Property(MV_PROP_UNSENT_BYTES), 0u);
}

TEST_F(SendTest, WritesEveryByteInOrderThroughUnevenPiecesAndAnnouncesTheMode) {
    ASSERT_EQ(port.SetProperty(0, MV_PROP_BUSY_WRITE, 1), MV_OK);
    ASSERT_EQ(port.SetInternal(MV_PROP_UNSENT_BYTES, 77), MV_OK);
    int call = 0;
    // Pieces of varying size, some calls taking nothing, one timing out after a partial write.
    port.writer = [&](const uint8_t*, uint32_t size, uint32_t* written) {
        ++call;
        // Calls 1 to 5 take up to 1317, 1634, 0, 2268 and 1000 bytes. Leaving *written alone
        // counts as nothing taken, and the timeout of call 4 does not end the Send, which still
        // returns MV_OK.
        if (call % 3 == 0) return MV_OK;  // nothing taken this time
        *written = std::min<uint32_t>(size, 1000u + 317u * static_cast<uint32_t>(call % 5));
        return call == 4 ? MV_E_TIMEOUT : MV_OK;
    };
    uint32_t sent = 0;
    EXPECT_EQ(port.Send(3, 200, data.data(), static_cast<uint32_t>(data.size()), &sent), MV_OK);
    EXPECT_EQ(sent, data.size());
    EXPECT_EQ(port.Written(), data);
    // The mode announced is the value of the busy-write switch set above.
    EXPECT_EQ(port.lastMode.load(), 1u);
    EXPECT_EQ(port.Property(MV_PROP_UNSENT_BYTES), 0u);
}

TEST(SendZaz, FamilyWithoutTheBusyWriteSwitchAnnouncesNoSendMode) {
    Recorder recorder;
    OpenRecord record(MV_FAMILY_ZAZ);
    TestPort port(&recorder);
    port.startMonitor = false;
    ASSERT_EQ(port.Open(&record.record, 1), MV_OK);
    ASSERT_EQ(port.Lock(), MV_OK);
    const std::vector<uint8_t> data = CountingPattern(100);
    uint32_t sent = 0;
    EXPECT_EQ(port.Send(0, 100, data.data(), 100, &sent), MV_OK);
    EXPECT_EQ(sent, 100u);
    // All 100 bytes go out although no announcement was made.
    EXPECT_EQ(port.prepareCalls.load(), 0);
}

TEST_F(SendTest, AnnouncementIsRetriedUntilAccepted) {
    // The counter already includes the current call, so three calls are refused and the fourth is
    // accepted.
    port.prepare = [&](uint32_t) { return port.prepareCalls.load() < 4 ? MV_E_FAILED : MV_OK; };
    uint32_t sent = 0;
    EXPECT_EQ(port.Send(0, 1000, data.data(), 10, &sent), MV_OK);
    EXPECT_EQ(port.prepareCalls.load(), 4);
    EXPECT_EQ(sent, 10u);
}

// Something happens while the printer refuses the announcement; the Send
// returns with nothing sent, and the unsent count says so.
TEST_F(SendTest, AnnouncementWaitEnds) {
    // The limit 0xFFFFFFFE means no time limit, so in those rows only the scripted change can end
    // the wait.
    struct Case {
        const char* name;
        uint32_t limit;
        std::function<void(TestPort&)> onThirdRefusal;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"time limit", 20, nullptr, MV_E_TIMEOUT},
        {"cancel", 0xFFFFFFFE, [](TestPort& p) { EXPECT_EQ(p.CancelOperation(), MV_OK); }, MV_E_CANCELLED},
        {"offline", 0xFFFFFFFE, [](TestPort& p) { p.SetInternal(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE); },
         MV_S_OFFLINE},
        {"lock lost", 0xFFFFFFFE, [](TestPort& p) { p.SetInternal(MV_PROP_LOCK_STATE, MV_LOCK_NONE); },
         MV_E_NOT_LOCKED},
    };
    for (const Case& c : cases) {
        // Earlier rows leave the port offline or without its lock, so both are restored. The
        // cancel row must not affect the next one either, which expects its own result.
        port.SetInternal(MV_PROP_LOCK_STATE, MV_LOCK_OURS);
        port.SetInternal(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
        int refusals = 0;
        port.prepare = [&](uint32_t) {
            // Acting on the third refusal proves that Send was already repeating and looks at the
            // port's state between attempts.
            if (++refusals == 3 && c.onThirdRefusal) c.onThirdRefusal(port);
            return MV_E_FAILED;
        };
        const int writesBefore = port.writeCalls.load();
        port.SetInternal(MV_PROP_UNSENT_BYTES, 77);
        uint32_t sent = 0xAAAA;
        EXPECT_EQ(port.Send(0, c.limit, data.data(), 10, &sent), c.expected) << c.name;
        EXPECT_EQ(sent, 0u) << c.name;
        EXPECT_EQ(port.Property(MV_PROP_UNSENT_BYTES), 10u) << c.name;
        EXPECT_EQ(port.writeCalls.load(), writesBefore) << c.name;
    }
}

// Something happens during the writes: *sent is exactly what was written, the
// unsent count the rest, and the wait for completion still runs.
TEST_F(SendTest, WriteLoopEndsWithExactCounts) {
    struct Case {
        const char* name;
        std::function<uint32_t(TestPort&)> onThirdWrite;  // returns the write's result
        uint32_t finishResult;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"cancel from another thread",
         [](TestPort& p) {
             uint32_t r = 0xFFFF;
             // The join happens inside the write callback, so Send cannot go on until the cancel
             // returns; if CancelOperation waited for a lock that Send holds here, the test would
             // hang.
             std::thread host([&] { r = p.CancelOperation(); });  // runs beside the Send's main lock
             host.join();
             EXPECT_EQ(r, MV_OK);
             return MV_OK;
         },
         MV_OK, MV_E_CANCELLED},
        {"offline",
         [](TestPort& p) {
             p.SetInternal(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
             return MV_OK;
         },
         MV_OK, MV_S_OFFLINE},
        {"lock lost",
         [](TestPort& p) {
             p.SetInternal(MV_PROP_LOCK_STATE, MV_LOCK_OTHER);
             return MV_OK;
         },
         MV_OK, MV_E_NOT_LOCKED},
        {"write error", [](TestPort&) { return MV_S_OFFLINE; }, MV_OK, MV_S_OFFLINE},
        {"completion error wins", [](TestPort&) { return MV_E_FAILED; }, MV_E_TIMEOUT, MV_E_TIMEOUT},
    };
    for (const Case& c : cases) {
        port.SetInternal(MV_PROP_LOCK_STATE, MV_LOCK_OURS);
        port.SetInternal(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
        // Completion runs even after a failed write, and its error replaces the write's:
        // MV_E_FAILED followed by MV_E_TIMEOUT gives MV_E_TIMEOUT.
        port.finishResult = c.finishResult;
        int calls = 0;
        port.writer = [&](const uint8_t*, uint32_t size, uint32_t* written) {
            *written = std::min<uint32_t>(size, 100);
            // The callback sets *written before this result, so bytes taken by a failing third
            // write count too: 3 x 100 are sent and 700 of 1000 remain.
            return ++calls == 3 ? c.onThirdWrite(port) : MV_OK;
        };
        const int finishBefore = port.finishCalls.load();
        uint32_t sent = 0xAAAA;
        EXPECT_EQ(port.Send(0, 0xFFFFFFFE, data.data(), 1000, &sent), c.expected) << c.name;
        EXPECT_EQ(sent, 300u) << c.name;
        EXPECT_EQ(port.Property(MV_PROP_UNSENT_BYTES), 700u) << c.name;
        EXPECT_EQ(port.finishCalls.load(), finishBefore + 1) << c.name;
    }
}

TEST_F(SendTest, NoProgressWithinTheLimitTimesOutWithExactCounts) {
    port.writer = [&](const uint8_t*, uint32_t size, uint32_t* written) {
        // Only the first call takes data, 4096 bytes; after 30 ms without more, Send gives up and
        // reports 10000 - 4096 = 5904 unsent.
        if (port.writeCalls.load() == 1) *written = std::min<uint32_t>(size, 4096);
        return MV_OK;
    };
    uint32_t sent = 0;
    EXPECT_EQ(port.Send(0, 30, data.data(), 10000, &sent), MV_E_TIMEOUT);
    EXPECT_EQ(sent, 4096u);
    EXPECT_EQ(port.Property(MV_PROP_UNSENT_BYTES), 10000u - 4096u);
}

TEST_F(SendTest, DefaultLimitIsFiveSecondsWithoutProgress) {
    port.writer = [](const uint8_t*, uint32_t, uint32_t*) { return MV_OK; };
    uint32_t sent = 0xAAAA;
    const auto start = Clock::now();
    // 0xFFFFFFFF selects the default limit, unlike 0xFFFFFFFE, which waits without one.
    EXPECT_EQ(port.Send(0, 0xFFFFFFFF, data.data(), 10, &sent), MV_E_TIMEOUT);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The bound is 10 ms short of five seconds to allow for clock rounding. No upper bound is
    // checked, since a loaded machine can take longer.
    EXPECT_GE(waited.count(), 4990);
    EXPECT_EQ(sent, 0u);
}

TEST_F(SendTest, UnlimitedSendOutlastsAStalledPrinter) {
    // Refuses the announcement and then the data for a while.
    const auto start = Clock::now();
    // The announcement is refused for the first 150 ms and data is not taken until 300 ms, so Send
    // has to outlast a stall in both phases.
    auto stalled = [start] { return Clock::now() - start < std::chrono::milliseconds(150); };
    port.prepare = [&](uint32_t) { return stalled() ? MV_E_FAILED : MV_OK; };
    port.writer = [&](const uint8_t*, uint32_t size, uint32_t* written) {
        if (Clock::now() - start >= std::chrono::milliseconds(300)) *written = size;
        return MV_OK;
    };
    uint32_t sent = 0;
    EXPECT_EQ(port.Send(0, 0xFFFFFFFE, data.data(), 500, &sent), MV_OK);
    EXPECT_EQ(sent, 500u);
}

TEST_F(SendTest, SlowPrinterTakingAPieceEvery900MsCompletesUnderA1000MsLimit) {
    auto last = Clock::now();
    port.writer = [&](const uint8_t*, uint32_t size, uint32_t* written) {
        // The time in last starts before Send, so the first piece also comes after about 900 ms.
        // At least three pieces are needed, about 2700 ms, well over the limit of 1000, so the
        // Send succeeds only if each piece taken restarts the limit.
        if (Clock::now() - last >= std::chrono::milliseconds(900)) {
            *written = std::min<uint32_t>(size, 4096);
            last = Clock::now();
        }
        return MV_OK;
    };
    const uint32_t size = 3 * 4096;
    uint32_t sent = 0;
    EXPECT_EQ(port.Send(0, 1000, data.data(), size, &sent), MV_OK);
    EXPECT_EQ(sent, size);
    EXPECT_EQ(port.Written(), std::vector<uint8_t>(data.begin(), data.begin() + size));
}

TEST_F(SendTest, ATransportClaimingMoreThanOfferedCannotOverrunTheData) {
    // Offered 50 bytes, the callback claims 150. Send must cap the claim at what it offered;
    // otherwise *sent would exceed the data and 50 - 150 would wrap in the unsent count.
    port.writer = [](const uint8_t*, uint32_t size, uint32_t* written) {
        *written = size + 100;
        return MV_OK;
    };
    uint32_t sent = 0;
    EXPECT_EQ(port.Send(0, 100, data.data(), 50, &sent), MV_OK);
    EXPECT_EQ(sent, 50u);
    EXPECT_EQ(port.Property(MV_PROP_UNSENT_BYTES), 0u);
}

}  // namespace
