/*
 * Drives simulated printers through real UDP and TCP sockets and compares what a host sees with
 * what the simulator records. A test starts its printer with StartPrinter, asks it over UDP with
 * Ask or client_, and sends print data through ConnectTcp. Settings and faults are made either by
 * calls on printer_ or by text lines given to RunCommand. The printer works alongside the test, so
 * a change caused over a socket is awaited with WaitUntil before counters, jobs or the lock owner
 * are read. A printer serves one connection at a time, which is why a test closes one and waits
 * for the count to reach 0 before it expects the next to be served.
 */
#include "printer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <thread>

#include "command.h"
#include "nftables.h"
#include "sim_fixture.h"

namespace printersim {
namespace {

using namespace std::chrono_literals;

// Same identifier as kSysDescrColumn, which is declared further down and so cannot be used by the
// outage test.
const snmp::Oid kSysDescrColumnForOutage = {1, 3, 6, 1, 2, 1, 1, 1};

// Reads what the printer sends within timeoutMs; -1 on error, 0 on end.
int64_t ReceiveSome(plat::Socket s, Bytes* out, uint32_t timeoutMs) {
    // -2 keeps a wait that brought nothing apart from the end of the stream (0) and a socket error
    // (-1). Loops that go on while the result is above 0 stop on all three.
    if (plat::SocketWaitReadable(s, timeoutMs) != 1) return -2;
    uint8_t buffer[4096];
    const int64_t n = plat::SocketReceive(s, buffer, sizeof buffer, false);
    // Appends, so a loop can gather a stream over several calls of at most 4096 bytes each. A
    // caller that wants only the new bytes has to clear out first.
    if (n > 0) out->insert(out->end(), buffer, buffer + n);
    return n;
}

// A send may take only part of the data, so the rest is offered again from the offset reached.
// Empty data counts as sent. It is meant for blocking sockets: on a non-blocking one a full send
// buffer would end it with false.
bool SendAll(plat::Socket s, const Bytes& data) {
    size_t at = 0;
    while (at < data.size()) {
        const int64_t n = plat::SocketSend(s, data.data() + at, data.size() - at, false);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// The standard fixes the output of mt19937 for a given seed, so a job has the same bytes in every
// run and a failure can be repeated. Each byte is the low eight bits of one 32-bit output.
Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// ------------------------------------------------------------ control protocol

TEST_F(SimTest, EveryRovaCommandGetsAReplyOfTheExpectedSize) {
    PrinterConfig c;
    // Values that can be recognised in the replies: the capacity 12345 is 0x3039 and has to appear
    // as 0x30, 0x39 at the end of the buffer state.
    c.board = "NV-K2 test board";
    c.deviceInfoLevel = 5;
    c.capacity = 12345;
    c.status.word1 = {{1, 2, 3, 4}};
    c.status.word3 = {{0xFF, 0xFF, 0xFF, 0xFF}};
    StartPrinter(c);
    // A fatal failure inside a helper returns from that helper only, so each test has to stop by
    // itself when there is no printer to work with.
    if (!printer_) return;

    struct Case {
        char type;
        uint32_t command;
        Bytes data;
        Bytes expected;  // exact reply data, or empty with a minimum size
        size_t minSize;
    };
    // The 13 status bytes are one leading byte, then three words of four bytes. Word one fills
    // bytes 1 to 4, word two stays zero in 5 to 8, and word three fills 9 to 12.
    Bytes status(13, 0);
    status[1] = 1, status[2] = 2, status[3] = 3, status[4] = 4;
    for (int i = 9; i < 13; ++i) status[i] = 0xFF;
    const Case cases[] = {
        {'Q', veldo::kStatus, {}, status, 13},
        {'Q', veldo::kBufferState, {}, {0, 0, 0, 0, 0, 0, 0x30, 0x39}, 8},
        {'C', veldo::kSendMode, {1}, {1}, 1},
        {'C', veldo::kSendMode, {0}, {0}, 1},
        {'C', veldo::kKeepAlive, {}, {}, 0},
        {'Q', veldo::kLockOwner, {}, {0, 0, 0, 0}, 4},
        {'Q', veldo::kIdentification, {}, {}, 54},
        {'Q', veldo::kDeviceInfo, {}, {}, 133},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(veldo::CommandName(k.command));
        const veldo::Message r = Ask(k.type, k.command, k.data);
        EXPECT_EQ(r.result, 0);
        // An empty expectation has two meanings, told apart by minSize. With 0, as for the
        // keep-alive, the reply must really carry no data; with 54 or 133 only the size is
        // checked.
        if (!k.expected.empty() || k.minSize == 0) {
            EXPECT_EQ(r.data, k.expected);
        } else {
            EXPECT_GE(r.data.size(), k.minSize);
        }
    }
    const veldo::Message info = Ask('Q', veldo::kDeviceInfo);
    ASSERT_EQ(info.data.size(), 133u);
    EXPECT_EQ(info.data[1], 5);
    const veldo::Message id = Ask('Q', veldo::kIdentification);
    ASSERT_GE(id.data.size(), 32u);
    // Building the string from a plain pointer stops at the first zero byte, so this also checks
    // that the 16 characters of the name are followed by a zero. The size check above keeps that
    // read inside the data.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data.data())), "NV-K2 test board");
    // One request came from the loop over the cases and one from the direct question after it; the
    // count is kept per command.
    EXPECT_EQ(printer_->RequestCount(Proto::Control, veldo::kDeviceInfo), 2u);
}

TEST_F(SimTest, UnknownRequestsGetAnErrorResultAtTheLimitOfTheirType) {
    StartPrinter();
    if (!printer_) return;
    // Queries and other commands have different limits from which a result counts as an error, so
    // the same unknown number is tried with both types.
    EXPECT_GE(Ask('Q', 0x03000099).result, veldo::kQueryErrorLimit);
    EXPECT_GE(Ask('C', 0x03000099).result, veldo::kOtherErrorLimit);
    EXPECT_GE(Ask('Q', veldo::kReset).result, veldo::kQueryErrorLimit);  // a command sent as a query
    // The send mode takes a single data byte, as in the cases of the test before; a known command
    // with the wrong amount of data is refused as well.
    EXPECT_GE(Ask('C', veldo::kSendMode, {1, 2}).result, veldo::kOtherErrorLimit);
    EXPECT_FALSE(printer_->IsDown());
}

TEST_F(SimTest, BusyBitMovesToStatusWordOneForLowDeviceLevels) {
    StartPrinter();
    if (!printer_) return;
    printer_->SetBusy(true);
    // Levels 4 and 3 lie on the two sides of the boundary. At 4 the busy bit is 0x10 in byte 0; at
    // 3 and 0 it is 0x08 in byte 1, the first byte of status word one, and byte 0 stays clear.
    for (uint8_t level : {4, 3, 0}) {
        printer_->SetDeviceInfoLevel(level);
        const Bytes s = Ask('Q', veldo::kStatus).data;
        ASSERT_EQ(s.size(), 13u);
        // The cast makes a failure print the level as a number; a uint8_t would be printed as a
        // character.
        EXPECT_EQ(s[0], level > 3 ? 0x10 : 0x00) << int(level);
        EXPECT_EQ(s[1], level > 3 ? 0x00 : 0x08) << int(level);
    }
    printer_->SetBusy(false);
    EXPECT_EQ(Ask('Q', veldo::kStatus).data, Bytes(13, 0));
}

// ------------------------------------------------------------------ the lock

TEST_F(SimTest, FirstConnectionTakesTheLockAndASecondClientIsRefused) {
    StartPrinter();
    if (!printer_) return;
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);

    SocketGuard first(ConnectTcp(TestAddress()));
    ASSERT_NE(first.s, plat::kInvalidSocket);
    plat::SocketAddress local;
    // The socket's own name gives the address the printer should report as owner, whichever one
    // the system picked for this connection.
    ASSERT_EQ(plat::SocketGetName(first.s, &local), 0);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), local.address);

    SocketGuard second(ConnectTcp(TestAddress()));
    ASSERT_NE(second.s, plat::kInvalidSocket);  // the printer accepts, then closes at once
    Bytes got;
    EXPECT_EQ(ReceiveSome(second.s, &got, 2000), 0);
    EXPECT_EQ(printer_->RejectedConnections(), 1u);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), local.address);

    plat::SocketClose(first.s);
    // Leaves the guard without a socket, so it does not close again a number the system may have
    // given to another socket by then.
    first.s = plat::kInvalidSocket;
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 2000));
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
}

TEST_F(SimTest, LockHeldByAnotherComputerIsReportedAndRefusesConnections) {
    StartPrinter();
    if (!printer_) return;
    // Sets an owner without any connection: 0x0A010203 is 10.1.2.3. It blocks new connections
    // until it is set back to 0, which stands for nobody.
    printer_->SetLockHeldBy(0x0A010203u);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0x0A010203u);
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_NE(s.s, plat::kInvalidSocket);
    Bytes got;
    EXPECT_EQ(ReceiveSome(s.s, &got, 2000), 0);
    printer_->SetLockHeldBy(0);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
}

// -------------------------------------------------------------- print data

TEST_F(SimTest, EachConnectionIsAJobWithItsByteCountAndHash) {
    PrinterConfig c;
    // The records have to hold the received bytes for the comparison with data at the end.
    c.keepData = true;
    StartPrinter(c);
    if (!printer_) return;
    // The first job is 3145745 bytes, far more than one read and no round number, so that a lost
    // or doubled tail would show. The second is the smallest job that has data.
    const Bytes jobs[2] = {RandomBytes(3 * 1024 * 1024 + 17, 1), RandomBytes(1, 2)};
    for (size_t n = 1; n <= 2; ++n) {
        const Bytes& data = jobs[n - 1];
        SocketGuard s(ConnectTcp(TestAddress()));
        ASSERT_NE(s.s, plat::kInvalidSocket);
        ASSERT_TRUE(SendAll(s.s, data));
        plat::SocketClose(s.s);
        s.s = plat::kInvalidSocket;
        // Closing the socket only starts the end of the job. The record counts once the printer
        // has read everything and marked it finished, and waiting for that also frees the printer
        // for the next round.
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
    // The total runs on across jobs: 3145745 and 1 make 3145746.
    EXPECT_EQ(printer_->TotalBytes(), jobs[0].size() + jobs[1].size());
}

TEST_F(SimTest, TakenJobsAreForgottenWhileLaterJobsKeepTheirRecordsAndIds) {
    StartPrinter(PrinterConfig());
    if (!printer_) return;
    const Bytes first = RandomBytes(5000, 3), second = RandomBytes(7000, 4), third = RandomBytes(10, 5);
    {
        // The inner block ends the first job, since leaving it closes the guarded socket.
        SocketGuard s(ConnectTcp(TestAddress()));
        ASSERT_NE(s.s, plat::kInvalidSocket);
        ASSERT_TRUE(SendAll(s.s, first));
    }
    // The printer takes one connection at a time: the first must be over
    // (not merely not accepted yet) before the second comes.
    ASSERT_TRUE(printer_->WaitUntil(
        [&] { return printer_->TotalBytes() == first.size() && printer_->ConnectionCount() == 0; }, 5000));
    // This socket stays open on purpose, so that the second job is still running when the finished
    // ones are taken.
    SocketGuard open(ConnectTcp(TestAddress()));
    ASSERT_NE(open.s, plat::kInvalidSocket);
    ASSERT_TRUE(SendAll(open.s, second));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->TotalBytes() == first.size() + second.size(); }, 5000));

    // Only the finished head goes; the running job stays, and its record is
    // still the one its connection writes to.
    const std::vector<JobRecord> taken = printer_->TakeFinishedJobs();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, 1u);
    EXPECT_EQ(taken[0].sha256, Sha256::Of(first.data(), first.size()));
    // Taking removes what it returns, so a second call finds only the running job and gives back
    // nothing.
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
    // Positions move up when jobs are taken but ids do not: the second job is now at index 0 and
    // still has id 2.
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
    // Of 24000 bytes, 8192 fit into the buffer and 15808 have to wait for room. At 40000 bytes a
    // second that takes about 0.4 s, long enough for the loop to see the buffer in use.
    c.capacity = 8192;
    c.drainRate = 40000;
    StartPrinter(c);
    if (!printer_) return;
    // Taken before the connect, so the measured time can only be longer than the time the printer
    // has been draining, and the upper bound below stays valid.
    const auto start = Clock::now();
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_NE(s.s, plat::kInvalidSocket);
    ASSERT_TRUE(SendAll(s.s, RandomBytes(24000, 3)));

    bool sawPending = false;
    while (printer_->TotalBytes() < 24000 && Clock::now() - start < 5s) {
        const veldo::Message r = Ask('Q', veldo::kBufferState);
        ASSERT_EQ(r.data.size(), 8u);
        const uint32_t pending = Be32(r.data, 0), capacity = Be32(r.data, 4);
        EXPECT_EQ(capacity, 8192u);
        EXPECT_LE(pending, capacity);
        sawPending |= pending > 0;
        // Never more than the buffer plus what has drained so far (the count
        // is read before the clock, so the bound holds at the moment it was read).
        const double total = static_cast<double>(printer_->TotalBytes());
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // After 0.1 s, for example, at most 8192 + 4000 + 1 = 12193 bytes may have been taken. The
        // extra byte allows for rounding.
        EXPECT_LE(total, 8192 + 40000 * elapsed + 1);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(sawPending);
    EXPECT_EQ(printer_->TotalBytes(), 24000u);
    // All bytes being taken does not mean they are printed. A full buffer needs about another 0.2
    // s to drain, so this has to be awaited.
    EXPECT_TRUE(printer_->WaitUntil([&] { return printer_->Pending() == 0; }, 2000));
    EXPECT_EQ(Be32(Ask('Q', veldo::kBufferState).data, 0), 0u);
}

TEST_F(SimTest, DrainRateZeroKeepsTheBufferEmpty) {
    StartPrinter();
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_TRUE(SendAll(s.s, RandomBytes(200000, 4)));
    // A rate of 0 means no holding back, not a printer that stands still: all 200000 bytes are
    // taken and none of them stay pending.
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->TotalBytes() == 200000; }, 5000));
    EXPECT_EQ(Be32(Ask('Q', veldo::kBufferState).data, 0), 0u);
}

TEST_F(SimTest, SendsDataOnCommandAndEchoesStatusAfterAJob) {
    PrinterConfig c;
    c.echoStatus = true;
    // The echo goes out once the data has paused for this long, so the test gets it without
    // closing its connection.
    c.echoIdleMs = 50;
    c.echoBlock = {'O', 'K'};
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    ASSERT_TRUE(printer_->SendData({'h', 'i'}));
    // The printer speaks first here: these bytes have to arrive although the host has sent nothing
    // yet.
    Bytes got;
    ASSERT_GT(ReceiveSome(s.s, &got, 2000), 0);
    EXPECT_EQ(got, (Bytes{'h', 'i'}));

    // ReceiveSome appends, so without this the echo would be compared together with the earlier
    // two bytes.
    got.clear();
    ASSERT_TRUE(SendAll(s.s, Bytes(100, 'x')));
    ASSERT_GT(ReceiveSome(s.s, &got, 2000), 0);
    EXPECT_EQ(got, (Bytes{'O', 'K'}));
    const auto jobs = printer_->Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    // The socket is still open at this point. With the status echo on, a job is finished by the
    // pause in the data and not only by the end of the connection.
    EXPECT_TRUE(jobs[0].finished);
    EXPECT_EQ(jobs[0].bytes, 100u);
}

TEST_F(SimTest, UdpEchoPortSendsEveryDatagramBackUntilClosed) {
    StartPrinter();
    if (!printer_) return;
    bool quit = false;
    ASSERT_EQ(RunCommand(sim_, "udp-echo 4000", &quit), "ok");
    // A UDP datagram may be empty, and that one must come back too. The 1400 random bytes still
    // fit into one ordinary Ethernet packet.
    const Bytes payloads[] = {{}, {'V', 'E', 'L', 'D', 'O'}, RandomBytes(1400, 9)};
    for (const Bytes& b : payloads) {
        ASSERT_TRUE(client_.Send({TestAddress(), 4000}, b));
        Bytes got;
        plat::SocketAddress from;
        ASSERT_TRUE(client_.Receive(&got, &from, 2000));
        EXPECT_EQ(got, b);
        // A host may check where a reply comes from, so the echo has to leave from the printer's
        // own address and from port 4000.
        EXPECT_EQ(from, (plat::SocketAddress{TestAddress(), 4000}));
    }
    // Echo datagrams have no command number and are counted under 0, one for each payload.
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
    // The second round shows that the text is sent on each new connection and is not used up by
    // the first.
    for (int i = 0; i < 2; ++i) {
        SocketGuard s(ConnectTcp(TestAddress()));
        Bytes got;
        // TCP may deliver the text in pieces, so reading goes on until all 8 bytes are there. The
        // eighth is the line end, which the command adds to "READY 1".
        while (got.size() < 8 && ReceiveSome(s.s, &got, 5000) > 0) {
        }
        EXPECT_EQ(std::string(got.begin(), got.end()), "READY 1\n");
        plat::SocketClose(s.s);
        s.s = plat::kInvalidSocket;
        // The printer would close the next connection at once if this one still counted.
        ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 2000));
    }
    ASSERT_EQ(RunCommand(sim_, "on-connect off", &quit), "ok");
    SocketGuard s(ConnectTcp(TestAddress()));
    // 0 means that nothing became readable in 200 ms, neither data nor the end of the stream.
    EXPECT_EQ(plat::SocketWaitReadable(s.s, 200), 0);
}

TEST_F(SimTest, StreamSendsTheSequenceInOrderAndNeverAboveItsRate) {
    StartPrinter();
    if (!printer_) return;
    // At this rate the 40000 bytes awaited below need at least 0.2 s, enough for the bound to be
    // checked while the stream is running.
    constexpr uint32_t kRate = 200000;
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    // Has to come before SetStream. A later start would make the measured time too short and could
    // fail a stream that keeps to its rate.
    const auto start = Clock::now();
    printer_->SetStream(kRate);
    Bytes got;
    while (got.size() < 40000 && ReceiveSome(s.s, &got, 5000) > 0) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        ASSERT_LE(static_cast<double>(got.size()), kRate * elapsed + 1);
    }
    ASSERT_GE(got.size(), 40000u);
    // StreamByte gives the byte that belongs at each position, so a lost, doubled or reordered
    // piece shows at the first index where it matters.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], StreamByte(i)) << i;
    printer_->SetStream(0);
    // What was queued still arrives, then nothing more.
    const uint64_t sent = printer_->StreamSent();
    // The printer counts bytes as sent before the host has read them, so the remainder is fetched
    // until both counts agree. No more may come after that.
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
    // The host's send buffer has to be small too, or it would take in much of the data by itself
    // and hide the printer's small receive buffer.
    ASSERT_EQ(plat::SocketSetOptionInt(s.s, plat::sockopt::kSolSocket, plat::sockopt::kSendBuffer, 4096), 0);
    // With a blocking socket the send would hang as soon as the path is full. Here a full path
    // shows as a socket that does not become writable.
    ASSERT_EQ(plat::SocketSetNonBlocking(s.s, true), 0);
    const Bytes data = RandomBytes(1 << 20, 5);
    size_t sent = 0;
    // Ends when no room appears for 300 ms. A send that takes nothing in spite of the wait is not
    // an error here; the loop just waits again.
    while (sent < data.size() && plat::SocketWaitWritable(s.s, 300) == 1) {
        const int64_t n = plat::SocketSend(s.s, data.data() + sent, data.size() - sent, true);
        if (n > 0) sent += static_cast<size_t>(n);
    }
    // A few KiB at the printer plus the host's own small buffer, not the
    // hundreds of KiB a default receive buffer takes.
    EXPECT_LT(sent, 64u * 1024);
    // Lifting the limit lets the printer read again. The same job then has to arrive complete, so
    // the comparison at the end shows that the stall lost and doubled nothing.
    printer_->SetDrainRate(0);
    while (sent < data.size()) {
        ASSERT_EQ(plat::SocketWaitWritable(s.s, 10000), 1);
        const int64_t n = plat::SocketSend(s.s, data.data() + sent, data.size() - sent, true);
        if (n > 0) sent += static_cast<size_t>(n);
    }
    plat::SocketClose(s.s);
    s.s = plat::kInvalidSocket;
    ASSERT_TRUE(printer_->WaitUntil([&] { return !printer_->Jobs().empty() && printer_->Jobs()[0].finished; }, 10000));
    EXPECT_EQ(printer_->Jobs()[0].data, data);
}

// ------------------------------------------------------------------- faults

TEST_F(SimTest, DroppedRepliesThenAnswersAgain) {
    StartPrinter();
    if (!printer_) return;
    // The count is in requests: the first two stay without a reply and the third uses the normal
    // path again.
    printer_->DropReplies(2);
    veldo::Message r;
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_TRUE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 1000));
    // A request is recorded even when its reply is dropped; the answered field tells the two
    // apart.
    const auto requests = printer_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].answered);
    EXPECT_TRUE(requests[2].answered);
}

TEST_F(SimTest, DelayedReplyArrivesAfterTheDelay) {
    StartPrinter();
    if (!printer_) return;
    printer_->DelayReplies(1, 300);
    const auto start = Clock::now();
    // Sent as a bare datagram so that one request can be watched over two waits: nothing in the
    // first 150 ms, then the reply in the second.
    ASSERT_TRUE(client_.Send({TestAddress(), 3289}, veldo::Build('Q', veldo::kStatus, 0, {})));
    Bytes raw;
    EXPECT_FALSE(client_.Receive(&raw, nullptr, 150));
    ASSERT_TRUE(client_.Receive(&raw, nullptr, 1000));
    // The 10 ms below the set delay leave room for coarse timers; the clock was started before the
    // request went out.
    EXPECT_GE(Clock::now() - start, 290ms);
    veldo::Message m;
    ASSERT_EQ(veldo::Parse(raw.data(), raw.size(), &m), veldo::ParseResult::Ok);
    EXPECT_EQ(m.data.size(), 13u);
    EXPECT_EQ(Ask('Q', veldo::kStatus).data.size(), 13u);  // the next one is not delayed
}

// The name becomes the end of the test's name, so it has to be unique and made of letters, digits
// or underscores, as gtest requires.
struct MalformedCase {
    const char* name;
    Malformed kind;
};

// Adding WithParamInterface to the fixture gives its tests GetParam while keeping printer_,
// client_ and the helpers of SimTest.
class MalformedReplies : public SimTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedReplies, OneBadReplyThenNormalOnes) {
    StartPrinter();
    if (!printer_) return;
    printer_->MalformReplies(GetParam().kind, 1);
    // Sent and received as bare datagrams, since the test needs the exact bytes and source of the
    // bad reply and has to run Parse on them itself.
    ASSERT_TRUE(client_.Send({TestAddress(), 3289}, veldo::Build('Q', veldo::kStatus, 0, {})));
    Bytes raw;
    plat::SocketAddress from;
    ASSERT_TRUE(client_.Receive(&raw, &from, 1000));
    veldo::Message m;
    const veldo::ParseResult pr = veldo::Parse(raw.data(), raw.size(), &m);
    switch (GetParam().kind) {
    case Malformed::WrongMagic: EXPECT_EQ(pr, veldo::ParseResult::BadMagic); break;
    // Such a reply passes Parse; only the amount of data is not what a status has. A host
    // therefore has to compare the size for each command.
    case Malformed::WrongSize:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_NE(m.data.size(), 13u);
        break;
    case Malformed::WrongCommand:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_NE(m.command, veldo::kStatus);
        // A good reply carries the request's letter in lower case, 'q' for 'Q'. The WrongType case
        // below gives the upper-case letter back instead.
        EXPECT_EQ(m.type, 'q');
        break;
    case Malformed::WrongType:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_EQ(m.type, 'Q');
        break;
    case Malformed::Stray:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_NE(m.command, veldo::kStatus);
        // This kind sends two datagrams for one request. The second is read here so that it does
        // not stay queued for the question at the end.
        ASSERT_TRUE(client_.Receive(&raw, &from, 1000));  // then the real reply
        ASSERT_EQ(veldo::Parse(raw.data(), raw.size(), &m), veldo::ParseResult::Ok);
        EXPECT_EQ(m.command, veldo::kStatus);
        EXPECT_EQ(m.data.size(), 13u);
        break;
    case Malformed::OtherSource:
        ASSERT_EQ(pr, veldo::ParseResult::Ok);
        EXPECT_EQ(m.data.size(), 13u);
        // The content is a perfect status reply. Only the sender's address gives it away, so Parse
        // alone cannot notice it.
        EXPECT_NE(from.address, TestAddress());
        break;
    case Malformed::Short:
        EXPECT_EQ(pr, veldo::ParseResult::TooShort);
        // One byte less than the 14-byte header, so Parse has to stop before it looks at any
        // field.
        EXPECT_EQ(raw.size(), 13u);
        break;
    case Malformed::LengthBeyond:
        EXPECT_EQ(pr, veldo::ParseResult::BadLength);
        // The datagram has the full size of a normal status reply, 14 bytes of header and 13 of
        // data; the length stated inside it claims more than that.
        EXPECT_EQ(raw.size(), 14u + 13u);
        break;
    case Malformed::Oversized:
        EXPECT_EQ(pr, veldo::ParseResult::TooLong);
        EXPECT_EQ(raw.size(), 600u);
        break;
    }
    // The fault was ordered for one reply, so this question has to get a normal one whatever the
    // kind was.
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

// One command, the error result the printer is told to give for it, and the reply data that still
// has to come along.
struct ErrorAnswerCase {
    const char* name;
    char type;
    uint32_t command;
    Bytes data;
    uint16_t result;
    size_t dataSize;  // the usual reply data comes with the error
};

class ErrorAnswers : public SimTest, public ::testing::WithParamInterface<ErrorAnswerCase> {};

TEST_P(ErrorAnswers, KnownCommandAnsweredWithAnErrorResultAndItsDataForTheCount) {
    StartPrinter();
    if (!printer_) return;
    const ErrorAnswerCase& k = GetParam();
    // The 2 limits the fault to two answers, which the loop uses up, so that the third request
    // shows the command's own behaviour.
    printer_->SetCommandResult(k.command, k.result, 2);
    for (int i = 0; i < 2; ++i) {
        const veldo::Message r = Ask(k.type, k.command, k.data);
        EXPECT_EQ(r.result, k.result);
        EXPECT_EQ(r.data.size(), k.dataSize);
    }
    EXPECT_FALSE(printer_->IsDown());  // a reset answered with an error is not carried out
    // In the Reset case this is a real reset. It can still be checked because the reply goes out
    // before the printer goes down; nothing after this line may count on the printer being up.
    const veldo::Message after = Ask(k.type, k.command, k.data);
    EXPECT_EQ(after.result, 0);
    EXPECT_EQ(after.data.size(), k.dataSize);
}

// The queries use results from 0xF000 up and the commands results from 0x1000 to 0x1FFF, since the
// two types have different error limits.
INSTANTIATE_TEST_SUITE_P(
    Commands, ErrorAnswers,
    ::testing::Values(ErrorAnswerCase{"Status", 'Q', veldo::kStatus, {}, 0xF000, 13},
                      ErrorAnswerCase{"LockOwner", 'Q', veldo::kLockOwner, {}, 0xFFFF, 4},
                      ErrorAnswerCase{"BufferState", 'Q', veldo::kBufferState, {}, 0xF001, 8},
                      ErrorAnswerCase{"DeviceInfo", 'Q', veldo::kDeviceInfo, {}, 0xF000, 133},
                      ErrorAnswerCase{"SendMode", 'C', veldo::kSendMode, {1}, 0x1000, 1},
                      ErrorAnswerCase{"KeepAlive", 'C', veldo::kKeepAlive, {}, 0x1000, 0},
                      ErrorAnswerCase{"Reset", 'C', veldo::kReset, {}, 0x1FFF, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, ErrorAnswerWithoutCountLastsUntilCleared) {
    StartPrinter();
    if (!printer_) return;
    bool quit = false;
    EXPECT_EQ(RunCommand(sim_, "result lock-owner 0xf000", &quit), "ok");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask('Q', veldo::kLockOwner).result, 0xF000);
    EXPECT_EQ(Ask('Q', veldo::kStatus).result, 0);  // other commands are not touched
    // The number and the name lock-owner mean the same command, so a fault set by one can be
    // cleared by the other.
    EXPECT_EQ(RunCommand(sim_, "result 0x03000017 off", &quit), "ok");
    EXPECT_EQ(Ask('Q', veldo::kLockOwner).result, 0);
    // In turn: no result, a result of 0 that would be no error, one that does not fit into 16
    // bits, and an unknown command. The rfind from position 0 tests that the answer starts with
    // "error:".
    for (const char* bad : {"result status", "result status 0", "result status 0x10000", "result nosuch 0xf000"})
        EXPECT_EQ(RunCommand(sim_, bad, &quit).rfind("error:", 0), 0u) << bad;
}

TEST_F(SimTest, IdleReleaseDropsTheLockOnlyAfterTheTimeWithoutAKeepAlive) {
    StartPrinter();
    if (!printer_) return;
    constexpr auto kRelease = 1000ms;
    // From here on the printer drops a connection after 1000 ms without a keep-alive. The loop
    // sends one about every 100 ms, and a status request between them.
    printer_->SetIdleRelease(1000);
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_NE(s.s, plat::kInvalidSocket);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    // Keep-alives well inside the time keep the lock; other requests do not count.
    Clock::time_point lastKeepAlive;
    for (int i = 0; i < 8; ++i) {
        lastKeepAlive = Clock::now();  // before the printer sees it
        EXPECT_EQ(Ask('C', veldo::kKeepAlive).result, 0);
        std::this_thread::sleep_for(100ms);
        Ask('Q', veldo::kStatus);
    }
    EXPECT_EQ(printer_->ConnectionCount(), 1u);
    Bytes got;
    EXPECT_EQ(ReceiveSome(s.s, &got, 10000), 0);  // closed by the printer
    // The last status request came about 100 ms after the last keep-alive and must not have moved
    // the end. The start was noted before sending, so the measured gap is never shorter than the
    // printer's own, and no tolerance is needed.
    EXPECT_GE(Clock::now() - lastKeepAlive, kRelease);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
}

// The silent outage, by nftables (inside the test namespace only) and by
// the simulator's own drop.
class SilentOutage : public SimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentOutage, NothingAnswersUntilItEndsAndTheConnectionSurvives) {
    const bool nft = GetParam();
    if (nft && !nftables::Usable()) GTEST_SKIP() << "nftables only inside the test namespace, with nft installed";
    PrinterConfig c;
    c.keepData = true;
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard held(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    // SetOutage returns the way that is really in force. The check makes sure that the nftables
    // case does not run on the simulator's own drop.
    ASSERT_EQ(printer_->SetOutage(true, nft), nft ? Outage::Nftables : Outage::OwnDrop);

    veldo::Message v;
    snmp::Message r;
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &v, 200));
    EXPECT_FALSE(client_.Snmp(TestAddress(), kSysDescrColumnForOutage, &r, 200));
    // A connect is neither accepted nor refused.
    SocketGuard late(plat::SocketOpenTcp());
    // Non-blocking, so that the connect returns at once and its fate can be watched. Both success
    // and refusal would make the socket writable; staying unwritable for 500 ms means that no
    // answer came at all.
    ASSERT_EQ(plat::SocketSetNonBlocking(late.s, true), 0);
    plat::SocketConnect(late.s, {TestAddress(), 9100});
    EXPECT_EQ(plat::SocketWaitWritable(late.s, 500), 0);
    // The held connection still looks fine to the host, but nothing is taken.
    ASSERT_TRUE(SendAll(held.s, Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(plat::SocketWaitReadable(held.s, 200), 0);
    // The send succeeds because the host's system accepts the bytes. The printer must not have
    // counted them during the outage.
    EXPECT_EQ(printer_->TotalBytes(), 0u);

    EXPECT_EQ(printer_->SetOutage(false), Outage::Off);
    EXPECT_TRUE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &v, 2000));
    // Packets lost in the outage are sent again by TCP after growing pauses, so the three bytes
    // may come well after its end; hence the long limit.
    EXPECT_TRUE(printer_->WaitUntil([&] { return printer_->TotalBytes() == 3; }, 10000));
    // A single job holding all the data shows that the old connection was carried on and not
    // replaced.
    ASSERT_EQ(printer_->Jobs().size(), 1u);
    EXPECT_EQ(printer_->Jobs()[0].data, (Bytes{'a', 'b', 'c'}));
    // The comma closes the socket first and then yields the invalid value that is stored in the
    // guard.
    held.s = (plat::SocketClose(held.s), plat::kInvalidSocket);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 5000));
    SocketGuard after(ConnectTcp(TestAddress()));
    EXPECT_NE(after.s, plat::kInvalidSocket);
}

INSTANTIATE_TEST_SUITE_P(Ways, SilentOutage, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Nftables" : "OwnDrop"); });

TEST_F(SimTest, OfflineStopsUdpOnlyOrEverything) {
    StartPrinter();
    if (!printer_) return;
    veldo::Message r;
    snmp::Message s;
    // Only UDP goes quiet, so questions run out of time while the print port still accepts a
    // connection.
    printer_->SetOffline(Offline::UdpOnly);
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_FALSE(client_.Snmp(TestAddress(), {1, 3, 6, 1, 2, 1, 1, 1}, &s, 200));
    {
        SocketGuard t(ConnectTcp(TestAddress()));
        EXPECT_NE(t.s, plat::kInvalidSocket);
    }
    printer_->SetOffline(Offline::All);
    // Now the connect itself has to fail. That differs from a busy printer, which accepts and then
    // closes.
    EXPECT_EQ(ConnectTcp(TestAddress()), plat::kInvalidSocket);
    printer_->SetOffline(Offline::None);
    EXPECT_TRUE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 1000));
    SocketGuard t(ConnectTcp(TestAddress()));
    EXPECT_NE(t.s, plat::kInvalidSocket);
}

TEST_F(SimTest, ResetCommandDropsTheConnectionAndTheBufferThenComesBack) {
    PrinterConfig c;
    // The reply to the reset has to leave before the printer goes down, which the 50 ms allow. The
    // 300 ms are longer than the status question below waits, so that question falls into the time
    // the printer is down.
    c.resetDelayMs = 50;
    c.resetDownMs = 300;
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
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 100));  // down
    ASSERT_TRUE(printer_->WaitUntil([&] { return !printer_->IsDown(); }, 2000));
    // At 1 byte a second the 1000 bytes would need more than 16 minutes to drain, so an empty
    // buffer can only come from the reset.
    EXPECT_EQ(Be32(Ask('Q', veldo::kBufferState).data, 0), 0u);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    SocketGuard again(ConnectTcp(TestAddress()));
    EXPECT_NE(again.s, plat::kInvalidSocket);
}

TEST_F(SimTest, RebootComesBackWithChangedStatusWords) {
    StartPrinter();
    if (!printer_) return;
    const Bytes before = Ask('Q', veldo::kStatus).data;
    // Down for 200 ms, twice as long as the question below waits for its answer.
    printer_->Reboot(200);
    veldo::Message r;
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 100));
    ASSERT_TRUE(printer_->WaitUntil([&] { return !printer_->IsDown(); }, 2000));
    const Bytes after = Ask('Q', veldo::kStatus).data;
    ASSERT_EQ(after.size(), 13u);
    // Nothing in the test has changed the status, so the difference comes from the reboot alone.
    EXPECT_NE(after, before);
}

TEST_F(SimTest, ConnectionFaultsResetOrClose) {
    StartPrinter();
    if (!printer_) return;
    {
        SocketGuard s(ConnectTcp(TestAddress()));
        ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
        // A reset reaches the host as an error on the read, while CloseConnection in the second
        // block gives an orderly end, a read of 0.
        printer_->ResetConnection();
        Bytes got;
        EXPECT_EQ(ReceiveSome(s.s, &got, 2000), -1);
        // The error code has to be read before another socket call can replace it.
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

// --------------------------------------------------------------------- SNMP

const snmp::Oid kSysDescrColumn = {1, 3, 6, 1, 2, 1, 1, 1};
// Column 3 of the standard TCP connection table, the local port. The state itself is column 1,
// which TableOf walks.
const snmp::Oid kConnStateColumn = {1, 3, 6, 1, 2, 1, 6, 13, 1, 3};

// Appends the ten numbers that name a row: local address, local port, remote address, remote port.
// For 0x0A000001, 9100, 0, 0 they are 10, 0, 0, 1, 9100 and five zeros. With a remote part of
// zeros the name sorts before each real connection on that port, so GetNext from there finds the
// first one. The base is taken by value, so the column constants stay as they are.
snmp::Oid ConnIndex(snmp::Oid base, uint32_t la, uint32_t lp, uint32_t ra, uint32_t rp) {
    for (uint32_t a : {la}) for (int s = 24; s >= 0; s -= 8) base.push_back((a >> s) & 255);
    base.push_back(lp);
    for (int s = 24; s >= 0; s -= 8) base.push_back((ra >> s) & 255);
    base.push_back(rp);
    return base;
}

TEST_F(SimTest, SnmpGetNextWalksTheTreeInOrder) {
    StartPrinter();
    if (!printer_) return;
    SocketGuard t(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_EQ(plat::SocketGetName(t.s, &local), 0);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));

    snmp::Message r;
    ASSERT_TRUE(client_.Snmp(TestAddress(), kSysDescrColumn, &r));
    EXPECT_EQ(r.pduType, snmp::tag::kGetResponse);
    EXPECT_EQ(r.errorStatus, 0);
    ASSERT_EQ(r.bindings.size(), 1u);
    // GetNext from the column gives the object under it, whose name has the final 0 that the
    // question lacks.
    EXPECT_EQ(r.bindings[0].name, (snmp::Oid{1, 3, 6, 1, 2, 1, 1, 1, 0}));
    EXPECT_EQ(r.bindings[0].value.tag, snmp::tag::kOctetString);

    // The module's own question: the first connection on the printer's port 9100.
    ASSERT_TRUE(client_.Snmp(TestAddress(), ConnIndex(kConnStateColumn, TestAddress(), 9100, 0, 0), &r));
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].name, ConnIndex(kConnStateColumn, TestAddress(), 9100, local.address, local.port));

    // A full walk: ascending names, the system description and object
    // identifier, the listening row first, the Rova object last.
    std::vector<snmp::Oid> names;
    std::vector<snmp::Value> values;
    snmp::Oid at = {1, 3};
    while (client_.Snmp(TestAddress(), at, &r) && r.errorStatus == 0) {
        ASSERT_EQ(r.bindings.size(), 1u);
        // Each name has to be greater than the one asked with. Besides the order, this ends the
        // walk if an agent should ever repeat a name.
        ASSERT_LT(at, r.bindings[0].name);
        at = r.bindings[0].name;
        names.push_back(at);
        values.push_back(r.bindings[0].value);
    }
    EXPECT_EQ(r.errorStatus, snmp::error::kNoSuchName);
    // Two system objects, five columns for each of the two rows (the listener and the connection),
    // and the Rova object: 13 names.
    ASSERT_EQ(names.size(), 2u + 2 * 5 + 1);
    EXPECT_EQ(snmp::OidText(names[1]), "1.3.6.1.2.1.1.2.0");
    EXPECT_EQ(values[1].tag, snmp::tag::kObjectId);
    EXPECT_EQ(values[1].content, snmp::EncodeOidContent({1, 3, 6, 1, 4, 1, 9473, 1, 1}));
    // The table is walked column by column, so positions 2 and 3 are the state of both rows. The
    // listener comes first because its local address is all zeros.
    EXPECT_EQ(names[2], ConnIndex({1, 3, 6, 1, 2, 1, 6, 13, 1, 1}, 0, 9100, 0, 0));
    EXPECT_EQ(names[3], ConnIndex({1, 3, 6, 1, 2, 1, 6, 13, 1, 1}, TestAddress(), 9100, local.address, local.port));
    EXPECT_EQ(snmp::OidText(names.back()), "1.3.6.1.4.1.9473.3.1.3.1.7.21.0");
}

TEST_F(SimTest, SnmpCommunityAndFaults) {
    StartPrinter();
    if (!printer_) return;
    snmp::Message r;
    // A wrong community gets silence and not an error reply.
    EXPECT_FALSE(client_.Snmp(TestAddress(), kSysDescrColumn, &r, 200, "public"));
    // A GetRequest does not move on to the next name, so it has to give the complete one with the
    // final 0.
    ASSERT_TRUE(client_.Snmp(TestAddress(), {1, 3, 6, 1, 2, 1, 1, 1, 0}, &r, 1000, "vantor", snmp::tag::kGetRequest));
    EXPECT_EQ(r.errorStatus, 0);

    printer_->SetSnmpFault(SnmpFault::NoSuchName);
    ASSERT_TRUE(client_.Snmp(TestAddress(), kSysDescrColumn, &r));
    EXPECT_EQ(r.errorStatus, snmp::error::kNoSuchName);
    // SNMP counts bindings from 1, so this points at the only one in the request.
    EXPECT_EQ(r.errorIndex, 1);

    printer_->SetSnmpFault(SnmpFault::WrongObject);
    ASSERT_TRUE(client_.Snmp(TestAddress(), kSysDescrColumn, &r));
    EXPECT_EQ(r.errorStatus, 0);
    ASSERT_EQ(r.bindings.size(), 1u);
    // The reply reports success and only its name is wrong, so a host has to compare the name with
    // its question before it uses the value.
    EXPECT_FALSE(snmp::OidStartsWith(r.bindings[0].name, kSysDescrColumn));

    printer_->SetSnmpFault(SnmpFault::None);
    ASSERT_TRUE(client_.Snmp(TestAddress(), kSysDescrColumn, &r));
    EXPECT_TRUE(snmp::OidStartsWith(r.bindings[0].name, kSysDescrColumn));
}

TEST_F(SimTest, ZazPrinterHasNoControlProtocolAndListsTheLockInItsTable) {
    PrinterConfig c;
    c.family = Family::Zaz;
    StartPrinter(c);
    if (!printer_) return;
    veldo::Message v;
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &v, 200));

    snmp::Message r;
    const snmp::Oid question = ConnIndex(kConnStateColumn, TestAddress(), 9100, 0, 0);
    ASSERT_TRUE(client_.Snmp(TestAddress(), question, &r));
    // Cutting off the five zeros leaves column, local address and port. A reply that does not
    // start with them belongs to something later in the tree, so no connection exists on port
    // 9100.
    EXPECT_FALSE(snmp::OidStartsWith(r.bindings[0].name, {question.begin(), question.end() - 5}));  // nobody

    SocketGuard t(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_EQ(plat::SocketGetName(t.s, &local), 0);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    ASSERT_TRUE(client_.Snmp(TestAddress(), question, &r));
    EXPECT_EQ(r.bindings[0].name, ConnIndex(kConnStateColumn, TestAddress(), 9100, local.address, local.port));

    printer_->SetLockHeldBy(0x0A000009u);
    ASSERT_TRUE(client_.Snmp(TestAddress(), question, &r));
    EXPECT_EQ(r.bindings[0].name, ConnIndex(kConnStateColumn, TestAddress(), 9100, 0x0A000009u, 50000));
}

// The connection table's state column as (local port, remote address,
// remote port) -> state, walked with GetNext.
struct TableEntry {
    uint32_t localPort, remoteAddress, remotePort, state;
    // Needed for EXPECT_EQ on whole tables, which compares them entry by entry and in order.
    bool operator==(const TableEntry& o) const {
        return localPort == o.localPort && remoteAddress == o.remoteAddress && remotePort == o.remotePort &&
               state == o.state;
    }
};
std::ostream& operator<<(std::ostream& o, const TableEntry& e) {
    return o << e.localPort << "->" << FormatAddress(e.remoteAddress) << ":" << e.remotePort << "=" << e.state;
}

// Asks again and again from the last name received until the answer leaves the column. The result
// is in the order of the walk. A question without an answer ends it the same way, so an empty list
// can also mean that the printer did not reply.
std::vector<TableEntry> TableOf(UdpClient& client, uint32_t printer) {
    const snmp::Oid column = {1, 3, 6, 1, 2, 1, 6, 13, 1, 1};
    std::vector<TableEntry> out;
    snmp::Oid at = column;
    snmp::Message r;
    while (client.Snmp(printer, at, &r) && r.errorStatus == 0 && r.bindings.size() == 1 &&
           snmp::OidStartsWith(r.bindings[0].name, column) && r.bindings[0].name.size() == column.size() + 10) {
        const snmp::Oid& n = r.bindings[0].name;
        const Bytes& v = r.bindings[0].value.content;
        uint32_t state = 0;
        // The state arrives as the bytes of an SNMP integer, highest first.
        for (uint8_t b : v) state = state << 8 | b;
        // The column takes up numbers 0 to 9 of the name and the local address 10 to 13. The size
        // check in the loop condition guarantees all 20 numbers used here.
        out.push_back({n[14], n[15] << 24 | n[16] << 16 | n[17] << 8 | n[18], n[19], state});
        // n refers into r, which the next question overwrites, so the name has to be copied first.
        at = n;
    }
    return out;
}

// Compares the remote address only; port and state do not matter to the callers.
bool Lists(const std::vector<TableEntry>& table, uint32_t remote) {
    return std::any_of(table.begin(), table.end(), [&](const TableEntry& e) { return e.remoteAddress == remote; });
}

TEST_F(SimTest, LockConfirmationComesOnlyAfterTheDelayOrNever) {
    StartPrinter();
    if (!printer_) return;
    printer_->SetConfirmDelay(300);
    // Noted before the connect, so the time measured until the confirmation cannot come out
    // shorter than the printer's own delay.
    const auto start = Clock::now();
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_NE(s.s, plat::kInvalidSocket);
    plat::SocketAddress local;
    ASSERT_EQ(plat::SocketGetName(s.s, &local), 0);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    const uint32_t firstOwner = Be32(Ask('Q', veldo::kLockOwner).data, 0);
    const bool firstListed = Lists(TableOf(client_, TestAddress()), local.address);
    // On a slow machine the two questions may have been answered after the 300 ms, and a named
    // owner would then be right. The early answers are judged only if both were in within 250 ms.
    if (Clock::now() - start < 250ms) {  // asked well inside the delay
        EXPECT_EQ(firstOwner, 0u);
        EXPECT_FALSE(firstListed);
    }
    Clock::time_point confirmed;
    ASSERT_TRUE(printer_->WaitUntil(
        [&] {
            // The condition sends a real question each time it is tried, and the time is noted at
            // the first answer that names this computer.
            if (Be32(Ask('Q', veldo::kLockOwner).data, 0) != local.address) return false;
            confirmed = Clock::now();
            return true;
        },
        5000));
    EXPECT_GE(confirmed - start, 300ms);
    EXPECT_TRUE(Lists(TableOf(client_, TestAddress()), local.address));

    // Never: the printer holds the connection (a second one is refused) but
    // names nobody.
    plat::SocketClose(s.s);
    s.s = plat::kInvalidSocket;
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 2000));
    bool quit = false;
    ASSERT_EQ(RunCommand(sim_, "confirm never", &quit), "ok");
    SocketGuard again(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    // Longer than the 300 ms delay used before, so an owner confirmed late under the old setting
    // would show here.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    ASSERT_EQ(plat::SocketGetName(again.s, &local), 0);
    EXPECT_FALSE(Lists(TableOf(client_, TestAddress()), local.address));
    SocketGuard refused(ConnectTcp(TestAddress()));
    Bytes got;
    EXPECT_EQ(ReceiveSome(refused.s, &got, 2000), 0);
}

TEST_F(SimTest, ForgottenConnectionLooksOpenToTheHostUntilItSendsThenGetsAReset) {
    StartPrinter();
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_EQ(plat::SocketGetName(s.s, &local), 0);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    bool quit = false;
    ASSERT_EQ(RunCommand(sim_, "forget", &quit), "ok");
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    EXPECT_FALSE(Lists(TableOf(client_, TestAddress()), local.address));
    EXPECT_EQ(plat::SocketWaitReadable(s.s, 300), 0);  // no FIN, no reset
    EXPECT_EQ(printer_->ForgottenCount(), 1u);

    // The printer is free for the next computer meanwhile.
    {
        // The old socket is still open at the host, yet the new connection is counted, so a
        // forgotten one no longer holds the printer.
        SocketGuard other(ConnectTcp(TestAddress()));
        ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    }
    // The send succeeds, as the bytes only go into the host's buffer. The printer's reset answers
    // them and shows in the read that follows.
    ASSERT_TRUE(SendAll(s.s, Bytes(10, 'x')));
    Bytes got;
    EXPECT_EQ(ReceiveSome(s.s, &got, 5000), -1);
    EXPECT_EQ(plat::SocketLastError(), plat::sockerr::kConnectionReset);
    // Once the reset has gone out, the printer has nothing left to keep for this connection.
    EXPECT_EQ(printer_->ForgottenCount(), 0u);
}

TEST_F(SimTest, SilentlyForgottenConnectionNeverAnswers) {
    StartPrinter();
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    // The argument asks for silence: later data gets no reset, so the count of forgotten
    // connections stays at 1 in spite of the 100 bytes.
    printer_->ForgetConnection(true);
    ASSERT_TRUE(SendAll(s.s, Bytes(100, 'x')));
    EXPECT_EQ(plat::SocketWaitReadable(s.s, 300), 0);
    EXPECT_EQ(printer_->ForgottenCount(), 1u);
    EXPECT_EQ(printer_->ConnectionCount(), 0u);
    EXPECT_EQ(printer_->Jobs().size(), 1u);
    // The job ended with the forgetting, although the host never closed its side.
    EXPECT_TRUE(printer_->Jobs()[0].finished);
}

TEST_F(SimTest, TableListsRowsOfOtherComputersAndLingeringRowsBesideTheRealOne) {
    PrinterConfig c;
    c.family = Family::Zaz;
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_EQ(plat::SocketGetName(s.s, &local), 0);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    bool quit = false;
    // A row without a local port belongs to 9100, and the 80 and 515 at the end name another one.
    // The word "add" puts a lock row beside the real connection, which has to stay in the table.
    for (const char* line : {"lock 10.0.0.1 add", "row 10.0.0.2:4000 time-wait", "row 200.0.0.3:5000 close-wait 80",
                             "row 0.0.0.0 listen 515"})
        ASSERT_EQ(RunCommand(sim_, line, &quit), "ok") << line;
    const std::vector<TableEntry> expected = {
        {515, 0, 0, tcpstate::kListen},
        {9100, 0, 0, tcpstate::kListen},
        {80, 0xC8000003u, 5000, tcpstate::kCloseWait},
        {9100, 0x0A000001u, 50001, tcpstate::kEstablished},
        {9100, 0x0A000002u, 4000, tcpstate::kTimeWait},
        {9100, local.address, local.port, tcpstate::kEstablished},
    };
    EXPECT_EQ(TableOf(client_, TestAddress()), expected);

    // The module's question names the lowest connection on port 9100: another computer's.
    snmp::Message r;
    const snmp::Oid question = ConnIndex(kConnStateColumn, TestAddress(), 9100, 0, 0);
    ASSERT_TRUE(client_.Snmp(TestAddress(), question, &r));
    EXPECT_EQ(r.bindings[0].name, ConnIndex(kConnStateColumn, TestAddress(), 9100, 0x0A000001u, 50001));

    // A closed connection lingers in time-wait; it holds nothing.
    ASSERT_EQ(RunCommand(sim_, "rows off", &quit), "ok");
    // A minute is far longer than the rest of the test, so the row cannot run out before the table
    // is read.
    ASSERT_EQ(RunCommand(sim_, "linger time-wait 60000", &quit), "ok");
    plat::SocketClose(s.s);
    s.s = plat::kInvalidSocket;
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 2000));
    const std::vector<TableEntry> lingering = {
        {9100, 0, 0, tcpstate::kListen},
        {9100, local.address, local.port, tcpstate::kTimeWait},
    };
    EXPECT_EQ(TableOf(client_, TestAddress()), lingering);
    // The time-wait row must not count as a holder: a new connection has to be served beside it.
    SocketGuard next(ConnectTcp(TestAddress()));
    EXPECT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));

    for (const char* bad : {"row", "row 10.0.0.1:0", "row 10.0.0.1 waiting", "row 10.0.0.1 13", "linger time-wait",
                            "lock 10.0.0.1 add more"})
        EXPECT_EQ(RunCommand(sim_, bad, &quit).rfind("error:", 0), 0u) << bad;
    // Rows left from before count too, so the loop reaches the limit in any case. The "add" form
    // of the lock shares that limit and has to report it.
    for (size_t i = 0; i < Printer::kMaxTableRows; ++i) printer_->AddTableRow({});
    EXPECT_EQ(RunCommand(sim_, "lock 10.0.0.1 add", &quit), "error: connection table full");
}

// One object's fault leaves the other objects' answers alone.
struct ObjectFaultCase {
    const char* name;
    const char* command;
    bool sysDescrAnswered;   // the system description request gets an answer
    int64_t sysDescrStatus;  // and its error-status
    bool tableAnswered;
    int64_t tableStatus;
    // Looked at only when the table request is answered; false covers error replies as well as
    // other names.
    bool tableListsTheConnection;
};

class SnmpObjectFaults : public SimTest, public ::testing::WithParamInterface<ObjectFaultCase> {};

TEST_P(SnmpObjectFaults, OnlyTheNamedObjectMisbehaves) {
    PrinterConfig c;
    c.family = Family::Zaz;
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard t(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_EQ(plat::SocketGetName(t.s, &local), 0);
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    bool quit = false;
    // Each case sets its fault while a connection is open, so a healthy table always has a row to
    // show.
    ASSERT_EQ(RunCommand(sim_, GetParam().command, &quit), "ok");

    snmp::Message r;
    const bool sys = client_.Snmp(TestAddress(), kSysDescrColumn, &r, 300);
    EXPECT_EQ(sys, GetParam().sysDescrAnswered);
    // Without an answer r holds nothing that belongs to this question, so its status is compared
    // only after a reply.
    if (sys) EXPECT_EQ(r.errorStatus, GetParam().sysDescrStatus);
    const snmp::Oid question = ConnIndex(kConnStateColumn, TestAddress(), 9100, 0, 0);
    const bool table = client_.Snmp(TestAddress(), question, &r, 300);
    EXPECT_EQ(table, GetParam().tableAnswered);
    if (table) {
        EXPECT_EQ(r.errorStatus, GetParam().tableStatus);
        // The count of bindings is tested before the first is used, since an error reply need not
        // bring the expected one.
        const bool lists = r.errorStatus == 0 && r.bindings.size() == 1 &&
                           r.bindings[0].name == ConnIndex(kConnStateColumn, TestAddress(), 9100, local.address, local.port);
        EXPECT_EQ(lists, GetParam().tableListsTheConnection);
    }
    // Clears the fault. The question then has to find the connection in all cases, which shows
    // that the fault changed only the answers and not the table.
    ASSERT_EQ(RunCommand(sim_, "snmp off", &quit), "ok");
    ASSERT_TRUE(client_.Snmp(TestAddress(), question, &r));
    EXPECT_EQ(r.bindings[0].name, ConnIndex(kConnStateColumn, TestAddress(), 9100, local.address, local.port));
}

// SysDescrMissing still has status 0, because GetNext passes over a missing object and answers
// with the next one. The plain word "error" gives genErr, while a number picks the status, as 1
// does for tooBig.
INSTANTIATE_TEST_SUITE_P(
    Objects, SnmpObjectFaults,
    ::testing::Values(
        // A ZAZ agent without a connection table: GetNext runs off the end of its tree.
        ObjectFaultCase{"TableMissing", "snmp conntable missing", true, 0, true, snmp::error::kNoSuchName, false},
        ObjectFaultCase{"TableGenErr", "snmp conntable error", true, 0, true, snmp::error::kGenErr, false},
        ObjectFaultCase{"TableTooBig", "snmp 1.3.6.1.2.1.6.13.1.3 error 1", true, 0, true, snmp::error::kTooBig, false},
        ObjectFaultCase{"TableDropped", "snmp conntable drop", true, 0, false, 0, false},
        ObjectFaultCase{"SysDescrDropped", "snmp sysdescr drop", false, 0, true, 0, true},
        ObjectFaultCase{"SysDescrNoSuchName", "snmp sysdescr nosuchname", true, snmp::error::kNoSuchName, true, 0, true},
        ObjectFaultCase{"SysDescrMissing", "snmp sysdescr missing", true, 0, true, 0, true},
        ObjectFaultCase{"EveryObject", "snmp error 5", true, snmp::error::kGenErr, true, snmp::error::kGenErr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Raw SNMP exchanges for the faults that break the reply itself.
class SnmpReplyFaults : public SimTest {
protected:
    // Builds the request by hand so that the test chooses the id and can afterwards see each
    // datagram that comes back, wrong ones included.
    void SendRequest(int64_t id, const snmp::Oid& oid = {1, 3, 6, 1, 2, 1, 1, 1}) {
        snmp::Message req;
        req.community = {'v', 'a', 'n', 't', 'o', 'r'};
        req.pduType = snmp::tag::kGetNextRequest;
        req.requestId = id;
        req.bindings.push_back({oid, snmp::Null()});
        ASSERT_TRUE(client_.Send({TestAddress(), 161}, snmp::Encode(req)));
    }
    // Every datagram that arrives within ms.
    std::vector<Bytes> Replies(uint32_t ms) {
        // The wait starts anew after each datagram, so a call ends only when ms have passed
        // without one. That also catches a second reply nobody asked for.
        std::vector<Bytes> out;
        Bytes b;
        while (client_.Receive(&b, nullptr, ms)) out.push_back(b);
        return out;
    }
    static int64_t IdOf(const Bytes& b) {
        snmp::Message m;
        // EXPECT and not ASSERT, because gtest allows ASSERT only in functions that return
        // nothing.
        EXPECT_TRUE(snmp::Decode(b.data(), b.size(), &m, nullptr));
        return m.requestId;
    }
};

TEST_F(SnmpReplyFaults, StaleIdComesBeforeTheRightReplyAndWrongIdAlone) {
    StartPrinter();
    if (!printer_) return;
    bool quit = false;
    // This exchange gives the printer an earlier id to repeat. The next request, 101, is then
    // answered with 100 first and 101 after it.
    SendRequest(100);
    ASSERT_EQ(Replies(300).size(), 1u);
    ASSERT_EQ(RunCommand(sim_, "snmp stale-id", &quit), "ok");
    SendRequest(101);
    std::vector<Bytes> got = Replies(300);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(IdOf(got[0]), 100);
    EXPECT_EQ(IdOf(got[1]), 101);

    // Ids from 0x80000000 up are negative on the wire; the wrong one stays a 32-bit id.
    ASSERT_EQ(RunCommand(sim_, "snmp wrong-id", &quit), "ok");
    // INT32_MIN is the edge: a wrong id made by going one lower would leave the 32-bit range,
    // which the two bounds below would catch.
    for (int64_t id : {int64_t(7), int64_t(-16), int64_t(INT32_MIN)}) {
        SendRequest(id);
        got = Replies(300);
        ASSERT_EQ(got.size(), 1u);
        const int64_t wrong = IdOf(got[0]);
        EXPECT_NE(wrong, id);
        EXPECT_GE(wrong, INT32_MIN);
        EXPECT_LE(wrong, INT32_MAX);
    }
}

TEST_F(SnmpReplyFaults, TruncatedRepliesCannotBeDecoded) {
    StartPrinter();
    if (!printer_) return;
    // The same id is used again below, so the whole reply and the cut ones agree byte for byte up
    // to the cut.
    SendRequest(1);
    const std::vector<Bytes> whole = Replies(300);
    ASSERT_EQ(whole.size(), 1u);
    bool quit = false;
    for (const char* line : {"snmp sysdescr truncate", "snmp sysdescr truncate 3"}) {
        ASSERT_EQ(RunCommand(sim_, line, &quit), "ok");
        SendRequest(1);
        const std::vector<Bytes> cut = Replies(300);
        ASSERT_EQ(cut.size(), 1u) << line;
        // The last character tells the two lines apart: with the number 3 exactly three bytes
        // remain, without a number half of the whole reply, rounded down.
        EXPECT_EQ(cut[0].size(), line[std::strlen(line) - 1] == '3' ? 3u : whole[0].size() / 2) << line;
        EXPECT_TRUE(std::equal(cut[0].begin(), cut[0].end(), whole[0].begin()));
        snmp::Message m;
        EXPECT_FALSE(snmp::Decode(cut[0].data(), cut[0].size(), &m, nullptr)) << line;
    }
    // In turn: nothing named, an object without a fault, an error status of 0, a number where drop
    // takes none, a broken identifier and an unknown word.
    for (const char* bad : {"snmp", "snmp conntable", "snmp error 0", "snmp drop 3", "snmp 1..3 drop", "snmp rova sometimes"})
        EXPECT_EQ(RunCommand(sim_, bad, &quit).rfind("error:", 0), 0u) << bad;
}

TEST_F(SimTest, MalformedRequestsAreIgnoredAndTheAgentKeepsServing) {
    StartPrinter();
    if (!printer_) return;
    const Bytes junk[] = {{}, {0x30}, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(600, 'V'), {'V', 'E', 'L', 'D', 'O'}};
    // Both ports get each datagram, including the empty one and the one of 600 bytes. No replies
    // are read here; the two questions afterwards show that both services still work.
    for (const Bytes& b : junk) {
        client_.Send({TestAddress(), 161}, b);
        client_.Send({TestAddress(), 3289}, b);
    }
    snmp::Message r;
    EXPECT_TRUE(client_.Snmp(TestAddress(), kSysDescrColumn, &r));
    EXPECT_EQ(Ask('Q', veldo::kStatus).data.size(), 13u);
}

TEST_F(SimTest, RequestRecordAndLogKeepOnlyTheCappedTextOfAHugeIdentifier) {
    StartPrinter();
    if (!printer_) return;
    size_t longest = 0;
    sim_.SetLogger([&](const std::string& line) { longest = std::max(longest, line.size()); });
    snmp::Oid huge = {1, 3, 6, 1, 2, 1, 6, 13, 1, 3};
    // Keeps the first ten numbers and fills up to 8000. Each added one takes 7 characters as text,
    // about 56000 in all, but only 3 bytes on the wire, so the request still fits into one UDP
    // datagram.
    huge.resize(8000, 123456);
    snmp::Message r;
    ASSERT_TRUE(client_.Snmp(TestAddress(), huge, &r));
    const auto requests = printer_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_LE(requests.back().oid.size(), kMaxRequestText);
    // The cut has to keep the start of the text, so that the record still tells which object was
    // asked for.
    EXPECT_EQ(requests.back().oid.rfind("1.3.6.1.2.1.6.13.1.3.123456", 0), 0u);
    EXPECT_LE(longest, 3 * kMaxRequestText);
    // The logger refers to the local variable longest, while sim_ belongs to the fixture and
    // outlives this body. It has to be taken out before the variable is gone.
    sim_.SetLogger(nullptr);
}

// ------------------------------------------------------------ text commands

TEST_F(SimTest, CommandLinesDriveThePrinters) {
    StartPrinter();
    if (!printer_) return;
    PrinterConfig other;
    other.address = TestAddress() + 1;
    ASSERT_NE(sim_.AddPrinter(other), nullptr);
    bool quit = false;
    // An address in front limits a command to that printer; the same line without one goes to all
    // of them, as the lock line below does.
    EXPECT_EQ(RunCommand(sim_, printer_->AddressText() + " busy on", &quit), "ok");
    EXPECT_EQ(Ask('Q', veldo::kStatus).data[0], 0x10);
    veldo::Message r;
    ASSERT_TRUE(client_.Control(TestAddress() + 1, 'Q', veldo::kStatus, {}, &r));
    EXPECT_EQ(r.data[0], 0x00);  // the other printer is not busy

    EXPECT_EQ(RunCommand(sim_, "lock 10.9.8.7", &quit), "ok");  // every printer
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0x0A090807u);
    // The three words are given in hex and show up in the status in the same order, highest byte
    // first.
    EXPECT_EQ(RunCommand(sim_, "words 01020304 ffffffff 00000009", &quit), "ok");
    const Bytes s = Ask('Q', veldo::kStatus).data;
    // Byte 0 is left out because it still carries the busy bit set above.
    EXPECT_EQ(Bytes(s.begin() + 1, s.end()), (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9}));
    EXPECT_EQ(RunCommand(sim_, printer_->AddressText() + " drop 1", &quit), "ok");
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_EQ(RunCommand(sim_, "clear", &quit), "ok");
    // Clear has to undo the lock set for all printers as well, not only the ordered drops.
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    EXPECT_NE(RunCommand(sim_, "status", &quit).find(FormatAddress(TestAddress() + 1) + " rova owner 0.0.0.0"), std::string::npos);

    for (const char* bad : {"busy maybe", "drop x", "127.77.1.99 busy on", "words 1 2 3", "frobnicate", "send hi"})
        EXPECT_EQ(RunCommand(sim_, bad, &quit).rfind("error:", 0), 0u) << bad;
    // None of the lines so far may have set quit; only the command itself does that.
    EXPECT_FALSE(quit);
    EXPECT_EQ(RunCommand(sim_, "quit", &quit), "ok");
    EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace printersim
