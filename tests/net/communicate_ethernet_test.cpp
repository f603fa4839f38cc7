#include "net/communicate_ethernet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_peers.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "support/wait_until.h"

namespace {

using namespace nettest;

using testsupport::WaitUntil;

Bytes Of(const SharedBuffer& b) { return b.Empty() ? Bytes() : Bytes(b.Data(), b.Data() + b.Length()); }

// Answers every datagram with "re:" and the datagram itself.
UdpResponder::Script Echo() {
    return [](const Bytes& request) {
        Bytes reply = {'r', 'e', ':'};
        reply.insert(reply.end(), request.begin(), request.end());
        return std::vector<Answer>{{reply}};
    };
}

// Accepts connections on address:9100 and sends each new client a greeting.
class PrintServer {
public:
    explicit PrintServer(uint32_t address) {
        listener_ = plat::SocketOpenTcp();
        plat::SocketSetOptionInt(listener_, plat::sockopt::kSolSocket, plat::sockopt::kReuseAddr, 1);
        ok_ = plat::SocketBind(listener_, {address, 9100}) == 0 && plat::SocketListen(listener_, 4) == 0;
        if (ok_) thread_ = std::thread([this] { Run(); });
    }
    ~PrintServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (plat::Socket s : clients_) plat::SocketClose(s);
        plat::SocketClose(listener_);
    }
    bool Ok() const { return ok_; }
    int Accepted() const { return accepted_; }
    // Accepted connections the host has closed (end of stream or reset).
    int Closed() const { return closed_; }
    // Every accepted connection, and each later one, gets "hello".
    void Greet() { greet_ = true; }

private:
    void Run() {
        size_t greeted = 0;
        while (!stop_) {
            // The channel throws away what a printer sends at once on
            // connect, so the greeting waits until the test asks for it.
            for (; greet_ && greeted < clients_.size(); ++greeted)
                plat::SocketSend(clients_[greeted], "hello", 5, false);
            WatchClients();
            if (plat::SocketWaitReadable(listener_, 20) != 1) continue;
            const plat::Socket c = plat::SocketAccept(listener_, nullptr);
            if (c == plat::kInvalidSocket) continue;
            clients_.push_back(c);
            open_.push_back(true);
            ++accepted_;
        }
    }
    // Reads what the host sent and notes a connection it closed.
    void WatchClients() {
        char buffer[4096];
        for (size_t i = 0; i < clients_.size(); ++i) {
            if (!open_[i] || plat::SocketWaitReadable(clients_[i], 0) != 1) continue;
            if (plat::SocketReceive(clients_[i], buffer, sizeof buffer, false) <= 0) {
                open_[i] = false;
                ++closed_;
            }
        }
    }
    plat::Socket listener_ = plat::kInvalidSocket;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> greet_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::vector<bool> open_;
    std::vector<plat::Socket> clients_;  // server thread only until it has ended
    std::thread thread_;
};

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(plat::SocketStartup(), 0); }

    // An SNMP agent and a control port on the printer's address.
    void StartPeers(UdpResponder::Script snmp, UdpResponder::Script control) {
        snmp_ = std::make_unique<UdpResponder>(PrinterAddress(), 161, std::move(snmp));
        ASSERT_TRUE(snmp_->Ok()) << "cannot bind " << Dotted(PrinterAddress()) << ":161";
        control_ = std::make_unique<UdpResponder>(PrinterAddress(), 3289, std::move(control));
        ASSERT_TRUE(control_->Ok()) << "cannot bind " << Dotted(PrinterAddress()) << ":3289";
    }

    Settings settings_{Dotted(PrinterAddress()), 1000};
    EventLog events_;
    std::unique_ptr<UdpResponder> snmp_;
    std::unique_ptr<UdpResponder> control_;
};

TEST_F(BundleTest, ClosedBundleRefusesEveryRequestWithoutTouchingAChannel) {
    CCommunicateEthernet bundle(&events_);
    const uint8_t byte = 1;
    uint32_t written = 7;
    SharedBuffer data;
    const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
        {"Connect", [&] { return bundle.Connect(); }},
        {"Disconnect", [&] { return bundle.Disconnect(); }},
        {"StartReceive", [&] { return bundle.StartReceive(); }},
        {"StopReceive", [&] { return bundle.StopReceive(); }},
        {"Send", [&] { return bundle.Send(100, &byte, 1, &written); }},
        {"ControlRequest", [&] { return bundle.ControlRequest(100, 1, 'Q', nullptr, 0, &data); }},
        {"SnmpRequest", [&] { return bundle.SnmpRequest(100, PLAT_W("1.3.6.1.2.1.1.1"), &data, nullptr); }},
        {"UdpRequest 161", [&] { return bundle.UdpRequest(161, 100, &byte, 1, &data); }},
        {"UdpRequest 80", [&] { return bundle.UdpRequest(80, 100, &byte, 1, &data); }},
    };
    for (const auto& call : calls) EXPECT_EQ(call.second(), MV_E_FAILED) << call.first;
    EXPECT_EQ(written, 7u);
    EXPECT_FALSE(bundle.IsConnected());
    EXPECT_FALSE(bundle.GetReceivedData(&data));
    bundle.DropConnection();
    uint32_t address = 5;
    EXPECT_EQ(bundle.GetHostIPAddress(&address), MV_S_LOCKED_BY_OTHER);
    EXPECT_EQ(address, 5u);
    // Cancel and Close need only the channels, not an open bundle.
    EXPECT_EQ(bundle.CancelRequests(), MV_OK);
    EXPECT_EQ(bundle.Close(), MV_OK);
    EXPECT_NE(bundle.DataQueuedEvent(), nullptr);
    EXPECT_EQ(events_.Count(), 0u);
}

TEST_F(BundleTest, OpenRefusesNullRecordSecondOpenAndBadAddress) {
    StartPeers(Echo(), Echo());
    CCommunicateEthernet bundle(&events_);
    EXPECT_EQ(bundle.Open(nullptr, 1), MV_E_FAILED);

    ASSERT_EQ(bundle.Open(settings_.get(), 7), MV_OK);
    EXPECT_FALSE(bundle.IsConnected());
    // A second Open changes nothing: the open bundle still serves requests.
    Settings other("10.0.0.999");
    EXPECT_EQ(bundle.Open(other.get(), 8), MV_E_FAILED);
    SharedBuffer reply;
    const Bytes ping = {'p'};
    EXPECT_EQ(bundle.UdpRequest(161, 2000, ping.data(), 1, &reply), MV_OK);
    EXPECT_EQ(Of(reply), (Bytes{'r', 'e', ':', 'p'}));

    ASSERT_EQ(bundle.Close(), MV_OK);
    EXPECT_EQ(bundle.Open(other.get(), 9), MV_E_INVALID_ARG);
    EXPECT_EQ(bundle.Connect(), MV_E_FAILED);
    EXPECT_EQ(bundle.UdpRequest(161, 100, ping.data(), 1, &reply), MV_E_FAILED);
    // The failed Open left the bundle closed, so a good record opens it again.
    EXPECT_EQ(bundle.Open(settings_.get(), 10), MV_OK);
}

TEST_F(BundleTest, RawRequestsGoThroughASocketOfTheirOwnAlsoTo161And3289) {
    StartPeers(Echo(), Echo());
    UdpResponder other(PrinterAddress(), 0, Echo());
    ASSERT_TRUE(other.Ok());
    CCommunicateEthernet bundle(&events_);
    ASSERT_EQ(bundle.Open(settings_.get(), 3), MV_OK);

    // The channels' own requests show which local ports their sockets have.
    // An echo is no valid answer to either of them.
    SharedBuffer reply;
    EXPECT_NE(bundle.SnmpRequest(200, PLAT_W("1.3.6.1.2.1.1.1"), &reply, nullptr), MV_OK);
    EXPECT_NE(bundle.ControlRequest(200, 0x01020304u, 'Q', nullptr, 0, &reply), MV_OK);

    const Bytes raw = {0x30, 0x01, 0x02};
    ASSERT_EQ(bundle.UdpRequest(161, 2000, raw.data(), raw.size(), &reply), MV_OK);
    EXPECT_EQ(Of(reply), (Bytes{'r', 'e', ':', 0x30, 0x01, 0x02}));
    ASSERT_EQ(bundle.UdpRequest(3289, 0xFFFFFFFFu, raw.data(), raw.size(), &reply), MV_OK);
    EXPECT_EQ(Of(reply), (Bytes{'r', 'e', ':', 0x30, 0x01, 0x02}));
    ASSERT_EQ(bundle.UdpRequest(other.Port(), 2000, raw.data(), raw.size(), &reply), MV_OK);
    EXPECT_EQ(Of(reply), (Bytes{'r', 'e', ':', 0x30, 0x01, 0x02}));

    const auto snmpSenders = snmp_->Senders();
    const auto controlSenders = control_->Senders();
    const auto otherSenders = other.Senders();
    ASSERT_EQ(snmpSenders.size(), 2u);
    ASSERT_EQ(controlSenders.size(), 2u);
    ASSERT_EQ(otherSenders.size(), 1u);
    EXPECT_EQ(snmp_->Requests()[1], raw);  // raw bytes, no SNMP encoding
    EXPECT_EQ(control_->Requests()[1], raw);
    // Not the channels' sockets: a raw request waiting for its answer
    // leaves them to the status polls.
    EXPECT_NE(snmpSenders[1].port, snmpSenders[0].port);
    EXPECT_NE(controlSenders[1].port, controlSenders[0].port);
    EXPECT_NE(otherSenders[0].port, snmpSenders[0].port);
    EXPECT_NE(otherSenders[0].port, controlSenders[0].port);

    // Without a reply buffer the request is only sent.
    EXPECT_EQ(bundle.UdpRequest(other.Port(), 2000, raw.data(), raw.size(), nullptr), MV_OK);
}

TEST_F(BundleTest, RawRequestToAnotherPortTimesOutAndCanBeRepeated) {
    StartPeers(Echo(), Echo());
    UdpResponder silent(PrinterAddress(), 0, nullptr);
    ASSERT_TRUE(silent.Ok());
    CCommunicateEthernet bundle(&events_);
    ASSERT_EQ(bundle.Open(settings_.get(), 3), MV_OK);
    const Bytes raw = {1};
    SharedBuffer reply;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bundle.UdpRequest(silent.Port(), 150, raw.data(), 1, &reply), MV_E_TIMEOUT);
    EXPECT_EQ(silent.RequestCount(), 3u);
}

TEST_F(BundleTest, CancelledRequestsEndAtOnceUntilTheBundleIsOpenedAgain) {
    StartPeers(nullptr, nullptr);  // an agent and a control port that never answer
    CCommunicateEthernet bundle(&events_);
    ASSERT_EQ(bundle.Open(settings_.get(), 3), MV_OK);
    SharedBuffer reply;

    std::atomic<uint32_t> waiting{MV_OK};
    std::thread waiter([&] {
        SharedBuffer own;
        waiting = bundle.ControlRequest(60000, 1, 'Q', nullptr, 0, &own);
    });
    WaitUntil([&] { return control_->RequestCount() != 0; });
    EXPECT_EQ(control_->RequestCount(), 1u);
    ASSERT_EQ(bundle.CancelRequests(), MV_OK);
    waiter.join();  // a 60 s request ends within a slice of the cancel
    EXPECT_EQ(waiting.load(), MV_E_CANCELLED);

    EXPECT_EQ(bundle.SnmpRequest(60000, PLAT_W("1.3.6.1.2.1.1.1"), &reply, nullptr), MV_E_CANCELLED);
    EXPECT_EQ(bundle.ControlRequest(60000, 2, 'Q', nullptr, 0, &reply), MV_E_CANCELLED);

    ASSERT_EQ(bundle.Close(), MV_OK);
    ASSERT_EQ(bundle.Open(settings_.get(), 3), MV_OK);
    EXPECT_EQ(bundle.SnmpRequest(200, PLAT_W("1.3.6.1.2.1.1.1"), &reply, nullptr), MV_E_TIMEOUT);
    EXPECT_EQ(bundle.ControlRequest(200, 2, 'Q', nullptr, 0, &reply), MV_E_TIMEOUT);
}

TEST_F(BundleTest, ConnectSendReceiveAndHostAddressThroughTheTcpChannel) {
    StartPeers(Echo(), Echo());
    PrintServer printer(PrinterAddress());
    ASSERT_TRUE(printer.Ok()) << "cannot bind " << Dotted(PrinterAddress()) << ":9100";
    CCommunicateEthernet bundle(&events_);
    ASSERT_EQ(bundle.Open(settings_.get(), 3), MV_OK);
    uint32_t address = 0;
    EXPECT_EQ(bundle.GetHostIPAddress(&address), MV_S_LOCKED_BY_OTHER);  // no socket yet

    plat::EventHandle queued = bundle.DataQueuedEvent();
    ASSERT_NE(queued, nullptr);
    ASSERT_EQ(bundle.Connect(), MV_OK);
    EXPECT_TRUE(bundle.IsConnected());
    ASSERT_EQ(bundle.GetHostIPAddress(&address), MV_OK);
    const uint8_t* octet = reinterpret_cast<const uint8_t*>(&address);
    EXPECT_EQ(octet[0], 127u);

    ASSERT_EQ(bundle.StartReceive(), MV_OK);
    printer.Greet();
    Bytes got;
    for (int i = 0; i < 100 && got.size() < 5; ++i) {
        plat::EventWait(queued, 100);
        plat::EventReset(queued);
        SharedBuffer piece;
        while (bundle.GetReceivedData(&piece)) {
            const Bytes b = Of(piece);
            got.insert(got.end(), b.begin(), b.end());
        }
    }
    EXPECT_EQ(got, (Bytes{'h', 'e', 'l', 'l', 'o'}));

    const Bytes job(100, 0x41);
    uint32_t written = 0;
    EXPECT_EQ(bundle.Send(2000, job.data(), job.size(), &written), MV_OK);
    EXPECT_EQ(written, job.size());

    EXPECT_EQ(bundle.StopReceive(), MV_OK);
    EXPECT_EQ(bundle.Disconnect(), MV_OK);
    EXPECT_FALSE(bundle.IsConnected());
    EXPECT_EQ(printer.Accepted(), 1);
}

TEST_F(BundleTest, DeletingAnOpenConnectedBundleReleasesEverything) {
    StartPeers(Echo(), Echo());
    PrintServer printer(PrinterAddress());
    ASSERT_TRUE(printer.Ok());
    auto bundle = std::make_unique<CCommunicateEthernet>(&events_);
    ASSERT_EQ(bundle->Open(settings_.get(), 3), MV_OK);
    ASSERT_EQ(bundle->Connect(), MV_OK);
    ASSERT_EQ(bundle->StartReceive(), MV_OK);
    ASSERT_TRUE(WaitUntil([&] { return printer.Accepted() == 1; }));
    EXPECT_EQ(printer.Closed(), 0);
    // The receive thread is stopped and the connection closed; the leak
    // checker of the address-sanitizer build sees a settings copy left behind.
    bundle.reset();
    EXPECT_TRUE(WaitUntil([&] { return printer.Closed() == 1; })) << "the printer still holds the connection";
}

}  // namespace
