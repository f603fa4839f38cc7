// The community setting as the module takes it from MARVANE_SNMP_COMMUNITY
// at its first Initialize. The program is run with the variable set to a
// value, set empty, and set longer than a request can carry (see
// CMakeLists.txt); each run is a process of its own, so its first Initialize
// is the module's first.
#include <gtest/gtest.h>

#include <string>

#include "marvane/marvane.h"
#include "net/net_peers.h"
#include "platform/library.h"
#include "snmp/ethernet_snmp.h"
#include "snmp/snmp_codec.h"
#include "snmp/snmp_test_util.h"
#include "support/record_capture.h"

namespace {

// The community text of a request message: the second element inside it.
std::string CommunityOf(const SharedBuffer& request) {
    BerRange rest = BerReadTlv(request, nullptr, nullptr);  // enters the message
    rest = BerReadTlv(rest, nullptr, nullptr);              // version
    uint8_t tag = 0;
    BerRange value;
    BerReadTlv(rest, &tag, &value);
    EXPECT_EQ(tag, ber::kOctetString);
    return value.Empty() ? std::string() : std::string(value.Data(), value.Data() + value.Length());
}

std::string CommunityNow() { return CommunityOf(SnmpBuildRequest(snmptest::Oid("1.3.6.1.2.1.1.1"))); }

std::string Setting() {
    std::string env;
    return plat::GetEnv("MARVANE_SNMP_COMMUNITY", &env) ? env : std::string();
}
bool SettingTooLong() { return Setting().size() > kSnmpCommunityMaxBytes; }

TEST(CommunitySetting, FirstInitializeTakesTheEnvironmentAndNoRecordShowsIt) {
    if (SettingTooLong()) GTEST_SKIP() << "the run with an over-long setting has a test of its own";
    const std::string env = Setting();
    const bool set = !env.empty();
    EXPECT_EQ(CommunityNow(), "vantor");  // not read before Initialize

    testsupport::RecordCapture capture;
    ASSERT_TRUE(capture.Bind()) << "the capture library did not bind";
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    EXPECT_EQ(CommunityNow(), set ? env : std::string("vantor"));

    // Records that a query writes: a time-out towards an address where
    // nothing answers, and a failed open.
    plat::SocketStartup();
    nettest::Settings settings(nettest::Dotted(nettest::PrinterAddress() + 30));
    CEthernetSNMP channel(nullptr);
    ASSERT_EQ(channel.Open(settings.get(), 0x66), MV_OK);
    SharedBuffer value;
    EXPECT_EQ(channel.SendReceive(1, PLAT_W("1.3.6.1.2.1.1.1"), &value, nullptr), MV_E_TIMEOUT);
    nettest::Settings bad("no.such.printer");
    CEthernetSNMP refused(nullptr);
    EXPECT_EQ(refused.Open(bad.get(), 0x66), MV_E_INVALID_ARG);
    channel.Close();
    ASSERT_EQ(Terminate(), MV_OK);  // the last one: the binding is released

    const auto records = testsupport::RecordCapture::Records();
    EXPECT_GE(records.size(), 4u);  // Initialize and Terminate traces, time-out, inet_addr
    EXPECT_EQ(testsupport::RecordCapture::Count("CEthernetSNMP::SendReceive,Timeout"), 1u);
    if (set) {
        for (const std::string& r : records) EXPECT_EQ(r.find(env), std::string::npos) << r;
    }

    // Only the first Initialize of the process reads the environment.
    SnmpSetCommunity(PLAT_W("changed"));
    ASSERT_TRUE(capture.Bind());
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    EXPECT_EQ(CommunityNow(), "changed");
    ASSERT_EQ(Terminate(), MV_OK);
    capture.Unbind();
    SnmpSetCommunity(nullptr);
}

// A community too long for a request would go out empty and make every
// printer look offline: the first Initialize fails instead, its record names
// the setting but not its value, and no module is left half started.
TEST(CommunitySetting, OverLongSettingFailsInitializeWithARecordThatNamesOnlyTheSetting) {
    if (!SettingTooLong()) GTEST_SKIP() << "needs MARVANE_SNMP_COMMUNITY longer than the codec carries";
    const std::string env = Setting();
    testsupport::RecordCapture capture;
    ASSERT_TRUE(capture.Bind()) << "the capture library did not bind";
    EXPECT_EQ(Initialize(nullptr), MV_E_INVALID_ARG);
    IPortControl* port = nullptr;
    EXPECT_EQ(CreateControl(nullptr, &port), MV_E_NOT_INITIALIZED);
    EXPECT_EQ(CommunityNow(), "vantor");
    // Still refused at the next try: the setting is read again, not skipped.
    EXPECT_EQ(Initialize(nullptr), MV_E_INVALID_ARG);
    EXPECT_EQ(Terminate(), MV_OK);

    EXPECT_EQ(testsupport::RecordCapture::Count("Initialize,MARVANE_SNMP_COMMUNITY longer than 1023 bytes"), 2u);
    // The value appears in no record, not even a part of it.
    const std::string part = env.substr(0, 16);
    for (const std::string& r : testsupport::RecordCapture::Records()) EXPECT_EQ(r.find(part), std::string::npos) << r;
    capture.Unbind();
}

}  // namespace
