// The fault matrix: one printer of either family on the test network, a port
// driven only through the public interface, and one fault per row while a job
// is sent (or a lock is taken). A job is several Sends, as a host sends a
// file piece by piece, and the host stops at the first Send that fails.
// Every row checks what a host must be able to rely on whatever goes wrong:
// the calls return (a watchdog ends a run that hangs), each Send's *sent
// plus the unsent count is its size, every job the printer holds is the
// host's data from the start of one Send on and no longer than the Sends
// reported (exactly that where the connection survived; the whole job where
// the row expects success), the printer's own data reaches the host in
// order, and the events make sense. Each row also checks the reaction its
// fault must cause (result code, events), which proves that the fault struck.
// The same rows run in the Windows build under Wine (against a printer-sim
// process beside it); matrix_printer.h says how the printer is reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "marvane/marvane.h"
#include "module/instance_manager.h"
#include "module/module.h"
#include "net/ethernet_tcp.h"
#include "printer.h"
#include "reliability/host.h"
#include "reliability/matrix_printer.h"
#include "sha256.h"
#include "support/case_names.h"
#include "support/watchdog.h"

namespace {

using printersim::Family;
using rel::Bytes;
using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kJobSize = 384 * 1024;
// The job goes as six Sends of 64 KiB (a row that deletes the port under
// its Send, or ends the module with it, sends it as one: a Send after that
// would reach a port that is gone).
constexpr size_t kSendSize = 64 * 1024;
// The printer takes about 256 KiB/s through a 16 KiB buffer and a 16 KiB
// receive window (StartMatrixPrinter): a job takes about one and a half seconds, long
// enough to be hit in the middle.
constexpr uint32_t kSendLimitMs = 2000;
// Bytes the printer must have taken before the fault strikes.
constexpr uint64_t kFaultAfter = 64 * 1024;
// A row that takes longer than this has hung: the watchdog ends the run.
constexpr uint32_t kRowWatchdogMs = 90000;

enum class Fault {
    None,
    OfflineMidSend,
    ResetMidSend,
    RebootWhileLocked,
    OutageWhileLocked,
    OutageDuringLock,
    SilentConnectionLoss,
    ConnectionForgotten,
    LockStolen,
    UdpLoss,
    StrayDatagrams,
    SpoofedDatagrams,
    MalformedControl,
    SnmpReplyFault,
    SuspendResume,
    SendAfterResume,
    DeleteDuringSend,
    CloseDuringUdpRequest,
    TerminateWithPorts,
    SlowReceiver,
    ReceiverCallsBack,
    SwitchesWhileUnreachable,
    SwitchesInSlowPollReset,
    ReconnectUnderWrite,
};

struct Row {
    std::string name;
    Family family;
    Fault fault;
    // The connection outlives the fault: the printer ends with exactly the
    // bytes the Sends reported.
    bool survives;
    // What the job's last Send may answer (0 alone: the whole job goes through).
    std::vector<uint32_t> results;
    // The simulator's word for the kind of malformed control reply or SNMP fault.
    std::string kind = "";
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string FamilyName(Family f) { return f == Family::Rova ? "Rova" : "Zaz"; }

const std::vector<uint32_t> kSucceeds = {MV_OK};
const std::vector<uint32_t> kOffline = {MV_S_OFFLINE};

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (Family f : {Family::Rova, Family::Zaz}) {
        const std::string n = FamilyName(f);
        // clang-format off
        rows.push_back({n + "_NoFault", f, Fault::None, true, kSucceeds});
        // A printer that stops answering under a Send: offline, or the Send's
        // limit passes first while its buffer cannot be read.
        rows.push_back({n + "_OfflineMidSend", f, Fault::OfflineMidSend, false, {MV_S_OFFLINE, MV_E_TIMEOUT}});
        rows.push_back({n + "_ResetMidSend", f, Fault::ResetMidSend, false, kOffline});
        // A reboot between two Sends lets the next one start on the re-lock's connection.
        rows.push_back({n + "_RebootWhileLocked", f, Fault::RebootWhileLocked, false, {MV_OK, MV_S_OFFLINE}});
        rows.push_back({n + "_OutageWhileLocked", f, Fault::OutageWhileLocked, false, {MV_S_OFFLINE, MV_E_TIMEOUT}});
        rows.push_back({n + "_OutageDuringLock", f, Fault::OutageDuringLock, true, kSucceeds});
        rows.push_back({n + "_SilentConnectionLoss", f, Fault::SilentConnectionLoss, false,
                        {MV_S_OFFLINE, MV_E_TIMEOUT, MV_E_NOT_LOCKED}});
        rows.push_back({n + "_ConnectionForgotten", f, Fault::ConnectionForgotten, false,
                        {MV_S_OFFLINE, MV_E_TIMEOUT, MV_E_NOT_LOCKED}});
        rows.push_back({n + "_LockStolen", f, Fault::LockStolen, false, {MV_S_OFFLINE, MV_E_NOT_LOCKED}});
        // With a third of the datagrams lost the printer may still be taken for
        // offline for a moment (which drops the connection): the Send then
        // ends early, and the invariants are what is left to check.
        rows.push_back({n + "_UdpLoss30", f, Fault::UdpLoss, false,
                        {MV_OK, MV_S_OFFLINE, MV_E_TIMEOUT, MV_E_NOT_LOCKED}});
        // A suspend between two Sends lets the next one start on the resume's connection.
        rows.push_back({n + "_SuspendResume", f, Fault::SuspendResume, false, {MV_OK, MV_S_OFFLINE, MV_E_NOT_LOCKED}});
        rows.push_back({n + "_SendAfterResume", f, Fault::SendAfterResume, true, kSucceeds});
        rows.push_back({n + "_DeleteDuringSend", f, Fault::DeleteDuringSend, false, {MV_E_CANCELLED}});
        rows.push_back({n + "_CloseDuringUdpRequest", f, Fault::CloseDuringUdpRequest, true, kSucceeds});
        rows.push_back({n + "_TerminateWithPorts", f, Fault::TerminateWithPorts, false, {MV_E_CANCELLED}});
        rows.push_back({n + "_SlowReceiver", f, Fault::SlowReceiver, true, kSucceeds});
        rows.push_back({n + "_ReceiverCallsBack", f, Fault::ReceiverCallsBack, true, kSucceeds});
        // These two strike while the port is locked and idle (a Send would
        // hold the main lock), then the job goes once the printer is back.
        rows.push_back({n + "_SwitchesWhileUnreachable", f, Fault::SwitchesWhileUnreachable, false, kSucceeds});
        rows.push_back({n + "_SwitchesInSlowPollReset", f, Fault::SwitchesInSlowPollReset, false, kSucceeds});
        rows.push_back({n + "_ReconnectUnderWrite", f, Fault::ReconnectUnderWrite, false, kOffline});
        // clang-format on
    }
    // Stray and spoofed datagrams reach the control port, which only the Rova family has.
    rows.push_back({"Rova_StrayDatagrams", Family::Rova, Fault::StrayDatagrams, true, kSucceeds});
    // Spoofed replies in a row leave the printer's buffer unreadable for a
    // while; on a slow machine that can outlast a Send's limit, so that Send
    // may end with a time-out, never as offline.
    rows.push_back({"Rova_SpoofedDatagrams", Family::Rova, Fault::SpoofedDatagrams, true, {MV_OK, MV_E_TIMEOUT}});
    const std::pair<const char*, const char*> kinds[] = {
        {"Size", "size"},     {"Magic", "magic"}, {"Command", "command"}, {"Type", "type"}, {"Stray", "stray"},
        {"Source", "source"}, {"Short", "short"}, {"Length", "length"},   {"Long", "long"},
    };
    for (const auto& k : kinds) {
        Row r{std::string("Rova_Malformed") + k.first, Family::Rova, Fault::MalformedControl, true, kSucceeds};
        r.kind = k.second;
        rows.push_back(r);
    }
    const std::pair<const char*, const char*> snmp[] = {
        {"NoSuchName", "nosuchname"}, {"WrongObject", "wrong"}, {"Missing", "missing"},
        {"ErrorStatus", "error"},     {"Drop", "drop"},         {"Truncate", "truncate"},
        {"StaleId", "stale-id"},      {"WrongId", "wrong-id"},
    };
    for (Family f : {Family::Rova, Family::Zaz}) {
        for (const auto& k : snmp) {
            // The ZAZ model reads its lock from the connection table: a table
            // row that goes missing, is answered by another object or with an
            // error may count as a lost lock, and the port takes the printer
            // again on a new connection (what the old one still held is
            // given up): the job may end early then.
            const std::string kind = k.second;
            const bool relocks = f == Family::Zaz && kind != "drop" && kind != "truncate" && kind != "stale-id" &&
                                 kind != "wrong-id";
            Row r{FamilyName(f) + "_Snmp" + k.first, f, Fault::SnmpReplyFault, !relocks,
                  relocks ? std::vector<uint32_t>{MV_OK, MV_S_OFFLINE, MV_E_NOT_LOCKED} : kSucceeds};
            r.kind = kind;
            rows.push_back(r);
        }
    }
    return rows;
}

// The write seam of the TCP channel: while armed, the next piece to reach
// the socket that is not the first of a Send (its data does not start at a
// multiple of the Send's size in the job) waits there, at most 10 s, until
// released. Its row sends the job as one Send: where the channel writes
// pieces of up to 256 KiB, a Send of 64 KiB is mostly one piece.
struct WritePause {
    static std::atomic<bool> armed;
    static std::atomic<bool> holding;
    static std::atomic<bool> release;
    static std::atomic<const uint8_t*> job;
    static std::atomic<size_t> sendSize;
    static void Hook(const uint8_t* data) {
        const uint8_t* start = job.load();
        if (!armed.load() || start == nullptr || data < start || data >= start + kJobSize) return;
        if (static_cast<size_t>(data - start) % sendSize.load() == 0) return;
        if (!armed.exchange(false)) return;
        holding = true;
        for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(Ms(10));
        holding = false;
    }
};
std::atomic<bool> WritePause::armed{false};
std::atomic<bool> WritePause::holding{false};
std::atomic<bool> WritePause::release{false};
std::atomic<const uint8_t*> WritePause::job{nullptr};
std::atomic<size_t> WritePause::sendSize{kSendSize};

// The Rova model hands the printer's status words (12 bytes) and its SNMP
// value to the host as data of their own, between the printer's bytes.
const Bytes kRovaObject = {'R', 'O', 'V', 'A', 0x00, 0x01};
constexpr size_t kStatusPiece = 12 + 6;

// Length of the status piece at i: the words and the value (18 bytes), the
// value alone (6 bytes), or the words alone (12 bytes) when the next bytes go on with the stream
// (expected) or start it anew; 0 when there is none.
size_t StatusPieceAt(const Bytes& received, size_t i, uint8_t expected) {
    const size_t left = received.size() - i;
    if (left >= kStatusPiece &&
        std::equal(kRovaObject.begin(), kRovaObject.end(), received.begin() + static_cast<long>(i) + 12)) {
        return kStatusPiece;
    }
    if (left >= kRovaObject.size() &&
        std::equal(kRovaObject.begin(), kRovaObject.end(), received.begin() + static_cast<long>(i))) {
        return kRovaObject.size();  // the value alone
    }
    if (received[i] == expected) return 0;
    if (left > 12 && (received[i + 12] == expected || received[i + 12] == printersim::StreamByte(0))) return 12;
    return 0;
}

// Whether the bytes at i go on with the stream somewhere ahead of index
// (the next 16 bytes match); *next gets the index after the byte at i.
bool ResumesAt(const Bytes& received, size_t i, uint64_t index, uint64_t* next) {
    const size_t run = std::min<size_t>(16, received.size() - i);
    if (run < 8) return false;
    for (uint64_t k = index + 1; k < index + (1u << 20); ++k) {
        size_t n = 0;
        while (n < run && received[i + n] == printersim::StreamByte(k + n)) ++n;
        if (n == run) {
            *next = k + 1;
            return true;
        }
    }
    return false;
}

// Checks that the printer's bytes among the received ones are runs of its
// stream, each starting again at byte 0 (a new connection starts the stream
// anew), and only one run when single; *count gets their number.
testing::AssertionResult StreamInOrder(const Bytes& received, bool single, bool rova, uint64_t* count) {
    uint64_t index = 0;
    *count = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        const size_t piece = rova ? StatusPieceAt(received, i, printersim::StreamByte(index)) : 0;
        if (piece > 0) {
            i += piece - 1;
            continue;
        }
        if (received[i] == printersim::StreamByte(index)) {
            ++*count;
            ++index;
            continue;
        }
        ++*count;
        if (!single && received[i] == printersim::StreamByte(0)) {
            index = 1;
        } else if (!single && (ResumesAt(received, i, index, &index) || ResumesAt(received, i, 0, &index))) {
            // Bytes lost with a connection the port gave up: the stream goes
            // on further ahead, never back; or a new connection's stream
            // whose first bytes came before the port had taken it.
        } else {
            std::string around;
            for (size_t k = i >= 32 ? i - 32 : 0; k < received.size() && k < i + 20; ++k) {
                around += std::to_string(received[k]) + " ";
            }
            return testing::AssertionFailure() << "byte " << i << " of the printer's data is out of order: " << around;
        }
    }
    return testing::AssertionSuccess();
}

// One Send of the job: what it answered, reported, and left in property 5.
struct SendRecord {
    uint32_t rc = 0xDEADBEEF;
    uint32_t sent = 0xDEADBEEF;
    uint32_t size = 0;
    uint64_t unsent = 0xDEADBEEF;
};

std::string Describe(const std::vector<SendRecord>& sends) {
    std::string out;
    char b[96];
    for (const SendRecord& r : sends) {
        std::snprintf(b, sizeof b, "[%08x sent %u unsent %llu] ", r.rc, r.sent,
                      static_cast<unsigned long long>(r.unsent));
        out += b;
    }
    return out;
}

class FaultMatrix : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const std::string skip = rel::MatrixSkipReason();
        if (!skip.empty()) GTEST_SKIP() << skip;
        watchdog_.reset(new testsupport::Watchdog("row " + GetParam().name, kRowWatchdogMs));
        ASSERT_EQ(ModuleRegistry(), nullptr);
        std::string error;
        printer_ = rel::StartMatrixPrinter(GetParam().family, &error);
        ASSERT_NE(printer_, nullptr) << error;
        view_.reset(new rel::PrinterView(printer_.get()));
        ASSERT_EQ(Initialize(nullptr), MV_OK);
        ASSERT_EQ(CreateControl(&recorder_, &port_), MV_OK);
        ASSERT_NE(port_, nullptr);
    }

    void TearDown() override {
        CEthernetTCP::testBeforeSend.store(nullptr);
        WritePause::armed = false;
        WritePause::release = true;
        WritePause::job = nullptr;
        if (printer_ != nullptr && UsesNft(GetParam().fault)) rel::DropUdp(printer_->Address(), 0);
        if (port_ != nullptr) DeleteControl(port_);
        while (ModuleRegistry() != nullptr && Terminate() == MV_OK) {
        }
        watchdog_.reset();
    }

    static bool UsesNft(Fault f) { return f == Fault::UdpLoss || f == Fault::SwitchesWhileUnreachable; }

    uint32_t FamilyCode() const { return GetParam().family == Family::Rova ? MV_FAMILY_ROVA : MV_FAMILY_ZAZ; }

    // Lock, retried while a fault just ended keeps the printer away.
    uint32_t LockWithin(uint32_t ms) {
        const auto end = SteadyClock::now() + Ms(ms);
        uint32_t r = port_->Lock();
        while (r != MV_OK && SteadyClock::now() < end) {
            std::this_thread::sleep_for(Ms(100));
            r = port_->Lock();
        }
        return r;
    }

    // Every job the printer holds is the host's data from the start of one
    // Send on (a piece that went out on a connection of its own would start
    // in a Send's middle), later jobs further on, none beyond what the Sends
    // reported; with exact, one job of exactly that (waiting for what is
    // still in flight to arrive).
    void ExpectPrinterJobsStartWithASend(const Bytes& job, const std::vector<SendRecord>& sends, bool exact) {
        uint64_t reported = 0;
        std::vector<uint64_t> starts;
        for (const SendRecord& r : sends) {
            starts.push_back(reported);
            reported += r.sent;
        }
        if (exact) view_->WaitUntil([&] { return view_->TotalBytes() >= reported; }, 10000);
        uint64_t end = 0;
        size_t held = 0;
        uint64_t first = 0, bytes = 0;
        for (const rel::PrinterJob& piece : view_->Jobs()) {
            if (piece.bytes == 0) continue;  // a connection that carried nothing
            bool found = false;
            for (uint64_t start : starts) {
                if (start < end || start + piece.bytes > reported) continue;
                if (piece.sha256 == printersim::Sha256::Hex(printersim::Sha256::Of(job.data() + start, piece.bytes))) {
                    found = true;
                    if (held == 0) first = start;
                    end = start + piece.bytes;
                    break;
                }
            }
            EXPECT_TRUE(found) << "the printer holds a job of " << piece.bytes
                               << " bytes that is not the host's data from the start of a Send on (the Sends: "
                               << Describe(sends) << ")";
            ++held;
            bytes = piece.bytes;
        }
        if (exact) {
            EXPECT_EQ(held, reported > 0 ? 1u : 0u) << "the printer holds the job in " << held << " pieces";
            if (held == 1) {
                EXPECT_EQ(first, 0u);
                EXPECT_EQ(bytes, reported);
            }
        }
    }

    void ExpectSensibleEvents() {
        for (const rel::Event& e : recorder_.Events()) {
            if (e.code == MV_EVENT_LOCK_STATE) {
                EXPECT_LE(e.info, MV_LOCK_LOST);
            }
            if (e.code == MV_EVENT_STATUS) {
                EXPECT_LE(e.info, MV_STATUS_OFFLINE);
            }
            EXPECT_TRUE(e.code == MV_EVENT_LOCK_STATE || e.code == MV_EVENT_STATUS || e.code == MV_EVENT_DATA ||
                        e.code == MV_EVENT_CHANNEL_ERROR)
                << std::hex << e.code;
        }
        EXPECT_GE(recorder_.Count(MV_EVENT_STATUS), 1u) << "the first poll is always reported";
    }

    std::vector<uint32_t> StatusEvents() const { return e2e::Codes(recorder_, MV_EVENT_STATUS); }
    std::vector<uint32_t> LockEvents() const { return e2e::Codes(recorder_, MV_EVENT_LOCK_STATE); }
    bool Saw(uint32_t code, uint32_t info) const {
        for (const rel::Event& e : recorder_.Events()) {
            if (e.code == code && e.info == info) return true;
        }
        return false;
    }

    // Strikes the row's fault.
    void Strike(const Row& row, const std::function<bool()>& sendDone) {
        switch (row.fault) {
        case Fault::OfflineMidSend: Run("offline all"); break;
        case Fault::ResetMidSend: Run("rst"); break;
        case Fault::RebootWhileLocked: Run("reboot 800"); break;
        case Fault::OutageWhileLocked:
            // Until the Send gives up and the port has seen the printer go
            // offline (a Send may give up first, at its limit): a short outage
            // the connection rides out.
            Run("outage on");
            view_->WaitUntil(sendDone, 15000);
            recorder_.WaitFor(MV_EVENT_STATUS, MV_STATUS_OFFLINE, 10000);
            Run("outage off");
            break;
        case Fault::SilentConnectionLoss: Run("forget silent"); break;
        case Fault::ConnectionForgotten: Run("forget"); break;
        case Fault::LockStolen:
            Run("forget silent");
            Run("lock " + rel::AddressText(rel::TestAddress(200)));
            break;
        case Fault::StrayDatagrams: Run("malformed stray 30"); break;
        case Fault::SpoofedDatagrams: Run("malformed source 8"); break;
        case Fault::MalformedControl: Run("malformed " + row.kind + " 3"); break;
        case Fault::SnmpReplyFault:
            Run("snmp " + row.kind);
            std::this_thread::sleep_for(Ms(600));
            Run("snmp off");
            break;
        case Fault::SuspendResume: {
            CInstanceManager* registry = ModuleRegistry();
            ASSERT_NE(registry, nullptr);
            registry->NotifyPowerEvent(0, 0, 0);
            std::this_thread::sleep_for(Ms(300));
            registry->NotifyPowerEvent(1, 0, 0);
            break;
        }
        case Fault::SwitchesWhileUnreachable:
            // Every datagram to the printer fails to leave (the status
            // poll's send fails: a channel error on the status thread).
            EXPECT_TRUE(rel::DropUdp(printer_->Address(), 100)) << "nft could not add the drop rule";
            std::this_thread::sleep_for(Ms(3000));
            rel::DropUdp(printer_->Address(), 0);
            break;
        case Fault::SwitchesInSlowPollReset:
            // Polls that wait for answers that never come, and a reset
            // under one of them: the receive thread's channel error arrives
            // while the status thread is about to drop the connection.
            Run("drop 1000");
            std::this_thread::sleep_for(Ms(250));
            Run("rst");
            std::this_thread::sleep_for(Ms(1000));
            Run("drop 0");
            break;
        case Fault::ReconnectUnderWrite: {
            // A piece held between the port's connection check and the
            // socket while the printer resets the connection and the port
            // takes it again on a new one.
            const size_t before = view_->Jobs().size();
            if (!WritePause::holding.load() && !WritePause::armed.load()) {
                WritePause::release = false;
                WritePause::armed = true;
            }
            EXPECT_TRUE(view_->WaitUntil([&] { return WritePause::holding.load(); }, 5000)) << "no write was held";
            Run("rst");
            EXPECT_TRUE(view_->WaitUntil([&] { return view_->Jobs().size() > before && view_->ConnectionCount() == 1; },
                                         8000))
                << "the port did not connect again";
            uint64_t lock = 0;
            view_->WaitUntil(
                [&] { return port_->GetProperty(1, MV_PROP_LOCK_STATE, &lock) == MV_OK && lock == MV_LOCK_OURS; },
                3000);
            std::this_thread::sleep_for(Ms(300));
            reconnected_ = view_->Jobs().size() > before;
            WritePause::release = true;
            break;
        }
        default: break;
        }
    }

    // The reaction the row's fault must cause, beyond the job's result: the
    // proof that it struck.
    void ExpectReaction(const Row& row) {
        const bool rova = row.family == Family::Rova;
        switch (row.fault) {
        case Fault::None:
            EXPECT_TRUE(LockEvents().empty());
            EXPECT_FALSE(Saw(MV_EVENT_STATUS, MV_STATUS_OFFLINE));
            break;
        case Fault::OfflineMidSend:
        case Fault::OutageWhileLocked:
            EXPECT_TRUE(recorder_.WaitFor(MV_EVENT_STATUS, MV_STATUS_OFFLINE, 5000))
                << testing::PrintToString(StatusEvents());
            break;
        case Fault::OutageDuringLock: break;  // the Lock found no printer (checked where it was taken)
        case Fault::RebootWhileLocked:
            // A Rova port hears the printer go offline; either family takes
            // it again on a new connection.
            if (rova) {
                EXPECT_TRUE(recorder_.WaitFor(MV_EVENT_STATUS, MV_STATUS_OFFLINE, 5000))
                    << testing::PrintToString(StatusEvents());
            }
            EXPECT_TRUE(view_->WaitUntil([&] { return view_->Jobs().size() >= 2; }, 5000)) << "no new connection";
            break;
        case Fault::SuspendResume:
            // The suspend let the printer go, the resume took it again.
            EXPECT_TRUE(view_->WaitUntil([&] { return view_->Jobs().size() >= 2; }, 5000)) << "no new connection";
            break;
        case Fault::SendAfterResume: EXPECT_GE(view_->Jobs().size(), 2u); break;
        case Fault::ResetMidSend:
            // The port takes the printer again on a new connection (a reset
            // is not always a socket error: under Wine it reads as the end).
            EXPECT_TRUE(view_->WaitUntil([&] { return view_->Jobs().size() >= 2; }, 10000)) << "no new connection";
            break;
        case Fault::SilentConnectionLoss:
        case Fault::ConnectionForgotten: {
            // The port finds out and takes the printer again on a new connection.
            EXPECT_TRUE(view_->WaitUntil([&] { return view_->Jobs().size() >= 2 && view_->ConnectionCount() == 1; },
                                         10000))
                << "the connection was not rebuilt";
            uint64_t lock = 0;
            EXPECT_EQ(port_->GetProperty(1, MV_PROP_LOCK_STATE, &lock), MV_OK);
            EXPECT_EQ(lock, MV_LOCK_OURS);
            break;
        }
        case Fault::LockStolen: break;  // checked below, once the port has looked again
        case Fault::UdpLoss: EXPECT_GT(rel::DroppedUdp(), 0u) << "the loss rule dropped nothing"; break;
        case Fault::StrayDatagrams:
        case Fault::SpoofedDatagrams:
        case Fault::MalformedControl:
        case Fault::SnmpReplyFault:
            EXPECT_GT(Faulted(), 0u) << "no reply was changed by the fault";
            if (row.survives) {
                EXPECT_FALSE(Saw(MV_EVENT_STATUS, MV_STATUS_OFFLINE))
                    << "a few bad replies took the printer for offline";
            }
            break;
        case Fault::SlowReceiver: EXPECT_GT(recorder_.SlowedEvents(), 0u); break;
        case Fault::ReceiverCallsBack:
            EXPECT_GT(recorder_.NestedCalls(), 0u) << "no event called back";
            EXPECT_EQ(recorder_.NestedWrong(), 0u) << "a call from inside an event got a wrong answer";
            break;
        case Fault::SwitchesWhileUnreachable:
        case Fault::SwitchesInSlowPollReset:
            EXPECT_GE(recorder_.Count(MV_EVENT_CHANNEL_ERROR), 1u) << "no channel error was reported";
            EXPECT_GT(recorder_.SwitchWrites(), 0u) << "no event wrote the switches";
            EXPECT_EQ(recorder_.SwitchRefused(), 0u) << "a switch written from inside an event was refused with "
                                                     << std::hex << recorder_.LastSwitchRefusal();
            break;
        case Fault::ReconnectUnderWrite:
            EXPECT_TRUE(reconnected_) << "the connection was not replaced under the held write";
            break;
        default: break;
        }
    }

    uint64_t Faulted() { return FieldOf("faulted") - faultedBefore_; }
    uint64_t FieldOf(const std::string& name) {
        const std::string report = view_->Command("status");
        const size_t at = report.find(" " + name + " ");
        return at == std::string::npos ? 0 : std::strtoull(report.c_str() + at + name.size() + 2, nullptr, 10);
    }

    // One simulator command; a fault that cannot be set fails the row.
    void Run(const std::string& line) {
        const std::string answer = view_->Command(line);
        EXPECT_EQ(answer.compare(0, 2, "ok"), 0) << line << ": " << answer;
    }

    std::unique_ptr<testsupport::Watchdog> watchdog_;
    std::unique_ptr<rel::MatrixPrinter> printer_;
    std::unique_ptr<rel::PrinterView> view_;
    rel::Recorder recorder_;
    IPortControl* port_ = nullptr;
    uint64_t faultedBefore_ = 0;
    bool reconnected_ = false;
};

TEST_P(FaultMatrix, KeepsTheHostsPromises) {
    const Row& row = GetParam();
    rel::OpenRecord open(printer_->Address(), FamilyCode());
    if (row.fault == Fault::UdpLoss || row.fault == Fault::MalformedControl || row.fault == Fault::SnmpReplyFault ||
        row.fault == Fault::StrayDatagrams || row.fault == Fault::SpoofedDatagrams) {
        // Lost or unreadable replies count as failures: a host on a lossy
        // network sets thresholds that ride them out.
        open.ethernet.offlineFailures = open.ethernet.boardOfflineFailures = 12;
        open.ethernet.busyFailures = open.ethernet.boardBusyFailures = 12;
    }
    if (row.fault == Fault::UdpLoss) {
        ASSERT_TRUE(rel::DropUdp(printer_->Address(), 30)) << "nft could not add the loss rule";
    }
    faultedBefore_ = FieldOf("faulted");
    ASSERT_EQ(port_->Open(&open.record, 0x5107), MV_OK);

    if (row.fault == Fault::OutageDuringLock) {
        Run("outage on");
        // A printer that cannot be reached still counts as locked for the
        // host (time-out, offline); the supervision takes it once it answers.
        const uint32_t r = port_->Lock();
        EXPECT_TRUE(r == MV_OK || r == MV_E_TIMEOUT || r == MV_S_OFFLINE) << std::hex << r;
        EXPECT_EQ(view_->ConnectionCount(), 0u);
        Run("outage off");
        uint64_t status = MV_STATUS_OFFLINE;
        view_->WaitUntil(
            [&] {
                return port_->GetProperty(1, MV_PROP_PRINTER_STATUS, &status) == MV_OK && status == MV_STATUS_ONLINE;
            },
            10000);
    }
    if (row.fault == Fault::CloseDuringUdpRequest) {
        ASSERT_EQ(LockWithin(5000), MV_OK);
        Run("drop 1000");
        // A raw request to the echo port with a 20 s time-out that no reply
        // ends: Close cuts it.
        Bytes request = {7, 0, 0x20, 0x4E, 0, 0, 'p', 'i', 'n', 'g'};
        uint8_t reply[64];
        uint32_t replyLength = 0;
        uint32_t udp = 0;
        std::thread pending([&] {
            udp = port_->ExtendFunction(1, 1, request.data(), static_cast<uint32_t>(request.size()), reply,
                                        sizeof reply, &replyLength);
        });
        view_->WaitUntil([&] { return view_->EchoRequests() > 0; }, 3000);
        const auto start = SteadyClock::now();
        EXPECT_EQ(port_->Close(), MV_OK);
        pending.join();
        EXPECT_LT(SteadyClock::now() - start, Ms(15000)) << "Close waited for the request's time-out";
        EXPECT_EQ(udp, MV_E_CANCELLED) << std::hex << udp;
        EXPECT_EQ(replyLength, 0u);
        Run("clear");
        ASSERT_EQ(port_->Open(&open.record, 0x5107), MV_OK);
    }
    if (row.fault == Fault::SlowReceiver) recorder_.slowMs = 1000;
    if (row.fault == Fault::ReceiverCallsBack) recorder_.callBack = port_;
    if (row.fault == Fault::SwitchesWhileUnreachable || row.fault == Fault::SwitchesInSlowPollReset) {
        recorder_.switches = port_;
    }
    if (row.fault == Fault::ReconnectUnderWrite) CEthernetTCP::testBeforeSend.store(&WritePause::Hook);

    ASSERT_EQ(LockWithin(row.fault == Fault::UdpLoss ? 20000 : 5000), MV_OK);
    Run("stream 20000");
    const bool beforeJob = row.fault == Fault::SwitchesWhileUnreachable || row.fault == Fault::SwitchesInSlowPollReset;
    if (beforeJob) {
        view_->WaitUntil([&] { return recorder_.Count(MV_EVENT_DATA) > 0; }, 5000);
        Strike(row, [] { return true; });
        uint64_t status = MV_STATUS_OFFLINE;
        EXPECT_TRUE(view_->WaitUntil(
            [&] {
                return port_->GetProperty(1, MV_PROP_PRINTER_STATUS, &status) == MV_OK && status == MV_STATUS_ONLINE;
            },
            10000));
        EXPECT_TRUE(view_->WaitUntil([&] { return view_->ConnectionCount() == 1; }, 10000)) << "not taken again";
        // The printer's data as it comes on the new connection.
        recorder_.ForgetReceived();
    }

    std::thread resume;
    if (row.fault == Fault::SendAfterResume) {
        // The job starts on the resume's connection at once, while the
        // resume's lock still waits for the printer to name this computer.
        Run("stream off");
        CInstanceManager* registry = ModuleRegistry();
        ASSERT_NE(registry, nullptr);
        registry->NotifyPowerEvent(0, 0, 0);
        ASSERT_TRUE(view_->WaitUntil([&] { return view_->ConnectionCount() == 0; }, 5000));
        const size_t before = view_->Jobs().size();
        resume = std::thread([registry] { registry->NotifyPowerEvent(1, 0, 0); });
        EXPECT_TRUE(view_->WaitUntil([&] { return view_->Jobs().size() > before; }, 5000))
            << "the resume did not connect";
        // The printer's data as it comes on the new connection.
        recorder_.ForgetReceived();
        Run("stream 20000");
    }

    const Bytes job = testsupport::RandomJob(kJobSize, static_cast<uint32_t>(std::hash<std::string>()(row.name)));
    WritePause::job = job.data();
    const bool portGoes = row.fault == Fault::DeleteDuringSend || row.fault == Fault::TerminateWithPorts;
    const size_t pieces = portGoes || row.fault == Fault::ReconnectUnderWrite ? 1 : kJobSize / kSendSize;
    const size_t pieceSize = kJobSize / pieces;
    WritePause::sendSize = pieceSize;
    if (row.fault == Fault::ReconnectUnderWrite && row.family == Family::Zaz) {
        // ZAZ pieces of up to 256 KiB all reach the system's send buffer
        // before the printer has read 64 KiB: the seam holds the second one
        // from the start.
        WritePause::release = false;
        WritePause::armed = true;
    }
    std::vector<SendRecord> sends(pieces);
    std::atomic<size_t> made{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (size_t k = 0; k < pieces; ++k) {
            SendRecord& r = sends[k];
            r.size = static_cast<uint32_t>(pieceSize);
            r.rc = port_->Send(1, kSendLimitMs, job.data() + k * pieceSize, r.size, &r.sent);
            made = k + 1;
            if (portGoes) return;  // the port is gone
            port_->GetProperty(1, MV_PROP_UNSENT_BYTES, &r.unsent);
            if (r.rc != MV_OK) break;
        }
        done = true;
    });
    // The fault strikes once the printer has taken some of the job. Until
    // then nothing disturbs the lock (the loss row's fault is on from the
    // start): a lock-state event, lost or held by someone else, is a false
    // report. No event ever says "ours", so none is waited for.
    view_->WaitUntil([&] { return view_->TotalBytes() >= kFaultAfter; }, 10000);
    if (row.fault != Fault::UdpLoss && !beforeJob) {
        EXPECT_TRUE(recorder_.LockEvents().empty()) << "a lock-state event before the fault";
    }
    if (portGoes) {
        EXPECT_GE(view_->ConnectionCount(), 1u);
        if (row.fault == Fault::TerminateWithPorts) {
            // The last Terminate ends the port left as DeleteControl does.
            EXPECT_EQ(Terminate(), MV_OK);
            EXPECT_EQ(ModuleRegistry(), nullptr);
        } else {
            EXPECT_EQ(DeleteControl(port_), MV_OK);
        }
        port_ = nullptr;
        sender.join();
        ASSERT_NE(sends[0].sent, 0xDEADBEEFu) << "the Send did not report its count";
        EXPECT_EQ(sends[0].rc, MV_E_CANCELLED) << std::hex << sends[0].rc;
        // The printer is let go.
        EXPECT_TRUE(view_->WaitUntil([&] { return view_->ConnectionCount() == 0; }, 10000));
        ExpectPrinterJobsStartWithASend(job, sends, false);
        return;
    }
    if (!beforeJob) Strike(row, [&] { return done.load(); });
    sender.join();
    if (resume.joinable()) resume.join();
    sends.resize(made.load());
    ASSERT_FALSE(sends.empty());

    // Each Send's count, and property 5 beside it, add up to its size; the
    // job's last Send answers as the row expects.
    for (const SendRecord& r : sends) {
        ASSERT_NE(r.sent, 0xDEADBEEFu) << "a Send did not report its count (rc " << std::hex << r.rc << ")";
        EXPECT_LE(r.sent, r.size);
        if (r.rc == MV_OK) {
            EXPECT_EQ(r.sent, r.size);
        }
        EXPECT_EQ(r.sent + r.unsent, r.size) << Describe(sends);
    }
    const uint32_t outcome = sends.back().rc;
    EXPECT_NE(std::find(row.results.begin(), row.results.end(), outcome), row.results.end())
        << "the job ended with " << std::hex << outcome << ": " << Describe(sends) << "; status events "
        << testing::PrintToString(StatusEvents()) << ", lock-state events " << testing::PrintToString(LockEvents());
    if (row.results == kSucceeds) {
        EXPECT_EQ(sends.size(), pieces);
    }

    // The printer's data: in order, and all of it where the connection lived.
    Run("stream off");
    recorder_.slowMs = 0;  // what a slow host left queued must still arrive
    const bool rova = row.family == Family::Rova;
    uint64_t count = 0;
    if (row.survives) {
        const uint64_t streamed = view_->StreamSent();
        view_->WaitUntil(
            [&] {
                StreamInOrder(recorder_.Received(), true, rova, &count);
                return count >= streamed;
            },
            10000);
        EXPECT_TRUE(StreamInOrder(recorder_.Received(), true, rova, &count));
        EXPECT_EQ(count, streamed) << "printer data lost";
    } else {
        EXPECT_TRUE(StreamInOrder(recorder_.Received(), false, rova, &count));
    }

    ExpectPrinterJobsStartWithASend(job, sends, row.survives || row.results == kSucceeds);
    ExpectSensibleEvents();
    ExpectReaction(row);
    if (row.fault == Fault::LockStolen) {
        uint64_t lock = 0;
        EXPECT_TRUE(view_->WaitUntil(
            [&] { return port_->GetProperty(1, MV_PROP_LOCK_STATE, &lock) == MV_OK && lock == MV_LOCK_OTHER; }, 10000))
            << "lock state " << lock;
        EXPECT_TRUE(view_->WaitUntil(
            [&] {
                return e2e::InOrder(LockEvents(), {MV_LOCK_LOST, MV_LOCK_OTHER});
            },
            5000))
            << testing::PrintToString(LockEvents());
    }

    // Once the fault is gone the port prints again, byte for byte.
    recorder_.slowMs = 0;
    recorder_.callBack = nullptr;
    CEthernetTCP::testBeforeSend.store(nullptr);
    Run("clear");
    if (row.fault == Fault::UdpLoss) rel::DropUdp(printer_->Address(), 0);
    port_->Unlock();
    view_->WaitUntil([&] { return view_->ConnectionCount() == 0; }, 5000);
    const size_t before = view_->Jobs().size();
    const uint64_t held = view_->TotalBytes();
    uint64_t status = MV_STATUS_OFFLINE;
    EXPECT_TRUE(view_->WaitUntil(
        [&] { return port_->GetProperty(1, MV_PROP_PRINTER_STATUS, &status) == MV_OK && status == MV_STATUS_ONLINE; },
        10000))
        << "the printer is back, yet the port reports status " << status;
    if (row.fault == Fault::RebootWhileLocked && row.family == Family::Rova) {
        EXPECT_TRUE(e2e::InOrder(StatusEvents(), {MV_STATUS_ONLINE, MV_STATUS_OFFLINE, MV_STATUS_ONLINE}))
            << testing::PrintToString(StatusEvents());
    }
    ASSERT_EQ(LockWithin(10000), MV_OK);
    const Bytes small = testsupport::RandomJob(20000, 7);
    uint32_t again = 0;
    EXPECT_EQ(port_->Send(1, 0xFFFFFFFF, small.data(), static_cast<uint32_t>(small.size()), &again), MV_OK);
    EXPECT_EQ(again, small.size());
    EXPECT_EQ(port_->Unlock(), MV_OK);
    std::vector<rel::PrinterJob> jobs;
    EXPECT_TRUE(view_->WaitUntil(
        [&] {
            jobs = view_->Jobs();
            return jobs.size() > before && jobs.back().finished;
        },
        10000));
    EXPECT_EQ(view_->TotalBytes() - held, small.size());
    if (jobs.size() > before) {
        EXPECT_EQ(jobs.back().sha256, rel::PrefixHash(small, small.size()));
    }
    if (row.fault == Fault::ReceiverCallsBack) {
        // Another thread deletes the port while its events keep calling back.
        ASSERT_EQ(LockWithin(5000), MV_OK);
        const uint64_t nested = recorder_.NestedCalls();
        recorder_.callBack = port_;
        Run("stream 20000");
        EXPECT_TRUE(view_->WaitUntil([&] { return recorder_.NestedCalls() > nested + 14; }, 5000));
        uint32_t deleted = 0;
        std::thread host([&] { deleted = DeleteControl(port_); });
        host.join();
        EXPECT_EQ(deleted, MV_OK);
        port_ = nullptr;
        recorder_.callBack = nullptr;
        EXPECT_EQ(recorder_.NestedWrong(), 0u);
        return;
    }
    EXPECT_EQ(port_->Close(), MV_OK);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(Rows()), testsupport::NameFromName());

}  // namespace
