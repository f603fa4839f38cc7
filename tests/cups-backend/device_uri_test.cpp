#include "device_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace cupsbackend {
namespace {

TEST(DeviceUri, TakesTheAddressTheFamilyAndEverySetting) {
    DeviceUri u;
    std::string error;
    ASSERT_TRUE(ParseDeviceUri("marvane://10.77.0.5/?family=zaz&statusInterval=200&requestTimeout=300"
                               "&boardBusyFailures=4&boardOfflineFailures=5&busyFailures=6&offlineFailures=7"
                               "&offlineStatusInterval=800&probeTimeout=900&probeCount=%32&retry=4294967295",
                               &u, &error))
        << error;
    EXPECT_EQ(u.address, "10.77.0.5");
    EXPECT_EQ(u.family, MV_FAMILY_ZAZ);
    EXPECT_EQ(u.statusInterval, 200u);
    EXPECT_EQ(u.requestTimeout, 300u);
    EXPECT_EQ(u.boardBusyFailures, 4u);
    EXPECT_EQ(u.boardOfflineFailures, 5u);
    EXPECT_EQ(u.busyFailures, 6u);
    EXPECT_EQ(u.offlineFailures, 7u);
    EXPECT_EQ(u.offlineStatusInterval, 800u);
    EXPECT_EQ(u.probeTimeout, 900u);
    EXPECT_EQ(u.probeCount, 2u);
    EXPECT_EQ(u.retryMs, 4294967295u);

    ASSERT_TRUE(ParseDeviceUri("marvane://192.168.1.20?family=rova", &u, &error)) << error;
    EXPECT_EQ(u.family, MV_FAMILY_ROVA);
    EXPECT_EQ(u.statusInterval, DeviceUri().statusInterval);
}

struct Refused {
    const char* uri;
    const char* why;  // part of the message
};

class DeviceUriRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(DeviceUriRefused, WithAMessageNamingTheProblem) {
    DeviceUri u;
    u.address = "unchanged";
    std::string error;
    EXPECT_FALSE(ParseDeviceUri(GetParam().uri, &u, &error));
    EXPECT_NE(error.find(GetParam().why), std::string::npos) << error;
    EXPECT_EQ(u.address, "unchanged");
}

INSTANTIATE_TEST_SUITE_P(Uris, DeviceUriRefused,
                         ::testing::ValuesIn(std::vector<Refused>{
                             {"socket://10.77.0.5?family=rova", "marvane://"},
                             {"marvane://10.77.0.5", "family"},
                             {"marvane://10.77.0.5?family=other", "rova or zaz"},
                             {"marvane://printer.example?family=rova", "dotted IPv4"},
                             {"marvane://10.77.0.256?family=rova", "dotted IPv4"},
                             {"marvane://10.77.5?family=rova", "dotted IPv4"},
                             {"marvane://10.77.0.5:9100?family=rova", "address only"},
                             {"marvane://user:secret@10.77.0.5?family=rova", "user name"},
                             {"marvane://10.77.0.5?family=rova&community=secret", "MARVANE_SNMP_COMMUNITY"},
                             {"marvane://10.77.0.5?family=rova&snmpCommunity=secret", "MARVANE_SNMP_COMMUNITY"},
                             {"marvane://10.77.0.5?family=rova&statusInterval=4294967296", "decimal number"},
                             {"marvane://10.77.0.5?family=rova&statusInterval=-1", "decimal number"},
                             {"marvane://10.77.0.5?family=rova&statusInterval=", "decimal number"},
                             {"marvane://10.77.0.5?family=rova&requestTimeout=1e3", "decimal number"},
                             {"marvane://10.77.0.5?family=rova&probeCount=%3", "NAME=VALUE"},
                             {"marvane://10.77.0.5?family=rova&probeCount=%00", "NAME=VALUE"},
                             {"marvane://10.77.0.5?family=rova&speed=9", "unknown option"},
                             {"marvane://10.77.0.5?family=rova&family=zaz", "twice"},
                             {"marvane://10.77.0.5?family=rova&retry=0", "retry"},
                             {"marvane://10.77.0.5?family", "NAME=VALUE"},
                         }));

}  // namespace
}  // namespace cupsbackend
