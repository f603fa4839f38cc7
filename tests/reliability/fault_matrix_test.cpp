// The fault matrix: one printer of either family on the test network, a port
// driven only through the public interface, and one fault per row while a job
// is sent (or a lock is taken). Every row checks what a host must be able to
// rely on whatever goes wrong: the call returns within its bound, *sent plus
// the unsent count is the job's size, the printer holds a prefix of the job
// no longer than *sent (exactly *sent bytes where the connection survived),
// the printer's own data reaches the host in order, and the events make sense.
// The same rows run in the Windows build under Wine (against a printer-sim
// process beside it); matrix_printer.h says how the printer is reached.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "marvane/marvane.h"
#include "module/instance_manager.h"
#include "module/module.h"
#include "printer.h"
#include "reliability/host.h"
#include "reliability/matrix_printer.h"
#include "sha256.h"

namespace {

using printersim::Family;
using rel::Bytes;
using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kJobSize = 384 * 1024;
// The printer takes about 256 KiB/s through a 16 KiB buffer
// (StartMatrixPrinter): a job takes about one and a half seconds, long
// enough to be hit in the middle.
constexpr uint32_t kSendLimitMs = 2000;
// Bytes the printer must have taken before the fault strikes.
constexpr uint64_t kFaultAfter = 64 * 1024;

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
    DeleteDuringSend,
    CloseDuringUdpRequest,
    TerminateWithPorts,
    SlowReceiver,
    ReceiverCallsBack,
};

struct Row {
    std::string name;
    Family family;
    Fault fault;
    // The longest the call under the fault may take before the row counts it
    // as hung: generous, only a hang fails it.
    uint32_t boundMs;
    // The connection outlives the fault: the printer ends with exactly *sent bytes.
    bool survives;
    // The Send must succeed in full.
    bool completes;
    // The simulator's word for the kind of malformed control reply or SNMP fault.
    std::string kind = "";
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string FamilyName(Family f) { return f == Family::Rova ? "Rova" : "Zaz"; }

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (Family f : {Family::Rova, Family::Zaz}) {
        const std::string n = FamilyName(f);
        rows.push_back({n + "_NoFault", f, Fault::None, 30000, true, true});
        rows.push_back({n + "_OfflineMidSend", f, Fault::OfflineMidSend, 30000, false, false});
        rows.push_back({n + "_ResetMidSend", f, Fault::ResetMidSend, 30000, false, false});
        rows.push_back({n + "_RebootWhileLocked", f, Fault::RebootWhileLocked, 30000, false, false});
        rows.push_back({n + "_OutageWhileLocked", f, Fault::OutageWhileLocked, 30000, false, false});
        rows.push_back({n + "_OutageDuringLock", f, Fault::OutageDuringLock, 30000, true, false});
        rows.push_back({n + "_SilentConnectionLoss", f, Fault::SilentConnectionLoss, 30000, false, false});
        rows.push_back({n + "_ConnectionForgotten", f, Fault::ConnectionForgotten, 30000, false, false});
        rows.push_back({n + "_LockStolen", f, Fault::LockStolen, 30000, false, false});
        // With a third of the datagrams lost the printer may still be taken for
        // offline for a moment (which drops the connection): the Send then
        // ends early, and the invariants are what is left to check.
        rows.push_back({n + "_UdpLoss30", f, Fault::UdpLoss, 60000, false, false});
        rows.push_back({n + "_StrayDatagrams", f, Fault::StrayDatagrams, 30000, true, false});
        rows.push_back({n + "_SuspendResume", f, Fault::SuspendResume, 30000, false, false});
        rows.push_back({n + "_DeleteDuringSend", f, Fault::DeleteDuringSend, 30000, false, false});
        rows.push_back({n + "_CloseDuringUdpRequest", f, Fault::CloseDuringUdpRequest, 30000, true, false});
        rows.push_back({n + "_TerminateWithPorts", f, Fault::TerminateWithPorts, 30000, true, true});
        rows.push_back({n + "_SlowReceiver", f, Fault::SlowReceiver, 60000, true, true});
        rows.push_back({n + "_ReceiverCallsBack", f, Fault::ReceiverCallsBack, 30000, true, true});
    }
    rows.push_back({"Rova_SpoofedDatagrams", Family::Rova, Fault::SpoofedDatagrams, 30000, true, false});
    const std::pair<const char*, const char*> kinds[] = {
        {"Size", "size"},   {"Magic", "magic"}, {"Command", "command"}, {"Type", "type"},  {"Stray", "stray"},
        {"Source", "source"}, {"Short", "short"}, {"Length", "length"},   {"Long", "long"},
    };
    for (const auto& k : kinds) {
        Row r{std::string("Rova_Malformed") + k.first, Family::Rova, Fault::MalformedControl, 30000, true, false};
        r.kind = k.second;
        rows.push_back(r);
    }
    const std::pair<const char*, const char*> snmp[] = {
        {"NoSuchName", "nosuchname"}, {"WrongObject", "wrong"}, {"Missing", "missing"},   {"ErrorStatus", "error"},
        {"Drop", "drop"},             {"Truncate", "truncate"}, {"StaleId", "stale-id"}, {"WrongId", "wrong-id"},
    };
    for (Family f : {Family::Rova, Family::Zaz}) {
        for (const auto& k : snmp) {
            // The ZAZ model reads its lock from the connection table: a table
            // row that goes missing, is answered by another object or with an
            // error counts as a lost lock, and the port takes the printer
            // again on a new connection (what the old one still held is
            // given up).
            const std::string kind = k.second;
            const bool relocks = f == Family::Zaz && kind != "drop" && kind != "truncate" && kind != "stale-id" &&
                                 kind != "wrong-id";
            Row r{FamilyName(f) + "_Snmp" + k.first, f, Fault::SnmpReplyFault, 30000, !relocks, false};
            r.kind = kind;
            rows.push_back(r);
        }
    }
    return rows;
}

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

class FaultMatrix : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const std::string skip = rel::MatrixSkipReason();
        if (!skip.empty()) GTEST_SKIP() << skip;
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
        if (printer_ != nullptr && GetParam().fault == Fault::UdpLoss) rel::DropUdp(printer_->Address(), 0);
        if (port_ != nullptr) DeleteControl(port_);
        while (ModuleRegistry() != nullptr && Terminate() == MV_OK) {
        }
    }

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

    // The printer holds a prefix of job no longer than sent, exactly sent
    // bytes when exact (waiting for what is still in flight to arrive): its
    // jobs, one per connection, are the job's pieces in order (by hash).
    void ExpectPrinterHoldsPrefix(const Bytes& job, uint32_t sent, bool exact) {
        if (exact) view_->WaitUntil([&] { return view_->TotalBytes() >= sent; }, 10000);
        uint64_t offset = 0;
        for (const rel::PrinterJob& piece : view_->Jobs()) {
            ASSERT_LE(offset + piece.bytes, sent) << "the printer holds more than the Send reports";
            EXPECT_EQ(piece.sha256, printersim::Sha256::Hex(printersim::Sha256::Of(job.data() + offset, piece.bytes)))
                << "the printer's bytes " << offset << ".." << offset + piece.bytes << " are not the job's";
            offset += piece.bytes;
        }
        if (exact) {
            EXPECT_EQ(offset, sent);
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

    // Strikes the row's fault.
    void Strike(const Row& row) {
        switch (row.fault) {
        case Fault::OfflineMidSend: Run("offline all"); break;
        case Fault::ResetMidSend: Run("rst"); break;
        case Fault::RebootWhileLocked: Run("reboot 800"); break;
        case Fault::OutageWhileLocked:
            Run("outage on");
            std::this_thread::sleep_for(Ms(1500));
            Run("outage off");
            break;
        case Fault::SilentConnectionLoss: Run("forget silent"); break;
        case Fault::ConnectionForgotten: Run("forget"); break;
        case Fault::LockStolen:
            Run("forget silent");
            Run("lock " + rel::AddressText(rel::TestAddress(200)));
            break;
        case Fault::StrayDatagrams: Run("malformed stray 30"); break;
        case Fault::SpoofedDatagrams: Run("malformed source 30"); break;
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
        default: break;
        }
    }

    // One simulator command; a fault that cannot be set fails the row.
    void Run(const std::string& line) {
        const std::string answer = view_->Command(line);
        EXPECT_EQ(answer.compare(0, 2, "ok"), 0) << line << ": " << answer;
    }

    std::unique_ptr<rel::MatrixPrinter> printer_;
    std::unique_ptr<rel::PrinterView> view_;
    rel::Recorder recorder_;
    IPortControl* port_ = nullptr;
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
    ASSERT_EQ(port_->Open(&open.record, 0x5107), MV_OK);

    if (row.fault == Fault::OutageDuringLock) {
        Run("outage on");
        const auto start = SteadyClock::now();
        // A printer that cannot be reached still counts as locked for the
        // host (time-out, offline); the supervision takes it once it answers.
        const uint32_t r = port_->Lock();
        EXPECT_LE(SteadyClock::now() - start, Ms(row.boundMs)) << "Lock hung in a silent outage";
        EXPECT_TRUE(r == MV_OK || r == MV_E_TIMEOUT || r == MV_S_OFFLINE || r == MV_S_LOCKED_BY_OTHER)
            << std::hex << r;
        EXPECT_EQ(view_->ConnectionCount(), 0u);
        Run("outage off");
        uint64_t status = MV_STATUS_OFFLINE;
        view_->WaitUntil(
            [&] { return port_->GetProperty(1, MV_PROP_PRINTER_STATUS, &status) == MV_OK && status == MV_STATUS_ONLINE; },
            10000);
    }
    if (row.fault == Fault::CloseDuringUdpRequest) {
        ASSERT_EQ(LockWithin(5000), MV_OK);
        Run("drop 1000");
        // A raw request to the echo port with a 1500 ms time-out that no reply ends.
        Bytes request = {7, 0, 0xDC, 0x05, 0, 0, 'p', 'i', 'n', 'g'};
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
        EXPECT_LE(SteadyClock::now() - start, Ms(row.boundMs));
        // Close cuts the request: 0x80000007, unless its time ran out first.
        EXPECT_TRUE(udp == MV_E_CANCELLED || udp == MV_E_TIMEOUT) << std::hex << udp;
        EXPECT_EQ(replyLength, 0u);
        Run("clear");
        ASSERT_EQ(port_->Open(&open.record, 0x5107), MV_OK);
    }
    if (row.fault == Fault::SlowReceiver) recorder_.slowMs = 1000;
    if (row.fault == Fault::ReceiverCallsBack) recorder_.callBack = port_;

    ASSERT_EQ(LockWithin(row.fault == Fault::UdpLoss ? 20000 : 5000), MV_OK);
    Run("stream 20000");

    const Bytes job = rel::MakeJob(kJobSize, static_cast<uint32_t>(std::hash<std::string>()(row.name)));
    uint32_t sent = 0xDEADBEEF;
    uint32_t rc = 0xDEADBEEF;
    const auto start = SteadyClock::now();
    std::thread sender([&] { rc = port_->Send(1, kSendLimitMs, job.data(), static_cast<uint32_t>(job.size()), &sent); });
    // The fault strikes once the printer has taken some of the job. Until
    // then nothing disturbs the lock (the loss row's fault is on from the
    // start): a lock-state event, lost or held by someone else, is a false
    // report. No event ever says "ours", so none is waited for.
    view_->WaitUntil([&] { return view_->TotalBytes() >= kFaultAfter; }, 10000);
    if (row.fault != Fault::UdpLoss) {
        EXPECT_TRUE(recorder_.LockEvents().empty()) << "a lock-state event before the fault";
    }
    if (row.fault == Fault::DeleteDuringSend || row.fault == Fault::TerminateWithPorts) {
        // The last Terminate ends the port left as DeleteControl does.
        if (row.fault == Fault::TerminateWithPorts) {
            EXPECT_EQ(Terminate(), MV_OK);
            EXPECT_EQ(ModuleRegistry(), nullptr);
        } else {
            EXPECT_EQ(DeleteControl(port_), MV_OK);
        }
        port_ = nullptr;
        sender.join();
        EXPECT_LE(SteadyClock::now() - start, Ms(row.boundMs));
        ASSERT_NE(sent, 0xDEADBEEFu) << "the Send did not report its count";
        EXPECT_NE(rc, MV_OK);
        ExpectPrinterHoldsPrefix(job, sent, false);
        return;
    }
    Strike(row);
    sender.join();
    EXPECT_LE(SteadyClock::now() - start, Ms(row.boundMs)) << "Send hung";
    ASSERT_NE(sent, 0xDEADBEEFu) << "the Send did not report its count (rc " << std::hex << rc << ")";
    if (row.completes) {
        EXPECT_EQ(rc, MV_OK) << std::hex << rc;
    }
    if (rc == MV_OK) {
        EXPECT_EQ(sent, job.size());
    }
    uint64_t unsent = 0;
    EXPECT_EQ(port_->GetProperty(1, MV_PROP_UNSENT_BYTES, &unsent), MV_OK);
    if (sent > 0) {
        EXPECT_EQ(sent + unsent, job.size()) << "sent " << sent << " unsent " << unsent;
    }

    // The printer's data: in order, and all of it where the connection lived.
    Run("stream off");
    recorder_.slowMs = 0;  // what a slow host left queued must still arrive
    const bool rova = row.family == Family::Rova;
    uint64_t count = 0;
    if (row.survives) {
        const uint64_t streamed = view_->StreamSent();
        view_->WaitUntil([&] {
            StreamInOrder(recorder_.Received(), true, rova, &count);
            return count >= streamed;
        }, 10000);
        EXPECT_TRUE(StreamInOrder(recorder_.Received(), true, rova, &count));
        EXPECT_EQ(count, streamed) << "printer data lost";
    } else {
        EXPECT_TRUE(StreamInOrder(recorder_.Received(), false, rova, &count));
    }

    ExpectPrinterHoldsPrefix(job, sent, row.survives);
    ExpectSensibleEvents();
    if (row.fault == Fault::LockStolen) {
        uint64_t lock = 0;
        EXPECT_TRUE(view_->WaitUntil(
            [&] { return port_->GetProperty(1, MV_PROP_LOCK_STATE, &lock) == MV_OK && lock == MV_LOCK_OTHER; },
            10000))
            << "lock state " << lock;
        EXPECT_TRUE(recorder_.WaitFor(MV_EVENT_LOCK_STATE, MV_LOCK_LOST, 1000) ||
                    recorder_.WaitFor(MV_EVENT_LOCK_STATE, MV_LOCK_OTHER, 1000));
    }

    // Once the fault is gone the port prints again, byte for byte.
    recorder_.slowMs = 0;
    recorder_.callBack = nullptr;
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
    ASSERT_EQ(LockWithin(10000), MV_OK);
    const Bytes small = rel::MakeJob(20000, 7);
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
    EXPECT_EQ(port_->Close(), MV_OK);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
