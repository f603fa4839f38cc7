// The Rova model against a Rova printer of printer-sim on an address of the
// test network (10.77.0.x inside a namespace made for the run).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "device/device_fixture.h"
#include "device/rova_device.h"
#include "net/communicate_ethernet.h"
#include "net/net_peers.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "port/property.h"
#include "printer.h"
#include "support/record_capture.h"
#include "support/socket_guard.h"

namespace {

using printersim::Printer;
using testsupport::SocketGuard;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNet = 0x0A4D0000u;            // 10.77.0.0
constexpr uint32_t kPrinter = kNet | 5;           // 10.77.0.5
constexpr uint32_t kOtherComputer = 0x0A4E0009u;  // 10.78.0.9: no address of this computer

// The capture library stays bound for the whole run.
::testing::Environment* const g_capture =
    ::testing::AddGlobalTestEnvironment(new testsupport::RecordCaptureEnvironment);

struct RovaRecord : devicetest::OpenRecord {
    explicit RovaRecord(uint32_t address) : OpenRecord(address, MV_FAMILY_ROVA) {
        ethernet.statusInterval = 100;
        ethernet.offlineStatusInterval = 100;
        ethernet.requestTimeout = 300;
        ethernet.boardBusyFailures = 2;
        ethernet.boardOfflineFailures = 3;
        ethernet.busyFailures = 1;
        ethernet.offlineFailures = 1;
        ethernet.probeTimeout = 100;
        ethernet.probeCount = 2;
    }
};

class TestRova : public CRovaDevice {
public:
    using CRovaDevice::CRovaDevice;
    void SetLastKeepAlive(uint32_t tick) { lastKeepAlive_ = tick; }
};

class RovaSim : public devicetest::ModelTest<TestRova> {
protected:
    void SetUp() override {
        const char* inside = std::getenv("PRINTER_SIM_NETNS");
        if (!inside || std::string(inside) != "1")
            GTEST_SKIP() << "runs only inside scripts/netns-run.sh (the device_rova_netns test)";
        ASSERT_EQ(plat::SocketStartup(), 0);
        testsupport::RecordCapture::Clear();
    }
    void TearDown() override {
        if (device_) device_->Unlock();
        device_.reset();
        if (bundle_) bundle_->Close();
    }

    void Start(uint32_t capacity = 65536, uint32_t drainRate = 0) {
        printersim::PrinterConfig c;
        c.family = printersim::Family::Rova;
        c.address = kPrinter;
        c.capacity = capacity;
        c.drainRate = drainRate;
        c.keepData = true;
        std::string error;
        printer_ = sim_.AddPrinter(c, &error);
        ASSERT_NE(printer_, nullptr) << error;
        bundle_ = std::make_unique<CCommunicateEthernet>(&events_);
        ASSERT_EQ(bundle_->Open(&settings_.record, 1), MV_OK);
        device_ = std::make_unique<TestRova>(&store_, bundle_.get(), &settings_.record, 1, &cancel_);
        Store(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
    }
    size_t Requests(uint32_t command) { return printer_->RequestCount(printersim::Proto::Control, command); }
    size_t Records(const std::string& text) { return testsupport::RecordCapture::Count(text); }

    printersim::Simulator sim_;
    Printer* printer_ = nullptr;
    RovaRecord settings_{kPrinter};
    nettest::EventLog events_;
    std::unique_ptr<CCommunicateEthernet> bundle_;
};

// The port drops a connection that failed and locks again (AutoLock): what
// the printer sent on the old connection, queued but not yet read by the
// host, still reaches the host, before anything of the new connection.
// The port drops a connection that failed and locks again (AutoLock): what
// the printer sent on the old connection, queued but not yet read by the
// host, still reaches the host, before the status piece of the new lock
// and anything else of the new connection.
TEST_F(RovaSim, BytesOfAFailedConnectionReachTheHostBeforeTheNewOnes) {
    Start();
    LockNow();
    Take();  // the status piece of the first lock
    Bytes expected;
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string text = "line " + std::to_string(i) + "\n";
        const Bytes line(text.begin(), text.end());
        expected.insert(expected.end(), line.begin(), line.end());
        ASSERT_TRUE(printer_->SendData(line));
        plat::SleepMs(100);  // sent by the printer and queued here; the host reads nothing yet
        printer_->ResetConnection();
        ASSERT_TRUE(printer_->WaitUntil([&] { return !bundle_->IsConnected(); }, 5000));
        // The printer's status has changed meanwhile: the new lock's status
        // piece carries it.
        printersim::StatusWords words;
        words.word1 = {{1, 2, 3, static_cast<uint8_t>(i + 1)}};
        printer_->SetStatusWords(words);
        bundle_->DropConnection();
        ASSERT_EQ(device_->Lock(), MV_OK) << "line " << i;
        ASSERT_TRUE(printer_->SendData({'n', 'e', 'w'}));
        plat::SleepMs(100);
        Bytes got;
        for (int k = 0; k < 20; ++k) {
            const Bytes piece = Take();
            got.insert(got.end(), piece.begin(), piece.end());
            if (piece.empty()) plat::SleepMs(10);
        }
        ASSERT_GE(got.size(), line.size() + 4 + 3);
        EXPECT_EQ(std::string(got.begin(), got.begin() + line.size()), text) << "line " << i;
        EXPECT_EQ(std::string(got.end() - 3, got.end()), "new") << "line " << i;
    }
}

TEST_F(RovaSim, LockWritesAJobWithinTheFreeBufferAndFinishesWhenThePrinterHasTakenIt) {
    Start(8192, 400000);
    LockNow();
    EXPECT_TRUE(bundle_->IsConnected());
    EXPECT_EQ(printer_->ConnectionCount(), 1u);
    uint32_t state = 9;
    EXPECT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_OURS);
    EXPECT_EQ(device_->Lock(), MV_OK);  // already held: nothing new
    EXPECT_EQ(printer_->ConnectionCount(), 1u);

    Bytes job(60000);
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<uint8_t>(i * 7);
    size_t sent = 0;
    const uint32_t t0 = plat::TickCount();
    while (sent < job.size() && plat::ElapsedMs(t0, plat::TickCount()) < 30000) {
        uint32_t written = 0;
        ASSERT_EQ(device_->WriteData(1000, job.data() + sent, static_cast<uint32_t>(job.size() - sent), &written),
                  MV_OK);
        EXPECT_LE(written, bundle_->PieceLimit());
        if (written == 0) plat::SleepMs(5);
        sent += written;
    }
    ASSERT_EQ(sent, job.size());
    uint32_t remaining = 9;
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_OK);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->TotalBytes() == job.size(); }, 5000));
    EXPECT_EQ(printer_->Jobs().back().data, job);

    EXPECT_EQ(device_->Unlock(), MV_OK);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));
    EXPECT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_NONE);
    EXPECT_EQ(device_->Lock(), MV_OK);  // again at once
}

TEST_F(RovaSim, WriteStopsAtAFullBufferAndGoesOnOnceItDrains) {
    Start(8192, 0);
    LockNow();
    // The printer takes a byte a second: its buffer fills up.
    printer_->SetDrainRate(1);
    const Bytes piece(4096, 0x33);
    uint32_t total = 0;
    const uint32_t t0 = plat::TickCount();
    while (total < 8192 && plat::ElapsedMs(t0, plat::TickCount()) < 10000) {
        uint32_t written = 0;
        ASSERT_EQ(device_->WriteData(1000, piece.data(), 8192 - total > 4096 ? 4096 : 8192 - total, &written),
                  MV_OK);
        total += written;
        if (written == 0) plat::SleepMs(5);
    }
    ASSERT_EQ(total, 8192u);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->Pending() >= 8192 - 16; }, 5000));
    // At most the few bytes drained since fit; without the limit a whole piece would go.
    uint32_t written = 9;
    ASSERT_EQ(device_->WriteData(1000, piece.data(), 4096, &written), MV_OK);
    EXPECT_LE(written, 16u);
    printer_->SetDrainRate(0);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->Pending() == 0; }, 5000));
    ASSERT_EQ(device_->WriteData(1000, piece.data(), 4096, &written), MV_OK);
    EXPECT_GT(written, 0u);
}

TEST_F(RovaSim, AnotherHolderRefusesTheLockWithoutConnecting) {
    Start();
    // Another computer.
    printer_->SetLockHeldBy(kOtherComputer);
    EXPECT_EQ(device_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_FALSE(bundle_->IsConnected());
    EXPECT_EQ(printer_->ConnectionCount(), 0u);
    EXPECT_EQ(Records("Lock Used1,10.78.0.9"), 1u);
    printer_->SetLockHeldBy(0);

    // Another program on this computer: the printer names this computer,
    // but the model has no connection, so it is not the holder.
    SocketGuard other(printersim::ConnectTcp(kPrinter));
    ASSERT_NE(other.s, plat::kInvalidSocket);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 5000));
    uint32_t state = 9;
    EXPECT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_OTHER);
    EXPECT_EQ(device_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_FALSE(bundle_->IsConnected());
    EXPECT_EQ(printer_->RejectedConnections(), 0u);
}

TEST_F(RovaSim, LockTakenByAnotherComputerIsFoundByTheNextPoll) {
    Start();
    LockNow();
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    printer_->SetLockHeldBy(kOtherComputer);
    EXPECT_EQ(Poll(), MV_STATUS_OFFLINE);
    uint32_t state = 9;
    const size_t owners = Requests(CRovaDevice::kCmdLockOwner);
    EXPECT_EQ(device_->GetLockState(&state), MV_OK);  // from the poll's cache
    EXPECT_EQ(state, MV_LOCK_OTHER);
    EXPECT_EQ(Requests(CRovaDevice::kCmdLockOwner), owners);
}

TEST_F(RovaSim, DataOfThePrinterQueuedBeforeAnUnlockReachesTheHostAtOnce) {
    Start();
    LockNow();
    const plat::EventHandle signal = bundle_->DataQueuedEvent();
    ASSERT_NE(signal, nullptr);
    plat::EventReset(signal);
    ASSERT_TRUE(printer_->SendData({'a', 'b', 'c'}));
    ASSERT_EQ(plat::EventWait(signal, 5000), plat::WaitResult::Signaled);
    plat::EventReset(signal);

    EXPECT_EQ(device_->Unlock(), MV_OK);
    // The receive signal is set again, so a waiting port collects at once.
    EXPECT_EQ(plat::EventWait(signal, 0), plat::WaitResult::Signaled);
    const Bytes got = Take();
    // First the status taken over at the lock (three words and the SNMP value), then the data.
    const Bytes rova = {'R', 'O', 'V', 'A', 0x00, 0x01};
    ASSERT_EQ(got.size(), 12u + rova.size() + 3u);
    EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 18), rova);
    EXPECT_EQ(Bytes(got.end() - 3, got.end()), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(Take(), Bytes{});
}

TEST_F(RovaSim, StatusWordsAreReportedWhileDisconnectedOnlyWhenTheyChange) {
    Start();
    printersim::StatusWords w;
    w.word1 = {{1, 2, 3, 4}};
    w.word2 = {{5, 6, 7, 8}};
    w.word3 = {{9, 10, 11, 12}};
    printer_->SetStatusWords(w);
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    const Bytes first = Take();
    ASSERT_EQ(first.size(), 18u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    Poll();
    EXPECT_EQ(Take(), Bytes{});
    w.word3 = {{0xFF, 0xFF, 0xFF, 0xFF}};
    w.word1 = {{4, 3, 2, 1}};
    printer_->SetStatusWords(w);
    Poll();
    EXPECT_EQ(Take(), (Bytes{4, 3, 2, 1}));
}

TEST_F(RovaSim, BusyPrinterIsReportedBusyWithOneRecordPerChange) {
    Start();
    printer_->SetBusy(true);
    EXPECT_EQ(Poll(), MV_STATUS_BUSY);
    EXPECT_EQ(Poll(), MV_STATUS_BUSY);
    printer_->SetBusy(false);
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    EXPECT_EQ(Records("Busy 1"), 1u);
    EXPECT_EQ(Records("Busy 0"), 1u);
    // A printer of level 3 reports busy in status word 1.
    printer_->SetDeviceInfoLevel(3);
    printer_->SetBusy(true);
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);  // a return from offline reads the level anew
    EXPECT_EQ(Poll(), MV_STATUS_BUSY);
    EXPECT_EQ(Records("Busy 1"), 1u);
}

TEST_F(RovaSim, SilentPrinterGoesBusyThenOfflineAndIsProbedBack) {
    Start();
    printer_->SetOffline(printersim::Offline::All);
    std::vector<uint32_t> got;
    for (int i = 0; i < 5; ++i) got.push_back(Poll());
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 1, 1, 2}));
    EXPECT_EQ(Records("Power,"), 2u);
    // Offline: each poll probes twice with the identification query.
    const size_t before = Requests(CRovaDevice::kCmdIdentification);
    EXPECT_EQ(Poll(), MV_STATUS_OFFLINE);
    EXPECT_EQ(Requests(CRovaDevice::kCmdIdentification), before + 2);
    printer_->SetOffline(printersim::Offline::None);
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    // A board without "NV-K" uses the other thresholds (busy 1, offline 1).
    printer_->SetBoard("XR-1 printer-sim");
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    printer_->SetOffline(printersim::Offline::All);
    EXPECT_EQ(Poll(), MV_STATUS_BUSY);
    EXPECT_EQ(Poll(), MV_STATUS_OFFLINE);
}

TEST_F(RovaSim, SilentPrinterEndsLockWithTheTimeoutWithoutConnecting) {
    Start();
    printer_->SetOffline(printersim::Offline::All);
    EXPECT_EQ(device_->Lock(), MV_E_TIMEOUT);
    EXPECT_FALSE(bundle_->IsConnected());
    EXPECT_EQ(printer_->ConnectionCount(), 0u);
}

TEST_F(RovaSim, ErrorAnswersAndBrokenRepliesAreFailedQueries) {
    Start();
    LockNow();
    // An error answer to the buffer query: nothing is written.
    printer_->SetCommandResult(CRovaDevice::kCmdBufferState, 0xF001, 1);
    const Bytes piece(100, 1);
    uint32_t written = 9;
    EXPECT_EQ(device_->WriteData(1000, piece.data(), 100, &written), MV_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(device_->WriteData(1000, piece.data(), 100, &written), MV_OK);
    EXPECT_EQ(written, 100u);

    // Replies that break the framing count as failed polls, not as answers.
    for (printersim::Malformed kind :
         {printersim::Malformed::Short, printersim::Malformed::LengthBeyond, printersim::Malformed::Oversized}) {
        printer_->MalformReplies(kind, 1);
        EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
        EXPECT_TRUE(device_->GetQueryFailed()) << int(kind);
        EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
        EXPECT_FALSE(device_->GetQueryFailed()) << int(kind);
    }

    // An error answer to the send-mode request with its echo is accepted.
    printer_->SetCommandResult(CRovaDevice::kCmdSendMode, 0x1001, 1);
    EXPECT_EQ(device_->PrepareSend(1, 0xFFFFFFFFu), MV_OK);
    EXPECT_EQ(device_->PrepareSend(0, 0xFFFFFFFFu), MV_OK);
}

TEST_F(RovaSim, KeepAliveHoldsALockThePrinterWouldReleaseWhenIdle) {
    Start();
    LockNow();
    printer_->SetIdleRelease(1000);
    // Reads for 3 s; every 400 ms the clock of the last keep-alive is put
    // 30 s back, so that the next read sends one.
    const uint32_t t0 = plat::TickCount();
    uint32_t rewound = t0;
    while (plat::ElapsedMs(t0, plat::TickCount()) < 3000) {
        if (plat::ElapsedMs(rewound, plat::TickCount()) >= 400) {
            device_->SetLastKeepAlive(plat::TickCount() - CRovaDevice::kKeepAliveMs);
            rewound = plat::TickCount();
        }
        Take();
        plat::SleepMs(10);
    }
    EXPECT_GE(Requests(CRovaDevice::kCmdKeepAlive), 5u);
    EXPECT_EQ(printer_->ConnectionCount(), 1u);
    EXPECT_EQ(printer_->Jobs().size(), 1u);
    // Without keep-alives the printer lets go.
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));
}

TEST_F(RovaSim, ResetWhileLockedReturnsOnceThePrinterGoesDown) {
    Start();
    LockNow();
    EXPECT_EQ(device_->Reset(0xFFFFFFFFu), MV_OK);
    EXPECT_EQ(Requests(CRovaDevice::kCmdReset), 1u);
    EXPECT_GE(Requests(CRovaDevice::kCmdKeepAlive), 1u);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));
    // Offline: no reset request.
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    EXPECT_EQ(device_->Reset(0xFFFFFFFFu), MV_S_OFFLINE);
    EXPECT_EQ(Requests(CRovaDevice::kCmdReset), 1u);
}

}  // namespace
