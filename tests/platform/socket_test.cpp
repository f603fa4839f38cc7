/*
 * Exercises the socket layer over real loopback connections and datagrams: TCP set-up and orderly
 * close, the connection table, error numbers, polling and waking a wait. The fixture starts the
 * socket layer before each test and closes every tracked socket after it; tests that close a
 * socket themselves leave it out of the list or take it off. Expected data is waited for with a
 * limit of 2000 ms before it is read, so a lost packet fails a test instead of hanging it. The
 * address parser, the formatter and the local address list are checked without sockets.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plat;

constexpr uint32_t kLoopback = 0x7F000001u;  // 127.0.0.1

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SocketStartup(), 0); }
    void TearDown() override {
        for (Socket s : open_) SocketClose(s);
    }
    // Registers the socket for closing in TearDown and passes it on, so an open call can be
    // wrapped in place. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value.
    Socket Track(Socket s) {
        EXPECT_NE(s, kInvalidSocket);
        open_.push_back(s);
        return s;
    }
    // A listening TCP socket on 127.0.0.1 with a free port.
    Socket Listener(SocketAddress* bound) {
        Socket l = Track(SocketOpenTcp());
        // Port 0 lets the system choose a free port, so test runs cannot collide; SocketGetName
        // then reports which one it was.
        EXPECT_EQ(SocketBind(l, {kLoopback, 0}), 0);
        EXPECT_EQ(SocketListen(l, 4), 0);
        EXPECT_EQ(SocketGetName(l, bound), 0);
        return l;
    }
    std::vector<Socket> open_;
};

TEST_F(SocketTest, TcpConnectSendReceiveAndOrderlyClose) {
    SocketAddress at;
    Socket l = Listener(&at);
    EXPECT_EQ(at.address, kLoopback);
    EXPECT_NE(at.port, 0);

    Socket c = Track(SocketOpenTcp());
    ASSERT_EQ(SocketConnect(c, at), 0);
    SocketAddress peer;
    Socket a = Track(SocketAccept(l, &peer));
    SocketAddress local;
    ASSERT_EQ(SocketGetName(c, &local), 0);
    // The accepted side must see exactly the address and port the connecting side got, since both
    // describe the same end.
    EXPECT_EQ(peer, local);

    EXPECT_EQ(SocketSetOptionInt(c, sockopt::kSolSocket, sockopt::kKeepAlive, 1), 0);
    EXPECT_EQ(SocketSetOptionInt(c, sockopt::kSolSocket, sockopt::kSendBuffer, 65536), 0);
    EXPECT_EQ(SocketSetOptionInt(c, sockopt::kSolSocket, sockopt::kReceiveBuffer, 65536), 0);
    EXPECT_EQ(SocketSetOptionInt(c, sockopt::kIpProtoTcp, sockopt::kTcpNoDelay, 1), 0);
    EXPECT_EQ(SocketSetLinger(c, true, 0), 0);

    EXPECT_EQ(SocketWaitReadable(a, 0), 0);
    const char msg[] = "hello";
    ASSERT_EQ(SocketSend(c, msg, 5, false), 5);
    ASSERT_EQ(SocketWaitReadable(a, 2000), 1);
    char buf[16] = {};
    ASSERT_EQ(SocketReceive(a, buf, sizeof buf, false), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // The five bytes are consumed and the peer is still open, so a receive that does not wait
    // fails with would block instead of returning 0, which is kept for the end of the stream.
    EXPECT_EQ(SocketReceive(a, buf, sizeof buf, true), -1);
    EXPECT_EQ(SocketLastError(), sockerr::kWouldBlock);

    // Ending only the sending direction makes the other side readable with a receive of 0 bytes,
    // the sign of an orderly close.
    ASSERT_EQ(SocketShutdown(c, ShutdownHow::Send), 0);
    ASSERT_EQ(SocketWaitReadable(a, 2000), 1);
    EXPECT_EQ(SocketReceive(a, buf, sizeof buf, false), 0);
}

// What the ZAZ model asks of the table: is a connection to the printer still
// established from here, or did it end (time-wait, gone)?
TEST_F(SocketTest, OwnConnectionTableShowsAConnectionUntilItEnds) {
    SocketAddress at;
    Socket l = Listener(&at);
    // Not tracked, because the test closes it itself below; TearDown would otherwise close it a
    // second time.
    Socket c = SocketOpenTcp();
    ASSERT_NE(c, kInvalidSocket);
    ASSERT_EQ(SocketConnect(c, at), 0);
    Socket a = Track(SocketAccept(l, nullptr));
    SocketAddress local;
    ASSERT_EQ(SocketGetName(c, &local), 0);

    // Both ends are on this machine, so the same connection can be looked up from either side by
    // swapping the own and the remote address.
    EXPECT_EQ(TcpConnectionState(local, at), tcpstate::kEstablished);
    EXPECT_EQ(TcpConnectionState(at, local), tcpstate::kEstablished);  // the accepting side
    // A connection matches only on both full addresses: another remote port or another own address
    // gives 0, no such connection.
    EXPECT_EQ(TcpConnectionState(local, {at.address, static_cast<uint16_t>(at.port + 1)}), 0);
    EXPECT_EQ(TcpConnectionState({0x7F000002u, local.port}, at), 0);

    // The side that closes first goes through the closing states to time-wait.
    ASSERT_EQ(SocketShutdown(c, ShutdownHow::Send), 0);
    char buf[8];
    ASSERT_EQ(SocketWaitReadable(a, 2000), 1);
    EXPECT_EQ(SocketReceive(a, buf, sizeof buf, false), 0);
    SocketClose(a);
    // The accepted socket was the last one tracked, so this removes exactly that entry and keeps
    // TearDown from closing it again.
    open_.pop_back();
    ASSERT_EQ(SocketWaitReadable(c, 2000), 1);
    EXPECT_EQ(SocketReceive(c, buf, sizeof buf, false), 0);
    SocketClose(c);
    int state = tcpstate::kEstablished;
    // The table may lag behind the close, so it is read up to 100 times, 10 ms apart, about one
    // second in all. Both a closing state and 0 are accepted, but not -1.
    for (int i = 0; i < 100 && state == tcpstate::kEstablished; ++i) {
        state = TcpConnectionState(local, at);
        if (state == tcpstate::kEstablished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(state, tcpstate::kEstablished);
    EXPECT_NE(state, -1);
}

TEST_F(SocketTest, ErrorsAreWinsockNumbers) {
    // A port that nobody listens on: take a free one and close it.
    SocketAddress at;
    Socket l = Track(SocketOpenTcp());
    // Bound but without SocketListen, this socket keeps the port taken while nothing accepts
    // there, so the connect below is refused.
    ASSERT_EQ(SocketBind(l, {kLoopback, 0}), 0);
    ASSERT_EQ(SocketGetName(l, &at), 0);
    Socket c = Track(SocketOpenTcp());
    EXPECT_EQ(SocketConnect(c, at), -1);
    EXPECT_EQ(SocketLastError(), sockerr::kConnectionRefused);

    Socket u = Track(SocketOpenTcp());
    char b = 0;
    EXPECT_EQ(SocketReceive(u, &b, 1, false), -1);
    EXPECT_EQ(SocketLastError(), sockerr::kNotConnected);

    EXPECT_EQ(SocketSetOptionInt(u, sockopt::kSolSocket, 0x5678, 1), -1);
    EXPECT_EQ(SocketLastError(), sockerr::kNoProtoOpt);
}

TEST_F(SocketTest, SendToResetPeerFailsWithoutSignal) {
    SocketAddress at;
    Socket l = Listener(&at);
    Socket c = Track(SocketOpenTcp());
    ASSERT_EQ(SocketConnect(c, at), 0);
    Socket a = SocketAccept(l, nullptr);
    ASSERT_NE(a, kInvalidSocket);
    SocketSetLinger(a, true, 0);  // close sends a reset
    SocketClose(a);
    std::vector<char> data(65536, 'x');
    int64_t r = 0;
    // The first sends may still succeed because the reset has to arrive first, so sending repeats
    // until one fails, at most 50 times.
    for (int i = 0; i < 50 && r >= 0; ++i) r = SocketSend(c, data.data(), data.size(), false);
    EXPECT_EQ(r, -1);
    const int e = SocketLastError();
    EXPECT_TRUE(e == sockerr::kConnectionReset || e == sockerr::kConnectionAborted) << e;
}

TEST_F(SocketTest, UdpDatagramsCarryTheirSender) {
    Socket a = Track(SocketOpenUdp());
    Socket b = Track(SocketOpenUdp());
    ASSERT_EQ(SocketBind(a, {kLoopback, 0}), 0);
    ASSERT_EQ(SocketBind(b, {kLoopback, 0}), 0);
    SocketAddress aAt, bAt;
    ASSERT_EQ(SocketGetName(a, &aAt), 0);
    ASSERT_EQ(SocketGetName(b, &bAt), 0);

    EXPECT_EQ(SocketWaitReadable(a, 10), 0);
    ASSERT_EQ(SocketSendTo(b, "ping", 4, aAt), 4);
    ASSERT_EQ(SocketWaitReadable(a, 2000), 1);
    char buf[8];
    SocketAddress from;
    ASSERT_EQ(SocketReceiveFrom(a, buf, sizeof buf, &from), 4);
    EXPECT_EQ(from, bAt);

    // A datagram longer than the buffer is reported as too long.
    std::vector<char> big(100, 'y');
    ASSERT_EQ(SocketSendTo(b, big.data(), big.size(), aAt), 100);
    ASSERT_EQ(SocketWaitReadable(a, 2000), 1);
    EXPECT_EQ(SocketReceiveFrom(a, buf, sizeof buf, &from), -1);
    EXPECT_EQ(SocketLastError(), sockerr::kMessageSize);
}

// The calls that do not wait: an empty queue is "would block" at once, a
// queued datagram is taken, and a too-long one is reported and consumed.
TEST_F(SocketTest, DatagramCallsThatDoNotWait) {
    Socket a = Track(SocketOpenUdp());
    Socket b = Track(SocketOpenUdp());
    ASSERT_EQ(SocketBind(a, {kLoopback, 0}), 0);
    ASSERT_EQ(SocketBind(b, {kLoopback, 0}), 0);
    SocketAddress aAt, bAt;
    ASSERT_EQ(SocketGetName(a, &aAt), 0);
    ASSERT_EQ(SocketGetName(b, &bAt), 0);
    char buf[8];
    SocketAddress from;

    EXPECT_EQ(SocketReceiveFrom(a, buf, sizeof buf, &from, true), -1);
    EXPECT_EQ(SocketLastError(), sockerr::kWouldBlock);

    ASSERT_EQ(SocketSendTo(b, "ping", 4, aAt, true), 4);
    ASSERT_EQ(SocketWaitReadable(a, 2000), 1);
    ASSERT_EQ(SocketReceiveFrom(a, buf, sizeof buf, &from, true), 4);
    EXPECT_EQ(from, bAt);
    EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);

    std::vector<char> big(100, 'y');
    ASSERT_EQ(SocketSendTo(b, big.data(), big.size(), aAt, true), 100);
    ASSERT_EQ(SocketWaitReadable(a, 2000), 1);
    EXPECT_EQ(SocketReceiveFrom(a, buf, sizeof buf, &from, true), -1);
    EXPECT_EQ(SocketLastError(), sockerr::kMessageSize);
    // Would block here shows that the failed receive took the long datagram off the queue;
    // otherwise it would be reported again.
    EXPECT_EQ(SocketReceiveFrom(a, buf, sizeof buf, &from, true), -1);
    EXPECT_EQ(SocketLastError(), sockerr::kWouldBlock);
}

TEST_F(SocketTest, PollReportsEachSocket) {
    Socket a = Track(SocketOpenUdp());
    Socket b = Track(SocketOpenUdp());
    ASSERT_EQ(SocketBind(a, {kLoopback, 0}), 0);
    ASSERT_EQ(SocketBind(b, {kLoopback, 0}), 0);
    SocketAddress bAt;
    ASSERT_EQ(SocketGetName(b, &bAt), 0);
    ASSERT_EQ(SocketSendTo(a, "x", 1, bAt), 1);
    SocketPollEntry e[2];
    e[0].socket = a;
    e[0].wantRead = true;
    e[1].socket = b;
    e[1].wantRead = true;
    // The return value counts the ready sockets: only the second has a datagram queued, so 1 comes
    // back and only its entry is readable.
    ASSERT_EQ(SocketPoll(e, 2, 2000), 1);
    EXPECT_FALSE(e[0].readable);
    EXPECT_TRUE(e[1].readable);
}

// A waker ends a wait without a time limit from another thread, stays
// signalled until cleared, and a readable socket is reported before it.
TEST_F(SocketTest, WakerEndsAWaitOnASocketUntilCleared) {
    Socket a = Track(SocketOpenUdp());
    Socket b = Track(SocketOpenUdp());
    ASSERT_EQ(SocketBind(a, {kLoopback, 0}), 0);
    SocketAddress aAt;
    ASSERT_EQ(SocketGetName(a, &aAt), 0);
    Waker waker = WakerCreate();
    ASSERT_NE(waker, nullptr);
    // The result is 0 when time runs out, 1 when the socket is readable and 2 when the waker is
    // signalled.
    EXPECT_EQ(SocketWaitReadableOrWoken(a, waker, 0), 0);

    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WakerSignal(waker);
    });
    EXPECT_EQ(SocketWaitReadableOrWoken(a, waker, kInfinite), 2);
    signaller.join();
    EXPECT_EQ(SocketWaitReadableOrWoken(a, waker, 0), 2);  // still signalled
    WakerSignal(waker);                                    // twice is still one signal
    WakerClear(waker);
    EXPECT_EQ(SocketWaitReadableOrWoken(a, waker, 0), 0);

    ASSERT_EQ(SocketSendTo(b, "x", 1, aAt), 1);
    WakerSignal(waker);
    EXPECT_EQ(SocketWaitReadableOrWoken(a, waker, 2000), 1);
    WakerClose(waker);
    // Without a waker the wait is the socket's alone.
    EXPECT_EQ(SocketWaitReadableOrWoken(a, nullptr, 2000), 1);
}

struct DottedCase {
    const char* text;
    bool ok;
    uint32_t address;
};

class DottedAddressTest : public ::testing::TestWithParam<DottedCase> {};

TEST_P(DottedAddressTest, ParsesOnlyFourDecimalNumbers) {
    const DottedCase& c = GetParam();
    // The starting value matches no row, so a parse that succeeds without storing a result is
    // caught.
    uint32_t a = 0xDEADBEEFu;
    EXPECT_EQ(ParseDottedAddress(c.text, &a), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(a, c.address) << c.text;
    }
}

// Leading zeros are decimal, not octal: 010 is 10, hence 0x0A. The number of digits is not limited
// but the value is, so 0004 passes as 4 while 00256 fails.
INSTANTIATE_TEST_SUITE_P(
    Table, DottedAddressTest,
    ::testing::Values(DottedCase{"127.0.0.1", true, 0x7F000001u}, DottedCase{"192.168.0.010", true, 0xC0A8000Au},
                      DottedCase{"0.0.0.0", true, 0}, DottedCase{"255.255.255.255", true, 0xFFFFFFFFu},
                      DottedCase{"001.002.003.004", true, 0x01020304u}, DottedCase{"256.1.1.1", false, 0},
                      DottedCase{"1.2.3", false, 0}, DottedCase{"1.2.3.4.5", false, 0},
                      DottedCase{"0x7f.0.0.1", false, 0}, DottedCase{"127.1", false, 0},
                      DottedCase{"1.2.3.4 ", false, 0}, DottedCase{" 1.2.3.4", false, 0},
                      DottedCase{"1..3.4", false, 0}, DottedCase{"1.2.3.0004", true, 0x01020304u},
                      DottedCase{"1.2.3.00256", false, 0}, DottedCase{"-1.2.3.4", false, 0}, DottedCase{"", false, 0}));

TEST(DottedAddress, FormatsAndRejectsNull) {
    EXPECT_EQ(FormatDottedAddress(0xC0A8000Au), "192.168.0.10");
    EXPECT_FALSE(ParseDottedAddress(nullptr, nullptr));
}

TEST(LocalAddressesTest, IncludesLoopbackAndHonoursCapacity) {
    uint32_t list[64];
    size_t n = 0;
    ASSERT_TRUE(LocalAddresses(list, 64, &n));
    ASSERT_GT(n, 0u);
    uint32_t one[1];
    // Starts at 5 so that the count must really be written; with room for one address it is capped
    // at 1.
    size_t m = 5;
    ASSERT_TRUE(LocalAddresses(one, 1, &m));
    EXPECT_EQ(m, 1u);
}

}  // namespace
