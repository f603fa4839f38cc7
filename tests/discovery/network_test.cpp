// Networks, the plan of a search, and what decides a device's family.
#include "network.h"

#include <gtest/gtest.h>

#include "discovery.h"

namespace discovery {
namespace {

// Each row goes through ParseNetwork. An accepted text is compared in its canonical form, with its
// host count and with both ends of its host range inside the network; a refused one must leave a
// message in error.
TEST(ParseNetworkTest, ReadsNetworksAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        const char* network;  // when ok
        // Addresses a sweep would ask. A /24 has 256 addresses less the network and broadcast
        // ones, so 254; a /16 has 65536 - 2 = 65534. A /31 and a /32 have none to spare and count
        // 2 and 1.
        uint64_t hosts;
    };
    const Case cases[] = {
        {"10.77.0.0/24", true, "10.77.0.0/24", 254},
        {"10.77.0.5/24", true, "10.77.0.0/24", 254},  // host bits cleared
        {"192.168.1.7", true, "192.168.1.7/32", 1},
        {"10.77.0.4/31", true, "10.77.0.4/31", 2},
        {"10.77.0.0/30", true, "10.77.0.0/30", 2},
        {"172.16.0.0/16", true, "172.16.0.0/16", 65534},
        {"10.77.0.0/33", false, "", 0},
        {"10.77.0.0/", false, "", 0},
        {"10.77.0.0/-1", false, "", 0},
        {"10.77.0/24", false, "", 0},
        {"10.77.0.256/24", false, "", 0},
        {"printer.local/24", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Ipv4Network n;
        std::string error;
        // A wrong verdict ends the whole test, since the checks below would read a network that
        // was not parsed; the trace names the row.
        ASSERT_EQ(ParseNetwork(c.text, &n, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(FormatNetwork(n), c.network);
        EXPECT_EQ(HostCount(n), c.hosts);
        EXPECT_TRUE(Contains(n, FirstHost(n)));
        EXPECT_TRUE(Contains(n, LastHost(n)));
    }
}

TEST(ParseNetworkTest, SweepSkipsTheNetworkAndBroadcastAddresses) {
    Ipv4Network n;
    std::string error;
    ASSERT_TRUE(ParseNetwork("10.77.0.0/24", &n, &error));
    EXPECT_EQ(FormatAddress(FirstHost(n)), "10.77.0.1");
    EXPECT_EQ(FormatAddress(LastHost(n)), "10.77.0.254");
    EXPECT_EQ(FormatAddress(BroadcastAddress(n)), "10.77.0.255");
}

LocalInterface Interface(const char* name, const char* address, int prefix, bool up = true, bool loopback = false) {
    LocalInterface i;
    i.name = name;
    Ipv4Network n;
    std::string error;
    EXPECT_TRUE(ParseNetwork(address, &n, &error));
    i.address = n.address;
    i.prefix = prefix;
    i.up = up;
    i.loopback = loopback;
    return i;
}

// The MakePlan cases depend on these rows: eth0's two addresses must yield one scope, and tun0's
// /32 holds no address but its own.
const std::vector<LocalInterface> kComputer = {
    Interface("lo", "127.0.0.1", 8, true, true), Interface("eth0", "192.168.1.20", 24),
    Interface("eth0", "192.168.1.21", 24),  // a second address on the same network
    Interface("wlan0", "172.16.5.9", 16),        Interface("eth1", "10.9.0.2", 24, false),  // down
    Interface("tun0", "10.8.0.6", 32),
};

// Writes the scopes in plan order, separated by single spaces, so that one string comparison
// covers their kind, network, number and order.
std::string Scopes(const Plan& plan) {
    std::string text;
    for (const Scope& s : plan.scopes) {
        if (!text.empty()) text += " ";
        text += (s.broadcast ? "broadcast " : "sweep ") + FormatNetwork(s.network);
    }
    return text;
}

// A named network is swept and a named interface is searched by broadcast; naming both is refused,
// even when they agree.
TEST(MakePlanTest, SearchesOnlyNetworksOfThisComputer) {
    struct Case {
        const char* network;
        const char* interfaceName;
        const char* scopes;  // empty: refused
        size_t notes;
    };
    const Case cases[] = {
        {"192.168.1.0/24", "", "sweep 192.168.1.0/24", 0},
        {"192.168.1.64/26", "", "sweep 192.168.1.64/26", 0},
        {"172.16.0.0/16", "", "sweep 172.16.0.0/16", 0},
        {"127.0.0.0/24", "", "sweep 127.0.0.0/24", 0},  // loopback when asked for
        {"192.168.0.0/23", "", "", 0},                  // wider than the interface's network
        {"10.9.0.0/24", "", "", 0},                     // on an interface that is down
        {"8.8.8.0/24", "", "", 0},                      // behind a router
        {"10.0.0.0/8", "", "", 0},                      // too wide to sweep
        {"", "eth0", "broadcast 192.168.1.0/24", 0},
        {"", "wlan0", "broadcast 172.16.0.0/16", 0},
        {"", "lo", "", 0},
        {"", "tun0", "", 0},
        {"", "eth1", "", 0},
        {"", "eth9", "", 0},
        {"192.168.1.0/24", "eth0", "", 0},
        // Without a choice: every network that is up and not loopback, the
        // /24 around this computer's address for a wider one.
        {"", "", "sweep 192.168.1.0/24 sweep 172.16.5.0/24", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.interfaceName);
        Plan plan;
        std::string error;
        const bool ok = MakePlan(c.network, c.interfaceName, kComputer, &plan, &error);
        // The expected scopes double as the expected verdict: an empty string means MakePlan must
        // return false.
        EXPECT_EQ(ok, *c.scopes != '\0') << error;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(Scopes(plan), c.scopes);
        EXPECT_EQ(plan.notes.size(), c.notes);
    }
}

// Loopback is swept when named, but is no fallback when nothing is chosen. The message must
// mention the --network option.
TEST(MakePlanTest, AComputerWithOnlyLoopbackHasNothingToSearch) {
    Plan plan;
    std::string error;
    EXPECT_FALSE(MakePlan("", "", {Interface("lo", "127.0.0.1", 8, true, true)}, &plan, &error));
    EXPECT_NE(error.find("--network"), std::string::npos) << error;
}

// The first answer alone makes a Rova, whatever the other two say; a Zaz needs both the second and
// the third.
TEST(ClassifyTest, RovaAnswersTheControlProtocolAndZazListensOn9100) {
    struct Case {
        Answers answers;
        bool listed;
        // A filler in rows that are not listed, where it is not compared.
        Family family;
    };
    const Case cases[] = {
        {{true, false, false}, true, Family::Rova},
        {{true, true, true}, true, Family::Rova},  // a Rova printer has a 9100 listener too
        {{false, true, true}, true, Family::Zaz},
        {{false, true, false}, false, Family::Rova},  // an SNMP agent that is no printer
        {{false, false, true}, false, Family::Rova},
        {{false, false, false}, false, Family::Rova},
    };
    for (const Case& c : cases) {
        Family family = Family::Rova;
        EXPECT_EQ(Classify(c.answers, &family), c.listed);
        if (c.listed) EXPECT_EQ(family, c.family);
    }
}

}  // namespace
}  // namespace discovery
