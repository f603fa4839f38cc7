/*
 * Checks a request channel that packs a command into one datagram of at most 512 bytes and takes a
 * reply only if it is well formed and fits the request. The packing and unpacking tests call the
 * channel directly without opening it. The others open it, most of them through Start, which first
 * puts a scripted UdpResponder on loopback; a request then travels to that peer, whose script
 * decides what comes back, when, and from which sender. Tables of cases cover lengths, result
 * codes and dropped datagrams, while single tests cover time-outs, late replies and Cancel.
 */
#include "net/ethernet_vesk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "net/failing_channels.h"
#include "net/net_peers.h"
#include "support/case_names.h"
#include "support/control_datagram.h"
#include "support/wait_until.h"

namespace {

using namespace nettest;
using Clock = std::chrono::steady_clock;

// Four different bytes, so a command written or read in the wrong byte order would not compare
// equal.
constexpr uint32_t kCommand = 0x00010203u;

using testsupport::ControlDatagram;

// The length field is taken from the data itself, so these datagrams are well formed; cases that
// need a false length call ControlDatagram directly.
Bytes Reply(uint8_t type, uint16_t result, const Bytes& data, uint32_t command = kCommand) {
    return ControlDatagram("VELDO", type, command, result, static_cast<uint16_t>(data.size()), data);
}

// The command follows the five magic bytes and the type byte, high byte first: 11 22 33 44 at
// offsets 6 to 9 gives 0x11223344. The request must hold at least 10 bytes.
uint32_t CommandOf(const Bytes& request) {
    return (uint32_t(request[6]) << 24) | (uint32_t(request[7]) << 16) | (uint32_t(request[8]) << 8) | request[9];
}

Bytes Of(const SharedBuffer& b) { return b.Empty() ? Bytes() : Bytes(b.Data(), b.Data() + b.Length()); }

const Bytes kThree = {1, 2, 3};

TEST(VeskPacket, RequestIsHeaderAndDataCutTo498Bytes) {
    CEthernetVesk channel(nullptr);
    SharedBuffer packet;
    const Bytes params = {0xAA, 0xBB};
    ASSERT_TRUE(channel.BuildPacket(&packet, 'Q', 0x11223344u, 0, 2, params.data()));
    // The header takes 14 bytes: magic 5, type 1, command 4, result 2 and data length 2, with
    // numbers high byte first. The two data bytes make 16 in all.
    EXPECT_EQ(Of(packet), (Bytes{'V', 'E', 'L', 'D', 'O', 'Q', 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 2, 0xAA, 0xBB}));

    // 600 bytes do not fit: 512 less the 14 header bytes leaves 498, and the length field must
    // state the cut size, not the one asked for.
    const Bytes big(600, 0x5A);
    ASSERT_TRUE(channel.BuildPacket(&packet, 'C', 1, 0, 600, big.data()));
    ASSERT_EQ(packet.Length(), 512u);
    EXPECT_EQ(packet.Data()[12], 0x01);  // 498 = 0x01F2
    EXPECT_EQ(packet.Data()[13], 0xF2);

    // A size near 2^32 must not wrap into a small one.
    ASSERT_TRUE(channel.BuildPacket(&packet, 'C', 1, 0, 0xFFFFFFFFu, big.data()));
    // In 32 bits 14 + 0xFFFFFFFF wraps to 13, which would pass a check of the sum against 512. The
    // size has to be cut before the header is added; here that also keeps the copy within the 600
    // bytes of big.
    EXPECT_EQ(packet.Length(), 512u);
    // Here the wrapped sum would be 3, less than the header itself.
    ASSERT_TRUE(channel.BuildPacket(&packet, 'C', 1, 0, 0xFFFFFFF5u, big.data()));
    EXPECT_EQ(packet.Length(), 512u);

    ASSERT_TRUE(channel.BuildPacket(&packet, 'Q', 9, 0, 0, nullptr));
    EXPECT_EQ(packet.Length(), 14u);
}

// The length is the value expected from the datagram's length field, and is compared only when ok
// is true.
struct ExtractCase {
    const char* name;
    Bytes datagram;
    bool ok;
    uint32_t length;
};

class VeskExtractTest : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(VeskExtractTest, AcceptsOnlyWellFormedDatagrams) {
    const ExtractCase& c = GetParam();
    CEthernetVesk channel(nullptr);
    const SharedBuffer packet = SharedBuffer::Create(c.datagram.data(), c.datagram.size());
    uint8_t type = 0;
    uint32_t command = 0, result = 0, length = 0;
    const uint8_t* data = nullptr;
    ASSERT_EQ(channel.VeskExtract(kCommand, &packet, &type, &command, &result, &length, &data), c.ok) << c.name;
    if (c.ok) {
        EXPECT_EQ(type, 'q');
        EXPECT_EQ(command, kCommand);
        EXPECT_EQ(result, 0x1234u);
        EXPECT_EQ(length, c.length);
        // The data is not copied: the pointer leads into the packet just behind its header, so it
        // is valid only as long as the packet is.
        EXPECT_EQ(data, packet.Data() + 14);
    }
}

const Bytes kHeaderOnly = ControlDatagram("VELDO", 'q', kCommand, 0x1234, 0, {});

// The size limits are tried from both sides: 14 + 498 = 512 bytes pass and 14 + 499 = 513 do not,
// although the latter's length field of 0 would fit. Bytes beyond the stated length are allowed,
// but a length beyond the bytes present is not: 4 stated with 3 there is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, VeskExtractTest,
    ::testing::Values(
        ExtractCase{"header only", kHeaderOnly, true, 0},
        ExtractCase{"three bytes", ControlDatagram("VELDO", 'q', kCommand, 0x1234, 3, kThree), true, 3},
        ExtractCase{"trailing bytes ignored", ControlDatagram("VELDO", 'q', kCommand, 0x1234, 1, kThree), true, 1},
        ExtractCase{"largest", ControlDatagram("VELDO", 'q', kCommand, 0x1234, 498, Bytes(498, 7)), true, 498},
        ExtractCase{"13 bytes", Bytes(kHeaderOnly.begin(), kHeaderOnly.end() - 1), false, 0},
        ExtractCase{"empty", Bytes{}, false, 0},
        ExtractCase{"513 bytes", ControlDatagram("VELDO", 'q', kCommand, 0x1234, 0, Bytes(499, 0)), false, 0},
        ExtractCase{"bad magic", ControlDatagram("VELDA", 'q', kCommand, 0x1234, 0, {}), false, 0},
        ExtractCase{"length beyond datagram", ControlDatagram("VELDO", 'q', kCommand, 0x1234, 4, kThree), false, 0},
        ExtractCase{"length beyond 512", ControlDatagram("VELDO", 'q', kCommand, 0x1234, 0xFFFF, Bytes(498, 0)), false,
                    0}),
    testsupport::NameFromName());

using FailingOptionVesk = FailingOption<CEthernetVesk>;

// The parameter is the name of the socket option that fails, or 0 for none.
class VeskOptionTest : public ::testing::TestWithParam<int> {};

TEST_P(VeskOptionTest, OpenSetsBothBuffersOrUndoesItself) {
    const int failing = GetParam();
    Settings settings("127.0.0.1");
    FailingOptionVesk channel(nullptr);
    // Must be set before Open, which is where the channel sets its options.
    channel.failing = failing;
    if (failing == 0) {
        EXPECT_EQ(channel.Open(settings.get(), 3), MV_OK);
        // Room for one datagram of the largest size each way.
        const std::map<int, int> both = {{plat::sockopt::kSendBuffer, 512}, {plat::sockopt::kReceiveBuffer, 512}};
        // Comparing the whole map also shows that no other option was set through SetSocketOption.
        EXPECT_EQ(channel.sizes, both);
        EXPECT_EQ(channel.GetPort(), 3289u);
        return;
    }
    EXPECT_EQ(channel.Open(settings.get(), 3), MV_E_FAILED);
    EXPECT_EQ(channel.GetPort(), 0u);
    SharedBuffer reply;
    // MV_E_FAILED is the answer of a closed channel; one left open would send the request and give
    // another result.
    EXPECT_EQ(channel.SendReceive(100, kCommand, 'Q', nullptr, 0, &reply), MV_E_FAILED);
    // Closed, not half open: the next Open goes through.
    channel.failing = 0;
    EXPECT_EQ(channel.Open(settings.get(), 3), MV_OK);
}

INSTANTIATE_TEST_SUITE_P(FailingOption, VeskOptionTest,
                         ::testing::Values(0, plat::sockopt::kSendBuffer, plat::sockopt::kReceiveBuffer));

// The control port is fixed, so the responder sits on the process's own
// loopback address at that port.
class VeskChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(plat::SocketStartup(), 0); }
    void Start(UdpResponder::Script script, uint32_t requestTimeout = 1000) {
        peer_ = std::make_unique<UdpResponder>(PrinterAddress(), CEthernetVesk::kPort, std::move(script));
        ASSERT_TRUE(peer_->Ok()) << "cannot bind " << Dotted(PrinterAddress()) << ":3289";
        settings_ = std::make_unique<Settings>(Dotted(PrinterAddress()), requestTimeout);
        ASSERT_EQ(channel_.Open(settings_->get(), 3), MV_OK);
        EXPECT_EQ(channel_.GetPort(), 3289u);
    }
    // Two parameter bytes go with every request, so the peer sees 14 + 2 = 16 bytes.
    uint32_t Request(uint8_t type, SharedBuffer* reply, uint32_t timeout = 1000, uint32_t command = kCommand) {
        const Bytes params = {9, 8};
        return channel_.SendReceive(timeout, command, type, params.data(), 2, reply);
    }
    // Declared before the channel, which holds a pointer to it: members are destroyed in reverse
    // order, so the log outlives the channel.
    EventLog events_;
    CEthernetVesk channel_{&events_};
    std::unique_ptr<UdpResponder> peer_;
    std::unique_ptr<Settings> settings_;
};

struct ReplyCase {
    const char* name;
    uint8_t type;                 // request type
    std::vector<Answer> answers;  // what the printer (or a stranger) sends
    // What SendReceive returns, which depends on the reply's result field and on the request type.
    // For 'Q' 0xEFFF still gives MV_OK and 0xF000 gives MV_E_NOT_OPEN; for 'C' the change lies
    // between 0x0FFF and 0x1000.
    uint32_t result;
    bool delivered;  // reply holds the data bytes (else unchanged)
    Bytes data;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class VeskReplyTest : public VeskChannelTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(VeskReplyTest, MatchesByCommandAndTypeWithinOneTimeout) {
    const ReplyCase& c = GetParam();
    for (const Answer& a : c.answers)
        if (a.fromStranger && !LoopbackSendersReported())
            GTEST_SKIP() << "this system hides the sender's loopback address";
    Start([&c](const Bytes& request) {
        EXPECT_EQ(request.size(), 16u);
        return c.answers;
    });
    // A marker byte, so that a reply left alone can be told from one replaced by empty data.
    const Bytes before = {0xEE};
    SharedBuffer reply = SharedBuffer::Create(before.data(), 1);
    // The time-out runs 400 ms past the last answer.
    uint32_t timeout = 400;
    // Delays add up, as each answer waits after the one before: "stray then right" has 0 + 100 +
    // 100, which gives a time-out of 600 ms.
    for (const Answer& a : c.answers) timeout += a.delayMs;
    const auto start = Clock::now();
    EXPECT_EQ(Request(c.type, &reply, timeout), c.result) << c.name;
    EXPECT_LT(MsSince(start), 3000u);
    // Delivery does not depend on success: a matching reply with an error result still hands over
    // its data, while a time-out leaves the buffer as it was.
    EXPECT_EQ(Of(reply), c.delivered ? c.data : before) << c.name;
}

// Answers after the first come 100 ms apart: the channel's receive buffer is
// kept small on purpose (512 bytes) and holds only a datagram or two, so a
// loaded machine must have time to read each one before the next arrives.
const Answer A(const Bytes& bytes, bool stranger = false, uint32_t delayMs = 0) {
    // The order differs from Answer's own, where the delay comes before the stranger flag.
    return Answer{bytes, delayMs, stranger};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, VeskReplyTest,
    ::testing::Values(
        ReplyCase{"query answered", 'Q', {A(Reply('q', 0, kThree))}, MV_OK, true, kThree},
        ReplyCase{"empty reply data", 'Q', {A(Reply('q', 0, {}))}, MV_OK, true, {}},
        ReplyCase{"query result F000", 'Q', {A(Reply('q', 0xF000, kThree))}, MV_E_NOT_OPEN, true, kThree},
        ReplyCase{"query result EFFF", 'Q', {A(Reply('q', 0xEFFF, kThree))}, MV_OK, true, kThree},
        ReplyCase{"command result 1000", 'C', {A(Reply('c', 0x1000, kThree))}, MV_E_NOT_OPEN, true, kThree},
        ReplyCase{"command result 0FFF", 'C', {A(Reply('c', 0x0FFF, kThree))}, MV_OK, true, kThree},
        ReplyCase{"upper case type", 'Q', {A(Reply('Q', 0, kThree))}, MV_E_TIMEOUT, false, {}},
        ReplyCase{"other command", 'Q', {A(Reply('q', 0, kThree, kCommand + 1))}, MV_E_TIMEOUT, false, {}},
        ReplyCase{"13 bytes", 'Q', {A(Bytes(13, 'V'))}, MV_E_TIMEOUT, false, {}},
        ReplyCase{"length claims more", 'Q', {A(ControlDatagram("VELDO", 'q', kCommand, 0, 9, kThree))}, MV_E_TIMEOUT,
                  false, {}},
        ReplyCase{"stray then right", 'Q', {A(Reply('q', 0, {7}, 99)), A(Bytes(3, 0), false, 100), A(Reply('q', 0, kThree), false, 100)},
                  MV_OK, true, kThree},
        ReplyCase{"stranger answers first", 'Q', {A(Reply('q', 0, {6}), true), A(Reply('q', 0, kThree), false, 100)}, MV_OK,
                  true, kThree},
        ReplyCase{"only a stranger", 'Q', {A(Reply('q', 0, kThree), true)}, MV_E_TIMEOUT, false, {}},
        ReplyCase{"no answer", 'C', {}, MV_E_TIMEOUT, false, {}}),
    testsupport::NameFromName());
// clang-format on

// Datagrams that the request drops, arriving faster than the 100 ms wait
// slices and for longer than the time-out: Cancel must still end the
// request (the flag is looked at after every dropped datagram).
struct DroppedCase {
    const char* name;
    Bytes datagram;
    bool fromStranger;
};
// Lets GoogleTest show the case by name instead of dumping the bytes of the struct.
void PrintTo(const DroppedCase& c, std::ostream* os) { *os << c.name; }

class VeskCancelTest : public VeskChannelTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(VeskCancelTest, CancelEndsTheRequestWhileDroppedDatagramsKeepComing) {
    if (GetParam().fromStranger && !LoopbackSendersReported())
        GTEST_SKIP() << "this system hides the sender's loopback address";
    const DroppedCase c = GetParam();
    // 200 datagrams 20 ms apart last 4 s, well past the 1500 ms time-out, and leave no quiet 100
    // ms slice.
    Start([c](const Bytes&) { return std::vector<Answer>(200, Answer{c.datagram, 20, c.fromStranger}); });
    std::thread canceller([this] {
        // The script answers only once a request has arrived, so two sent answers mean that the
        // request is under way when Cancel comes.
        peer_->WaitAnswersSent(2);
        channel_.Cancel();
    });
    SharedBuffer reply;
    EXPECT_EQ(Request('Q', &reply, 1500), MV_E_CANCELLED);
    canceller.join();
    EXPECT_TRUE(reply.Empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, VeskCancelTest,
                         ::testing::Values(DroppedCase{"OtherCommand", Reply('q', 0, kThree, kCommand + 1), false},
                                           DroppedCase{"Malformed", Bytes(13, 'V'), false},
                                           DroppedCase{"Stranger", Reply('q', 0, kThree), true}),
                         testsupport::NameFromName());

TEST_F(VeskChannelTest, MismatchingDatagramsDoNotExtendTheTimeout) {
    // A mismatching datagram every 50 ms for far longer than the time-out.
    Start([](const Bytes&) {
        std::vector<Answer> a;
        // 30 datagrams 50 ms apart go on for 1500 ms. If each one restarted the 300 ms time-out,
        // the request would end after the 1000 ms bound below.
        for (int i = 0; i < 30; ++i) a.push_back({Reply('q', 0, kThree, kCommand + 1), 50, false});
        return a;
    });
    SharedBuffer reply;
    const auto start = Clock::now();
    EXPECT_EQ(Request('Q', &reply, 300), MV_E_TIMEOUT);
    EXPECT_LT(MsSince(start), 1000u);
}

// Both requests carry the same command and type, so matching cannot tell the late reply from the
// right one; it has to be discarded before the second request is sent. The data byte shows which
// reply was taken: 0 is the late one, 1 the right one.
TEST_F(VeskChannelTest, LateReplyDoesNotAnswerTheNextRequest) {
    int n = 0;
    Start([&n](const Bytes& request) {
        // The first request is answered after its time-out.
        const uint32_t delay = n == 0 ? 300u : 0u;
        // n is raised only here, after the delay was chosen from its old value: the first request
        // gets 300 ms and byte 0, the second no delay and byte 1.
        return std::vector<Answer>{{Reply('q', 0, {static_cast<uint8_t>(n++)}, CommandOf(request)), delay}};
    });
    SharedBuffer reply;
    EXPECT_EQ(Request('Q', &reply, 100), MV_E_TIMEOUT);
    // The late reply is waiting in the channel's socket when the next request goes.
    ASSERT_TRUE(peer_->WaitAnswersSent(1));
    ASSERT_EQ(Request('Q', &reply), MV_OK);
    EXPECT_EQ(Of(reply), Bytes{1});
}

TEST_F(VeskChannelTest, NullReplyOnlySendsAndNullDataSendsAHeader) {
    Start(nullptr);
    const auto start = Clock::now();
    // Without a reply buffer there is nothing to wait for, so the call must return long before its
    // 5000 ms, although the peer never answers.
    EXPECT_EQ(channel_.SendReceive(5000, kCommand, 'C', nullptr, 0, nullptr), MV_OK);
    EXPECT_LT(MsSince(start), 2000u);
    // A finished send does not mean that the peer has read the datagram yet, so its count is
    // polled for a while.
    testsupport::WaitUntil([&] { return peer_->RequestCount() != 0; }, std::chrono::milliseconds(500));
    ASSERT_EQ(peer_->RequestCount(), 1u);
    EXPECT_EQ(peer_->Requests()[0], ControlDatagram("VELDO", 'C', kCommand, 0, 0, {}));
}

TEST_F(VeskChannelTest, ClosedChannelRefusesAndCancelEndsTheWait) {
    SharedBuffer reply;
    // Asked before Start has opened the channel, so it must be refused.
    EXPECT_EQ(Request('Q', &reply), MV_E_FAILED);
    Start(nullptr);
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        channel_.Cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(Request('Q', &reply, 20000), MV_E_CANCELLED);
    canceller.join();
    // Far below the 20000 ms time-out, so only the Cancel can have ended the wait.
    EXPECT_LT(MsSince(start), 5000u);
}

}  // namespace
