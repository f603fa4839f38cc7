#include "device/ijp_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client.h"
#include "device/device_fixture.h"
#include "device/sim_model_fixture.h"
#include "net/communicate_ethernet.h"
#include "net/net_peers.h"
#include "platform/clock.h"
#include "port/property.h"
#include "printer.h"
#include "support/socket_guard.h"
#include "support/test_network.h"

namespace {

using printersim::Printer;
using testsupport::SocketGuard;

constexpr uint32_t kNet = 0x0A4D0000u;                               // 10.77.0.0
constexpr uint32_t kOtherComputer = 0x0A4E0009u;                     // 10.78.0.9: no address of this computer
const std::vector<uint32_t> kConnTable = {1, 3, 6, 1, 2, 1, 6, 13};  // the connection table

// An open record of the ZAZ family with small time-outs.
struct ZazRecord : devicetest::OpenRecord {
    explicit ZazRecord(uint32_t address) : OpenRecord(address, MV_FAMILY_ZAZ) {
        ethernet.statusInterval = 1000;
        ethernet.offlineStatusInterval = 1000;
        ethernet.requestTimeout = 300;
        ethernet.probeTimeout = 100;
        ethernet.probeCount = 1;
        ethernet.boardBusyFailures = 1;
        ethernet.boardOfflineFailures = 1;
    }
};

// What answers without any printer; what every model answers without a
// bundle is in ethernet_device_test.cpp (ModelWithoutParts).
TEST(ZazFixedAnswers, NoWaitForTheFinishAndNoQueryWithoutABundle) {
    ZazRecord settings(kNet | 2);
    CPropertyEthernet store;
    CIJPDevice device(&store, nullptr, &settings.record, 1, nullptr);
    uint32_t remaining = 77;
    EXPECT_EQ(device.CheckFinishSending(5000, &remaining), MV_OK);
    EXPECT_EQ(remaining, 77u);
    EXPECT_EQ(device.QuerySystemDescription(100), MV_E_FAILED);
}

TEST(ZazFixedAnswers, WriteWhileNotConnectedWritesNothingAndArgumentsAreChecked) {
    ZazRecord settings(kNet | 2);
    CPropertyEthernet store;
    CCommunicateEthernet bundle(nullptr);
    ASSERT_EQ(bundle.Open(&settings.record, 1), MV_OK);
    CIJPDevice device(&store, &bundle, &settings.record, 1, nullptr);
    const std::vector<uint8_t> job(6000, 0x41);
    uint32_t written = 9;
    EXPECT_EQ(device.WriteData(1000, job.data(), 6000, &written), MV_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(device.WriteData(1000, nullptr, 6000, &written), MV_E_FAILED);
    EXPECT_EQ(device.WriteData(1000, job.data(), 6000, nullptr), MV_E_FAILED);
    SharedBuffer data;
    EXPECT_FALSE(device.ReadData(&data));
}

// A ZAZ printer of printer-sim on an address of the test network, and the
// model with its bundle and property store as the port makes them.
class ZazTest : public devicetest::SimModelTest<CIJPDevice> {
protected:
    // The model goes without an Unlock: what a test leaves locked is closed
    // with the bundle.
    void TearDown() override {
        device_.reset();
        if (bundle_) bundle_->Close();
    }

    void Start(uint32_t busyFailures = 1, uint32_t offlineFailures = 1) {
        printersim::PrinterConfig c;
        c.family = printersim::Family::Zaz;
        c.keepData = true;
        settings_.ethernet.boardBusyFailures = busyFailures;
        settings_.ethernet.boardOfflineFailures = offlineFailures;
        StartPrinter(c, &settings_.record);
        if (HasFatalFailure()) return;
        device_ = std::make_unique<CIJPDevice>(&store_, bundle_.get(), &settings_.record, 1, &cancel_);
        Store(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
    }
    size_t SnmpRequests() { return printer_->Requests().size(); }
    uint32_t LockState() {
        uint32_t state = 99;
        EXPECT_EQ(device_->GetLockState(&state), MV_OK);
        return state;
    }

    ZazRecord settings_{kPrinter};
};

// While this model holds the printer, others that connect wait in the
// printer's backlog and are listed too: the lock stays ours as long as our
// own row is listed.
TEST_F(ZazTest, WhileLockedOthersListedBesideOurRowLeaveTheLockOurs) {
    Start();
    ASSERT_EQ(device_->Lock(), MV_OK);
    // Another program of this computer, waiting in the printer's backlog,
    // and its row as a real agent lists it: on a port below the system's
    // range for chosen ports, so that it sorts before ours.
    SocketGuard local(plat::SocketOpenTcp());
    ASSERT_EQ(plat::SocketBind(local.s, {kNet | 1, static_cast<uint16_t>(20000 + getpid() % 5000)}), 0);
    ASSERT_EQ(plat::SocketConnect(local.s, {kPrinter, 9100}), 0);
    plat::SocketAddress name;
    ASSERT_EQ(plat::SocketGetName(local.s, &name), 0);
    printersim::TableRow waiting;
    waiting.remoteAddress = name.address;
    waiting.remotePort = name.port;
    ASSERT_TRUE(printer_->AddTableRow(waiting));
    printersim::TableRow other;
    other.remoteAddress = kOtherComputer;
    other.remotePort = 1025;
    ASSERT_TRUE(printer_->AddTableRow(other));
    EXPECT_EQ(LockState(), MV_LOCK_OURS);

    // Our row gone (another took the printer): held by another.
    printer_->SetLockHeldBy(kOtherComputer);
    EXPECT_EQ(LockState(), MV_LOCK_OTHER);
}

// Rows naming this computer: only a connection this computer still has
// established holds the printer; a finished job's row (time-wait here, or
// gone) is no holder, whatever state the agent's cache says.
TEST_F(ZazTest, ARowOfThisComputerHoldsOnlyWhileItsConnectionStandsHere) {
    Start();
    printersim::TableRow finished;
    finished.remoteAddress = kNet | 1;
    finished.remotePort = 1026;  // no socket of this computer uses it
    ASSERT_TRUE(printer_->AddTableRow(finished));
    EXPECT_EQ(LockState(), MV_LOCK_NONE);
    ASSERT_EQ(device_->Lock(), MV_OK);
    EXPECT_EQ(device_->Unlock(), MV_OK);

    SocketGuard standing(printersim::ConnectTcp(kPrinter));
    ASSERT_NE(standing.s, plat::kInvalidSocket);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 5000));
    EXPECT_EQ(device_->Lock(), kOwnerIsThisComputer);
    EXPECT_FALSE(bundle_->IsConnected());
}

// Another computer's row counts only while established; one in any other
// state (a job that has just ended) is no holder.
TEST_F(ZazTest, AnotherComputersRowHoldsOnlyWhileEstablished) {
    Start();
    printersim::TableRow ended;
    ended.remoteAddress = kOtherComputer;
    ended.remotePort = 1025;
    ended.state = printersim::tcpstate::kTimeWait;
    ASSERT_TRUE(printer_->AddTableRow(ended));
    EXPECT_EQ(LockState(), MV_LOCK_NONE);
    ASSERT_EQ(device_->Lock(), MV_OK);
    EXPECT_EQ(device_->Unlock(), MV_OK);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));

    printer_->ClearTableRows();
    ended.state = printersim::tcpstate::kEstablished;
    ASSERT_TRUE(printer_->AddTableRow(ended));
    EXPECT_EQ(LockState(), MV_LOCK_OTHER);
    EXPECT_EQ(device_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_FALSE(bundle_->IsConnected());
}

// An error answer to the table query decides nothing: no lock is given up
// or taken on it; noSuchName echoing the name asked for means nobody.
TEST_F(ZazTest, AnErrorAnswerIsAFailedQueryButAnEchoedNoSuchNameMeansNobody) {
    Start();
    ASSERT_EQ(device_->Lock(), MV_OK);
    printer_->SetSnmpObjectFault(kConnTable, printersim::SnmpFault::ErrorStatus, 5);
    uint32_t state = 99;
    EXPECT_EQ(device_->GetLockState(&state), MV_E_FAILED);
    EXPECT_EQ(state, 99u);
    EXPECT_EQ(device_->Unlock(), MV_OK);
    EXPECT_EQ(device_->Lock(), MV_E_FAILED);
    EXPECT_FALSE(bundle_->IsConnected());
    // The status poll still finds the agent there.
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    printer_->SetSnmpObjectFault(kConnTable, printersim::SnmpFault::ErrorStatus, 2);
    EXPECT_EQ(LockState(), MV_LOCK_NONE);
}

TEST_F(ZazTest, NeverListedConnectionGivesUpDisconnected) {
    Start();
    // The agent answers, but never with a row of the connection table.
    printer_->SetSnmpFault(printersim::SnmpFault::WrongObject);
    EXPECT_EQ(device_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_FALSE(bundle_->IsConnected());
    EXPECT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));
}

TEST_F(ZazTest, ClosingPortEndsAWaitForTheOwnerDisconnected) {
    Start();
    std::atomic<bool> closing{false};
    device_->SetStopFlag(&closing);
    printer_->SetSnmpFault(printersim::SnmpFault::WrongObject);
    // The port closes while the lock waits for a row that never comes: the
    // wait ends as cancelled, not with its own give-up (locked by another).
    std::thread closer([&] {
        printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 5000);
        closing = true;
    });
    EXPECT_EQ(device_->Lock(), MV_E_CANCELLED);
    closer.join();
    EXPECT_FALSE(bundle_->IsConnected());
}

struct ThresholdCase {
    uint32_t busyFailures, offlineFailures;
    int onlinePolls;  // failed polls still reported online
};

class ZazThresholdTest : public ZazTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ZazThresholdTest, OnlinePrinterGoesOfflineAtTheSummedThreshold) {
    const ThresholdCase& c = GetParam();
    Start(c.busyFailures, c.offlineFailures);
    EXPECT_EQ(device_->GetStatus(), MV_STATUS_ONLINE);
    printer_->SetOffline(printersim::Offline::All);
    for (int i = 0; i < c.onlinePolls; ++i) EXPECT_EQ(device_->GetStatus(), MV_STATUS_ONLINE) << "poll " << i + 1;
    EXPECT_EQ(device_->GetStatus(), MV_STATUS_OFFLINE);
    // The count starts again: the next run of failures needs the full threshold.
    for (int i = 0; i < c.onlinePolls; ++i) EXPECT_EQ(device_->GetStatus(), MV_STATUS_ONLINE) << "again " << i + 1;
    EXPECT_EQ(device_->GetStatus(), MV_STATUS_OFFLINE);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, ZazThresholdTest,
                         ::testing::ValuesIn(std::vector<ThresholdCase>{{2, 3, 4}, {0, 0, 0}, {1, 0, 0}, {0, 2, 1}}));

TEST_F(ZazTest, AnAnswerBetweenFailuresStartsTheCountAgain) {
    Start(2, 3);
    printer_->SetOffline(printersim::Offline::All);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device_->GetStatus(), MV_STATUS_ONLINE);
    printer_->SetOffline(printersim::Offline::None);
    EXPECT_EQ(device_->GetStatus(), MV_STATUS_ONLINE);
    printer_->SetOffline(printersim::Offline::All);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(device_->GetStatus(), MV_STATUS_ONLINE);
    EXPECT_EQ(device_->GetStatus(), MV_STATUS_OFFLINE);
}

TEST_F(ZazTest, OfflinePrinterIsProbedUpToProbeCountTimes) {
    settings_.ethernet.probeCount = 3;
    Start();
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    printer_->SetOffline(printersim::Offline::All);
    const size_t before = SnmpRequests();
    EXPECT_EQ(device_->GetStatus(), MV_STATUS_OFFLINE);
    EXPECT_EQ(SnmpRequests() - before, 3u);

    // An error answer still shows the agent is there: one probe is enough.
    printer_->SetOffline(printersim::Offline::None);
    printer_->SetSnmpFault(printersim::SnmpFault::NoSuchName);
    const size_t again = SnmpRequests();
    EXPECT_EQ(device_->GetStatus(), MV_STATUS_ONLINE);
    EXPECT_EQ(SnmpRequests() - again, 1u);
}

TEST_F(ZazTest, NoProbesKeepAnOfflinePrinterOfflineWithoutRequests) {
    settings_.ethernet.probeCount = 0;
    Start();
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    const size_t before = SnmpRequests();
    EXPECT_EQ(device_->GetStatus(), MV_STATUS_OFFLINE);
    EXPECT_EQ(SnmpRequests(), before);
}

TEST_F(ZazTest, GetLocalAddressesListsTheTestNetwork) {
    Start();
    std::vector<uint32_t> own;
    ASSERT_TRUE(device_->GetLocalAddresses(&own));
    bool found = false;
    for (uint32_t a : own) found = found || CEthernetDevice::ToHostOrder(a) == (kNet | 1);
    EXPECT_TRUE(found);
}

}  // namespace
