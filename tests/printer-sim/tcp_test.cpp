// Print data on TCP: jobs, the print buffer, data the printer sends back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "command.h"
#include "sim_fixture.h"

namespace printersim {
namespace {

using namespace std::chrono_literals;

// Drives a simulated printer over sockets and compares what it recorded, buffered or sent back
// with what the test did. Each test starts the printer from a config and returns early when that
// left no printer_. The printer works alongside the test, so a test waits for a condition, with a
// limit in milliseconds, before it relies on job records or counts. Control goes through direct
// calls on printer_, text lines given to RunCommand and 'Q' queries made with Ask.
TEST_F(SimTest, EachConnectionIsAJobWithItsByteCountAndHash) {
    PrinterConfig c;
    c.keepData = true;
    StartPrinter(c);
    if (!printer_) return;
    // The first job is 3145745 bytes: the 17 bytes past 3 MiB give it an uneven tail. The second
    // is the smallest job that carries data.
    const Bytes jobs[2] = {RandomJob(3 * 1024 * 1024 + 17, 1), RandomJob(1, 2)};
    for (size_t n = 1; n <= 2; ++n) {
        const Bytes& data = jobs[n - 1];
        SocketGuard s(ConnectTcp(TestAddress()));
        ASSERT_NE(s.s, plat::kInvalidSocket);
        ASSERT_TRUE(SendAll(s.s, data));
        // The close is what ends the job. The handle is then reset so that the guard no longer
        // holds a socket that is already closed.
        plat::SocketClose(s.s);
        s.s = plat::kInvalidSocket;
        // Waiting for the finished record before the next connect keeps record n matched to jobs[n
        // - 1].
        ASSERT_TRUE(printer_->WaitUntil(
            [&] {
                const auto j = printer_->Jobs();
                return j.size() == n && j.back().finished;
            },
            5000));
    }
    const std::vector<JobRecord> j = printer_->Jobs();
    ASSERT_EQ(j.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(j[i].finished);
        EXPECT_EQ(j[i].bytes, jobs[i].size());
        EXPECT_EQ(j[i].sha256, Sha256::Of(jobs[i].data(), jobs[i].size()));
        EXPECT_EQ(j[i].data, jobs[i]);
    }
    EXPECT_EQ(printer_->TotalBytes(), jobs[0].size() + jobs[1].size());
}

TEST_F(SimTest, TakenJobsAreForgottenWhileLaterJobsKeepTheirRecordsAndIds) {
    StartPrinter(PrinterConfig());
    if (!printer_) return;
    const Bytes first = RandomJob(5000, 3), second = RandomJob(7000, 4), third = RandomJob(10, 5);
    {
        SocketGuard s(ConnectTcp(TestAddress()));
        ASSERT_NE(s.s, plat::kInvalidSocket);
        ASSERT_TRUE(SendAll(s.s, first));
    }
    // The printer takes one connection at a time: the first must be over
    // (not merely not accepted yet) before the second comes.
    ASSERT_TRUE(printer_->WaitUntil(
        [&] { return printer_->TotalBytes() == first.size() && printer_->ConnectionCount() == 0; }, 5000));
    SocketGuard open(ConnectTcp(TestAddress()));
    ASSERT_NE(open.s, plat::kInvalidSocket);
    ASSERT_TRUE(SendAll(open.s, second));
    // All 12000 bytes are in, but the second socket stays open, so its job is complete in size and
    // still running.
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->TotalBytes() == first.size() + second.size(); }, 5000));

    // Only the finished head goes; the running job stays, and its record is
    // still the one its connection writes to.
    const std::vector<JobRecord> taken = printer_->TakeFinishedJobs();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, 1u);
    EXPECT_EQ(taken[0].sha256, Sha256::Of(first.data(), first.size()));
    // A second call finds nothing: the first job was removed by the call before, and an open
    // connection keeps the second job from counting as finished.
    EXPECT_TRUE(printer_->TakeFinishedJobs().empty());
    plat::SocketClose(open.s);
    open.s = plat::kInvalidSocket;
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));
    {
        SocketGuard s(ConnectTcp(TestAddress()));
        ASSERT_NE(s.s, plat::kInvalidSocket);
        ASSERT_TRUE(SendAll(s.s, third));
    }
    ASSERT_TRUE(printer_->WaitUntil(
        [&] {
            const auto j = printer_->Jobs();
            return j.size() == 2 && j[1].finished;
        },
        5000));
    const std::vector<JobRecord> j = printer_->Jobs();
    // Positions shift when jobs are taken, ids do not: the second job now sits at index 0 with id
    // 2.
    EXPECT_EQ(j[0].id, 2u);
    EXPECT_EQ(j[0].bytes, second.size());
    EXPECT_EQ(j[0].sha256, Sha256::Of(second.data(), second.size()));
    EXPECT_EQ(j[1].id, 3u);
    EXPECT_EQ(j[1].sha256, Sha256::Of(third.data(), third.size()));
    EXPECT_EQ(printer_->TakeFinishedJobs().size(), 2u);
    EXPECT_TRUE(printer_->Jobs().empty());
}

TEST_F(SimTest, BufferFillsToCapacityAndDrainsAtTheRate) {
    PrinterConfig c;
    // Of the 24000 bytes, 8192 fit at once and the other 15808 wait for room. At 40000 bytes/s
    // that takes about 0.4 s, long enough for the loop below to poll a filled buffer.
    c.capacity = 8192;
    c.drainRate = 40000;
    StartPrinter(c);
    if (!printer_) return;
    // Taken before the connect, so the elapsed time never comes out shorter than the time the
    // printer has had to drain.
    const auto start = Clock::now();
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_NE(s.s, plat::kInvalidSocket);
    ASSERT_TRUE(SendAll(s.s, RandomJob(24000, 3)));

    bool sawPending = false;
    while (printer_->TotalBytes() < 24000 && Clock::now() - start < 5s) {
        const veldo::Message r = Ask('Q', veldo::kBufferState);
        ASSERT_EQ(r.data.size(), 8u);
        // The pending count is at offset 0 and the capacity at offset 4, which is why the reply
        // must be 8 bytes.
        const uint32_t pending = Be32(r.data, 0), capacity = Be32(r.data, 4);
        EXPECT_EQ(capacity, 8192u);
        EXPECT_LE(pending, capacity);
        sawPending |= pending > 0;
        // Never more than the buffer plus what has drained so far (the count
        // is read before the clock, so the bound holds at the moment it was read).
        const double total = static_cast<double>(printer_->TotalBytes());
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // After 0.1 s, for example, the limit is 8192 + 4000 + 1 = 12193 bytes.
        EXPECT_LE(total, 8192 + 40000 * elapsed + 1);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(sawPending);
    // The loop also ends after 5 s, so this check tells a full transfer from a time-out.
    EXPECT_EQ(printer_->TotalBytes(), 24000u);
    // The last byte has been taken, but up to 8192 may still be in the buffer, which need about
    // 0.2 s to drain.
    EXPECT_TRUE(printer_->WaitUntil([&] { return printer_->Pending() == 0; }, 2000));
    EXPECT_EQ(Be32(Ask('Q', veldo::kBufferState).data, 0), 0u);
}

TEST_F(SimTest, DrainRateZeroKeepsTheBufferEmpty) {
    StartPrinter();
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_TRUE(SendAll(s.s, RandomJob(200000, 4)));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->TotalBytes() == 200000; }, 5000));
    EXPECT_EQ(Be32(Ask('Q', veldo::kBufferState).data, 0), 0u);
}

TEST_F(SimTest, SendsDataOnCommandAndEchoesStatusAfterAJob) {
    PrinterConfig c;
    c.echoStatus = true;
    c.echoIdleMs = 50;
    c.echoBlock = {'O', 'K'};
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    // A connect can succeed at the host before the printer has accepted it, and SendData needs a
    // connection to write to.
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    ASSERT_TRUE(printer_->SendData({'h', 'i'}));
    Bytes got;
    ASSERT_GT(ReceiveSome(s.s, &got, 2000), 0);
    EXPECT_EQ(got, (Bytes{'h', 'i'}));

    // ReceiveSome adds to what is already in got, so the first reply must go before the echo block
    // is compared.
    got.clear();
    ASSERT_TRUE(SendAll(s.s, Bytes(100, 'x')));
    ASSERT_GT(ReceiveSome(s.s, &got, 2000), 0);
    EXPECT_EQ(got, (Bytes{'O', 'K'}));
    const auto jobs = printer_->Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // The socket is still open here: with echoStatus on, the idle time ends the job, not a close.
    EXPECT_TRUE(jobs[0].finished);
    EXPECT_EQ(jobs[0].bytes, 100u);
}

TEST_F(SimTest, UdpEchoPortSendsEveryDatagramBackUntilClosed) {
    StartPrinter();
    if (!printer_) return;
    bool quit = false;
    ASSERT_EQ(RunCommand(sim_, "udp-echo 4000", &quit), "ok");
    // An empty datagram is valid UDP and must come back as one, which is why it counts among the
    // three requests below.
    const Bytes payloads[] = {{}, {'V', 'E', 'L', 'D', 'O'}, RandomJob(1400, 9)};
    for (const Bytes& b : payloads) {
        ASSERT_TRUE(client_.Send({TestAddress(), 4000}, b));
        Bytes got;
        plat::SocketAddress from;
        ASSERT_TRUE(client_.Receive(&got, &from, 2000));
        EXPECT_EQ(got, b);
        EXPECT_EQ(from, (plat::SocketAddress{TestAddress(), 4000}));
    }
    EXPECT_EQ(printer_->RequestCount(Proto::Echo, 0), 3u);
    ASSERT_EQ(RunCommand(sim_, "udp-echo off", &quit), "ok");
    ASSERT_TRUE(client_.Send({TestAddress(), 4000}, payloads[1]));
    Bytes got;
    EXPECT_FALSE(client_.Receive(&got, nullptr, 200));
}

TEST_F(SimTest, DataSentAtConnectArrivesBeforeTheHostSendsAnything) {
    StartPrinter();
    if (!printer_) return;
    bool quit = false;
    ASSERT_EQ(RunCommand(sim_, "on-connect READY 1", &quit), "ok");
    // The second round shows that the text goes to each new connection, not just to the first.
    for (int i = 0; i < 2; ++i) {
        SocketGuard s(ConnectTcp(TestAddress()));
        Bytes got;
        // TCP may deliver the text in pieces, so this reads until 8 bytes are in: the 7 of the
        // command's text and the newline the printer adds.
        while (got.size() < 8 && ReceiveSome(s.s, &got, 5000) > 0) {
        }
        EXPECT_EQ(std::string(got.begin(), got.end()), "READY 1\n");
        plat::SocketClose(s.s);
        s.s = plat::kInvalidSocket;
        ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 2000));
    }
    ASSERT_EQ(RunCommand(sim_, "on-connect off", &quit), "ok");
    SocketGuard s(ConnectTcp(TestAddress()));
    EXPECT_EQ(plat::SocketWaitReadable(s.s, 200), 0);
}

TEST_F(SimTest, StreamSendsTheSequenceInOrderAndNeverAboveItsRate) {
    StartPrinter();
    if (!printer_) return;
    constexpr uint32_t kRate = 200000;
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    const auto start = Clock::now();
    printer_->SetStream(kRate);
    Bytes got;
    while (got.size() < 40000 && ReceiveSome(s.s, &got, 5000) > 0) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // 40000 bytes at this rate need about 0.2 s; after 0.1 s no more than 20001 may have come.
        ASSERT_LE(static_cast<double>(got.size()), kRate * elapsed + 1);
    }
    ASSERT_GE(got.size(), 40000u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], StreamByte(i)) << i;
    // The stream stops before StreamSent is read, or the total could still grow while the rest is
    // collected.
    printer_->SetStream(0);
    // What was queued still arrives, then nothing more.
    const uint64_t sent = printer_->StreamSent();
    while (got.size() < sent && ReceiveSome(s.s, &got, 5000) > 0) {
    }
    EXPECT_EQ(got.size(), sent);
    EXPECT_EQ(plat::SocketWaitReadable(s.s, 100), 0);
    EXPECT_EQ(printer_->StreamSent(), sent);
}

TEST_F(SimTest, SmallReceiveBufferHoldsTheHostBackWhileThePrinterDoesNotRead) {
    PrinterConfig c;
    c.receiveBuffer = 4096;
    c.capacity = 1;
    c.drainRate = 1;  // the buffer is full after one byte: the printer stops reading
    c.keepData = true;
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    // Bytes waiting in the host's own send buffer count as sent too, so it must be small as well
    // for the total to show what the printer took.
    ASSERT_EQ(plat::SocketSetOptionInt(s.s, plat::sockopt::kSolSocket, plat::sockopt::kSendBuffer, 4096), 0);
    // A blocking send would hang here once the printer stops reading.
    ASSERT_EQ(plat::SocketSetNonBlocking(s.s, true), 0);
    const Bytes data = RandomJob(1 << 20, 5);
    size_t sent = 0;
    // Not writable for 300 ms counts as held back and ends the loop.
    while (sent < data.size() && plat::SocketWaitWritable(s.s, 300) == 1) {
        const int64_t n = plat::SocketSend(s.s, data.data() + sent, data.size() - sent, true);
        // A partial send moves on by n; a failed one changes nothing, so the next try starts at
        // the same byte.
        if (n > 0) sent += static_cast<size_t>(n);
    }
    // A few KiB at the printer plus the host's own small buffer, not the
    // hundreds of KiB a default receive buffer takes.
    EXPECT_LT(sent, 64u * 1024);
    // At 1 byte/s the 1 MiB job would take about 12 days. Rate 0 lifts the limit on the running
    // connection.
    printer_->SetDrainRate(0);
    while (sent < data.size()) {
        ASSERT_EQ(plat::SocketWaitWritable(s.s, 10000), 1);
        const int64_t n = plat::SocketSend(s.s, data.data() + sent, data.size() - sent, true);
        if (n > 0) sent += static_cast<size_t>(n);
    }
    plat::SocketClose(s.s);
    s.s = plat::kInvalidSocket;
    // The empty check comes first because the record at index 0 may not exist yet.
    ASSERT_TRUE(printer_->WaitUntil([&] { return !printer_->Jobs().empty() && printer_->Jobs()[0].finished; }, 10000));
    // Comparing the kept data shows that the stall neither lost nor repeated a byte.
    EXPECT_EQ(printer_->Jobs()[0].data, data);
}

}  // namespace
}  // namespace printersim
