// The channels' log records as the logging library receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "capture.h"
#include "log/log_wrapper.h"
#include "net/ethernet_tcp.h"
#include "net/ethernet_vesk.h"
#include "net/failing_channels.h"
#include "net/net_peers.h"
#include "support/control_datagram.h"
#include "support/wait_until.h"

namespace {

using namespace nettest;
using logtest::CaptureSink;
using logtest::TestLibraryFolder;

// The records print it as eight hex digits, so the expected texts contain 00010203, and kCommand +
// 1 shows up as 00010204.
constexpr uint32_t kCommand = 0x00010203u;

using testsupport::ControlDatagram;

// Runs each test with the log wrapper bound to the capture library, so that what a channel logs
// can be read back as text through sink_ and counted.
class ChannelLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plat::SocketStartup(), 0);
        ASSERT_EQ(CLogWrapper::Instance().InitializeFromFolder(TestLibraryFolder("capture"), PLAT_W("PORT")), 0u);
        // Cleared last, so that records left by an earlier test or written during initialization
        // do not enter the counts.
        sink_.Clear();
    }
    // The wrapper is one instance for the whole process, so each test has to end it before the
    // next one initializes it again. GoogleTest runs this even when an assertion in SetUp failed.
    void TearDown() override { CLogWrapper::Instance().Terminate(); }
    // Records that contain text.
    std::vector<std::string> With(const std::string& text) {
        std::vector<std::string> out;
        // Matches text anywhere in a record and keeps duplicates, because the tests check how
        // often a record was written as well as that it was.
        for (const std::string& r : sink_.Records())
            if (r.find(text) != std::string::npos) out.push_back(r);
        return out;
    }
    CaptureSink sink_;
};

// The printer answers each request with the next datagram of a list.
class VeskLogTest : public ChannelLogTest {
protected:
    void Start(std::vector<Bytes> answers) {
        // Filled before the responder exists, because its thread reads the list without a lock.
        answers_ = std::move(answers);
        peer_ = std::make_unique<UdpResponder>(PrinterAddress(), CEthernetVesk::kPort, [this](const Bytes&) {
            std::vector<Answer> a;
            // The index moves on for every datagram received, answered or not, so an entry belongs
            // to the request at the same position. Requests past the end of the list get no
            // answer.
            const size_t i = next_++;
            if (i < answers_.size() && !answers_[i].empty()) a.push_back({answers_[i]});
            return a;
        });
        ASSERT_TRUE(peer_->Ok());
        settings_ = std::make_unique<Settings>(Dotted(PrinterAddress()));
        ASSERT_EQ(channel_.Open(settings_->get(), 3), MV_OK);
    }
    // Passes a reply buffer, so the channel waits for an answer. The short default keeps requests
    // that are meant to time out quick; those that expect an answer pass a longer one.
    uint32_t Request(uint8_t type = 'Q', uint32_t timeout = 150) {
        SharedBuffer reply;
        return channel_.SendReceive(timeout, kCommand, type, nullptr, 0, &reply);
    }
    // The responder's thread uses answers_ and next_. They are declared before peer_ and so
    // destroyed after it, when its destructor has joined the thread.
    std::vector<Bytes> answers_;
    std::atomic<size_t> next_{0};
    CEthernetVesk channel_{nullptr};
    std::unique_ptr<UdpResponder> peer_;
    std::unique_ptr<Settings> settings_;
};

// One record for a run of time-outs. A request that only sends leaves the
// run as it is; an answer ends it, and so does a cancel, which is no
// time-out and writes no such record.
TEST_F(VeskLogTest, ARunOfTimeoutsWritesOneRecord) {
    // Empty entries are requests that get no answer.
    const Bytes answer = ControlDatagram("VELDO", 'q', kCommand, 0, 0, {});
    // Ten entries for ten requests: three time-outs, one that only sends, a time-out, an answer,
    // the cancelled request, a time-out, an answer, a time-out. The cancelled request uses up an
    // entry too, so leaving it out would shift the later answers.
    Start({{}, {}, {}, {}, {}, answer, {}, {}, answer, {}});
    const std::string timeout = "CEthernetVesk::SendReceive,Timeout:00010203";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Request(), MV_E_TIMEOUT);
    EXPECT_EQ(With(timeout).size(), 1u);
    // A null reply makes this a request that only sends. The printer still receives it, which uses
    // up the fourth entry.
    EXPECT_EQ(channel_.SendReceive(150, kCommand, 'Q', nullptr, 0, nullptr), MV_OK);
    EXPECT_EQ(Request(), MV_E_TIMEOUT);
    EXPECT_EQ(With(timeout).size(), 1u);
    EXPECT_EQ(Request('Q', 1000), MV_OK);
    channel_.Cancel();
    EXPECT_EQ(Request(), MV_E_CANCELLED);
    EXPECT_EQ(With(timeout).size(), 1u);
    // A cancel lasts until the next Open.
    channel_.Close();
    ASSERT_EQ(channel_.Open(settings_->get(), 3), MV_OK);
    EXPECT_EQ(Request(), MV_E_TIMEOUT);
    // The answer before the cancel had ended the first run, so this time-out begins a new one.
    EXPECT_EQ(With(timeout).size(), 2u);
    EXPECT_EQ(Request('Q', 1000), MV_OK);
    EXPECT_EQ(Request(), MV_E_TIMEOUT);
    EXPECT_EQ(With(timeout).size(), 3u);
}

// Hands every receive the same mismatching datagram at once, with no time
// left for the request.
class InstantReplyVesk : public CEthernetVesk {
public:
    using CEthernetVesk::CEthernetVesk;
    Bytes datagram;
    // Reports success without sending, so the test needs no printer and no free port.
    uint32_t SendPacket(uint32_t, const uint8_t*, uint32_t) override { return MV_OK; }
    // Ignores the time-out and returns at once, so only SendReceive's own check of the time can
    // end the request.
    uint32_t ReceivePacket(uint32_t, SharedBuffer* reply) override {
        *reply = SharedBuffer::Create(datagram.data(), datagram.size());
        return MV_OK;
    }
};

// The request ends with its time-out after one look at the datagram,
// instead of examining it again until the tick count moves.
TEST_F(ChannelLogTest, MismatchWithNoTimeLeftEndsTheRequestAfterOneLook) {
    Settings settings("127.0.0.1");
    InstantReplyVesk channel(nullptr);
    ASSERT_EQ(channel.Open(settings.get(), 3), MV_OK);
    // Well formed, with a length of 3 and three data bytes, so it is refused for its command
    // number and not for its size.
    channel.datagram = ControlDatagram("VELDO", 'q', kCommand + 1, 0, 3, {1, 2, 3});
    SharedBuffer reply;
    // With a time-out of 0 the time is already used up when the first datagram has been examined.
    // The refused data must not reach reply.
    EXPECT_EQ(channel.SendReceive(0, kCommand, 'Q', nullptr, 0, &reply), MV_E_TIMEOUT);
    EXPECT_TRUE(reply.Empty());
    EXPECT_EQ(With("CEthernetVesk::SendReceive,Bad Format:00010203 00010204 q").size(), 1u);
    EXPECT_EQ(With("CEthernetVesk::SendReceive,Timeout:00010203").size(), 1u);
}

TEST_F(VeskLogTest, EveryRefusedDatagramWritesItsRecord) {
    const Bytes three = {1, 2, 3};
    // Each datagram fails a different check: too short, a stated length of 9 with three bytes of
    // data, another command, the request's type letter in place of the answer's, and an error
    // result.
    Start({Bytes(13, 'V'), ControlDatagram("VELDO", 'q', kCommand, 0, 9, three),
           ControlDatagram("VELDO", 'q', kCommand + 1, 0, 3, three),
           ControlDatagram("VELDO", 'Q', kCommand, 0, 3, three),
           ControlDatagram("VELDO", 'q', kCommand, 0xF000, 3, three)});
    // A refused datagram does not end the request, which waits on for a fitting one until its time
    // is up. The fifth datagram does fit, so its result 0xF000 ends the request with a status of
    // its own.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Request(), MV_E_TIMEOUT);
    EXPECT_EQ(Request(), MV_E_NOT_OPEN);
    // Sizes are written in hex: the 13 bytes of the first datagram appear as d.
    EXPECT_EQ(With("CEthernetVesk::VeskExtract,Bad Format:size 00010203 d").size(), 1u);
    EXPECT_EQ(With("CEthernetVesk::VeskExtract,Bad Format:data Size 00010203 17").size(), 1u);
    // The record gives the expected command, then the received command and type. In the next check
    // the commands agree and only the capital Q is wrong.
    EXPECT_EQ(With("CEthernetVesk::SendReceive,Bad Format:00010203 00010204 q").size(), 1u);
    EXPECT_EQ(With("CEthernetVesk::SendReceive,Bad Format:00010203 00010203 Q").size(), 1u);
    const auto info = With("CEthernetVesk::SendReceive,Result Error:00010203 f000");
    ASSERT_EQ(info.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the record's
    // prefix.
    EXPECT_EQ(info[0].rfind("Info,", 0), 0u);
}

TEST_F(ChannelLogTest, StrangersWriteOneRecordPerRun) {
    if (!LoopbackSendersReported()) GTEST_SKIP() << "this system hides the sender's loopback address";
    UdpResponder peer(PrinterAddress(), 0, [](const Bytes&) {
        // Delays add up: the stranger sends at once and again after 10 ms, and the real answer
        // follows 10 ms later. Both foreign datagrams thus fall into one exchange.
        return std::vector<Answer>{{Bytes{1}, 0, true}, {Bytes{2}, 10, true}, {Bytes{3}, 10, false}};
    });
    ASSERT_TRUE(peer.Ok());
    Settings settings(Dotted(PrinterAddress()));
    CEthernetUDP channel(nullptr);
    ASSERT_EQ(channel.Open(settings.get(), 4, peer.Port()), MV_OK);
    const Bytes request = {9};
    SharedBuffer reply;
    ASSERT_EQ(channel.Exchange(1000, request.data(), 1, &reply), MV_OK);
    EXPECT_EQ(With("CEthernetUDP::ReceivePacket,Foreign Sender:").size(), 1u);
    ASSERT_EQ(channel.Exchange(1000, request.data(), 1, &reply), MV_OK);
    // The accepted answer ended the first run, so the second exchange adds one record for its own
    // two foreign datagrams.
    EXPECT_EQ(With("CEthernetUDP::ReceivePacket,Foreign Sender:").size(), 2u);
}

TEST_F(ChannelLogTest, RefusedAddressWritesOneApiRecordPerChannel) {
    // A host name is not dotted address text, so both channels refuse it in Open and no peer is
    // needed.
    const char* const text = "printer.local";
    Settings settings(text);
    CEthernetUDP udp(nullptr);
    EXPECT_EQ(udp.Open(settings.get(), 4, 161), MV_E_INVALID_ARG);
    CEthernetTCP tcp(nullptr);
    EXPECT_EQ(tcp.Open(settings.get(), 5, 9100), MV_E_INVALID_ARG);
    const auto records = With("inet_addr");
    ASSERT_EQ(records.size(), 2u);
    // The second field is the number given to Open, here 4. The UDP channel was opened first, so
    // its record comes first.
    EXPECT_EQ(records[0].rfind("API,4,,inet_addr,0,", 0), 0u) << records[0];
    EXPECT_NE(records[0].find(",CEthernetUDP::Open,"), std::string::npos) << records[0];
    EXPECT_NE(records[0].find(text), std::string::npos) << records[0];
    EXPECT_NE(records[1].find(",CEthernetTCP::Open,"), std::string::npos) << records[1];
}
// A printer that neither reads nor closes: the closing drain ends at its
// bound with a record; what it had queued is dropped on request with a
// record of the count.
TEST_F(ChannelLogTest, CutDrainAndDiscardedQueueAreRecorded) {
    TcpServer server;
    // Switched off before the connection exists, so the server's thread never gets to see the end
    // of the host's data and does not close its side.
    server.SetReading(false);
    Settings settings("127.0.0.1");
    ShortDrainTcp channel(nullptr);
    ASSERT_EQ(channel.Open(settings.get(), 5, server.Port()), MV_OK);
    ASSERT_EQ(channel.Connect(), MV_OK);
    // SendToClient uses the accepted socket, which exists only once the server's thread has taken
    // the connection.
    ASSERT_TRUE(server.WaitConnected());
    server.SendToClient({1, 2, 3, 4, 5});
    // A drain cut short is logged as an error but does not make Disconnect fail.
    EXPECT_EQ(channel.Disconnect(), MV_OK);
    const auto cut = With("CEthernetTCP::Drain,Drain Timeout:");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].rfind("Error,5,", 0), 0u) << cut[0];
    EXPECT_EQ(channel.DiscardReceivedData(), 5u);
    const auto dropped = With("CEthernetTCP::DiscardReceivedData,Dropped:5");
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_EQ(channel.DiscardReceivedData(), 0u);
    // Searched without the count, so that a record for the second, empty discard would be found as
    // well.
    EXPECT_EQ(With("Dropped:").size(), 1u);
}

TEST_F(ChannelLogTest, RepeatedTcpSendFailureWritesOneApiRecord) {
    TcpServer server;
    Settings settings("127.0.0.1");
    CEthernetTCP channel(nullptr);
    ASSERT_EQ(channel.Open(settings.get(), 5, server.Port()), MV_OK);
    ASSERT_EQ(channel.Connect(), MV_OK);
    ASSERT_TRUE(server.WaitConnected());
    server.CloseClient(true);
    // Gives the reset time to reach the channel's socket, so that the first Send already meets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Bytes data(100, 1);
    for (int i = 0; i < 4; ++i) {
        uint32_t written = 0;
        channel.Send(200, data.data(), 100, &written);
    }
    const auto records = With(",CEthernetTCP::Send,");
    ASSERT_GE(records.size(), 1u);
    // Error codes are in hex: 2746 is 10054, Winsock's connection reset.
    EXPECT_EQ(records[0].rfind("API,5,,send,0,2746,CEthernetTCP::Send,", 0), 0u) << records[0];
    // Four sends must not give four records. The bound leaves room for a record of a different
    // error on a later send.
    EXPECT_LT(records.size(), 4u);
}

// API,<id>,,<call>,0,<error>,<caller>,<socket>[,<more>]: the socket's
// value differs per run, so the record is checked around it.
void ExpectApiRecord(const std::vector<std::string>& records, const std::string& head, const std::string& tail) {
    // Fatal, because the code below reads the first record.
    ASSERT_EQ(records.size(), 1u);
    const std::string& r = records[0];
    EXPECT_EQ(r.rfind(head, 0), 0u) << r;
    // Without this, a record shorter than tail would make the subtraction below wrap around and
    // substr throw. It also keeps head and tail from matching the same characters.
    ASSERT_GE(r.size(), head.size() + tail.size()) << r;
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail) << r;
}

TEST_F(ChannelLogTest, OptionFailuresNameTheWinsockLevelAndOption) {
    TcpServer server;
    Settings settings("127.0.0.1");
    FailingOptionTcp tcp(nullptr);
    tcp.failing = plat::sockopt::kTcpNoDelay;
    ASSERT_EQ(tcp.Open(settings.get(), 5, server.Port()), MV_OK);
    EXPECT_EQ(tcp.Connect(), MV_E_FAILED);
    // Level 6 and option 1 are Winsock's IPPROTO_TCP and TCP_NODELAY. The TCP channel sets this
    // option in Connect, so Open still succeeds.
    ExpectApiRecord(With(",CEthernetTCP::Connect,"), "API,5,,setsockopt,0,2747,CEthernetTCP::Connect,", ",6,1");

    FailingOption<CEthernetVesk> vesk(nullptr);
    vesk.failing = plat::sockopt::kReceiveBuffer;
    EXPECT_EQ(vesk.Open(settings.get(), 3), MV_E_FAILED);
    // Winsock's SOL_SOCKET is ffff and SO_RCVBUF is 1002, both in hex. Linux uses other numbers,
    // so the record must not carry the system's own values there.
    ExpectApiRecord(With(",CEthernetVesk::Open,"), "API,3,,setsockopt,0,2747,CEthernetVesk::Open,", ",ffff,1002");
}

TEST_F(ChannelLogTest, UdpReceiveFailureWritesOneApiRecordPerError) {
    UdpResponder peer(PrinterAddress(), 0, [](const Bytes& request) { return std::vector<Answer>{{request}}; });
    ASSERT_TRUE(peer.Ok());
    Settings settings(Dotted(PrinterAddress()));
    FailingReceiveUdp channel(nullptr);
    ASSERT_EQ(channel.Open(settings.get(), 4, peer.Port()), MV_OK);
    const Bytes request = {9};
    SharedBuffer reply;
    for (int i = 0; i < 2; ++i) {
        // Set again for each round, so both exchanges fail with the same error, and the second one
        // must add no record.
        channel.failures = 1;
        EXPECT_EQ(channel.Exchange(1000, request.data(), 1, &reply), MV_S_OFFLINE);
    }
    // The buffer argument is an address; the length is 65537.
    ExpectApiRecord(With(",CEthernetUDP::ReceivePacket,"), "API,4,,recv,0,2746,CEthernetUDP::ReceivePacket,", ",10001");
}

TEST_F(ChannelLogTest, FailingReceiveWaitWritesOneSelectRecord) {
    TcpServer server;
    Settings settings("127.0.0.1");
    CountingTcp channel(nullptr);
    ASSERT_EQ(channel.Open(settings.get(), 5, server.Port()), MV_OK);
    ASSERT_EQ(channel.Connect(), MV_OK);
    ASSERT_EQ(channel.StartReceive(), MV_OK);
    channel.failWaits = true;
    // Read after failWaits is set, so that waits counted before the switch do not help to reach
    // the three.
    const uint32_t start = channel.waits;
    testsupport::WaitUntil([&] { return channel.waits >= start + 3; }, std::chrono::seconds(5));
    EXPECT_GE(channel.waits, start + 3);
    // 2736 is 10038, Winsock's "not a socket". The tail is empty because nothing after the
    // socket's value is checked here.
    ExpectApiRecord(With(",select,"), "API,5,,select,0,2736,CEthernetTCP::ReceiveThread,", "");
    // The failures did not end the thread: it ends when asked to.
    EXPECT_EQ(channel.StopReceive(), MV_OK);
    EXPECT_EQ(With("Thread,5,,CEthernetTCP::ReceiveThread,End").size(), 1u);
}

}  // namespace
