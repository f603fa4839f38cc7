// The control protocol's replies and the lock they report.
#include <gtest/gtest.h>

#include <chrono>

#include "sim_fixture.h"

namespace printersim {
namespace {

using namespace std::chrono_literals;

// Gives the printer recognisable values and looks for them in the replies, so a misplaced field
// shows up as wrong bytes.
TEST_F(SimTest, EveryRovaCommandGetsAReplyOfTheExpectedSize) {
    PrinterConfig c;
    c.board = "NV-K2 test board";
    c.deviceInfoLevel = 5;
    c.capacity = 12345;
    c.status.word1 = {{1, 2, 3, 4}};
    c.status.word3 = {{0xFF, 0xFF, 0xFF, 0xFF}};
    StartPrinter(c);
    if (!printer_) return;

    struct Case {
        char type;
        uint32_t command;
        Bytes data;
        Bytes expected;  // exact reply data, or empty with a minimum size
        size_t minSize;
    };
    // Byte 0 holds flags, then come three 4-byte words: word 1 at 1 to 4, word 2 at 5 to 8, word 3
    // at 9 to 12.
    Bytes status(13, 0);
    status[1] = 1, status[2] = 2, status[3] = 3, status[4] = 4;
    for (int i = 9; i < 13; ++i) status[i] = 0xFF;
    // The capacity 12345 is 0x3039 and comes in the second word of the buffer state.
    const Case cases[] = {
        {'Q', veldo::kStatus, {}, status, 13},     {'Q', veldo::kBufferState, {}, {0, 0, 0, 0, 0, 0, 0x30, 0x39}, 8},
        {'C', veldo::kSendMode, {1}, {1}, 1},      {'C', veldo::kSendMode, {0}, {0}, 1},
        {'C', veldo::kKeepAlive, {}, {}, 0},       {'Q', veldo::kLockOwner, {}, {0, 0, 0, 0}, 4},
        {'Q', veldo::kIdentification, {}, {}, 54}, {'Q', veldo::kDeviceInfo, {}, {}, 133},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(veldo::CommandName(k.command));
        const veldo::Message r = Ask(k.type, k.command, k.data);
        EXPECT_EQ(r.result, 0);
        // An empty expected with minSize 0, as for keep-alive, means the reply must carry no data;
        // with a larger minSize only the size is checked.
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
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data.data())), "NV-K2 test board");
    // One request came from the table and one from the check above; another query for device info
    // in this test would change the count.
    EXPECT_EQ(printer_->RequestCount(Proto::Control, veldo::kDeviceInfo), 2u);
}

TEST_F(SimTest, UnknownRequestsGetAnErrorResultAtTheLimitOfTheirType) {
    StartPrinter();
    if (!printer_) return;
    EXPECT_GE(Ask('Q', 0x03000099).result, veldo::kQueryErrorLimit);
    EXPECT_GE(Ask('C', 0x03000099).result, veldo::kOtherErrorLimit);
    EXPECT_GE(Ask('Q', veldo::kReset).result, veldo::kQueryErrorLimit);  // a command sent as a query
    // Send mode takes one data byte, so two are an error.
    EXPECT_GE(Ask('C', veldo::kSendMode, {1, 2}).result, veldo::kOtherErrorLimit);
    EXPECT_FALSE(printer_->IsDown());
}

// Above level 3, busy is 0x10 in byte 0; at 3 and below it is 0x08 in byte 1, the high byte of
// status word 1.
TEST_F(SimTest, BusyBitMovesToStatusWordOneForLowDeviceLevels) {
    StartPrinter();
    if (!printer_) return;
    printer_->SetBusy(true);
    for (uint8_t level : {4, 3, 0}) {
        printer_->SetDeviceInfoLevel(level);
        const Bytes s = Ask('Q', veldo::kStatus).data;
        ASSERT_EQ(s.size(), 13u);
        EXPECT_EQ(s[0], level > 3 ? 0x10 : 0x00) << int(level);
        EXPECT_EQ(s[1], level > 3 ? 0x00 : 0x08) << int(level);
    }
    printer_->SetBusy(false);
    EXPECT_EQ(Ask('Q', veldo::kStatus).data, Bytes(13, 0));
}


// The lock owner is the address of the connected client and goes back to 0 when the connection
// ends.
TEST_F(SimTest, FirstConnectionTakesTheLockAndASecondClientIsRefused) {
    StartPrinter();
    if (!printer_) return;
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);

    SocketGuard first(ConnectTcp(TestAddress()));
    ASSERT_NE(first.s, plat::kInvalidSocket);
    plat::SocketAddress local;
    ASSERT_TRUE(CountedConnection(first.s, &local));
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), local.address);

    SocketGuard second(ConnectTcp(TestAddress()));
    ASSERT_NE(second.s, plat::kInvalidSocket);  // the printer accepts, then closes at once
    Bytes got;
    // 0 means an orderly close; a reset would give -1.
    EXPECT_EQ(ReceiveSome(second.s, &got, 2000), 0);
    EXPECT_EQ(printer_->RejectedConnections(), 1u);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), local.address);

    plat::SocketClose(first.s);
    // Keeps the guard from holding a handle that is already closed.
    first.s = plat::kInvalidSocket;
    // The printer notices the close in its own time, so the lock is queried only once the count is
    // 0.
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 2000));
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
}

TEST_F(SimTest, LockHeldByAnotherComputerIsReportedAndRefusesConnections) {
    StartPrinter();
    if (!printer_) return;
    printer_->SetLockHeldBy(0x0A010203u);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0x0A010203u);
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_NE(s.s, plat::kInvalidSocket);
    Bytes got;
    EXPECT_EQ(ReceiveSome(s.s, &got, 2000), 0);
    printer_->SetLockHeldBy(0);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
}

}  // namespace
}  // namespace printersim
