// A host prints through the module's exports to simulated printers of both
// families on the test network: open, lock, send, data back, unlock, close,
// another computer holding the printer, reset and the call traces. What
// faults do to a job under way (reboot, silence, a lost or stolen
// connection, a port deleted under its Send, a receiver that calls back) is
// the fault matrix's (tests/reliability).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/job_arrived.h"
#include "e2e/printer_host.h"
#include "marvane/marvane.h"
#include "platform/socket.h"
#include "port/test_port.h"
#include "printer.h"
#include "sha256.h"
#include "support/job_bytes.h"
#include "support/test_network.h"

namespace {

using e2e::Codes;
using e2e::InOrder;
using e2e::WaitUntil;
using porttest::Recorder;
using printersim::Family;

constexpr uint32_t kPrinter = 0x0A4D0005u;        // 10.77.0.5
constexpr uint32_t kOtherComputer = 0x0A4E0009u;  // 10.78.0.9: not this computer

using testsupport::RandomJob;

class PrintJob : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_TEST_NETWORK();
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
    bool JobArrived(const std::vector<uint8_t>& job) { return e2e::JobArrived(*printer_, job); }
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

    const std::vector<uint8_t> job = RandomJob(300000, 1);
    uint32_t sent = 0;
    ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK);
    EXPECT_EQ(sent, job.size());

    // The printer's data reaches the host as data events, in order.
    const std::vector<uint8_t> back = {'R', 'E', 'P', 'L', 'Y', '1', '2', '3'};
    ASSERT_TRUE(printer_->SendData(back));
    EXPECT_TRUE(WaitUntil([&] {
        const auto data = events_.Data();
        return data.size() >= back.size() &&
               std::search(data.begin(), data.end(), back.begin(), back.end()) != data.end();
    }));

    ASSERT_EQ(port_->Unlock(), MV_OK);
    // A poll right after the unlock may still find the printer naming this
    // computer (its connection is closing): 2 for the host, then 0.
    EXPECT_TRUE(WaitUntil([&] { return Property(MV_PROP_LOCK_STATE) == MV_LOCK_NONE; }));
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
    const std::vector<uint8_t> job = RandomJob(1500000, 1);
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
    EXPECT_TRUE(WaitUntil([&] { return InOrder(Codes(events_, MV_EVENT_LOCK_STATE), {MV_LOCK_OTHER}); }));
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OTHER);
    // The printer free again: the host hears 0.
    printer_->SetLockHeldBy(0);
    EXPECT_TRUE(WaitUntil([&] { return InOrder(Codes(events_, MV_EVENT_LOCK_STATE), {MV_LOCK_OTHER, MV_LOCK_NONE}); }));
}

// A job sent as many Sends and held to its connection (property 7): once
// the printer restarted and the port took it again, the next piece is
// refused before anything goes out, so the printer never starts a job in
// the middle of the host's data.
TEST_P(PrintJob, JobHeldToItsConnectionIsRefusedOnTheConnectionAfterARestart) {
    ASSERT_EQ(port_->Lock(), MV_OK);
    const uint64_t connection = Property(MV_PROP_CONNECTION);
    ASSERT_NE(connection, 0u);
    ASSERT_EQ(port_->SetProperty(1, MV_PROP_JOB_CONNECTION, connection), MV_OK);
    EXPECT_EQ(port_->SetProperty(1, MV_PROP_CONNECTION, connection + 1), MV_S_READ_ONLY);
    const std::vector<uint8_t> job = RandomJob(40000, 1);
    uint32_t sent = 0;
    ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), 20000, &sent), MV_OK);
    ASSERT_EQ(sent, 20000u);

    printer_->Reboot(600);
    EXPECT_TRUE(WaitUntil([&] { return printer_->IsDown(); }));
    ASSERT_TRUE(WaitUntil([&] { return !printer_->IsDown() && printer_->ConnectionCount() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return Property(MV_PROP_CONNECTION) != connection; }));
    sent = 77;
    EXPECT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data() + 20000, 20000, &sent), MV_E_CONNECTION_CHANGED);
    EXPECT_EQ(sent, 0u);
    // Unlock ends the hold: the port's next job goes out as usual.
    ASSERT_EQ(port_->Unlock(), MV_OK);
    EXPECT_EQ(Property(MV_PROP_JOB_CONNECTION), 0u);
    for (const auto& j : printer_->Jobs()) EXPECT_LE(j.bytes, 20000u) << "a job with bytes of the second piece";
    ASSERT_EQ(port_->Lock(), MV_OK);
    ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK);
    ASSERT_EQ(port_->Unlock(), MV_OK);
    EXPECT_TRUE(JobArrived(job));
}

// With the deferred-finish switch the pieces of a job go out without
// waiting for the printer to empty its buffer; the Send after the switch
// is off waits for all of it.
TEST_P(PrintJob, DeferredFinishWaitsOnlyInTheLastSend) {
    printer_->SetDrainRate(400000);  // 100 ms per piece of 40 kB
    ASSERT_EQ(port_->Lock(), MV_OK);
    ASSERT_EQ(port_->SetProperty(1, MV_PROP_DEFER_FINISH, 1), MV_OK);
    const std::vector<uint8_t> job = RandomJob(400000, 1);
    uint32_t sent = 0;
    for (uint32_t at = 0; at < job.size(); at += 40000) {
        ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data() + at, 40000, &sent), MV_OK);
        ASSERT_EQ(sent, 40000u);
    }
    // The last piece is still in the printer's buffer: its Send did not wait.
    if (Rova()) EXPECT_GT(printer_->Pending(), 0u);
    ASSERT_EQ(port_->SetProperty(1, MV_PROP_DEFER_FINISH, 0), MV_OK);
    ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), 0, &sent), MV_OK);
    // A Rova Send waits for the printer's buffer to empty; ZAZ has no such wait.
    if (Rova()) EXPECT_EQ(printer_->Pending(), 0u);
    ASSERT_EQ(port_->Unlock(), MV_OK);
    EXPECT_EQ(Property(MV_PROP_DEFER_FINISH), 0u);
    EXPECT_TRUE(JobArrived(job));
}

// A printer that resets its connection right after sending: the port locks
// it again each time, and the host gets every line, in order, each before
// anything of the next connection.
TEST_P(PrintJob, DataSentBeforeEachResetReachesTheHostInOrder) {
    ASSERT_EQ(port_->Lock(), MV_OK);
    std::vector<std::vector<uint8_t>> lines;
    for (int i = 0; i < 6; ++i) {
        const std::string text = "line " + std::to_string(i) + " of the printer\n";
        lines.emplace_back(text.begin(), text.end());
        const size_t jobs = printer_->Jobs().size();
        ASSERT_TRUE(printer_->SendData(lines.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // on its way before the reset
        printer_->ResetConnection();
        // The port has made a new connection, and its Sends go out on it.
        ASSERT_TRUE(WaitUntil([&] { return printer_->Jobs().size() > jobs && printer_->ConnectionCount() == 1; }))
            << "line " << i << ", lock events " << ::testing::PrintToString(Codes(events_, MV_EVENT_LOCK_STATE));
        const uint64_t before = printer_->TotalBytes();
        const std::vector<uint8_t> piece = RandomJob(100, 1);
        uint32_t sent = 0;
        ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, piece.data(), 100, &sent), MV_OK) << "line " << i;
        ASSERT_TRUE(WaitUntil([&] { return printer_->TotalBytes() == before + 100; }));
        // A Send may go out while the port still waits for the printer to
        // confirm its lock (a first query after 64 ms); a printer that resets
        // before that loses the port its lock, which is not this case.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto allThere = [&] {
        const std::vector<uint8_t> data = events_.Data();
        auto at = data.begin();
        for (const auto& line : lines) {
            at = std::search(at, data.end(), line.begin(), line.end());
            if (at == data.end()) return false;
            at += static_cast<std::ptrdiff_t>(line.size());
        }
        return true;
    };
    const bool whole = WaitUntil(allThere, std::chrono::seconds(5));
    const std::vector<uint8_t> data = events_.Data();
    std::string shown;
    for (uint8_t b : data) shown.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    EXPECT_TRUE(whole) << shown;
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OURS);
}

// A Rova printer that holds the whole job and stops printing cannot hold
// the Send: it ends with a time-out after the Send's limit, the count says
// what was written, and the port is free for the host's next call.
TEST_P(PrintJob, PrinterThatStopsPrintingEndsTheSendWithATimeout) {
    if (!Rova()) GTEST_SKIP() << "the ZAZ family does not wait for the printer to take its data";
    printer_->SetCapacity(8192);
    printer_->SetDrainRate(1);
    ASSERT_EQ(port_->Lock(), MV_OK);
    // A job of two Sends. The printer may not have read the first one's
    // data when it is first asked how much it holds; by the second it has.
    const std::vector<uint8_t> job = RandomJob(6144, 1);
    uint32_t sent = 0;
    const uint32_t first = port_->Send(1, 2000, job.data(), 4096, &sent);
    EXPECT_TRUE(first == MV_OK || first == MV_E_TIMEOUT) << std::hex << first;
    EXPECT_EQ(sent, 4096u);
    EXPECT_EQ(port_->Send(1, 2000, job.data() + 4096, 2048, &sent), MV_E_TIMEOUT);
    EXPECT_EQ(sent, 2048u);
    EXPECT_EQ(Property(MV_PROP_UNSENT_BYTES), 0u);
    EXPECT_TRUE(WaitUntil([&] { return printer_->TotalBytes() == job.size(); }));
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OURS);
}

// A Rova printer whose buffer is full and that then takes a byte now and
// then: every poll of its buffer finds room for a byte or two, which must
// not count as progress. The Send ends with a time-out after its limit, and
// the count says what was written.
TEST_P(PrintJob, PrinterThatTakesAByteNowAndThenEndsTheSendWithATimeout) {
    if (!Rova()) GTEST_SKIP() << "the ZAZ family writes into the socket; TCP holds the trickle back";
    printer_->SetCapacity(8192);
    printer_->SetDrainRate(1);
    ASSERT_EQ(port_->Lock(), MV_OK);
    const std::vector<uint8_t> job = RandomJob(65536, 1);
    uint32_t sent = 0;
    EXPECT_EQ(port_->Send(1, 3000, job.data(), uint32_t(job.size()), &sent), MV_E_TIMEOUT);
    EXPECT_GE(sent, 8192u);
    EXPECT_LT(sent, job.size());
    EXPECT_EQ(Property(MV_PROP_UNSENT_BYTES), job.size() - sent);
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OURS);
}

// The agent answers the connection-table query with an error for a while
// during a job: that decides nothing about the lock, and the job arrives
// whole.
TEST_P(PrintJob, ErrorAnswersOfTheAgentDuringAJobLeaveTheLockAndTheJob) {
    if (Rova()) GTEST_SKIP() << "the Rova family does not read the connection table";
    printer_->SetDrainRate(2000000);
    ASSERT_EQ(port_->Lock(), MV_OK);
    const std::vector<uint8_t> job = RandomJob(3000000, 1);
    uint32_t sent = 0, result = 0xEEEE;
    std::thread host([&] {
        result = port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent);
    });
    ASSERT_TRUE(WaitUntil([&] { return printer_->TotalBytes() > 100000; }));
    printer_->SetSnmpObjectFault({1, 3, 6, 1, 2, 1, 6, 13}, printersim::SnmpFault::ErrorStatus, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    printer_->SetSnmpFault(printersim::SnmpFault::None);
    host.join();
    EXPECT_EQ(result, MV_OK);
    EXPECT_EQ(sent, job.size());
    EXPECT_TRUE(Codes(events_, MV_EVENT_LOCK_STATE).empty())
        << ::testing::PrintToString(Codes(events_, MV_EVENT_LOCK_STATE));
    ASSERT_EQ(port_->Unlock(), MV_OK);
    EXPECT_TRUE(JobArrived(job));
}

TEST_P(PrintJob, HostOperationsAreTracedWithTheirArguments) {
    const std::vector<uint8_t> job = RandomJob(100, 1);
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
          "<-,77,0,CEthernetPort::GetCapability,3,0," + capability,
          std::string("->,77,,CEthernetPort::ExtendFunction,2,1,"), std::string("<-,77,0,CEthernetPort::Unlock"),
          std::string("<-,77,0,CEthernetPort::Close")}) {
        EXPECT_NE(records.find(want), std::string::npos) << want;
    }
}

TEST_P(PrintJob, BusyPrinterHoldsTheJobBackUntilPropertyOneAllowsIt) {
    if (!Rova()) GTEST_SKIP() << "the ZAZ family has no busy-write switch";
    ASSERT_EQ(port_->Lock(), MV_OK);
    printer_->SetBusy(true);
    ASSERT_TRUE(WaitUntil([&] { return InOrder(Codes(events_, MV_EVENT_STATUS), {MV_STATUS_BUSY}); }));
    const std::vector<uint8_t> job = RandomJob(5000, 1);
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

TEST_P(PrintJob, ResetRestartsARovaPrinterAndThePortLocksItAgain) {
    ASSERT_EQ(port_->Lock(), MV_OK);
    if (!Rova()) {
        EXPECT_EQ(port_->ResetDevice(), MV_E_NOT_SUPPORTED);
        return;
    }
    const size_t before = printer_->Jobs().size();
    EXPECT_EQ(port_->ResetDevice(), MV_OK);
    EXPECT_TRUE(WaitUntil([&] { return printer_->Jobs().size() > before && printer_->ConnectionCount() == 1; }));
    EXPECT_EQ(Property(MV_PROP_LOCK_STATE), MV_LOCK_OURS);
}

INSTANTIATE_TEST_SUITE_P(Families, PrintJob, ::testing::Values(Family::Rova, Family::Zaz),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param == Family::Rova ? "Rova" : "Zaz");
                         });

}  // namespace
