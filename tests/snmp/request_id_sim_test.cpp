// Request-ids from 0x80000000 up are negative INTEGERs on the wire; agents
// echo them in their shortest form (0xFFFFFFF0 as 02 01 F0). Every query
// across those ranges and across the wrap at 2^32 must take its answer,
// from both agents at hand: the simulated printer's (its encoder is its
// own) and net-snmp's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/net_peers.h"
#include "platform/socket.h"
#include "printer-sim/sim_fixture.h"
#include "snmp/ethernet_snmp.h"
#include "snmp/snmp_codec.h"
#include "snmp/snmpd_agent.h"
#include "support/record_capture.h"

namespace {

using LogCapture = testsupport::RecordCaptureEnvironment;
LogCapture* const g_capture = static_cast<LogCapture*>(::testing::AddGlobalTestEnvironment(new LogCapture));

enum class Agent { PrinterSim, Snmpd };

const char* const kDescription = "Agent near the top";

class RequestIdTest : public printersim::SimTest, public ::testing::WithParamInterface<Agent> {
protected:
    static void TearDownTestSuite() { snmpd_.Stop(); }

    void SetUp() override {
        ASSERT_TRUE(g_capture->Ready()) << "the capture library did not bind";
        plat::SocketStartup();
        std::string address;
        if (GetParam() == Agent::PrinterSim) {
            printersim::PrinterConfig config;
            config.family = printersim::Family::Zaz;
            config.sysDescr = kDescription;
            StartPrinter(config);
            if (IsSkipped() || HasFatalFailure()) return;
            address = printer_->AddressText();
        } else {
            // In this process's own /24 of 127.0.0.0/8 (see nettest::PrinterAddress).
            const uint32_t at = (nettest::PrinterAddress() & 0xFFFFFF00u) | 0x15u;
            if (!snmpdStarted_) {
                snmpdStarted_ = true;
                snmpdSkip_ = snmpd_.Start(at, kDescription);
            }
            if (!snmpdSkip_.empty()) GTEST_SKIP() << snmpdSkip_;
            address = plat::FormatDottedAddress(at);
        }
        testsupport::RecordCapture::Clear();
        settings_ = std::make_unique<nettest::Settings>(address, 2000);
        ASSERT_EQ(channel_.Open(settings_->get(), 0x44), MV_OK);
    }
    void TearDown() override { channel_.Close(); }

    CEthernetSNMP channel_{nullptr};
    std::unique_ptr<nettest::Settings> settings_;

    static inline snmptest::SnmpdAgent snmpd_;
    static inline bool snmpdStarted_ = false;
    static inline std::string snmpdSkip_;
};

// Each start crosses a boundary of the shortest form: the sign bit, 4 to 3
// bytes, 3 to 2, 2 to 1, and the wrap to 0.
TEST_P(RequestIdTest, EveryQueryFromEachStartTakesItsAnswer) {
    const std::vector<uint32_t> starts = {0x7FFFFFFEu, 0xFF7FFFFEu, 0xFFFF7FFEu, 0xFFFFFF7Eu, 0xFFFFFFFEu};
    for (const uint32_t start : starts) {
        SnmpRequestId.store(start);
        for (uint32_t i = 0; i < 4; ++i) {
            SharedBuffer value;
            ASSERT_EQ(channel_.SendReceive(2000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_OK)
                << "request-id " << std::hex << start + i;
            EXPECT_EQ(std::string(value.Data(), value.Data() + value.Length()), kDescription);
        }
    }
    // No answer was skipped on the way, and (where the agent counts them)
    // nothing was repeated or lost: one request per query.
    EXPECT_EQ(testsupport::RecordCapture::Count("Stale Response"), 0u);
    if (GetParam() == Agent::PrinterSim) {
        EXPECT_EQ(printer_->Requests().size(), 4 * starts.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Agents, RequestIdTest, ::testing::Values(Agent::PrinterSim, Agent::Snmpd),
                         [](const ::testing::TestParamInfo<Agent>& agent) {
                             return std::string(agent.param == Agent::PrinterSim ? "PrinterSim" : "Snmpd");
                         });

}  // namespace
