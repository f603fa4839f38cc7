// Printers on 10.77.0.x inside the network namespace that
// scripts/netns-run.sh makes; skipped anywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "sim_fixture.h"
#include "support/other_host.h"
#include "support/test_network.h"

namespace printersim {
namespace {

// Addresses are held as numbers with the first octet on top, so a host number is simply or'ed in:
// kNet | 8 is 0x0A4D0008, which is 10.77.0.8.
constexpr uint32_t kNet = 0x0A4D0000u;  // 10.77.0.0

// The skip sits in SetUp because gtest leaves out the body of a test whose SetUp skipped, so no
// test here binds 10.77.0.x on an ordinary machine.
class NetNamespace : public ::testing::Test {
protected:
    void SetUp() override { SKIP_OUTSIDE_TEST_NETWORK(); }
};

TEST_F(NetNamespace, ManyPrintersServeOnTheirOwnAddresses) {
    Simulator sim;
    std::vector<Printer*> printers;
    for (uint32_t host = 2; host <= 7; ++host) {
        PrinterConfig c;
        // Even hosts become Rova and odd ones Zaz, giving 2, 4, 6 and 3, 5, 7. The last part of
        // this test relies on printers[0], host 2, being a Rova.
        c.family = host % 2 ? Family::Zaz : Family::Rova;
        c.address = kNet | host;
        std::string error;
        Printer* p = sim.AddPrinter(c, &error);
        ASSERT_NE(p, nullptr) << error;
        printers.push_back(p);
    }
    UdpClient client;
    for (Printer* p : printers) {
        SCOPED_TRACE(p->AddressText());
        snmp::Message r;
        ASSERT_TRUE(client.Snmp(p->Address(), {1, 3, 6, 1, 2, 1, 1, 1}, &r));
        veldo::Message v;
        // A Zaz has to stay silent here, so its wait runs out in full each time; 200 ms keeps the
        // three Zaz printers cheap.
        EXPECT_EQ(client.Control(p->Address(), 'Q', veldo::kStatus, {}, &v,
                                 p->GetFamily() == Family::Rova ? 1000 : 200),
                  p->GetFamily() == Family::Rova);
    }

    // The computer's own addresses now include the namespace's veth addresses.
    uint32_t own[300];
    size_t count = 0;
    ASSERT_TRUE(plat::LocalAddresses(own, 300, &count));
    EXPECT_NE(std::find(own, own + count, kNet | 1), own + count);

    // Rova: the lock owner is the address this computer connected from.
    Printer* rova = printers[0];
    SocketGuard t(ConnectTcp(rova->Address()));
    ASSERT_NE(t.s, plat::kInvalidSocket);
    plat::SocketAddress local;
    ASSERT_EQ(plat::SocketGetName(t.s, &local), 0);
    // The connect can complete before the simulator has counted the connection, so asking for the
    // owner without this wait could still read nobody.
    ASSERT_TRUE(rova->WaitUntil([&] { return rova->ConnectionCount() == 1; }, 2000));
    veldo::Message owner;
    ASSERT_TRUE(client.Control(rova->Address(), 'Q', veldo::kLockOwner, {}, &owner));
    ASSERT_EQ(owner.data.size(), 4u);
    EXPECT_EQ(Be32(owner.data, 0), local.address);
    EXPECT_NE(local.address >> 24, 127u);
}

TEST_F(NetNamespace, ZazConnectionTableNamesOneOfThisComputersAddresses) {
    Simulator sim;
    PrinterConfig c;
    c.family = Family::Zaz;
    c.address = kNet | 8;
    std::string error;
    Printer* p = sim.AddPrinter(c, &error);
    ASSERT_NE(p, nullptr) << error;
    SocketGuard t(ConnectTcp(p->Address()));
    ASSERT_NE(t.s, plat::kInvalidSocket);
    ASSERT_TRUE(p->WaitUntil([&] { return p->ConnectionCount() == 1; }, 2000));

    UdpClient client;
    snmp::Message r;
    const snmp::Oid question = {1, 3, 6, 1, 2, 1, 6, 13, 1, 3, 10, 77, 0, 8, 9100};
    ASSERT_TRUE(client.Snmp(p->Address(), question, &r));
    ASSERT_EQ(r.bindings.size(), 1u);
    const snmp::Oid& name = r.bindings[0].name;
    ASSERT_TRUE(snmp::OidStartsWith(name, question));
    // The size has to be certain before name[15] to name[18] are read.
    ASSERT_EQ(name.size(), question.size() + 5);
    const uint32_t remote = name[15] << 24 | name[16] << 16 | name[17] << 8 | name[18];
    uint32_t own[300];
    size_t count = 0;
    ASSERT_TRUE(plat::LocalAddresses(own, 300, &count));
    EXPECT_NE(std::find(own, own + count, remote), own + count) << FormatAddress(remote);
    EXPECT_NE(remote >> 24, 127u);
}

TEST_F(NetNamespace, AnotherComputerReallyHoldsThePrinter) {
    const testsupport::OtherHost otherHost;
    SKIP_WITHOUT_OTHER_HOST(otherHost);
    uint32_t other = 0;
    ASSERT_TRUE(plat::ParseDottedAddress(otherHost.address, &other));
    uint32_t own[300];
    size_t count = 0;
    ASSERT_TRUE(plat::LocalAddresses(own, 300, &count));
    // Should both computers share an address, the checks below could not tell whose connection the
    // printer names.
    ASSERT_EQ(std::find(own, own + count, other), own + count) << "the other host is not this computer";

    Simulator sim;
    Printer* printers[2];
    for (int i = 0; i < 2; ++i) {
        PrinterConfig c;
        c.family = i == 0 ? Family::Rova : Family::Zaz;
        c.address = kNet | (2 + i);
        std::string error;
        printers[i] = sim.AddPrinter(c, &error);
        ASSERT_NE(printers[i], nullptr) << error;
    }
    UdpClient client;
    for (Printer* p : printers) {
        SCOPED_TRACE(p->AddressText());
        std::string error;
        // The guard lives to the end of the loop body, so the other computer still holds the
        // printer when this one tries to connect.
        SocketGuard foreign(testsupport::ConnectFromOtherHost(otherHost.netns, {p->Address(), 9100}, &error));
        ASSERT_NE(foreign.s, plat::kInvalidSocket) << error;
        ASSERT_TRUE(p->WaitUntil([&] { return p->ConnectionCount() == 1; }, 2000));

        // The table's first connection on port 9100 is the other computer's.
        snmp::Message r;
        // The low octet comes from the printer itself: 0x0A4D0002 & 255 is 2 for the Rova, and 3
        // for the Zaz.
        const snmp::Oid question = {1, 3, 6, 1, 2, 1, 6, 13, 1, 3, 10, 77, 0, p->Address() & 255, 9100};
        ASSERT_TRUE(client.Snmp(p->Address(), question, &r));
        ASSERT_EQ(r.bindings.size(), 1u);
        const snmp::Oid& name = r.bindings[0].name;
        ASSERT_TRUE(snmp::OidStartsWith(name, question));
        ASSERT_EQ(name.size(), question.size() + 5);
        EXPECT_EQ(name[15] << 24 | name[16] << 16 | name[17] << 8 | name[18], other);
        if (p->GetFamily() == Family::Rova) {
            veldo::Message owner;
            ASSERT_TRUE(client.Control(p->Address(), 'Q', veldo::kLockOwner, {}, &owner));
            EXPECT_EQ(Be32(owner.data, 0), other);
        }
        // This computer's own connection is refused meanwhile.
        SocketGuard mine(ConnectTcp(p->Address()));
        // Refusal does not show in the connect, which succeeds. It shows as an immediate end of
        // stream, a receive of 0.
        ASSERT_NE(mine.s, plat::kInvalidSocket);
        uint8_t b;
        ASSERT_EQ(plat::SocketWaitReadable(mine.s, 2000), 1);
        EXPECT_EQ(plat::SocketReceive(mine.s, &b, 1, false), 0);
        // The count is kept by each printer, so it is 1 in both rounds.
        EXPECT_EQ(p->RejectedConnections(), 1u);
    }
}

}  // namespace
}  // namespace printersim
