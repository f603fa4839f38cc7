// The SNMP agent: the tree, the connection table the lock shows in, and the
// faults of objects and of replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "command.h"
#include "sim_fixture.h"

namespace printersim {
namespace {

using namespace std::chrono_literals;

// Column 3 holds the local port; states stand in column 1, which TableOf reads. The row index in
// the name carries both ends of the connection, so the tests look at the name and not at the
// value.
const snmp::Oid kConnStateColumn = {1, 3, 6, 1, 2, 1, 6, 13, 1, 3};

snmp::Oid ConnIndex(snmp::Oid base, uint32_t la, uint32_t lp, uint32_t ra, uint32_t rp) {
    for (uint32_t a : {la})
        for (int s = 24; s >= 0; s -= 8) base.push_back((a >> s) & 255);
    base.push_back(lp);
    for (int s = 24; s >= 0; s -= 8) base.push_back((ra >> s) & 255);
    base.push_back(rp);
    return base;
}

TEST_F(SimTest, SnmpGetNextWalksTheTreeInOrder) {
    StartPrinter();
    // A skip or a failed assertion inside StartPrinter returns only from that function, so the
    // test has to look at printer_ itself before it uses it.
    if (!printer_) return;
    SocketGuard t(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    // The connection can be open at this end before the printer has counted it; without the wait
    // the table could still lack its row.
    ASSERT_TRUE(CountedConnection(t.s, &local));

    snmp::Message r;
    ASSERT_TRUE(client_.Snmp(TestAddress(), kSysDescrColumn, &r));
    EXPECT_EQ(r.pduType, snmp::tag::kGetResponse);
    EXPECT_EQ(r.errorStatus, 0);
    ASSERT_EQ(r.bindings.size(), 1u);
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
    // Each name returned becomes the next question, until the agent reports an error past its last
    // object.
    while (client_.Snmp(TestAddress(), at, &r) && r.errorStatus == 0) {
        ASSERT_EQ(r.bindings.size(), 1u);
        // Names must rise strictly; a repeated or smaller one would keep the walk going round for
        // ever.
        ASSERT_LT(at, r.bindings[0].name);
        at = r.bindings[0].name;
        names.push_back(at);
        values.push_back(r.bindings[0].value);
    }
    EXPECT_EQ(r.errorStatus, snmp::error::kNoSuchName);
    // Two system objects, five table columns with two rows each (the listener and this connection)
    // and the Rova object make 13.
    ASSERT_EQ(names.size(), 2u + 2 * 5 + 1);
    EXPECT_EQ(snmp::OidText(names[1]), "1.3.6.1.2.1.1.2.0");
    EXPECT_EQ(values[1].tag, snmp::tag::kObjectId);
    EXPECT_EQ(values[1].content, snmp::EncodeOidContent({1, 3, 6, 1, 4, 1, 9473, 1, 1}));
    // GetNext goes through a column row by row before the next column, so names 2 and 3 are the
    // two rows of column 1.
    EXPECT_EQ(names[2], ConnIndex({1, 3, 6, 1, 2, 1, 6, 13, 1, 1}, 0, 9100, 0, 0));
    EXPECT_EQ(names[3], ConnIndex({1, 3, 6, 1, 2, 1, 6, 13, 1, 1}, TestAddress(), 9100, local.address, local.port));
    EXPECT_EQ(snmp::OidText(names.back()), "1.3.6.1.4.1.9473.3.1.3.1.7.21.0");
}

TEST_F(SimTest, SnmpCommunityAndFaults) {
    StartPrinter();
    if (!printer_) return;
    snmp::Message r;
    // The wrong community gets no reply at all, not an error, so this call runs its whole 200 ms.
    EXPECT_FALSE(client_.Snmp(TestAddress(), kSysDescrColumn, &r, 200, "public"));
    // A plain Get has to name the instance, with the trailing 0; the other requests here give the
    // bare column and let GetNext find it.
    ASSERT_TRUE(client_.Snmp(TestAddress(), {1, 3, 6, 1, 2, 1, 1, 1, 0}, &r, 1000, "vantor", snmp::tag::kGetRequest));
    EXPECT_EQ(r.errorStatus, 0);

    printer_->SetSnmpFault(SnmpFault::NoSuchName);
    ASSERT_TRUE(client_.Snmp(TestAddress(), kSysDescrColumn, &r));
    EXPECT_EQ(r.errorStatus, snmp::error::kNoSuchName);
    // SNMP counts bindings from 1, so this points at the only one.
    EXPECT_EQ(r.errorIndex, 1);

    printer_->SetSnmpFault(SnmpFault::WrongObject);
    ASSERT_TRUE(client_.Snmp(TestAddress(), kSysDescrColumn, &r));
    EXPECT_EQ(r.errorStatus, 0);
    ASSERT_EQ(r.bindings.size(), 1u);
    // This fault carries error status 0; only the name in the reply shows that the answer belongs
    // to another object.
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
    // Dropping the last five arcs, the remote address and port, leaves the column, the local
    // address and port 9100. A row for any peer on that port would start with this prefix.
    EXPECT_FALSE(snmp::OidStartsWith(r.bindings[0].name, {question.begin(), question.end() - 5}));  // nobody

    SocketGuard t(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_TRUE(CountedConnection(t.s, &local));
    ASSERT_TRUE(client_.Snmp(TestAddress(), question, &r));
    EXPECT_EQ(r.bindings[0].name, ConnIndex(kConnStateColumn, TestAddress(), 9100, local.address, local.port));

    // 0x0A000009 is 10.0.0.9. Its row carries remote port 50000 and has to come first after the
    // question although the test's own connection is still open.
    printer_->SetLockHeldBy(0x0A000009u);
    ASSERT_TRUE(client_.Snmp(TestAddress(), question, &r));
    EXPECT_EQ(r.bindings[0].name, ConnIndex(kConnStateColumn, TestAddress(), 9100, 0x0A000009u, 50000));
}

// The connection table's state column as (local port, remote address,
// remote port) -> state, walked with GetNext.
struct TableEntry {
    uint32_t localPort, remoteAddress, remotePort, state;
    // Compares all four fields, so that whole tables can be compared as vectors, order included.
    bool operator==(const TableEntry& o) const {
        return localPort == o.localPort && remoteAddress == o.remoteAddress && remotePort == o.remotePort &&
               state == o.state;
    }
};
std::ostream& operator<<(std::ostream& o, const TableEntry& e) {
    return o << e.localPort << "->" << FormatAddress(e.remoteAddress) << ":" << e.remotePort << "=" << e.state;
}

// Walks column 1 and stops at the first name outside it, at an error or when no reply comes. A
// fault in the middle of the walk therefore gives a shorter table and not a failure of its own.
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
        // The integer's content bytes come most significant first; a single byte 5 gives state 5.
        for (uint8_t b : v) state = state << 8 | b;
        // The column takes arcs 0 to 9 and the local address 10 to 13, which is left out here. Arc
        // 14 is the local port, 15 to 18 the remote address and 19 the remote port.
        out.push_back({n[14], n[15] << 24 | n[16] << 16 | n[17] << 8 | n[18], n[19], state});
        // n refers into r, which the next request fills again, so the name is copied out first.
        at = n;
    }
    return out;
}

// Matches on the remote address alone, whatever the ports or the state of the row.
bool Lists(const std::vector<TableEntry>& table, uint32_t remote) {
    return std::any_of(table.begin(), table.end(), [&](const TableEntry& e) { return e.remoteAddress == remote; });
}

TEST_F(SimTest, LockConfirmationComesOnlyAfterTheDelayOrNever) {
    StartPrinter();
    if (!printer_) return;
    printer_->SetConfirmDelay(300);
    // Taken before the connection is opened, so the time measured from here can't come out shorter
    // than the printer's own delay.
    const auto start = Clock::now();
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_NE(s.s, plat::kInvalidSocket);
    plat::SocketAddress local;
    ASSERT_TRUE(CountedConnection(s.s, &local));
    const uint32_t firstOwner = Be32(Ask('Q', veldo::kLockOwner).data, 0);
    const bool firstListed = Lists(TableOf(client_, TestAddress()), local.address);
    // The clock is read after both answers are in. On a slow machine they may have come after the
    // 300 ms, and then they prove nothing and are not checked.
    if (Clock::now() - start < 250ms) {  // asked well inside the delay
        EXPECT_EQ(firstOwner, 0u);
        EXPECT_FALSE(firstListed);
    }
    Clock::time_point confirmed;
    ASSERT_TRUE(printer_->WaitUntil(
        [&] {
            if (Be32(Ask('Q', veldo::kLockOwner).data, 0) != local.address) return false;
            // Noted after the reply that names the owner, so it may be late but never early, and
            // the lower bound of 300 ms below holds.
            confirmed = Clock::now();
            return true;
        },
        5000));
    EXPECT_GE(confirmed - start, 300ms);
    EXPECT_TRUE(Lists(TableOf(client_, TestAddress()), local.address));

    // Never: the printer holds the connection (a second one is refused) but
    // names nobody.
    plat::SocketClose(s.s);
    // The handle is closed by now and the system may give its number to a later socket, so the
    // guard must not go on holding it.
    s.s = plat::kInvalidSocket;
    // Without this wait the count of 1 awaited below could still be the old connection.
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 2000));
    bool quit = false;
    ASSERT_EQ(RunCommand(sim_, "confirm never", &quit), "ok");
    SocketGuard again(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    // Longer than the 300 ms delay set earlier, so an owner of 0 afterwards can't merely mean that
    // the confirmation is still to come.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    ASSERT_EQ(plat::SocketGetName(again.s, &local), 0);
    EXPECT_FALSE(Lists(TableOf(client_, TestAddress()), local.address));
    SocketGuard refused(ConnectTcp(TestAddress()));
    Bytes got;
    // 0 is an orderly end of the stream: the second connection is ended without data. A time-out
    // would give -2 and a reset -1.
    EXPECT_EQ(ReceiveSome(refused.s, &got, 2000), 0);
}

TEST_F(SimTest, ForgottenConnectionLooksOpenToTheHostUntilItSendsThenGetsAReset) {
    StartPrinter();
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_TRUE(CountedConnection(s.s, &local));
    bool quit = false;
    ASSERT_EQ(RunCommand(sim_, "forget", &quit), "ok");
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    EXPECT_FALSE(Lists(TableOf(client_, TestAddress()), local.address));
    EXPECT_EQ(plat::SocketWaitReadable(s.s, 300), 0);  // no FIN, no reset
    EXPECT_EQ(printer_->ForgottenCount(), 1u);

    // The printer is free for the next computer meanwhile.
    {
        SocketGuard other(ConnectTcp(TestAddress()));
        ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    }
    // The send succeeds because this end still takes the connection for open; the reset comes only
    // in answer to the data, and the receive below waits for it.
    ASSERT_TRUE(SendAll(s.s, Bytes(10, 'x')));
    Bytes got;
    EXPECT_EQ(ReceiveSome(s.s, &got, 5000), -1);
    EXPECT_EQ(plat::SocketLastError(), plat::sockerr::kConnectionReset);
    // Once it has answered with the reset the printer drops its record of the connection.
    EXPECT_EQ(printer_->ForgottenCount(), 0u);
}

TEST_F(SimTest, SilentlyForgottenConnectionNeverAnswers) {
    StartPrinter();
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));
    printer_->ForgetConnection(true);
    ASSERT_TRUE(SendAll(s.s, Bytes(100, 'x')));
    // An end of stream or a reset would make the socket readable too, so 0 means that nothing at
    // all came back.
    EXPECT_EQ(plat::SocketWaitReadable(s.s, 300), 0);
    EXPECT_EQ(printer_->ForgottenCount(), 1u);
    EXPECT_EQ(printer_->ConnectionCount(), 0u);
    // The connection counts as one job although no data came before it was forgotten. Forgetting
    // finishes that job, and the 100 bytes sent later start no second one.
    EXPECT_EQ(printer_->Jobs().size(), 1u);
    EXPECT_TRUE(printer_->Jobs()[0].finished);
}

TEST_F(SimTest, TableListsRowsOfOtherComputersAndLingeringRowsBesideTheRealOne) {
    PrinterConfig c;
    c.family = Family::Zaz;
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard s(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_TRUE(CountedConnection(s.s, &local));
    bool quit = false;
    // A row's local port is 9100 unless a number after the state names another, as the 80 and the
    // 515 do here.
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
    // Set before the close so that it applies to this connection when it ends.
    ASSERT_EQ(RunCommand(sim_, "linger time-wait 60000", &quit), "ok");
    plat::SocketClose(s.s);
    s.s = plat::kInvalidSocket;
    ASSERT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 2000));
    const std::vector<TableEntry> lingering = {
        {9100, 0, 0, tcpstate::kListen},
        {9100, local.address, local.port, tcpstate::kTimeWait},
    };
    // The same address and port are still listed, now in time-wait, while the connection count is
    // already 0; the next client is counted as usual.
    EXPECT_EQ(TableOf(client_, TestAddress()), lingering);
    SocketGuard next(ConnectTcp(TestAddress()));
    EXPECT_TRUE(printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000));

    // This many additions bring the table to its limit whatever rows it held before, so the next
    // command has to report it full.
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
    // Compared only when an answer came; the 0 in the cases without one is a filler. The same
    // holds for sysDescrStatus.
    int64_t tableStatus;
    bool tableListsTheConnection;
};

// SimTest is a plain fixture, so the parameter comes in through WithParamInterface beside it.
class SnmpObjectFaults : public SimTest, public ::testing::WithParamInterface<ObjectFaultCase> {};

TEST_P(SnmpObjectFaults, OnlyTheNamedObjectMisbehaves) {
    PrinterConfig c;
    c.family = Family::Zaz;
    StartPrinter(c);
    if (!printer_) return;
    SocketGuard t(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_TRUE(CountedConnection(t.s, &local));
    bool quit = false;
    ASSERT_EQ(RunCommand(sim_, GetParam().command, &quit), "ok");

    snmp::Message r;
    // A dropped request uses up the whole wait, so it is kept to 300 ms.
    const bool sys = client_.Snmp(TestAddress(), kSysDescrColumn, &r, 300);
    EXPECT_EQ(sys, GetParam().sysDescrAnswered);
    if (sys) EXPECT_EQ(r.errorStatus, GetParam().sysDescrStatus);
    const snmp::Oid question = ConnIndex(kConnStateColumn, TestAddress(), 9100, 0, 0);
    const bool table = client_.Snmp(TestAddress(), question, &r, 300);
    EXPECT_EQ(table, GetParam().tableAnswered);
    // After a dropped request r may still hold the system description's reply, so it is read only
    // when the table answered.
    if (table) {
        EXPECT_EQ(r.errorStatus, GetParam().tableStatus);
        const bool lists = r.errorStatus == 0 && r.bindings.size() == 1 &&
                           r.bindings[0].name ==
                               ConnIndex(kConnStateColumn, TestAddress(), 9100, local.address, local.port);
        EXPECT_EQ(lists, GetParam().tableListsTheConnection);
    }
    // With the fault cleared the connection must be listed again, which shows that the fault
    // changed the answers and not the table behind them.
    ASSERT_EQ(RunCommand(sim_, "snmp off", &quit), "ok");
    ASSERT_TRUE(client_.Snmp(TestAddress(), question, &r));
    EXPECT_EQ(r.bindings[0].name, ConnIndex(kConnStateColumn, TestAddress(), 9100, local.address, local.port));
}

// A missing object is not an error in itself, as GetNext goes on to whatever follows. Without the
// system description that is another object and status 0; without the connection table nothing
// follows, hence noSuchName.
INSTANTIATE_TEST_SUITE_P(
    Objects, SnmpObjectFaults,
    ::testing::Values(
        // A ZAZ agent without a connection table: GetNext runs off the end of its tree.
        ObjectFaultCase{"TableMissing", "snmp conntable missing", true, 0, true, snmp::error::kNoSuchName, false},
        ObjectFaultCase{"TableGenErr", "snmp conntable error", true, 0, true, snmp::error::kGenErr, false},
        ObjectFaultCase{"TableTooBig", "snmp 1.3.6.1.2.1.6.13.1.3 error 1", true, 0, true, snmp::error::kTooBig, false},
        ObjectFaultCase{"TableDropped", "snmp conntable drop", true, 0, false, 0, false},
        ObjectFaultCase{"SysDescrDropped", "snmp sysdescr drop", false, 0, true, 0, true},
        ObjectFaultCase{"SysDescrNoSuchName", "snmp sysdescr nosuchname", true, snmp::error::kNoSuchName, true, 0,
                        true},
        ObjectFaultCase{"SysDescrMissing", "snmp sysdescr missing", true, 0, true, 0, true},
        ObjectFaultCase{"EveryObject", "snmp error 5", true, snmp::error::kGenErr, true, snmp::error::kGenErr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Raw SNMP exchanges for the faults that break the reply itself.
class SnmpReplyFaults : public SimTest {
protected:
    // Sends without waiting for the reply, so that a test can pick the id and count what comes
    // back. A failed assertion here ends only this helper, not the test.
    void SendRequest(int64_t id, const snmp::Oid& oid = {1, 3, 6, 1, 2, 1, 1, 1}) {
        ASSERT_TRUE(client_.Send({TestAddress(), 161}, SnmpRequest(oid, id)));
    }
    // Every datagram that arrives within ms.
    std::vector<Bytes> Replies(uint32_t ms) {
        // The wait starts anew after each datagram, so the call returns once ms have passed with
        // nothing new. That quiet time is what lets a test say that no further reply came.
        std::vector<Bytes> out;
        Bytes b;
        while (client_.Receive(&b, nullptr, ms)) out.push_back(b);
        return out;
    }
    // A reply that can't be decoded is recorded as a failure, but the test runs on.
    static int64_t IdOf(const Bytes& b) {
        snmp::Message m;
        EXPECT_TRUE(snmp::Decode(b.data(), b.size(), &m, nullptr));
        return m.requestId;
    }
};

TEST_F(SnmpReplyFaults, StaleIdComesBeforeTheRightReplyAndWrongIdAlone) {
    StartPrinter();
    if (!printer_) return;
    bool quit = false;
    // Gives the agent an earlier id, which it needs for the stale reply to request 101.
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
    // INT32_MIN is the edge case: an id made by subtracting 1 would no longer fit in 32 bits.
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
    // The same id is used for the cut replies below, so the whole reply can be compared with them
    // byte by byte.
    SendRequest(1);
    const std::vector<Bytes> whole = Replies(300);
    ASSERT_EQ(whole.size(), 1u);
    bool quit = false;
    for (const char* line : {"snmp sysdescr truncate", "snmp sysdescr truncate 3"}) {
        ASSERT_EQ(RunCommand(sim_, line, &quit), "ok");
        SendRequest(1);
        const std::vector<Bytes> cut = Replies(300);
        ASSERT_EQ(cut.size(), 1u) << line;
        // The last character of the command picks the case: 3 means exactly three bytes, anything
        // else half of the whole reply, rounded down, so 45 bytes would become 22.
        EXPECT_EQ(cut[0].size(), line[std::strlen(line) - 1] == '3' ? 3u : whole[0].size() / 2) << line;
        EXPECT_TRUE(std::equal(cut[0].begin(), cut[0].end(), whole[0].begin()));
        snmp::Message m;
        EXPECT_FALSE(snmp::Decode(cut[0].data(), cut[0].size(), &m, nullptr)) << line;
    }
}

TEST_F(SimTest, MalformedRequestsAreIgnoredAndTheAgentKeepsServing) {
    StartPrinter();
    if (!printer_) return;
    // An empty datagram, a lone BER sequence tag, a sequence that claims 0xFFFFFFFF bytes and has
    // none, 600 equal letters, and five letters with nothing after them. Each goes to both ports.
    const Bytes junk[] = {{}, {0x30}, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(600, 'V'), {'V', 'E', 'L', 'D', 'O'}};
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
    // Keeps only the length of the longest line logged while the request is handled.
    sim_.SetLogger([&](const std::string& line) { longest = std::max(longest, line.size()); });
    snmp::Oid huge = {1, 3, 6, 1, 2, 1, 6, 13, 1, 3};
    // Ten arcs grow to 8000. As text each added arc takes seven characters with its dot, so the
    // full name would be 55950 characters long; encoded it takes three bytes an arc and still fits
    // in one datagram.
    huge.resize(8000, 123456);
    snmp::Message r;
    ASSERT_TRUE(client_.Snmp(TestAddress(), huge, &r));
    const auto requests = printer_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_LE(requests.back().oid.size(), kMaxRequestText);
    // rfind from position 0 tests for a prefix: the record keeps the beginning of the name and
    // loses the end.
    EXPECT_EQ(requests.back().oid.rfind("1.3.6.1.2.1.6.13.1.3.123456", 0), 0u);
    EXPECT_LE(longest, 3 * kMaxRequestText);
    // The logger refers to a local of this test, while sim_ belongs to the fixture and outlives
    // the test body.
    sim_.SetLogger(nullptr);
}

}  // namespace
}  // namespace printersim
