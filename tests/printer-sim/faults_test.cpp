// Faults: replies dropped, delayed, malformed or with an error result, the
// lock released when idle, outages, resets and restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "command.h"
#include "nftables.h"
#include "sim_fixture.h"

namespace printersim {
namespace {

using namespace std::chrono_literals;

// Each Control call sends one request, so two dropped replies cost two calls and the third
// succeeds. The printer logs requests it leaves unanswered too, which is why three are expected.
TEST_F(SimTest, DroppedRepliesThenAnswersAgain) {
    StartPrinter();
    if (!printer_) return;
    printer_->DropReplies(2);
    veldo::Message r;
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_TRUE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 1000));
    const auto requests = printer_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].answered);
    EXPECT_TRUE(requests[2].answered);
}

// Send and Receive are called separately so the reply can be looked for twice after a single
// request: not yet there after 150 ms, there within the next second.
TEST_F(SimTest, DelayedReplyArrivesAfterTheDelay) {
    StartPrinter();
    if (!printer_) return;
    printer_->DelayReplies(1, 300);
    // Taken before sending, so the measured time cannot be shorter than the printer's own delay.
    const auto start = Clock::now();
    ASSERT_TRUE(client_.Send({TestAddress(), 3289}, veldo::Build('Q', veldo::kStatus, 0, {})));
    Bytes raw;
    EXPECT_FALSE(client_.Receive(&raw, nullptr, 150));
    ASSERT_TRUE(client_.Receive(&raw, nullptr, 1000));
    EXPECT_GE(Clock::now() - start, 290ms);
    veldo::Message m;
    ASSERT_EQ(veldo::Parse(raw.data(), raw.size(), &m), veldo::ParseResult::Ok);
    EXPECT_EQ(m.data.size(), 13u);
    EXPECT_EQ(Ask('Q', veldo::kStatus).data.size(), 13u);  // the next one is not delayed
}

struct MalformedCase {
    const char* name;
    Malformed kind;
};

class MalformedReplies : public SimTest, public ::testing::WithParamInterface<MalformedCase> {};

// The reply is received raw and parsed here, so the test can tell apart a datagram that Parse
// rejects from one that parses but has the wrong content. The count of 1 means the request after
// the switch must get a normal reply.
TEST_P(MalformedReplies, OneBadReplyThenNormalOnes) {
    StartPrinter();
    if (!printer_) return;
    printer_->MalformReplies(GetParam().kind, 1);
    ASSERT_TRUE(client_.Send({TestAddress(), 3289}, veldo::Build('Q', veldo::kStatus, 0, {})));
    Bytes raw;
    plat::SocketAddress from;
    ASSERT_TRUE(client_.Receive(&raw, &from, 1000));
    veldo::Message m;
    const veldo::ParseResult pr = veldo::Parse(raw.data(), raw.size(), &m);
    switch (GetParam().kind) {
    case Malformed::WrongMagic: EXPECT_EQ(pr, veldo::ParseResult::BadMagic); break;
    // The header and length agree, so Parse accepts it; the fault is that a status reply must have
    // 13 data bytes.
    case Malformed::WrongSize:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_NE(m.data.size(), 13u);
        break;
    case Malformed::WrongCommand:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_NE(m.command, veldo::kStatus);
        EXPECT_EQ(m.type, 'q');
        break;
    // A reply should have the lower-case q; this one comes with the type of a request.
    case Malformed::WrongType:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_EQ(m.type, 'Q');
        break;
    // An extra datagram comes ahead of the real reply, so a client has to skip it and read on.
    case Malformed::Stray:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_NE(m.command, veldo::kStatus);
        ASSERT_TRUE(client_.Receive(&raw, &from, 1000));  // then the real reply
        ASSERT_EQ(veldo::Parse(raw.data(), raw.size(), &m), veldo::ParseResult::Ok);
        EXPECT_EQ(m.command, veldo::kStatus);
        EXPECT_EQ(m.data.size(), 13u);
        break;
    // The content is right and the sender's address differs, so a client finds this fault by
    // checking where the reply came from.
    case Malformed::OtherSource:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_EQ(m.data.size(), 13u);
        EXPECT_NE(from.address, TestAddress());
        break;
    // One byte less than the 14-byte header.
    case Malformed::Short:
        EXPECT_EQ(pr, veldo::ParseResult::TooShort);
        EXPECT_EQ(raw.size(), 13u);
        break;
    case Malformed::LengthBeyond:
        EXPECT_EQ(pr, veldo::ParseResult::BadLength);
        EXPECT_EQ(raw.size(), 14u + 13u);
        break;
    case Malformed::Oversized:
        EXPECT_EQ(pr, veldo::ParseResult::TooLong);
        EXPECT_EQ(raw.size(), 600u);
        break;
    }
    const veldo::Message next = Ask('Q', veldo::kStatus);
    EXPECT_EQ(next.data.size(), 13u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MalformedReplies,
                         ::testing::Values(MalformedCase{"WrongSize", Malformed::WrongSize},
                                           MalformedCase{"WrongMagic", Malformed::WrongMagic},
                                           MalformedCase{"WrongCommand", Malformed::WrongCommand},
                                           MalformedCase{"WrongType", Malformed::WrongType},
                                           MalformedCase{"Stray", Malformed::Stray},
                                           MalformedCase{"OtherSource", Malformed::OtherSource},
                                           MalformedCase{"Short", Malformed::Short},
                                           MalformedCase{"LengthBeyond", Malformed::LengthBeyond},
                                           MalformedCase{"Oversized", Malformed::Oversized}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorAnswerCase {
    const char* name;
    char type;
    uint32_t command;
    Bytes data;
    uint16_t result;
    size_t dataSize;  // the usual reply data comes with the error
};

class ErrorAnswers : public SimTest, public ::testing::WithParamInterface<ErrorAnswerCase> {};

// Asks for two error results and checks that both replies carry them together with data of the
// usual size, then that the third reply is normal again.
TEST_P(ErrorAnswers, KnownCommandAnsweredWithAnErrorResultAndItsDataForTheCount) {
    StartPrinter();
    if (!printer_) return;
    const ErrorAnswerCase& k = GetParam();
    printer_->SetCommandResult(k.command, k.result, 2);
    for (int i = 0; i < 2; ++i) {
        const veldo::Message r = Ask(k.type, k.command, k.data);
        EXPECT_EQ(r.result, k.result);
        EXPECT_EQ(r.data.size(), k.dataSize);
    }
    // Must come before the third request: in the reset case that one has result 0 and is a real
    // reset, which takes the printer down.
    EXPECT_FALSE(printer_->IsDown());  // a reset answered with an error is not carried out
    const veldo::Message after = Ask(k.type, k.command, k.data);
    EXPECT_EQ(after.result, 0);
    EXPECT_EQ(after.data.size(), k.dataSize);
}

INSTANTIATE_TEST_SUITE_P(Commands, ErrorAnswers,
                         ::testing::Values(ErrorAnswerCase{"Status", 'Q', veldo::kStatus, {}, 0xF000, 13},
                                           ErrorAnswerCase{"LockOwner", 'Q', veldo::kLockOwner, {}, 0xFFFF, 4},
                                           ErrorAnswerCase{"BufferState", 'Q', veldo::kBufferState, {}, 0xF001, 8},
                                           ErrorAnswerCase{"DeviceInfo", 'Q', veldo::kDeviceInfo, {}, 0xF000, 133},
                                           ErrorAnswerCase{"SendMode", 'C', veldo::kSendMode, {1}, 0x1000, 1},
                                           ErrorAnswerCase{"KeepAlive", 'C', veldo::kKeepAlive, {}, 0x1000, 0},
                                           ErrorAnswerCase{"Reset", 'C', veldo::kReset, {}, 0x1FFF, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no count the error stays on reply after reply. It is set by name and cleared by number;
// both forms reach the same command, 0x03000017.
TEST_F(SimTest, ErrorAnswerWithoutCountLastsUntilCleared) {
    StartPrinter();
    if (!printer_) return;
    bool quit = false;
    EXPECT_EQ(RunCommand(sim_, "result lock-owner 0xf000", &quit), "ok");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask('Q', veldo::kLockOwner).result, 0xF000);
    EXPECT_EQ(Ask('Q', veldo::kStatus).result, 0);  // other commands are not touched
    EXPECT_EQ(RunCommand(sim_, "result 0x03000017 off", &quit), "ok");
    EXPECT_EQ(Ask('Q', veldo::kLockOwner).result, 0);
}

// The idle time runs from the last keep-alive; once it is over, the printer closes the connection
// and frees the lock.
TEST_F(SimTest, IdleReleaseDropsTheLockOnlyAfterTheTimeWithoutAKeepAlive) {
    StartPrinter();
    if (!printer_) return;
    constexpr auto kRelease = 1000ms;
    printer_->SetIdleRelease(1000);
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_NE(s.s, plat::kInvalidSocket);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    // Keep-alives well inside the time keep the lock; other requests do not count.
    Clock::time_point lastKeepAlive;
    for (int i = 0; i < 8; ++i) {
        // The printer starts its idle time after this moment, so the time measured from here is
        // never shorter than the printer's own and can be held to the full 1000 ms.
        lastKeepAlive = Clock::now();  // before the printer sees it
        EXPECT_EQ(Ask('C', veldo::kKeepAlive).result, 0);
        std::this_thread::sleep_for(100ms);
        Ask('Q', veldo::kStatus);
    }
    EXPECT_EQ(printer_->ConnectionCount(), 1u);
    Bytes got;
    EXPECT_EQ(ReceiveSome(s.s, &got, 10000), 0);  // closed by the printer
    EXPECT_GE(Clock::now() - lastKeepAlive, kRelease);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
}

// The silent outage, by nftables (inside the test namespace only) and by
// the simulator's own drop.
class SilentOutage : public SimTest, public ::testing::WithParamInterface<bool> {};

// A connection is opened first, the outage starts, and then UDP requests, a new connect and data
// on the open connection are tried in turn. After the outage the same connection must deliver its
// data. The parameter chooses between nftables and the simulator's own drop.
TEST_P(SilentOutage, NothingAnswersUntilItEndsAndTheConnectionSurvives) {
    const bool nft = GetParam();
    if (nft && !nftables::Usable()) GTEST_SKIP() << "nftables only inside the test namespace, with nft installed";
    PrinterConfig c;
    c.keepData = true;
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard held(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    ASSERT_EQ(printer_->SetOutage(true, nft), nft ? Outage::Nftables : Outage::OwnDrop);

    veldo::Message v;
    snmp::Message r;
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &v, 200));
    EXPECT_FALSE(client_.Snmp(TestAddress(), kSysDescrColumn, &r, 200));
    // A connect is neither accepted nor refused.
    SocketGuard late(plat::SocketOpenTcp());
    // In blocking mode the connect below could hold the test for a long time, as nothing answers
    // it.
    ASSERT_EQ(plat::SocketSetNonBlocking(late.s, true), 0);
    plat::SocketConnect(late.s, {TestAddress(), 9100});
    EXPECT_EQ(plat::SocketWaitWritable(late.s, 500), 0);
    // The held connection still looks fine to the host, but nothing is taken.
    ASSERT_TRUE(SendAll(held.s, Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(plat::SocketWaitReadable(held.s, 200), 0);
    EXPECT_EQ(printer_->TotalBytes(), 0u);

    EXPECT_EQ(printer_->SetOutage(false), Outage::Off);
    EXPECT_TRUE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &v, 2000));
    // The three bytes sent during the outage arrive without a new send. The long limit leaves room
    // for TCP, which waits longer between repeats the more of them fail.
    EXPECT_TRUE(printer_->WaitUntil([&] { return printer_->TotalBytes() == 3; }, 10000));
    ASSERT_EQ(printer_->Jobs().size(), 1u);
    EXPECT_EQ(printer_->Jobs()[0].data, (Bytes{'a', 'b', 'c'}));
    held.s = (plat::SocketClose(held.s), plat::kInvalidSocket);
    // The printer serves one connection at a time, so the old one must be gone before a new one is
    // tried.
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));
    SocketGuard after(ConnectTcp(TestAddress()));
    EXPECT_NE(after.s, plat::kInvalidSocket);
}

INSTANTIATE_TEST_SUITE_P(Ways, SilentOutage, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Nftables" : "OwnDrop"); });

// UdpOnly silences the control protocol and SNMP while TCP connects still succeed; All makes those
// fail as well; None brings both back.
TEST_F(SimTest, OfflineStopsUdpOnlyOrEverything) {
    StartPrinter();
    if (!printer_) return;
    veldo::Message r;
    snmp::Message s;
    printer_->SetOffline(Offline::UdpOnly);
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_FALSE(client_.Snmp(TestAddress(), {1, 3, 6, 1, 2, 1, 1, 1}, &s, 200));
    {
        SocketGuard t(ConnectTcp(TestAddress()));
        EXPECT_NE(t.s, plat::kInvalidSocket);
    }
    printer_->SetOffline(Offline::All);
    EXPECT_EQ(ConnectTcp(TestAddress()), plat::kInvalidSocket);
    printer_->SetOffline(Offline::None);
    EXPECT_TRUE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 1000));
    SocketGuard t(ConnectTcp(TestAddress()));
    EXPECT_NE(t.s, plat::kInvalidSocket);
}

// The printer answers the reset first and goes down 50 ms later for 300 ms; the steps below depend
// on that order.
TEST_F(SimTest, ResetCommandDropsTheConnectionAndTheBufferThenComesBack) {
    PrinterConfig c;
    c.resetDelayMs = 50;
    c.resetDownMs = 300;
    // The 1000 bytes sent below fit the buffer and, drained this slowly, are still pending when
    // the reset comes.
    c.capacity = 4096;
    c.drainRate = 1;  // keeps data pending
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_TRUE(SendAll(s.s, Bytes(1000, 'x')));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->Pending() > 0; }, 2000));

    EXPECT_EQ(Ask('C', veldo::kReset).result, 0);
    Bytes got;
    EXPECT_LE(ReceiveSome(s.s, &got, 2000), 0);  // reset or closed
    veldo::Message r;
    // The 100 ms limit is shorter than the 300 ms of down time, so the request runs out while the
    // printer is still down.
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 100));  // down
    ASSERT_TRUE(printer_->WaitUntil([&] { return !printer_->IsDown(); }, 2000));
    // The first word must be 0, so the pending bytes did not outlive the reset.
    EXPECT_EQ(Be32(Ask('Q', veldo::kBufferState).data, 0), 0u);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    SocketGuard again(ConnectTcp(TestAddress()));
    EXPECT_NE(again.s, plat::kInvalidSocket);
}

// A client can tell a reboot from a short silence by the status words, so the reply afterwards has
// to differ from the one before.
TEST_F(SimTest, RebootComesBackWithChangedStatusWords) {
    StartPrinter();
    if (!printer_) return;
    const Bytes before = Ask('Q', veldo::kStatus).data;
    printer_->Reboot(200);
    veldo::Message r;
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 100));
    ASSERT_TRUE(printer_->WaitUntil([&] { return !printer_->IsDown(); }, 2000));
    const Bytes after = Ask('Q', veldo::kStatus).data;
    ASSERT_EQ(after.size(), 13u);
    EXPECT_NE(after, before);
}

// An abortive end and an orderly one look different to the client: -1 with a connection reset
// error against 0.
TEST_F(SimTest, ConnectionFaultsResetOrClose) {
    StartPrinter();
    if (!printer_) return;
    {
        SocketGuard s(ConnectTcp(TestAddress()));
        // A connect can finish before the printer has accepted it; without this wait there might
        // be no connection to reset.
        ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
        printer_->ResetConnection();
        Bytes got;
        EXPECT_EQ(ReceiveSome(s.s, &got, 2000), -1);
        // Read straight after the failed receive, before another socket call can change the error.
        EXPECT_EQ(plat::SocketLastError(), plat::sockerr::kConnectionReset);
    }
    {
        SocketGuard s(ConnectTcp(TestAddress()));
        ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
        printer_->CloseConnection();
        Bytes got;
        EXPECT_EQ(ReceiveSome(s.s, &got, 2000), 0);
    }
}

}  // namespace
}  // namespace printersim
