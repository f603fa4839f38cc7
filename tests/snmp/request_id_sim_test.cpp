// Request-ids from 0x80000000 up are negative INTEGERs on the wire; the
// simulated printer's agent (its encoder is its own) echoes them in their
// shortest form, as real agents may. Every query across those ranges and
// across the wrap at 2^32 must take its answer.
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

namespace {

class SimRequestIdTest : public printersim::SimTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        plat::SocketStartup();
        printersim::PrinterConfig config;
        config.family = printersim::Family::Zaz;
        config.sysDescr = "ZAZ near the top";
        StartPrinter(config);
        if (IsSkipped() || HasFatalFailure()) return;
        settings_ = std::make_unique<nettest::Settings>(printer_->AddressText(), 2000);
        ASSERT_EQ(channel_.Open(settings_->get(), 0x44), MV_OK);
    }
    void TearDown() override { channel_.Close(); }

    CEthernetSNMP channel_{nullptr};
    std::unique_ptr<nettest::Settings> settings_;
};

TEST_P(SimRequestIdTest, EveryQueryFromTheStartIdTakesItsAnswer) {
    const uint32_t start = GetParam();
    SnmpRequestId.store(start);
    for (uint32_t i = 0; i < 4; ++i) {
        SharedBuffer value;
        ASSERT_EQ(channel_.SendReceive(2000, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_OK)
            << "request-id " << std::hex << start + i;
        EXPECT_EQ(std::string(value.Data(), value.Data() + value.Length()), "ZAZ near the top");
    }
    // One request each: nothing was repeated or lost on the way.
    EXPECT_EQ(printer_->Requests().size(), 4u);
}

// Each start crosses a boundary of the shortest form: the sign bit, 4 to 3
// bytes, 3 to 2, 2 to 1, and the wrap to 0.
INSTANTIATE_TEST_SUITE_P(Starts, SimRequestIdTest,
                         ::testing::Values(0x7FFFFFFEu, 0xFF7FFFFEu, 0xFFFF7FFEu, 0xFFFFFF7Eu, 0xFFFFFFFEu),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "From%08X", info.param);
                             return std::string(name);
                         });

}  // namespace
