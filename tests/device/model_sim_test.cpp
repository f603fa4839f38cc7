// What both device models do alike, each against a printer of its family
// in printer-sim on an address of the test network (10.77.0.x inside a
// namespace made for the run): the lock, a whole job, the host's data
// across reconnections, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "device/device_fixture.h"
#include "device/ijp_device.h"
#include "device/rova_device.h"
#include "device/sim_model_fixture.h"
#include "net/communicate_ethernet.h"
#include "net/net_peers.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "port/property.h"
#include "printer.h"
#include "support/case_names.h"
#include "support/job_bytes.h"
#include "support/socket_guard.h"
#include "support/test_network.h"

namespace {

using printersim::Printer;
using testsupport::SocketGuard;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOtherComputer = 0x0A4E0009u;  // 10.78.0.9: no address of this computer

// Where the families differ in what the tests see.
struct Family {
    const char* name;
    printersim::Family sim;
    uint32_t family;  // of the open record
    // Lock and the lock state while another program of this computer holds
    // the printer: the ZAZ model sees a holder here, the Rova model only
    // its printer's owner, whom it cannot tell from another computer.
    uint32_t heldFromHere;
    uint32_t heldFromHereState;
    // The Rova model writes no more than the printer's free buffer.
    bool writesWithinTheBuffer;
    // The Rova model's data starts with the printer's status at each lock:
    // all of it at the first (three words and the SNMP value), then what
    // has changed.
    size_t firstLockStatus;
};

const Family kFamilies[] = {
    {"Zaz", printersim::Family::Zaz, MV_FAMILY_ZAZ, kOwnerIsThisComputer, MV_LOCK_OURS, false, 0},
    {"Rova", printersim::Family::Rova, MV_FAMILY_ROVA, MV_S_LOCKED_BY_OTHER, MV_LOCK_OTHER, true, 18},
};

class BothModels : public devicetest::SimModelTest<CEthernetDevice>, public ::testing::WithParamInterface<Family> {
protected:
    void SetUp() override {
        SimModelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        settings_.record.deviceFamily = GetParam().family;
        settings_.ethernet.statusInterval = 100;
        settings_.ethernet.offlineStatusInterval = 100;
        settings_.ethernet.requestTimeout = 300;
        settings_.ethernet.probeTimeout = 100;
        settings_.ethernet.probeCount = 1;
    }
    void Start(uint32_t capacity = 65536, uint32_t drainRate = 0) {
        printersim::PrinterConfig c;
        c.family = GetParam().sim;
        c.capacity = capacity;
        c.drainRate = drainRate;
        c.keepData = true;
        StartPrinter(c, &settings_.record);
        if (HasFatalFailure()) return;
        if (GetParam().family == MV_FAMILY_ROVA)
            device_ = std::make_unique<CRovaDevice>(&store_, bundle_.get(), &settings_.record, 1, &cancel_);
        else device_ = std::make_unique<CIJPDevice>(&store_, bundle_.get(), &settings_.record, 1, &cancel_);
        Store(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
    }
    uint32_t LockState() {
        uint32_t state = 99;
        EXPECT_EQ(device_->GetLockState(&state), MV_OK);
        return state;
    }
    // What the host reads until n bytes have come, or 5 s have passed.
    Bytes ReadAtLeast(size_t n) {
        Bytes got;
        for (int i = 0; i < 500 && got.size() < n; ++i) {
            const Bytes piece = Take();
            got.insert(got.end(), piece.begin(), piece.end());
            if (piece.empty()) plat::SleepMs(10);
        }
        return got;
    }

    devicetest::OpenRecord settings_{kPrinter, MV_FAMILY_ZAZ};
};

TEST_P(BothModels, LockWritesAWholeJobReadsThePrinterAndUnlocksForTheNextLock) {
    const uint32_t capacity = 8192;
    Start(capacity, 400000);
    EXPECT_EQ(LockState(), MV_LOCK_NONE);
    LockNow();
    EXPECT_TRUE(bundle_->IsConnected());
    EXPECT_EQ(printer_->ConnectionCount(), 1u);
    EXPECT_EQ(LockState(), MV_LOCK_OURS);
    EXPECT_EQ(device_->Lock(), MV_OK);  // already held: nothing new
    EXPECT_EQ(printer_->ConnectionCount(), 1u);

    const Bytes job = testsupport::CountingPattern(60000);
    size_t sent = 0;
    const uint32_t t0 = plat::TickCount();
    while (sent < job.size() && plat::ElapsedMs(t0, plat::TickCount()) < 30000) {
        uint32_t written = 0;
        ASSERT_EQ(device_->WriteData(1000, job.data() + sent, static_cast<uint32_t>(job.size() - sent), &written),
                  MV_OK);
        // The first piece is as large as the channel takes (4096 bytes with
        // the small send buffer, more where the system counts what is
        // unacknowledged), within the free buffer where the model asks.
        if (sent == 0) {
            const size_t room = GetParam().writesWithinTheBuffer ? capacity : job.size();
            EXPECT_EQ(written, std::min<size_t>({job.size(), room, bundle_->PieceLimit()}));
        }
        EXPECT_LE(written, bundle_->PieceLimit());
        if (written == 0) plat::SleepMs(5);
        sent += written;
    }
    ASSERT_EQ(sent, job.size());
    uint32_t remaining = 9;
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_OK);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->TotalBytes() == job.size(); }, 5000));
    EXPECT_EQ(printer_->Jobs().back().data, job);

    ASSERT_TRUE(printer_->SendData({'o', 'k'}));
    const Bytes got = ReadAtLeast(GetParam().firstLockStatus + 2);
    ASSERT_EQ(got.size(), GetParam().firstLockStatus + 2);
    EXPECT_EQ(Bytes(got.end() - 2, got.end()), (Bytes{'o', 'k'}));

    EXPECT_EQ(device_->Unlock(), MV_OK);
    EXPECT_FALSE(bundle_->IsConnected());
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));
    EXPECT_EQ(LockState(), MV_LOCK_NONE);
    EXPECT_EQ(device_->Lock(), MV_OK);  // again at once
}

// The port drops a connection that failed and locks again (AutoLock): what
// the printer sent on each old connection, queued but not yet read by the
// host, still reaches the host in order, before anything of the new
// connection (for the Rova model, each lock's status piece follows what
// came before it).
TEST_P(BothModels, BytesOfFailedConnectionsReachTheHostBeforeTheNewOnes) {
    Start();
    LockNow();
    EXPECT_EQ(ReadAtLeast(GetParam().firstLockStatus).size(), GetParam().firstLockStatus);
    Bytes expected;
    for (uint8_t i = 0; i < 3; ++i) {
        const std::string text = "line " + std::to_string(i) + "\n";
        const Bytes line(text.begin(), text.end());
        expected.insert(expected.end(), line.begin(), line.end());
        ASSERT_TRUE(printer_->SendData(line));
        plat::SleepMs(100);  // sent by the printer and queued here; the host reads nothing yet
        printer_->ResetConnection();
        ASSERT_TRUE(printer_->WaitUntil([&] { return !bundle_->IsConnected(); }, 5000));
        // The printer's status has changed meanwhile: the Rova model's new
        // lock reports the changed word.
        printersim::StatusWords words;
        words.word1 = {{1, 2, 3, static_cast<uint8_t>(i + 1)}};
        printer_->SetStatusWords(words);
        if (GetParam().family == MV_FAMILY_ROVA)
            expected.insert(expected.end(), words.word1.begin(), words.word1.end());
        bundle_->DropConnection();
        ASSERT_EQ(device_->Lock(), MV_OK) << "line " << int(i);
    }
    ASSERT_TRUE(printer_->SendData({'n', 'e', 'w'}));
    expected.insert(expected.end(), {'n', 'e', 'w'});
    const Bytes got = ReadAtLeast(expected.size());
    EXPECT_EQ(got, expected);
}

TEST_P(BothModels, AnotherHolderRefusesTheLockWithoutConnecting) {
    Start();
    // Another computer.
    printer_->SetLockHeldBy(kOtherComputer);
    EXPECT_EQ(LockState(), MV_LOCK_OTHER);
    EXPECT_EQ(device_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_FALSE(bundle_->IsConnected());
    EXPECT_EQ(printer_->ConnectionCount(), 0u);
    EXPECT_EQ(printer_->RejectedConnections(), 0u);
    printer_->SetLockHeldBy(0);

    // Another program on this computer: the printer is held from here, but
    // not by this model.
    SocketGuard other(printersim::ConnectTcp(kPrinter));
    ASSERT_NE(other.s, plat::kInvalidSocket);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 5000));
    EXPECT_EQ(LockState(), GetParam().heldFromHereState);
    EXPECT_EQ(device_->Lock(), GetParam().heldFromHere);
    EXPECT_FALSE(bundle_->IsConnected());
    EXPECT_EQ(printer_->RejectedConnections(), 0u);
}

TEST_P(BothModels, SilentPrinterEndsLockWithTheTimeoutWithoutConnecting) {
    Start();
    printer_->SetOffline(printersim::Offline::All);
    EXPECT_EQ(device_->Lock(), MV_E_TIMEOUT);
    EXPECT_FALSE(bundle_->IsConnected());
    EXPECT_EQ(printer_->ConnectionCount(), 0u);
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    EXPECT_EQ(device_->Lock(), MV_S_OFFLINE);  // offline by the stored status: no request at all
}

INSTANTIATE_TEST_SUITE_P(Families, BothModels, ::testing::ValuesIn(kFamilies), testsupport::NameFromName());

}  // namespace
