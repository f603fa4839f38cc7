// The Rova model against a Rova printer of printer-sim on an address of the
// test network (10.77.0.x inside a namespace made for the run): what needs
// the printer's real traffic (its buffer filling and draining, data queued
// at an unlock, broken replies, keep-alive, reset). What both models do
// alike is in model_sim_test.cpp; the rest of the model's rules are tested
// against a scripted bundle in rova_device_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/device_fixture.h"
#include "device/rova_device.h"
#include "device/sim_model_fixture.h"
#include "net/communicate_ethernet.h"
#include "net/net_peers.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "port/property.h"
#include "printer.h"
#include "support/test_network.h"

namespace {

using printersim::Printer;
using Bytes = std::vector<uint8_t>;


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

class RovaSim : public devicetest::SimModelTest<TestRova> {
protected:
    void Start(uint32_t capacity = 65536, uint32_t drainRate = 0) {
        printersim::PrinterConfig c;
        c.family = printersim::Family::Rova;
        c.capacity = capacity;
        c.drainRate = drainRate;
        c.keepData = true;
        StartPrinter(c, &settings_.record);
        if (HasFatalFailure()) return;
        device_ = std::make_unique<TestRova>(&store_, bundle_.get(), &settings_.record, 1, &cancel_);
        Store(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
    }
    size_t Requests(uint32_t command) { return printer_->RequestCount(printersim::Proto::Control, command); }

    RovaRecord settings_{kPrinter};
};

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
        ASSERT_EQ(device_->WriteData(1000, piece.data(), 8192 - total > 4096 ? 4096 : 8192 - total, &written), MV_OK);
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
