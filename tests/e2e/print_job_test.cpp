// A host prints through the module's exports to simulated printers of both
// families on the test network: open, lock, send, data back, unlock, close,
// and what a real printer does to a locked port (another computer, reboot).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "marvane/marvane.h"
#include "platform/socket.h"
#include "e2e/printer_host.h"
#include "port/test_port.h"
#include "printer.h"
#include "sha256.h"

namespace {

using e2e::Codes;
using e2e::InOrder;
using e2e::WaitFor;
using porttest::Recorder;
using printersim::Family;

constexpr uint32_t kPrinter = 0x0A4D0005u;        // 10.77.0.5
constexpr uint32_t kOtherComputer = 0x0A4E0009u;  // 10.78.0.9: not this computer

std::vector<uint8_t> MakeJob(size_t size) {
    std::vector<uint8_t> job(size);
    uint32_t x = 0x12345678u;
    for (auto& b : job) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return job;
}

class PrintJob : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        const char* inside = std::getenv("PRINTER_SIM_NETNS");
        if (!inside || std::string(inside) != "1") GTEST_SKIP() << "runs only inside scripts/netns-run.sh";
        printersim::PrinterConfig c;
        c.family = GetParam();
        c.address = kPrinter;
        c.resetDownMs = 600;
        std::string error;
        printer_ = sim_.AddPrinter(c, &error);
        ASSERT_NE(printer_, nullptr) << error;


        // The module's records go to a file of this test's own.
        static int serial = 0;
        logFile_ = "/tmp/mv_e2e_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + ".log";
        std::remove(logFile_.c_str());
        setenv("TESSVANE_LOG", logFile_.c_str(), 1);
        ASSERT_EQ(Initialize(nullptr), MV_OK);
        ASSERT_EQ(CreateControl(&events_, &port_), MV_OK);
        ASSERT_EQ(port_->Open(&open_.record, 0x77), MV_OK);
    }
    void TearDown() override {
        if (port_ != nullptr) {
            EXPECT_EQ(DeleteControl(port_), MV_OK);
            EXPECT_EQ(Terminate(), MV_OK);
        }
        if (!logFile_.empty()) std::remove(logFile_.c_str());
    }
    // Ends the module's use (which writes out every record) and returns the records.
    std::string FinishAndReadRecords() {
        EXPECT_EQ(DeleteControl(port_), MV_OK);
        port_ = nullptr;
        EXPECT_EQ(Terminate(), MV_OK);
        std::ifstream in(logFile_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    uint64_t Property(uint32_t id) {
        uint64_t value = 0xEEEE;
        EXPECT_EQ(port_->GetProperty(1, id, &value), MV_OK);
        return value;
    }
    bool JobArrived(const std::vector<uint8_t>& job) {
        const std::string want = printersim::Sha256::Hex(printersim::Sha256::Of(job.data(), job.size()));
        return WaitFor([&] {
            for (const auto& j : printer_->Jobs()) {
                if (j.finished && j.bytes == job.size() && j.Hex() == want) return true;
            }
            return false;
        });
    }
    bool Rova() const { return GetParam() == Family::Rova; }

    printersim::Simulator sim_;
    printersim::Printer* printer_ = nullptr;
    std::string logFile_;
    e2e::OpenRecord open_{"10.77.0.5", GetParam() == Family::Rova ? MV_FAMILY_ROVA : MV_FAMILY_ZAZ};
    Recorder events_;
    IPortControl* port_ = nullptr;
};

TEST_P(PrintJob, RoadOfOneJobArrivesByteForByte) {
    ASSERT_FALSE(Codes(events_, MV_EVENT_STATUS).empty());
    EXPECT_EQ(Codes(events_, MV_EVENT_STATUS).front(), MV_STATUS_ONLINE);
    ASSERT_EQ(port_->Lock(), MV_OK);
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OURS);
    EXPECT_EQ(printer_->ConnectionCount(), 1u);

    const std::vector<uint8_t> job = MakeJob(300000);
    uint32_t sent = 0;
    ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK);
    EXPECT_EQ(sent, job.size());

    // The printer's data reaches the host as data events, in order.
    const std::vector<uint8_t> back = {'R', 'E', 'P', 'L', 'Y', '1', '2', '3'};
    ASSERT_TRUE(printer_->SendData(back));
    EXPECT_TRUE(WaitFor([&] {
        const auto data = events_.Data();
        return data.size() >= back.size() &&
               std::search(data.begin(), data.end(), back.begin(), back.end()) != data.end();
    }));

    ASSERT_EQ(port_->Unlock(), MV_OK);
    // A poll right after the unlock may still find the printer naming this
    // computer (its connection is closing): 2 for the host, then 0.
    EXPECT_TRUE(WaitFor([&] { return Property(MV_PROP_LOCK_STATE) == MV_LOCK_NONE; }));
    EXPECT_TRUE(JobArrived(job));
    EXPECT_EQ(port_->Close(), MV_OK);
    EXPECT_EQ(port_->Close(), MV_OK);
}

// A job of several Sends to a printer with a small buffer that drains
// slowly. Rova writes by credit, and this printer keeps reading when its
// buffer is full and counts what did not fit: nothing may ever be more
// than it said it had free. ZAZ has no buffer report; TCP holds it back.
TEST_P(PrintJob, JobOfManySendsToASlowPrinterArrivesWholeWithinItsBuffer) {
    printer_->SetCapacity(64 * 1024);
    printer_->SetDrainRate(4000000);
    printer_->SetReceiveBuffer(8192);
    if (Rova()) printer_->SetReadPastCapacity(true);
    ASSERT_EQ(port_->Lock(), MV_OK);
    const std::vector<uint8_t> job = MakeJob(1500000);
    const size_t pieces[] = {1, 300000, 4095, 700000, 495904};
    size_t done = 0;
    for (size_t piece : pieces) {
        uint32_t sent = 0;
        ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data() + done, static_cast<uint32_t>(piece), &sent), MV_OK);
        EXPECT_EQ(sent, piece);
        EXPECT_EQ(Property(MV_PROP_UNSENT_BYTES), 0u);
        done += piece;
    }
    ASSERT_EQ(done, job.size());
    ASSERT_EQ(port_->Unlock(), MV_OK);
    EXPECT_TRUE(JobArrived(job));
    EXPECT_EQ(printer_->OverflowBytes(), 0u) << "more was written than the printer had free";
}

TEST_P(PrintJob, CapabilityAndRawRequestToAnEchoPort) {
    uint64_t capability = 0;
    ASSERT_EQ(port_->GetCapability(0, 0, &capability), MV_OK);
    EXPECT_EQ(capability, Rova() ? 7u : 5u);
    ASSERT_TRUE(printer_->SetUdpEchoPort(7777));
    ASSERT_EQ(port_->Lock(), MV_OK);
    std::vector<uint8_t> request = {0x61, 0x1E, 0xE8, 0x03, 0, 0, 'p', 'i', 'n', 'g'};  // port 7777, 1000 ms
    uint8_t reply[16] = {};
    uint32_t length = 0;
    ASSERT_EQ(port_->ExtendFunction(0, 1, request.data(), static_cast<uint32_t>(request.size()), reply, sizeof reply,
                                    &length),
              MV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), length), "ping");
}

TEST_P(PrintJob, LockHeldByAnotherComputerIsRefusedAndReportedAsTwo) {
    printer_->SetLockHeldBy(kOtherComputer);
    EXPECT_EQ(port_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_TRUE(WaitFor([&] { return InOrder(Codes(events_, MV_EVENT_LOCK_STATE), {MV_LOCK_OTHER}); }));
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OTHER);
    // The printer free again: the host hears 0.
    printer_->SetLockHeldBy(0);
    EXPECT_TRUE(WaitFor([&] { return InOrder(Codes(events_, MV_EVENT_LOCK_STATE), {MV_LOCK_OTHER, MV_LOCK_NONE}); }));
}

TEST_P(PrintJob, LockTakenOverWhileLockedSendsLostThenTwo) {
    ASSERT_EQ(port_->Lock(), MV_OK);
    printer_->SetLockHeldBy(kOtherComputer);
    printer_->CloseConnection();
    EXPECT_TRUE(WaitFor([&] { return InOrder(Codes(events_, MV_EVENT_LOCK_STATE), {MV_LOCK_LOST, MV_LOCK_OTHER}); }));
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OTHER);
}

TEST_P(PrintJob, RebootWhileLockedRelocksAndTheNextJobArrives) {
    ASSERT_EQ(port_->Lock(), MV_OK);
    printer_->Reboot(600);
    EXPECT_TRUE(WaitFor([&] { return printer_->IsDown(); }));
    EXPECT_TRUE(WaitFor([&] { return !printer_->IsDown() && printer_->ConnectionCount() == 1; }));
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OURS);
    // A Rova port heard offline during the reboot and online after it.
    if (Rova()) EXPECT_TRUE(WaitFor([&] {
        return InOrder(Codes(events_, MV_EVENT_STATUS), {MV_STATUS_ONLINE, MV_STATUS_OFFLINE, MV_STATUS_ONLINE});
    }));
    const std::vector<uint8_t> job = MakeJob(20000);
    uint32_t sent = 0;
    EXPECT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK);
    EXPECT_EQ(sent, job.size());
    ASSERT_EQ(port_->Unlock(), MV_OK);
    EXPECT_TRUE(JobArrived(job));
    EXPECT_NE(FinishAndReadRecords().find(" PORT Info,77,,AutoLock"), std::string::npos);
}

TEST_P(PrintJob, HostOperationsAreTracedWithTheirArguments) {
    const std::vector<uint8_t> job = MakeJob(100);
    uint32_t sent = 0;
    uint64_t value = 0;
    const uint8_t request[8] = {0x61, 0x1E, 0x64, 0, 0, 0, 'h', 'i'};  // port 7777, 100 ms
    ASSERT_EQ(port_->Lock(), MV_OK);
    EXPECT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), 100, &sent), MV_OK);
    EXPECT_EQ(port_->GetCapability(3, 0, &value), MV_OK);
    port_->ExtendFunction(2, 1, request, 8, nullptr, 0, nullptr);
    EXPECT_EQ(port_->Unlock(), MV_OK);
    EXPECT_EQ(port_->Close(), MV_OK);
    const std::string records = FinishAndReadRecords();
    const std::string family = Rova() ? "1" : "0";
    const std::string capability = Rova() ? "7" : "5";
    for (const std::string& want :
         {"->,0,,CEthernetPort::Open,10000,4," + family + ",\"\"\"10.77.0.5\"\"\",c8,12c,1,1,1,1,c8,c8,1",
          "<-,0,0,CEthernetPort::Open,10000,4," + family + ",", std::string("->,77,,CEthernetPort::Lock"),
          std::string("<-,77,0,CEthernetPort::Lock"), std::string("->,77,,CCommonPort::Send,1,ffffffff,"),
          "<-,77,0,CEthernetPort::GetCapability,3,0," + capability, std::string("->,77,,CEthernetPort::ExtendFunction,2,1,"),
          std::string("<-,77,0,CEthernetPort::Unlock"),
          std::string("<-,77,0,CEthernetPort::Close")}) {
        EXPECT_NE(records.find(want), std::string::npos) << want;
    }
}

TEST_P(PrintJob, BusyPrinterHoldsTheJobBackUntilPropertyOneAllowsIt) {
    if (!Rova()) GTEST_SKIP() << "the ZAZ family has no busy-write switch";
    ASSERT_EQ(port_->Lock(), MV_OK);
    printer_->SetBusy(true);
    ASSERT_TRUE(WaitFor([&] { return InOrder(Codes(events_, MV_EVENT_STATUS), {MV_STATUS_BUSY}); }));
    const std::vector<uint8_t> job = MakeJob(5000);
    uint32_t sent = 9;
    EXPECT_EQ(port_->Send(1, 300, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_E_TIMEOUT);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(printer_->TotalBytes(), 0u);
    ASSERT_EQ(port_->SetProperty(1, MV_PROP_BUSY_WRITE, 1), MV_OK);
    EXPECT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK);
    EXPECT_EQ(sent, job.size());
    printer_->SetBusy(false);
    ASSERT_EQ(port_->Unlock(), MV_OK);
    EXPECT_TRUE(JobArrived(job));
}

TEST_P(PrintJob, DeleteControlOfAnOpenLockedPortReleasesThePrinter) {
    ASSERT_EQ(port_->Lock(), MV_OK);
    ASSERT_EQ(printer_->ConnectionCount(), 1u);
    EXPECT_EQ(DeleteControl(port_), MV_OK);
    port_ = nullptr;
    EXPECT_EQ(Terminate(), MV_OK);
    EXPECT_TRUE(WaitFor([&] { return printer_->ConnectionCount() == 0; }));
}

TEST_P(PrintJob, PrinterGoingSilentDuringASendEndsItWithNothingLost) {
    printer_->SetCapacity(8192);
    printer_->SetDrainRate(40000);
    ASSERT_EQ(port_->Lock(), MV_OK);
    const std::vector<uint8_t> job = MakeJob(400000);
    uint32_t sent = 0;
    uint32_t result = 0;
    std::thread host([&] {
        result = port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent);
    });
    ASSERT_TRUE(WaitFor([&] { return printer_->TotalBytes() > 20000; }));
    printer_->SetOutage(true);
    host.join();
    EXPECT_EQ(result, MV_S_OFFLINE) << ::testing::PrintToString(Codes(events_, MV_EVENT_STATUS));
    EXPECT_LT(sent, job.size());
    EXPECT_EQ(sent + Property(MV_PROP_UNSENT_BYTES), job.size());
    // Bytes the socket accepted may die with the printer, none beyond them arrive.
    EXPECT_LE(printer_->TotalBytes(), sent);
    printer_->SetOutage(false);
}

TEST_P(PrintJob, SilentlyForgottenConnectionIsRebuilt) {
    ASSERT_EQ(port_->Lock(), MV_OK);
    printer_->ForgetConnection(true);
    EXPECT_TRUE(WaitFor([&] { return printer_->ForgottenCount() == 1 && printer_->ConnectionCount() == 1; }));
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OURS);
    const std::vector<uint8_t> job = MakeJob(30000);
    uint32_t sent = 0;
    EXPECT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK);
    ASSERT_EQ(port_->Unlock(), MV_OK);
    EXPECT_TRUE(JobArrived(job));
}

TEST_P(PrintJob, ResetRestartsARovaPrinterAndThePortLocksItAgain) {
    ASSERT_EQ(port_->Lock(), MV_OK);
    if (!Rova()) {
        EXPECT_EQ(port_->ResetDevice(), MV_E_NOT_SUPPORTED);
        return;
    }
    const size_t before = printer_->Jobs().size();
    EXPECT_EQ(port_->ResetDevice(), MV_OK);
    EXPECT_TRUE(WaitFor([&] { return printer_->Jobs().size() > before && printer_->ConnectionCount() == 1; }));
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OURS);
}

TEST_P(PrintJob, ReceiverCallingBackFromEveryEventDoesNotHoldUpDeleteControl) {
    std::atomic<int> calls{0};
    std::atomic<int> refused{0};
    events_.onEvent = [&](const Recorder::Event&) {
        IPortControl* port = port_;
        uint64_t value = 0;
        port->GetProperty(1, MV_PROP_PRINTER_STATUS, &value);
        port->GetProperty(1, MV_PROP_LOCK_STATE, &value);
        port->SetProperty(1, MV_PROP_RECEIVE_OFF, 0);
        port->CancelOperation();
        const uint32_t teardown[3] = {port->Close(), port->Unlock(), DeleteControl(port)};
        for (uint32_t r : teardown) refused += r == MV_E_FAILED ? 1 : 0;
        ++calls;
    };
    ASSERT_EQ(port_->Lock(), MV_OK);
    printer_->SetStream(20000);
    printer_->SetBusy(true);  // status events too
    ASSERT_TRUE(WaitFor([&] { return events_.Data().size() > 2000 && calls.load() > 5; }));
    // Another thread deletes the port while events keep coming.
    uint32_t deleted = 0;
    std::thread host([&] { deleted = DeleteControl(port_); });
    host.join();
    EXPECT_EQ(deleted, MV_OK);
    EXPECT_EQ(refused.load(), 3 * calls.load());
    port_ = nullptr;
    EXPECT_EQ(Terminate(), MV_OK);
    // The stream arrived in order from its first byte (a Rova port hands over
    // the printer's status bytes taken while it was not connected first).
    const auto data = events_.Data();
    auto matchesFrom = [&](size_t start) {
        for (size_t i = start; i < data.size(); ++i) {
            if (data[i] != printersim::StreamByte(i - start)) return false;
        }
        return true;
    };
    bool found = false;
    for (size_t start = 0; start < 64 && start < data.size() && !found; ++start) found = matchesFrom(start);
    EXPECT_TRUE(found) << data.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Families, PrintJob, ::testing::Values(Family::Rova, Family::Zaz),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param == Family::Rova ? "Rova" : "Zaz");
                         });

}  // namespace
