#include "net/ethernet_udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/failing_channels.h"
#include "net/net_peers.h"
#include "platform/clock.h"
#include "support/wait_until.h"

namespace {

using namespace nettest;
using Clock = std::chrono::steady_clock;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const SharedBuffer& b) {
    return b.Empty() ? std::string() : std::string(b.Data(), b.Data() + b.Length());
}

// Echoes every request with a prefix, so a reply names its request.
std::vector<Answer> Echo(const Bytes& request) {
    Bytes reply = B("re:");
    reply.insert(reply.end(), request.begin(), request.end());
    return {{reply}};
}

class UdpChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(plat::SocketStartup(), 0); }
    // Opens the channel towards the responder on the printer's address.
    void OpenTowards(UdpResponder& peer, uint32_t requestTimeout = 1000) {
        ASSERT_TRUE(peer.Ok());
        settings_ = std::make_unique<Settings>(Dotted(PrinterAddress()), requestTimeout);
        ASSERT_EQ(channel_.Open(settings_->get(), 7, peer.Port()), MV_OK);
    }
    uint32_t Ask(const std::string& text, SharedBuffer* reply, uint32_t timeout = 1000) {
        const Bytes b = B(text);
        return channel_.Exchange(timeout, b.data(), static_cast<uint32_t>(b.size()), reply);
    }
    EventLog events_;
    CEthernetUDP channel_{&events_};
    std::unique_ptr<Settings> settings_;
};

TEST_F(UdpChannelTest, ExchangeDeliversTheReplyAndPortFollowsOpenState) {
    UdpResponder peer(PrinterAddress(), 0, Echo);
    EXPECT_EQ(channel_.GetPort(), 0u);
    OpenTowards(peer);
    EXPECT_EQ(channel_.GetPort(), peer.Port());
    SharedBuffer reply;
    ASSERT_EQ(Ask("one", &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:one");
    ASSERT_EQ(Ask("two", &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:two");
    EXPECT_EQ(channel_.Close(), MV_OK);
    EXPECT_EQ(channel_.GetPort(), 0u);
    EXPECT_EQ(Ask("three", &reply), MV_E_FAILED);
    EXPECT_EQ(events_.Count(), 0u);
}

TEST_F(UdpChannelTest, DatagramFromAnotherAddressIsNotAReply) {
    if (!LoopbackSendersReported()) GTEST_SKIP() << "this system hides the sender's loopback address";
    // The stranger answers first; the printer's own reply comes later and
    // is the one taken. The next request still goes to the printer.
    UdpResponder peer(PrinterAddress(), 0, [](const Bytes& request) {
        std::vector<Answer> a = {{B("forged"), 0, true}, {B("forged again"), 0, true}};
        for (Answer& e : Echo(request)) {
            e.delayMs = 30;
            a.push_back(e);
        }
        return a;
    });
    OpenTowards(peer);
    SharedBuffer reply;
    ASSERT_EQ(Ask("real", &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:real");
    ASSERT_EQ(Ask("again", &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:again");
    EXPECT_EQ(peer.RequestCount(), 2u);
    EXPECT_EQ(events_.Count(), 0u);
}

TEST_F(UdpChannelTest, OnlyStrangersAnsweringEndsInTimeout) {
    if (!LoopbackSendersReported()) GTEST_SKIP() << "this system hides the sender's loopback address";
    UdpResponder peer(PrinterAddress(), 0, [](const Bytes&) { return std::vector<Answer>{{B("forged"), 0, true}}; });
    OpenTowards(peer);
    SharedBuffer reply = SharedBuffer::Create(reinterpret_cast<const uint8_t*>("keep"), 4);
    EXPECT_EQ(Ask("x", &reply, 300), MV_E_TIMEOUT);
    EXPECT_EQ(S(reply), "keep");
}

TEST_F(UdpChannelTest, LateAndDuplicateRepliesDoNotAnswerLaterRequests) {
    // The first request's reply comes after its time-out, the second one's
    // comes twice; each later request must get its own reply.
    UdpResponder peer(PrinterAddress(), 0, [](const Bytes& request) {
        std::vector<Answer> a = Echo(request);
        const std::string text(request.begin(), request.end());
        if (text == "late") a[0].delayMs = 400;
        if (text == "twice") a.push_back(a[0]);
        return a;
    });
    OpenTowards(peer);
    SharedBuffer reply;
    EXPECT_EQ(Ask("late", &reply, 150), MV_E_TIMEOUT);
    ASSERT_TRUE(peer.WaitAnswersSent(1));  // the late reply is waiting
    ASSERT_EQ(Ask("next", &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:next");
    ASSERT_EQ(Ask("twice", &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:twice");
    ASSERT_TRUE(peer.WaitAnswersSent(4));  // and so is the duplicate
    ASSERT_EQ(Ask("after", &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:after");
}

TEST_F(UdpChannelTest, EmptyDatagramIsAnEmptyReply) {
    UdpResponder peer(PrinterAddress(), 0, [](const Bytes&) { return std::vector<Answer>{{Bytes{}}}; });
    OpenTowards(peer);
    SharedBuffer reply = SharedBuffer::Create(reinterpret_cast<const uint8_t*>("old"), 3);
    ASSERT_EQ(Ask("x", &reply), MV_OK);
    EXPECT_TRUE(reply.Empty());
}

TEST_F(UdpChannelTest, NullDataSendsNothingAndNullReplyDoesNotWait) {
    UdpResponder peer(PrinterAddress(), 0, nullptr);
    OpenTowards(peer);
    SharedBuffer reply;
    EXPECT_EQ(channel_.Exchange(1000, nullptr, 3, &reply), MV_OK);
    const auto start = Clock::now();
    EXPECT_EQ(Ask("fire", nullptr, 5000), MV_OK);
    EXPECT_LT(MsSince(start), 2000u);
    testsupport::WaitUntil([&] { return peer.RequestCount() != 0; }, std::chrono::milliseconds(500));
    ASSERT_EQ(peer.RequestCount(), 1u);
    EXPECT_EQ(peer.Requests()[0], B("fire"));
}

// The receive space is kept between requests: a short reply after a long
// one carries only its own bytes, none of the earlier tail.
TEST_F(UdpChannelTest, ShortReplyAfterALongOneHoldsOnlyItsOwnBytes) {
    UdpResponder peer(PrinterAddress(), 0, Echo);
    OpenTowards(peer);
    const std::string longText(3000, 'L');
    SharedBuffer reply;
    ASSERT_EQ(Ask(longText, &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:" + longText);
    ASSERT_EQ(Ask("s", &reply), MV_OK);
    EXPECT_EQ(S(reply), "re:s");
    // The earlier reply is a buffer of its own, untouched by the next receive.
    SharedBuffer first;
    ASSERT_EQ(Ask("first", &first), MV_OK);
    ASSERT_EQ(Ask("xx", &reply), MV_OK);
    EXPECT_EQ(S(first), "re:first");
}

TEST_F(UdpChannelTest, ZeroTimeoutReturnsAtOnceEvenWithADatagramWaiting) {
    UdpResponder peer(PrinterAddress(), 0, nullptr);
    OpenTowards(peer);
    ASSERT_EQ(Ask("hello", nullptr), MV_OK);
    testsupport::WaitUntil([&] { return peer.RequestCount() != 0; }, std::chrono::milliseconds(500));
    peer.SendNow(B("waiting"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SharedBuffer reply;
    EXPECT_EQ(channel_.ReceivePacket(0, &reply), MV_E_TIMEOUT);
    EXPECT_TRUE(reply.Empty());
    ASSERT_EQ(channel_.ReceivePacket(1000, &reply), MV_OK);
    EXPECT_EQ(S(reply), "waiting");
}

TEST_F(UdpChannelTest, AllOnesTimeoutMeansRequestTimeout) {
    UdpResponder peer(PrinterAddress(), 0, nullptr);
    OpenTowards(peer, 200);
    SharedBuffer reply;
    const auto start = Clock::now();
    EXPECT_EQ(Ask("x", &reply, 0xFFFFFFFFu), MV_E_TIMEOUT);
    const uint32_t took = MsSince(start);
    EXPECT_GE(took, 190u);
    EXPECT_LT(took, 5000u);
}

TEST_F(UdpChannelTest, CancelEndsTheWaitUntilTheNextOpen) {
    UdpResponder peer(PrinterAddress(), 0, nullptr);
    OpenTowards(peer);
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        channel_.Cancel();
    });
    SharedBuffer reply;
    const auto start = Clock::now();
    EXPECT_EQ(Ask("x", &reply, 20000), MV_E_CANCELLED);
    canceller.join();
    EXPECT_LT(MsSince(start), 5000u);
    // The flag stays set: the next wait ends at its first empty slice.
    EXPECT_EQ(Ask("y", &reply, 20000), MV_E_CANCELLED);
    // A datagram already there is still taken.
    peer.SendNow(B("there"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(channel_.ReceivePacket(20000, &reply), MV_OK);
    EXPECT_EQ(S(reply), "there");
    channel_.Close();
    ASSERT_EQ(channel_.Open(settings_->get(), 7, peer.Port()), MV_OK);
    EXPECT_EQ(Ask("z", &reply, 250), MV_E_TIMEOUT);
}

// Strangers keep the socket readable without a quiet 100 ms slice, for
// longer than the request's time-out: only a look at the flag after each
// dropped datagram ends the request as cancelled rather than timed out.
TEST_F(UdpChannelTest, CancelEndsTheWaitWhileStrangersKeepSending) {
    if (!LoopbackSendersReported()) GTEST_SKIP() << "this system hides the sender's loopback address";
    UdpResponder peer(PrinterAddress(), 0, [](const Bytes&) {
        return std::vector<Answer>(200, Answer{B("stray"), 20, true});
    });
    OpenTowards(peer);
    std::thread canceller([&] {
        peer.WaitAnswersSent(2);
        channel_.Cancel();
    });
    SharedBuffer reply;
    EXPECT_EQ(Ask("x", &reply, 1500), MV_E_CANCELLED);
    canceller.join();
    EXPECT_TRUE(reply.Empty());
}

// Records the time-out that Exchange leaves for the reply after a send
// that takes sendMs.
class SlowSendChannel : public CEthernetUDP {
public:
    using CEthernetUDP::CEthernetUDP;
    uint32_t sendMs = 0;
    uint32_t receiveTimeout = 0xDEADu;
    uint32_t SendPacket(uint32_t timeout, const uint8_t* data, uint32_t size) override {
        plat::SleepMs(sendMs);
        return CEthernetUDP::SendPacket(timeout, data, size);
    }
    uint32_t ReceivePacket(uint32_t timeout, SharedBuffer* reply) override {
        receiveTimeout = timeout;
        return CEthernetUDP::ReceivePacket(timeout, reply);
    }
};

TEST_F(UdpChannelTest, ExchangeSplitsOneTimeoutBetweenSendAndReply) {
    UdpResponder peer(PrinterAddress(), 0, nullptr);
    ASSERT_TRUE(peer.Ok());
    Settings settings(Dotted(PrinterAddress()));
    SlowSendChannel channel(nullptr);
    ASSERT_EQ(channel.Open(settings.get(), 1, peer.Port()), MV_OK);
    const Bytes b = B("x");
    SharedBuffer reply;

    channel.sendMs = 300;
    EXPECT_EQ(channel.Exchange(1000, b.data(), 1, &reply), MV_E_TIMEOUT);
    EXPECT_LE(channel.receiveTimeout, 700u);
    EXPECT_GE(channel.receiveTimeout, 500u);

    channel.sendMs = 1100;
    const auto start = Clock::now();
    EXPECT_EQ(channel.Exchange(1000, b.data(), 1, &reply), MV_E_TIMEOUT);
    EXPECT_EQ(channel.receiveTimeout, 0u);
    EXPECT_LT(MsSince(start), 1400u);
}

// A new socket after a failure is no new start: a closing port's cancel stays.
TEST_F(UdpChannelTest, ReopenAfterAReceiveFailureKeepsACancel) {
    UdpResponder peer(PrinterAddress(), 0, Echo);
    ASSERT_TRUE(peer.Ok());
    Settings settings(Dotted(PrinterAddress()));
    FailingReceiveUdp channel(&events_);
    ASSERT_EQ(channel.Open(settings.get(), 7, peer.Port()), MV_OK);
    channel.Cancel();
    channel.failures = 1;
    SharedBuffer reply;
    const Bytes b = B("a");
    EXPECT_EQ(channel.Exchange(1000, b.data(), 1, &reply), MV_S_OFFLINE);
    EXPECT_EQ(channel.reopens, 1);
    EXPECT_TRUE(channel.Cancelled());
    channel.Close();
    ASSERT_EQ(channel.Open(settings.get(), 7, peer.Port()), MV_OK);
    EXPECT_FALSE(channel.Cancelled());
}

TEST_F(UdpChannelTest, ReceiveFailureReopensEveryTimeAndReportsEachErrorOnce) {
    UdpResponder peer(PrinterAddress(), 0, Echo);
    ASSERT_TRUE(peer.Ok());
    Settings settings(Dotted(PrinterAddress()));
    FailingReceiveUdp channel(&events_);
    ASSERT_EQ(channel.Open(settings.get(), 7, peer.Port()), MV_OK);
    SharedBuffer reply = SharedBuffer::Create(reinterpret_cast<const uint8_t*>("old"), 3);
    const auto ask = [&](const std::string& text) {
        const Bytes b = B(text);
        return channel.Exchange(1000, b.data(), static_cast<uint32_t>(b.size()), &reply);
    };

    channel.failures = 1;
    EXPECT_EQ(ask("a"), MV_S_OFFLINE);
    EXPECT_EQ(S(reply), "old");
    EXPECT_EQ(channel.GetPort(), peer.Port());  // open again
    ASSERT_EQ(ask("b"), MV_OK);
    EXPECT_EQ(S(reply), "re:b");

    // The same error again, even after a success, is not reported again;
    // the socket is replaced all the same.
    channel.failures = 1;
    EXPECT_EQ(ask("c"), MV_S_OFFLINE);
    ASSERT_EQ(ask("d"), MV_OK);
    EXPECT_EQ(S(reply), "re:d");
    channel.error = plat::sockerr::kNetworkDown;
    channel.failures = 1;
    EXPECT_EQ(ask("e"), MV_S_OFFLINE);
    ASSERT_EQ(ask("f"), MV_OK);

    const auto events = events_.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, MV_EVENT_CHANNEL_ERROR);
    EXPECT_EQ(events[0].category, 2u);
    EXPECT_EQ(events[0].first, 0u);
    EXPECT_EQ(events[0].error, static_cast<uint32_t>(plat::sockerr::kConnectionReset));
    EXPECT_EQ(events[1].error, static_cast<uint32_t>(plat::sockerr::kNetworkDown));
    // After each failure the next request leaves from a new socket; without
    // a failure in between, from the same one.
    const auto senders = peer.Senders();
    ASSERT_EQ(senders.size(), 6u);
    EXPECT_NE(senders[0].port, senders[1].port);
    EXPECT_EQ(senders[1].port, senders[2].port);
    EXPECT_NE(senders[2].port, senders[3].port);
    EXPECT_NE(senders[4].port, senders[5].port);
}

// Requests to a port where nothing answers end by their time-out on every
// system: an ICMP "port unreachable" is no reply and no channel failure.
TEST_F(UdpChannelTest, ClosedPortEndsInTimeoutWithoutAChannelError) {
    const plat::Socket probe = plat::SocketOpenUdp();
    ASSERT_EQ(plat::SocketBind(probe, {PrinterAddress(), 0}), 0);
    plat::SocketAddress at;
    ASSERT_EQ(plat::SocketGetName(probe, &at), 0);
    plat::SocketClose(probe);
    Settings settings(Dotted(PrinterAddress()));
    ASSERT_EQ(channel_.Open(settings.get(), 7, at.port), MV_OK);
    SharedBuffer reply;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask("x", &reply, 200), MV_E_TIMEOUT);
    EXPECT_EQ(events_.Count(), 0u);
}

// Which texts are refused is ParsePrinterAddress's rule (its table is in
// printer_address_test.cpp); here the channel's answer to one of them: the
// broadcast address, which would send every request to the whole network.
TEST(UdpOpen, RefusedAddressIsAnInvalidArgumentAndLeavesTheChannelClosed) {
    Settings settings("255.255.255.255");
    CEthernetUDP channel(nullptr);
    EXPECT_EQ(channel.Open(settings.get(), 1, 3289), MV_E_INVALID_ARG);
    EXPECT_EQ(channel.GetPort(), 0u);
}

TEST(UdpOpen, RefusesMissingSettingsAndASecondOpen) {
    CEthernetUDP channel(nullptr);
    EXPECT_EQ(channel.Open(nullptr, 1, 3289), MV_E_FAILED);
    Settings noAddress("127.0.0.1");
    noAddress.mutable_record()->ethernet->address = nullptr;
    EXPECT_EQ(channel.Open(noAddress.get(), 1, 3289), MV_E_FAILED);
    Settings settings("127.0.0.1");
    ASSERT_EQ(channel.Open(settings.get(), 1, 3289), MV_OK);
    EXPECT_EQ(channel.Open(settings.get(), 1, 161), MV_E_FAILED);
    EXPECT_EQ(channel.GetPort(), 3289u);
}

TEST_F(UdpChannelTest, RepeatedSendFailureIsReportedOnceAndRepairedEachTime) {
    // Port 0 is no destination: every sendto fails with the same error.
    Settings settings(Dotted(PrinterAddress()));
    ASSERT_EQ(channel_.Open(settings.get(), 1, 0), MV_OK);
    SharedBuffer reply;
    for (int i = 0; i < 3; ++i) {
        // MV_S_OFFLINE again (not MV_E_FAILED) shows Reopen left it open.
        EXPECT_EQ(Ask("x", &reply), MV_S_OFFLINE);
    }
    const auto events = events_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, MV_EVENT_CHANNEL_ERROR);
    EXPECT_EQ(events[0].category, 2u);
    EXPECT_EQ(events[0].first, 0u);
    EXPECT_NE(events[0].error, 0u);
}

}  // namespace
