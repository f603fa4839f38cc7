#include "net/ethernet_tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/failing_channels.h"
#include "net/net_peers.h"
#include "support/job_bytes.h"
#include "support/wait_until.h"

namespace {

using namespace nettest;
using Clock = std::chrono::steady_clock;

using testsupport::CountingPattern;

Bytes Of(const SharedBuffer& b) { return b.Empty() ? Bytes() : Bytes(b.Data(), b.Data() + b.Length()); }

using testsupport::WaitUntil;

class TcpChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(plat::SocketStartup(), 0);
        ASSERT_EQ(channel_.Open(settings_.get(), 5, server_.Port()), MV_OK);
    }
    void ConnectAndReceive() {
        ASSERT_EQ(channel_.Connect(), MV_OK);
        ASSERT_TRUE(server_.WaitConnected());
        ASSERT_EQ(channel_.StartReceive(), MV_OK);
    }
    // Sends all of data the way the caller does: repeated calls until done.
    uint32_t SendAll(const Bytes& data, uint32_t timeout = 2000) {
        size_t done = 0;
        while (done < data.size()) {
            uint32_t written = 0;
            const uint32_t r = channel_.Send(timeout, data.data() + done, static_cast<uint32_t>(data.size() - done),
                                             &written);
            if (r != MV_OK) return r;
            done += written;
        }
        return MV_OK;
    }
    TcpServer server_;
    Settings settings_{"127.0.0.1"};
    EventLog events_;
    CountingTcp channel_{&events_};
};

TEST_F(TcpChannelTest, SendWritesAtMostOnePieceAndEveryByteArrives) {
    ConnectAndReceive();
    const Bytes data = CountingPattern(10000);
    uint32_t written = 0;
    ASSERT_EQ(channel_.Send(2000, data.data(), 10000, &written), MV_OK);
    if (channel_.CountsAcknowledged()) {
        EXPECT_EQ(channel_.PieceLimit(), CEthernetTCP::kLargePieceSize);
        EXPECT_GT(written, 0u);
    } else {
        EXPECT_EQ(channel_.PieceLimit(), CEthernetTCP::kPieceSize);
        EXPECT_EQ(written, 4096u);
    }
    ASSERT_EQ(SendAll(Bytes(data.begin() + written, data.end())), MV_OK);
    ASSERT_TRUE(server_.WaitReceived(10000));
    EXPECT_EQ(server_.Received(), data);
    EXPECT_EQ(events_.Count(), 0u);
}

TEST_F(TcpChannelTest, ReceivedPiecesAreHandedOutInOrder) {
    ConnectAndReceive();
    SharedBuffer taken = SharedBuffer::Create(reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_FALSE(channel_.GetReceivedData(&taken));
    EXPECT_EQ(Of(taken), Bytes{'x'});
    Bytes all;
    for (uint8_t i = 1; i <= 3; ++i) {
        const Bytes piece(100 * i, i);
        all.insert(all.end(), piece.begin(), piece.end());
        server_.SendToClient(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    Bytes got;
    const auto start = Clock::now();
    while (got.size() < all.size() && MsSince(start) < 5000) {
        SharedBuffer piece;
        if (channel_.GetReceivedData(&piece)) {
            const Bytes b = Of(piece);
            EXPECT_LE(b.size(), CEthernetTCP::kPieceSize);
            got.insert(got.end(), b.begin(), b.end());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(channel_.StopReceive(), MV_OK);
}

TEST_F(TcpChannelTest, QueuedPieceSetsTheDataEventUntilTheConsumerResetsIt) {
    const plat::EventHandle queued = channel_.DataQueuedEvent();
    ASSERT_NE(queued, nullptr);
    ConnectAndReceive();
    EXPECT_EQ(plat::EventWait(queued, 0), plat::WaitResult::Timeout);
    server_.SendToClient(Bytes{1, 2, 3});
    ASSERT_EQ(plat::EventWait(queued, 10000), plat::WaitResult::Signaled);
    SharedBuffer piece;
    ASSERT_TRUE(channel_.GetReceivedData(&piece));
    EXPECT_EQ(Of(piece), (Bytes{1, 2, 3}));
    EXPECT_EQ(plat::EventWait(queued, 0), plat::WaitResult::Signaled);  // taking does not reset it
    plat::EventReset(queued);
    server_.SendToClient(Bytes{4});
    ASSERT_EQ(plat::EventWait(queued, 10000), plat::WaitResult::Signaled);
    ASSERT_TRUE(channel_.GetReceivedData(&piece));
    EXPECT_EQ(Of(piece), (Bytes{4}));
}

TEST_F(TcpChannelTest, NotConnectedSendWritesNothingAndMissingArgumentsFail) {
    const Bytes data = CountingPattern(10);
    uint32_t written = 77;
    EXPECT_EQ(channel_.Send(100, data.data(), 10, &written), MV_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(channel_.Send(100, data.data(), 10, nullptr), MV_E_FAILED);
    EXPECT_EQ(channel_.Send(100, nullptr, 10, &written), MV_E_FAILED);
    EXPECT_EQ(channel_.StopReceive(), MV_E_FAILED);
    EXPECT_EQ(channel_.StartReceive(), MV_E_FAILED);
    uint32_t address = 0;
    EXPECT_EQ(channel_.GetHostIPAddress(&address), MV_S_LOCKED_BY_OTHER);
    EXPECT_EQ(events_.Count(), 0u);
}

TEST_F(TcpChannelTest, ConnectedChannelKnowsItsLocalAddressAndRefusesOpen) {
    ConnectAndReceive();
    EXPECT_TRUE(channel_.IsConnected());
    EXPECT_EQ(channel_.StartReceive(), MV_OK);  // already running: nothing new
    uint32_t address = 0;
    ASSERT_EQ(channel_.GetHostIPAddress(&address), MV_OK);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
    EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3]}), (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(channel_.Open(settings_.get(), 5, server_.Port()), MV_E_NOT_OPEN);
    channel_.DropConnection();
    EXPECT_FALSE(channel_.IsConnected());
    EXPECT_EQ(channel_.Open(settings_.get(), 5, server_.Port()), MV_E_NOT_OPEN);  // socket kept
    uint32_t written = 5;
    const Bytes data = CountingPattern(10);
    EXPECT_EQ(channel_.Send(100, data.data(), 10, &written), MV_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(channel_.Disconnect(), MV_OK);
    EXPECT_EQ(channel_.Open(settings_.get(), 5, server_.Port()), MV_OK);
}

TEST_F(TcpChannelTest, RefusedConnectionIsReportedEachTime) {
    // A port that nobody listens on.
    plat::Socket s = plat::SocketOpenTcp();
    ASSERT_EQ(plat::SocketBind(s, {0x7F000001u, 0}), 0);
    plat::SocketAddress at;
    ASSERT_EQ(plat::SocketGetName(s, &at), 0);
    CEthernetTCP channel(&events_);
    ASSERT_EQ(channel.Open(settings_.get(), 5, at.port), MV_OK);
    EXPECT_EQ(channel.Connect(), MV_S_OFFLINE);
    EXPECT_EQ(channel.Connect(), MV_S_OFFLINE);
    plat::SocketClose(s);
    EXPECT_FALSE(channel.IsConnected());
    uint32_t address = 0;
    EXPECT_EQ(channel.GetHostIPAddress(&address), MV_S_LOCKED_BY_OTHER);  // no socket left
    const auto events = events_.Events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.code, MV_EVENT_CHANNEL_ERROR);
        EXPECT_EQ(e.category, 2u);
        EXPECT_EQ(e.first, 0u);
        EXPECT_EQ(e.error, 10061u);
    }
}

TEST_F(TcpChannelTest, SendToAPrinterThatStopsReadingTimesOut) {
    server_.SetReading(false);
    ASSERT_EQ(channel_.Connect(), MV_OK);
    ASSERT_TRUE(server_.WaitConnected());
    const Bytes data = CountingPattern(4096);
    uint32_t result = MV_OK;
    // The buffers on both sides fill up; each call returns within its time-out.
    for (int i = 0; i < 100000 && result == MV_OK; ++i) {
        uint32_t written = 0;
        result = channel_.Send(20, data.data(), 4096, &written);
    }
    EXPECT_EQ(result, MV_E_TIMEOUT);
    // Once the printer reads again, sending goes on.
    server_.SetReading(true);
    ASSERT_EQ(SendAll(data), MV_OK);
}

TEST_F(TcpChannelTest, RepeatedSendFailureIsReportedOnce) {
    ASSERT_EQ(channel_.Connect(), MV_OK);
    ASSERT_TRUE(server_.WaitConnected());
    server_.CloseClient(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Bytes data = CountingPattern(100);
    uint32_t failures = 0;
    for (int i = 0; i < 5; ++i) {
        uint32_t written = 0;
        if (channel_.Send(200, data.data(), 100, &written) == MV_S_OFFLINE) ++failures;
    }
    EXPECT_GE(failures, 3u);
    // One event per run of the same error (a system may follow the reset
    // with a second, different error such as "shut down").
    const auto events = events_.Events();
    ASSERT_GE(events.size(), 1u);
    EXPECT_LT(events.size(), failures);
    EXPECT_EQ(events[0].error, 10054u);
    for (size_t i = 1; i < events.size(); ++i) EXPECT_NE(events[i].error, events[i - 1].error);
}

TEST_F(TcpChannelTest, ResetEndsTheReceiveThreadAndTheConnection) {
    if (!ResetReportedByReceive()) GTEST_SKIP() << "this system reports a reset as an orderly close";
    ConnectAndReceive();
    server_.CloseClient(true);
    WaitUntil([&] { return !channel_.IsConnected(); }, std::chrono::seconds(5));
    EXPECT_FALSE(channel_.IsConnected());
    const auto events = events_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, 10054u);
    SharedBuffer piece;
    EXPECT_FALSE(channel_.GetReceivedData(&piece));
}

TEST_F(TcpChannelTest, PrinterClosingItsSideLeavesTheChannelConnected) {
    ConnectAndReceive();
    server_.SendToClient({1, 2, 3});
    server_.CloseClient(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(channel_.IsConnected());
    SharedBuffer piece;
    ASSERT_TRUE(channel_.GetReceivedData(&piece));
    EXPECT_EQ(Of(piece), (Bytes{1, 2, 3}));
    EXPECT_FALSE(channel_.GetReceivedData(&piece));
    EXPECT_EQ(events_.Count(), 0u);
    // The thread still answers its stop request.
    const auto start = Clock::now();
    EXPECT_EQ(channel_.StopReceive(), MV_OK);
    EXPECT_LT(MsSince(start), 3000u);
}

// After the printer has closed its side, every wait finds the socket
// readable and every receive returns 0 bytes: the thread must pause between
// such passes instead of spinning. Counted over a window, not timed.
TEST_F(TcpChannelTest, ReceiveThreadPausesAfterThePrinterClosedItsSide) {
    ConnectAndReceive();
    server_.SendToClient({1, 2, 3});
    server_.CloseClient(false);
    SharedBuffer piece;
    ASSERT_TRUE(WaitUntil([&] { return channel_.GetReceivedData(&piece); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint32_t before = channel_.waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // About six passes at the 100 ms pause; without it, many thousands.
    EXPECT_LE(channel_.waits - before, 15u);
    EXPECT_TRUE(channel_.IsConnected());
    EXPECT_FALSE(channel_.GetReceivedData(&piece));
    EXPECT_EQ(events_.Count(), 0u);
}

TEST_F(TcpChannelTest, FailingWaitsPauseAndAreReportedOncePerRun) {
    ConnectAndReceive();
    channel_.failWaits = true;
    ASSERT_TRUE(WaitUntil([&] { return events_.Count() >= 1; }));
    const uint32_t before = channel_.waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(channel_.waits - before, 15u);
    // A failed wait does not end the thread or the connection.
    EXPECT_TRUE(channel_.IsConnected());
    ASSERT_EQ(events_.Count(), 1u);
    EXPECT_EQ(events_.Events()[0].code, MV_EVENT_CHANNEL_ERROR);
    EXPECT_EQ(events_.Events()[0].first, 0u);
    EXPECT_EQ(events_.Events()[0].error, static_cast<uint32_t>(plat::sockerr::kNotSocket));

    // Data in between ends the run: the next failure is reported again.
    channel_.failWaits = false;
    server_.SendToClient({7});
    SharedBuffer piece;
    ASSERT_TRUE(WaitUntil([&] { return channel_.GetReceivedData(&piece); }));
    EXPECT_EQ(Of(piece), Bytes{7});
    channel_.failWaits = true;
    EXPECT_TRUE(WaitUntil([&] { return events_.Count() >= 2; }));
    EXPECT_EQ(events_.Count(), 2u);
}

TEST_F(TcpChannelTest, DisconnectClosesTheConnectionForThePrinter) {
    ConnectAndReceive();
    EXPECT_EQ(channel_.Disconnect(), MV_OK);
    EXPECT_TRUE(server_.WaitClosedByClient());
    EXPECT_FALSE(channel_.IsConnected());
    uint32_t address = 0;
    EXPECT_EQ(channel_.GetHostIPAddress(&address), MV_S_LOCKED_BY_OTHER);
    EXPECT_EQ(events_.Count(), 0u);
}

TEST_F(TcpChannelTest, SendOnWritesOnlyOnTheConnectionItNames) {
    ConnectAndReceive();
    const uint32_t first = channel_.ConnectionSerial();
    const Bytes piece = CountingPattern(100);
    uint32_t written = 0;
    ASSERT_EQ(channel_.SendOn(first, 2000, piece.data(), 100, &written), MV_OK);
    EXPECT_EQ(written, 100u);
    ASSERT_TRUE(server_.WaitReceived(100));

    // Dropped, then connected anew: the first connection's serial writes
    // nothing on either, the new one's writes.
    channel_.DropConnection();
    EXPECT_NE(channel_.ConnectionSerial(), first);
    written = 9;
    EXPECT_EQ(channel_.SendOn(first, 2000, piece.data(), 100, &written), MV_OK);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(channel_.Connect(), MV_OK);
    const uint32_t second = channel_.ConnectionSerial();
    EXPECT_NE(second, first);
    written = 9;
    EXPECT_EQ(channel_.SendOn(first, 2000, piece.data(), 100, &written), MV_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(channel_.SendOn(second, 2000, piece.data(), 100, &written), MV_OK);
    EXPECT_EQ(written, 100u);
    // Each connection got its one piece and nothing more (the server
    // appends what every connection brings).
    channel_.Disconnect();
    ASSERT_TRUE(server_.WaitReceived(200));
    Bytes twice = piece;
    twice.insert(twice.end(), piece.begin(), piece.end());
    EXPECT_EQ(server_.Received(), twice);
    EXPECT_NE(channel_.ConnectionSerial(), second);
}

TEST_F(TcpChannelTest, ConnectWhileReceivingReplacesTheConnectionCleanly) {
    // The receive thread is waiting on the old socket when Connect
    // replaces it: the printer sees the old connection end, and the thread
    // must not mistake the replacement for a failure.
    ConnectAndReceive();
    // The server holds the first connection; the later ones wait in its
    // backlog of 4.
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread is waiting
        ASSERT_EQ(channel_.Connect(), MV_OK);
        if (round == 0) EXPECT_TRUE(server_.WaitClosedByClient());
        EXPECT_TRUE(channel_.IsConnected());
        ASSERT_EQ(channel_.StartReceive(), MV_OK);
    }
    EXPECT_EQ(events_.Count(), 0u);
}

// A printer with a receive buffer of a few KiB that reads slowly and sends
// a reply during the job, and a host that does not receive: when the job's
// last piece is handed over, much of it still sits in the host's send
// buffer beside the reply nobody has read. Closing such a socket outright
// resets the connection and loses that tail.
class TcpCloseTest : public ::testing::TestWithParam<int> {};

TEST_P(TcpCloseTest, ClosingDeliversTheWholeJobAndQueuesWhatThePrinterSent) {
    ASSERT_EQ(plat::SocketStartup(), 0);
    const Bytes reply = {'S', 'T', 'A', 'T', 'U', 'S', ' ', 'O', 'K', '\n'};
    Settings settings("127.0.0.1");
    EventLog events;
    // Made before the printer, so that the printer goes first: its listener
    // then resets a connection of the reconnect case that it never took.
    auto channel = std::make_unique<CEthernetTCP>(&events);
    SlowPrinter printer(4096, 1024, 2, reply);
    ASSERT_EQ(channel->Open(settings.get(), 5, printer.Port()), MV_OK);
    ASSERT_EQ(channel->Connect(), MV_OK);
    const Bytes job = CountingPattern(65536);
    for (size_t done = 0; done < job.size();) {
        uint32_t written = 0;
        ASSERT_EQ(channel->Send(5000, job.data() + done, static_cast<uint32_t>(job.size() - done), &written), MV_OK);
        done += written;
    }
    switch (GetParam()) {
    case 0: EXPECT_EQ(channel->Disconnect(), MV_OK); break;
    case 1: EXPECT_EQ(channel->Close(), MV_OK); break;
    case 2: EXPECT_EQ(channel->Connect(), MV_OK); break;
    case 3: channel.reset(); break;
    }
    EXPECT_TRUE(printer.WaitEnd()) << "the connection was reset";
    const Bytes got = printer.Received();
    EXPECT_EQ(got.size(), job.size());
    EXPECT_TRUE(got == job);
    if (!channel) return;
    // What the printer sent stays queued for the device model.
    SharedBuffer all;
    ASSERT_TRUE(channel->TakeReceivedData(&all));
    EXPECT_EQ(Of(all), reply);
    EXPECT_EQ(channel->QueuedBytes(), 0u);
    EXPECT_FALSE(channel->TakeReceivedData(&all));
}

std::string CloseName(const ::testing::TestParamInfo<int>& i) {
    static const char* const kNames[] = {"Disconnect", "Close", "Reconnect", "Destruction"};
    return kNames[i.param];
}

INSTANTIATE_TEST_SUITE_P(EachClose, TcpCloseTest, ::testing::Values(0, 1, 2, 3), CloseName);

// Where the system counts unacknowledged bytes the send buffer grows far
// beyond what a slow printer has taken. The count says how much of what
// Send accepted the printer has not acknowledged, and a reset keeps what
// was never sent from the printer: it ends with a prefix of the stream no
// longer than what was accepted less what the reset reports lost.
TEST(TcpAcknowledgement, CountsWhatThePrinterLacksAndAResetKeepsTheUnsentFromIt) {
    ASSERT_EQ(plat::SocketStartup(), 0);
    Settings settings("127.0.0.1");
    EventLog events;
    auto channel = std::make_unique<CEthernetTCP>(&events);
    SlowPrinter printer(4096, 1024, 5, Bytes{});
    ASSERT_EQ(channel->Open(settings.get(), 5, printer.Port()), MV_OK);
    ASSERT_EQ(channel->Connect(), MV_OK);
    if (!channel->CountsAcknowledged()) GTEST_SKIP() << "the system does not count unacknowledged bytes here";
    EXPECT_EQ(channel->Unacknowledged(), 0u);

    const Bytes job = CountingPattern(4 << 20);
    size_t accepted = 0;
    const auto start = Clock::now();
    // Until the send buffer is full: a Send that times out.
    while (accepted < job.size() && MsSince(start) < 10000) {
        uint32_t written = 0;
        const uint32_t r = channel->Send(50, job.data() + accepted, static_cast<uint32_t>(job.size() - accepted),
                                         &written);
        accepted += written;
        if (r == MV_E_TIMEOUT) break;
        ASSERT_EQ(r, MV_OK);
    }
    const uint64_t unacknowledged = channel->Unacknowledged();
    EXPECT_GT(unacknowledged, 0u);
    EXPECT_LE(unacknowledged, accepted);
    EXPECT_GT(accepted, 16u * 1024) << "the send buffer stayed small";

    const uint64_t lost = channel->AbortConnection();
    EXPECT_LE(lost, unacknowledged);
    EXPECT_GT(lost, 0u);
    EXPECT_FALSE(channel->IsConnected());
    EXPECT_EQ(channel->AbortConnection(), lost);  // the count stays with the closed socket
    EXPECT_FALSE(printer.WaitEnd()) << "the printer saw an orderly end";
    const Bytes got = printer.Received();
    EXPECT_LE(got.size(), accepted - lost);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), job.begin())) << "the printer's bytes are not the job's";
    // The next connection counts afresh.
    EXPECT_EQ(channel->Unacknowledged(channel->ConnectionSerial() + 1), 0u);
}

TEST_F(TcpChannelTest, DrainOfAPrinterThatNeverClosesEndsAtItsBound) {
    ShortDrainTcp channel(&events_);
    ASSERT_EQ(channel.Open(settings_.get(), 5, server_.Port()), MV_OK);
    server_.SetReading(false);
    ASSERT_EQ(channel.Connect(), MV_OK);
    ASSERT_TRUE(server_.WaitConnected());
    server_.SendToClient({1, 2});
    EXPECT_EQ(channel.Disconnect(), MV_OK);
    EXPECT_FALSE(channel.IsConnected());
    SharedBuffer piece;
    ASSERT_TRUE(channel.GetReceivedData(&piece));
    EXPECT_EQ(Of(piece), (Bytes{1, 2}));
}

TEST_F(TcpChannelTest, QueueStopsAtItsCapAndResumesAsItDrains) {
    ConnectAndReceive();
    const size_t total = 3 * CEthernetTCP::kQueueCap;
    const Bytes data = CountingPattern(total);
    std::thread sender([&] { server_.SendToClient(data); });
    ASSERT_TRUE(WaitUntil([&] { return channel_.QueuedBytes() >= CEthernetTCP::kQueueCap; }));
    // The thread has stopped reading: the queue does not grow while
    // nobody takes from it (the rest waits in TCP's flow control).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(channel_.QueuedBytes(), CEthernetTCP::kQueueCap + CEthernetTCP::kPieceSize);
    Bytes got;
    got.reserve(total);
    ASSERT_TRUE(WaitUntil(
        [&] {
            SharedBuffer piece;
            while (channel_.GetReceivedData(&piece)) got.insert(got.end(), piece.Data(), piece.Data() + piece.Length());
            return got.size() >= total;
        },
        std::chrono::seconds(30)));
    sender.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(channel_.QueuedBytes(), 0u);
}

TEST_F(TcpChannelTest, DiscardDropsTheQueueAndConnectKeepsIt) {
    ConnectAndReceive();
    server_.SendToClient({1, 2, 3});
    ASSERT_TRUE(WaitUntil([&] { return channel_.QueuedBytes() == 3; }));
    ASSERT_EQ(channel_.Connect(), MV_OK);  // a reconnect leaves the queue to the model
    EXPECT_EQ(channel_.QueuedBytes(), 3u);
    EXPECT_EQ(channel_.DiscardReceivedData(), 3u);
    SharedBuffer piece;
    EXPECT_FALSE(channel_.GetReceivedData(&piece));
    EXPECT_EQ(channel_.DiscardReceivedData(), 0u);
}

// A receive thread that ended by itself (the printer reset the connection)
// is joined by the next Connect, so StartReceive starts a thread for the new
// connection instead of taking the old one for running.
TEST_F(TcpChannelTest, NewConnectionAfterAReceiveFailureGetsAReceiveThread) {
    if (!ResetReportedByReceive()) GTEST_SKIP() << "this system reports a reset as an orderly close";
    LingeringTcp channel(&events_);
    ASSERT_EQ(channel.Open(settings_.get(), 5, server_.Port()), MV_OK);
    ASSERT_EQ(channel.Connect(), MV_OK);
    ASSERT_TRUE(server_.WaitConnected());
    ASSERT_EQ(channel.StartReceive(), MV_OK);
    server_.CloseClient(true);
    ASSERT_TRUE(WaitUntil([&] { return !channel.IsConnected(); }));
    EXPECT_EQ(channel.StopReceive(), MV_E_FAILED);  // joined all the same
    ASSERT_EQ(channel.Connect(), MV_OK);
    ASSERT_TRUE(server_.WaitConnected());
    ASSERT_EQ(channel.StartReceive(), MV_OK);
    server_.SendToClient({9});
    SharedBuffer piece;
    EXPECT_TRUE(WaitUntil([&] { return channel.GetReceivedData(&piece); }));
    EXPECT_EQ(Of(piece), Bytes{9});
}

// The receive thread waits on the socket without any time limit here:
// Connect and Disconnect end only because StopReceive wakes that wait.
TEST_F(TcpChannelTest, StopReceiveWakesAWaitingReceiveThread) {
    UnboundedWaitTcp channel(&events_);
    ASSERT_EQ(channel.Open(settings_.get(), 5, server_.Port()), MV_OK);
    ASSERT_EQ(channel.Connect(), MV_OK);
    ASSERT_TRUE(server_.WaitConnected());
    ASSERT_EQ(channel.StartReceive(), MV_OK);
    auto run = [](std::function<uint32_t()> f) {
        auto done = std::async(std::launch::async, f);
        // Only a hang fails here.
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return 0xDEADu;
        return done.get();
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(run([&] { return channel.Connect(); }), MV_OK);
    ASSERT_EQ(channel.StartReceive(), MV_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(run([&] { return channel.Disconnect(); }), MV_OK);
    EXPECT_EQ(events_.Count(), 0u);
}

class TcpOptionFailureTest : public ::testing::TestWithParam<int> {};

TEST_P(TcpOptionFailureTest, FailingOptionFailsTheConnectAndLeavesNoSocket) {
    TcpServer server;
    Settings settings("127.0.0.1");
    EventLog events;
    FailingOptionTcp channel(&events);
    channel.failing = GetParam();
    ASSERT_EQ(channel.Open(settings.get(), 5, server.Port()), MV_OK);
    // Where the system counts unacknowledged bytes the send buffer is left
    // to the system: that option is never set, so it cannot fail.
    const plat::Socket probe = plat::SocketOpenTcp();
    plat::SendQueue queue;
    const bool counted = plat::SocketSendQueue(probe, &queue) == 0;
    plat::SocketClose(probe);
    if (counted && GetParam() == plat::sockopt::kSendBuffer) {
        EXPECT_EQ(channel.Connect(), MV_OK);
        EXPECT_TRUE(channel.CountsAcknowledged());
        EXPECT_TRUE(server.WaitConnected());
        EXPECT_EQ(events.Count(), 0u);
        return;
    }
    EXPECT_EQ(channel.Connect(), MV_E_FAILED);
    EXPECT_FALSE(channel.IsConnected());
    uint32_t address = 0;
    EXPECT_EQ(channel.GetHostIPAddress(&address), MV_S_LOCKED_BY_OTHER);  // socket closed
    const auto e = events.Events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].code, MV_EVENT_CHANNEL_ERROR);
    EXPECT_EQ(e[0].error, static_cast<uint32_t>(plat::sockerr::kNoBuffers));
    // Nothing was left behind: the next Connect goes through.
    channel.failing = 0;
    EXPECT_EQ(channel.Connect(), MV_OK);
    EXPECT_TRUE(server.WaitConnected());
}

INSTANTIATE_TEST_SUITE_P(EachOption, TcpOptionFailureTest,
                         ::testing::Values(plat::sockopt::kSendBuffer, plat::sockopt::kReceiveBuffer,
                                           plat::sockopt::kTcpNoDelay, plat::sockopt::kKeepAlive));

// Which texts are refused is ParsePrinterAddress's rule (its table is in
// printer_address_test.cpp); here the channel's answer to one of them:
// 0.0.0.0, which a Linux system would connect to itself.
TEST(TcpOpen, RefusedAddressIsAnInvalidArgumentAndMakesNoSocket) {
    Settings settings("0.0.0.0");
    CEthernetTCP channel(nullptr);
    EXPECT_EQ(channel.Open(settings.get(), 1, 9100), MV_E_INVALID_ARG);
    uint32_t address = 0;
    EXPECT_EQ(channel.GetHostIPAddress(&address), MV_S_LOCKED_BY_OTHER);
}

TEST(TcpOpen, RefusesMissingSettings) {
    CEthernetTCP channel(nullptr);
    EXPECT_EQ(channel.Open(nullptr, 1, 9100), MV_E_FAILED);
    EXPECT_EQ(channel.Connect(), MV_E_FAILED);  // never opened
    Settings s("127.0.0.1");
    ASSERT_EQ(channel.Open(s.get(), 1, 9100), MV_OK);
    EXPECT_EQ(channel.Close(), MV_OK);
    EXPECT_EQ(channel.Connect(), MV_E_FAILED);
}

}  // namespace
