// The Windows build prints to simulated printers of both families on the
// test network (under Wine, with a wineserver inside the namespace). The
// printers run as the Linux simulator beside this program and are driven
// through its control socket on 127.0.0.1 (tests/e2e/with_printers.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/printer_host.h"
#include "marvane/marvane.h"
#include "platform/socket.h"
#include "port/test_port.h"
#include "sha256.h"
#include "support/case_names.h"
#include "support/job_bytes.h"

namespace {

using e2e::Codes;
using e2e::InOrder;
using e2e::WaitUntil;
using porttest::Recorder;

struct Family {
    const char* name;
    uint32_t code;
    const char* address;
    uint16_t control;
    uint64_t capability;
};

const Family kRova{"Rova", MV_FAMILY_ROVA, "10.77.0.5", 47005, 7};
const Family kZaz{"Zaz", MV_FAMILY_ZAZ, "10.77.0.6", 47006, 5};
constexpr const char* kOtherComputer = "10.78.0.9";

class WinePrintJob : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        const char* printers = std::getenv("E2E_PRINTERS");
        if (!printers || std::string(printers) != "1") GTEST_SKIP() << "runs only through with_printers.sh";
        ASSERT_EQ(plat::SocketStartup(), 0);
        control_ = plat::SocketOpenUdp();
        ASSERT_NE(control_, plat::kInvalidSocket);
        ASSERT_EQ(Command("clear"), "ok");

        ASSERT_EQ(Initialize(nullptr), MV_OK);
        ASSERT_EQ(CreateControl(&events_, &port_), MV_OK);
        ASSERT_EQ(port_->Open(&open_.record, 0x99), MV_OK);
    }
    void TearDown() override {
        if (port_ != nullptr) {
            EXPECT_EQ(DeleteControl(port_), MV_OK);
            EXPECT_EQ(Terminate(), MV_OK);
        }
        if (control_ != plat::kInvalidSocket) {
            Command("clear");
            plat::SocketClose(control_);
        }
    }

    // One command to the printer's simulator; its answer, or "" without one.
    std::string Command(const std::string& line) {
        return e2e::SimulatorCommand(control_, GetParam().control, line, 5000);
    }
    uint64_t Property(uint32_t id) {
        uint64_t value = 0xEEEE;
        EXPECT_EQ(port_->GetProperty(1, id, &value), MV_OK);
        return value;
    }

    plat::Socket control_ = plat::kInvalidSocket;
    e2e::OpenRecord open_{GetParam().address, GetParam().code};
    Recorder events_;
    IPortControl* port_ = nullptr;
};

TEST_P(WinePrintJob, JobArrivesByteForByteAndTheCapabilityIsTheFamilys) {
    ASSERT_FALSE(events_.Statuses().empty());
    EXPECT_EQ(events_.Statuses().front(), MV_STATUS_ONLINE);
    uint64_t capability = 0;
    EXPECT_EQ(port_->GetCapability(0, 0, &capability), MV_OK);
    EXPECT_EQ(capability, GetParam().capability);

    const std::vector<uint8_t> job = testsupport::RandomJob(200000, 1);
    const std::string hash = printersim::Sha256::Hex(printersim::Sha256::Of(job.data(), job.size()));
    ASSERT_EQ(port_->Lock(), MV_OK);
    uint32_t sent = 0;
    ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK);
    EXPECT_EQ(sent, job.size());
    ASSERT_EQ(port_->Unlock(), MV_OK);
    const std::string want = std::to_string(job.size()) + " bytes sha256 " + hash;
    std::string jobs;
    EXPECT_TRUE(WaitUntil([&] {
        jobs = Command("jobs");
        return jobs.find(want) != std::string::npos && jobs.find("(running)") == std::string::npos;
    })) << jobs;
}

TEST_P(WinePrintJob, LockHeldByAnotherComputerThenTakenOver) {
    // The ZAZ model tells the other computer's row from its own by this
    // computer's addresses: with none listed it would take the printer as
    // merely unreachable and report the lock as taken.
    ASSERT_EQ(Command(std::string("lock ") + kOtherComputer), "ok");
    EXPECT_EQ(port_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_TRUE(WaitUntil([&] { return InOrder(Codes(events_, MV_EVENT_LOCK_STATE), {MV_LOCK_OTHER}); }));
    ASSERT_EQ(Command("lock off"), "ok");
    EXPECT_TRUE(WaitUntil([&] { return Property(MV_PROP_LOCK_STATE) == MV_LOCK_NONE; }));

    ASSERT_EQ(port_->Lock(), MV_OK);
    events_.Clear();
    ASSERT_EQ(Command(std::string("lock ") + kOtherComputer), "ok");
    ASSERT_EQ(Command("close"), "ok");
    EXPECT_TRUE(WaitUntil([&] { return InOrder(Codes(events_, MV_EVENT_LOCK_STATE), {MV_LOCK_LOST, MV_LOCK_OTHER}); }));
}

// The ZAZ model reads this computer's own TCP table (GetTcpTable): a row of
// this computer whose connection is not established here (a job that has
// ended) holds nothing, one that stands here holds the printer.
TEST_P(WinePrintJob, RowOfThisComputerHoldsOnlyWhileItsConnectionStandsHere) {
    if (GetParam().code != MV_FAMILY_ZAZ) GTEST_SKIP() << "the Rova family asks the printer who holds it";
    ASSERT_EQ(Command("row 10.77.0.1:1026 established"), "ok");
    ASSERT_EQ(port_->Lock(), MV_OK);
    ASSERT_EQ(port_->Unlock(), MV_OK);
    ASSERT_EQ(Command("rows off"), "ok");
    EXPECT_TRUE(WaitUntil([&] { return Property(MV_PROP_LOCK_STATE) == MV_LOCK_NONE; }));

    const plat::Socket other = plat::SocketOpenTcp();
    ASSERT_NE(other, plat::kInvalidSocket);
    uint32_t printer = 0;
    ASSERT_TRUE(plat::ParseDottedAddress(GetParam().address, &printer));
    ASSERT_EQ(plat::SocketConnect(other, {printer, 9100}), 0);
    // Another program of this computer holds the printer: refused.
    EXPECT_TRUE(WaitUntil([&] { return port_->Lock() == MV_S_LOCKED_BY_OTHER; }));
    plat::SocketClose(other);
}

// The host name of a Linux machine that Wine resolves through the system's
// resolver names only loopback addresses; the list must still hold the
// test network's address of this computer.
TEST(WineLocalAddresses, ListTheTestNetworksAddress) {
    const char* printers = std::getenv("E2E_PRINTERS");
    if (!printers || std::string(printers) != "1") GTEST_SKIP() << "runs only through with_printers.sh";
    uint32_t own[300];
    size_t count = 0;
    ASSERT_TRUE(plat::LocalAddresses(own, 300, &count));
    bool found = false;
    for (size_t i = 0; i < count; ++i) found = found || own[i] == 0x0A4D0001u;  // 10.77.0.1
    EXPECT_TRUE(found) << count << " addresses listed";
}

INSTANTIATE_TEST_SUITE_P(Families, WinePrintJob, ::testing::Values(kRova, kZaz), testsupport::NameFromName());

}  // namespace
