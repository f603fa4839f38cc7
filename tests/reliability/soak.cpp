// Soak run: many ports on one simulator, random host operations from several
// threads, random faults on half of the printers, for a fixed time.
//
//   reliability_soak [--ports N] [--threads N] [--seconds N] [--seed N]
//                    [--check-memory] [--stall-seconds N] [--report-seconds N]
//
// Runs inside the test network (scripts/netns-run.sh): printer i is
// 10.77.0.i, one port per printer. Printers 1..N/2 get faults; the others
// never do, and for them every byte a Send reports must have reached the
// printer, in order, job by job (hash of each lock session). A watchdog
// prints every thread's stack and fails the run when a host operation stays
// inside the module longer than the stall limit. After warm-up and at the
// end the workers pause, every port is deleted and the memory is read; with
// --check-memory the heap in use must not grow between the two. At the end
// it prints the figures (operations, faults, memory at start, after warm-up
// and at the end) and exits 0 when every check held, 1 otherwise, 77
// outside the network.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "marvane/marvane.h"
#include "printer.h"
#include "reliability/host.h"
#include "sha256.h"

namespace {

using printersim::Printer;
using rel::Bytes;
using SteadyClock = std::chrono::steady_clock;

struct Options {
    uint32_t ports = 250;
    uint32_t threads = 8;
    uint32_t seconds = 60;
    uint32_t seed = 1;
    uint32_t stallSeconds = 120;
    uint32_t reportSeconds = 60;
    bool checkMemory = false;
};

enum Op { kCreate, kOpen, kLock, kSend, kCancel, kUnlock, kClose, kDelete, kSetProperty, kGetProperty, kOpCount };
const char* const kOpNames[kOpCount] = {"create", "open",  "lock",   "send",         "cancel",
                                        "unlock", "close", "delete", "set-property", "get-property"};

// The host's receiver: counts what arrives and keeps nothing, so that the
// soak's own memory does not grow with the events of an hour.
class EventCounter : public IPortEventReceiver {
public:
    uint64_t OnEvent(uint32_t code, uint32_t, void*, uint32_t size, void* data) override {
        events.fetch_add(1);
        if (code == MV_EVENT_DATA && data != nullptr) dataBytes.fetch_add(size);
        return 0;
    }
    static std::atomic<uint64_t> events;
    static std::atomic<uint64_t> dataBytes;
};
std::atomic<uint64_t> EventCounter::events{0};
std::atomic<uint64_t> EventCounter::dataBytes{0};

// One port and what the host knows about it. Cancel and property reads hold
// life shared and run beside everything but a deletion; the other operations
// also hold ops, which keeps the test's own bookkeeping in step.
struct Slot {
    std::shared_timed_mutex life;
    std::mutex mutex;
    std::atomic<IPortControl*> port{nullptr};
    EventCounter receiver;
    std::unique_ptr<rel::OpenRecord> record;
    bool open = false;
    bool locked = false;  // a Lock succeeded and no Unlock/Close/Delete came since
    // Lock sessions of a printer without faults: the bytes each reported sent.
    printersim::Sha256 session;
    uint64_t sessionBytes = 0;
    // Non-empty sessions the printer has not finished yet: (bytes, hash).
    std::deque<std::pair<uint64_t, printersim::Sha256::Digest>> sessions;
    uint64_t sentTotal = 0;
    uint32_t jobSeed = 0;
    bool mismatch = false;  // a job differed from its session; reported once
};

struct Figures {
    std::array<std::atomic<uint64_t>, kOpCount> ops{};
    std::atomic<uint64_t> faults{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> jobsChecked{0};  // printers' jobs matched with their lock sessions
};

std::atomic<bool> g_stop{false};
Figures g_figures;

void Fail(const std::string& what) {
    g_figures.failures.fetch_add(1);
    std::fprintf(stderr, "soak: FAILED: %s\n", what.c_str());
}

// What the process holds at one moment. Resident memory also moves with the
// allocator's arenas (one per busy thread) and their fragmentation; the heap
// in use counts only the blocks the program holds, which is what a leak grows.
struct Memory {
    uint64_t residentKiB = 0;
    uint64_t heapInUse = 0;   // bytes in allocated blocks, mapped ones included
    uint64_t heapSystem = 0;  // bytes the allocator has from the system
    uint32_t arenas = 0;
    uint64_t trimmedKiB = 0;  // resident once the allocator gave its free pages back (quiet points only)
};

uint32_t ArenaCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return 0;
    malloc_info(0, out);
    std::fclose(out);
    uint32_t n = 0;
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
    std::free(text);
    return n;
}

Memory ReadMemory() {
    Memory m;
    m.residentKiB = rel::ResidentKiB();
    const struct mallinfo2 info = mallinfo2();
    m.heapInUse = info.uordblks + info.hblkhd;
    m.heapSystem = info.arena + info.hblkhd;
    m.arenas = ArenaCount();
    return m;
}

std::string MemoryText(const Memory& m) {
    return std::to_string(m.residentKiB) + " KiB resident" +
           (m.trimmedKiB != 0 ? " (" + std::to_string(m.trimmedKiB) + " KiB once free heap pages are returned)" : "") +
           ", " + std::to_string(m.heapInUse / 1024) + " KiB heap in use (" + std::to_string(m.heapSystem / 1024) +
           " KiB from the system, " + std::to_string(m.arenas) + " arenas)";
}

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count());
}

// Prints every thread's stack of this process (gdb attached from outside).
void DumpAllStacks() {
    // The program through /proc, so that the symbols are found even when
    // the file was rebuilt while the run went on.
    const std::string pid = std::to_string(getpid());
    const std::string command = "gdb /proc/" + pid + "/exe -p " + pid +
                                " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 1>&2 2>/dev/null";
    std::fprintf(stderr, "soak: watchdog: stacks of every thread follow\n");
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "soak: watchdog: gdb could not attach\n");
}

// Growth of the heap in use between the two quiet points that fails the
// run. The two readings differ by well under 100 KiB; a leak of one byte per
// operation passes this limit within the hour of `make soak` (over a million
// operations), one of 20 bytes within the minute of the plain CTest run.
constexpr int64_t kHeapGrowthLimit = 256 * 1024;
// The least a run must have printed to count: a module whose Open, Lock or
// Send always failed would otherwise pass with nothing checked.
constexpr uint64_t kMinBytesSent = 1024 * 1024;

// Lets the main thread stop the workers between two operations.
class Pause {
public:
    // Returns once that many workers wait in Point.
    void Hold(size_t workers) {
        std::unique_lock<std::mutex> lock(mutex_);
        holding_ = true;
        changed_.wait(lock, [&] { return waiting_ == workers; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    void Point() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!holding_) return;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        --waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    size_t waiting_ = 0;
};

class Soak {
public:
    Soak(const Options& options) : options_(options), slots_(options.ports) {}

    bool Start() {
        for (uint32_t i = 0; i < options_.ports; ++i) {
            printersim::PrinterConfig c;
            c.family = i % 2 == 0 ? printersim::Family::Rova : printersim::Family::Zaz;
            c.address = rel::TestAddress(i + 1);
            c.capacity = 32 * 1024;
            // Every fourth printer drains slowly, so that Sends wait for its buffer.
            c.drainRate = i % 4 == 3 ? 512 * 1024 : 0;
            c.resetDownMs = 300;
            // The simulators live in this process and the soak reads none of
            // their request records: keeping none keeps their memory out of
            // the soak's reading.
            c.requestRecords = 0;
            std::string error;
            Printer* p = sim_.AddPrinter(c, &error);
            if (p == nullptr) {
                Fail("printer " + rel::AddressText(c.address) + ": " + error);
                return false;
            }
            printers_.push_back(p);
            slots_[i].record.reset(new rel::OpenRecord(c.address, i % 2 == 0 ? MV_FAMILY_ROVA : MV_FAMILY_ZAZ));
            // 250 ports poll at once, under a sanitizer on two cores: time
            // enough that a healthy printer is never taken for a lost one.
            EthernetOpenParams& e = slots_[i].record->ethernet;
            e.statusInterval = e.offlineStatusInterval = 500;
            e.requestTimeout = e.probeTimeout = 1000;
            e.offlineFailures = e.boardOfflineFailures = e.busyFailures = e.boardBusyFailures = 5;
            slots_[i].jobSeed = i * 7919u;
        }
        return Initialize(nullptr) == MV_OK;
    }

    bool Faulty(size_t i) const { return i < options_.ports / 2; }

    void HostThread(uint32_t index) {
        std::mt19937 random(options_.seed * 1000003u + index);
        // Weights in the order of Op: mostly Sends, enough of the rest that
        // ports keep being made, opened, locked, released and deleted.
        std::discrete_distribution<int> pick({4, 8, 10, 30, 8, 6, 4, 3, 5, 6});
        while (!g_stop.load()) {
            pause_.Point();
            const size_t i = random() % slots_.size();
            const Op op = static_cast<Op>(pick(random));
            inside_[index].store(NowMs());
            Run(i, op, random);
            inside_[index].store(0);
            g_figures.ops[op].fetch_add(1);
        }
    }

    void Run(size_t i, Op op, std::mt19937& random) {
        Slot& s = slots_[i];
        if (op == kCancel || op == kGetProperty) {
            // Beside whatever another thread does with the port, a Send included.
            std::shared_lock<std::shared_timed_mutex> life(s.life);
            IPortControl* port = s.port.load();
            if (port == nullptr) return;
            if (op == kCancel) {
                port->CancelOperation();
            } else {
                uint64_t value = 0;
                port->GetProperty(1, static_cast<uint32_t>(random() % 6), &value);
            }
            return;
        }
        std::shared_lock<std::shared_timed_mutex> life(s.life, std::defer_lock);
        std::unique_lock<std::shared_timed_mutex> only(s.life, std::defer_lock);
        if (op == kDelete) {
            only.lock();
        } else {
            life.lock();
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        IPortControl* port = s.port.load();
        if (port == nullptr) {
            if (op != kCreate) return;
            IPortControl* made = nullptr;
            if (CreateControl(&s.receiver, &made) != MV_OK || made == nullptr) {
                Fail("CreateControl failed");
                return;
            }
            s.port.store(made);
            s.open = s.locked = false;
            return;
        }
        switch (op) {
        case kOpen:
            if (port->Open(&s.record->record, i + 1) == MV_OK) s.open = true;
            break;
        case kLock:
            if (!s.open || s.locked) break;
            if (port->Lock() == MV_OK) s.locked = true;
            break;
        case kSend: {
            if (!s.open) break;
            const size_t size = random() % (96 * 1024);
            const Bytes job = testsupport::RandomJob(size, s.jobSeed++);
            uint32_t sent = 0;
            const uint32_t rc = port->Send(1, 1000, job.data(), static_cast<uint32_t>(size), &sent);
            if (sent > size) Fail("Send reported more than the job");
            if (rc == MV_OK && sent != size) Fail("Send succeeded without sending everything");
            if (rc == MV_OK || (sent > 0 && sent <= size)) {
                s.session.Update(job.data(), sent);
                s.sessionBytes += sent;
                s.sentTotal += sent;
                g_figures.bytesSent.fetch_add(sent);
                if (sent > 0) {
                    uint64_t unsent = 0;
                    if (port->GetProperty(1, MV_PROP_UNSENT_BYTES, &unsent) == MV_OK && unsent + sent != size) {
                        Fail("sent plus unsent is not the job's size");
                    }
                }
            }
            break;
        }
        case kUnlock:
            port->Unlock();
            EndSession(i);
            break;
        case kClose:
            port->Close();
            s.open = false;
            EndSession(i);
            break;
        case kDelete:
            if (DeleteControl(port) != MV_OK) Fail("DeleteControl failed");
            s.port.store(nullptr);
            s.open = false;
            EndSession(i);
            break;
        case kSetProperty: port->SetProperty(1, 1 + static_cast<uint32_t>(random() % 3), random() % 2); break;
        default: break;
        }
    }

    // The printer's connection ends with Unlock, Close or DeleteControl.
    void EndSession(size_t i) {
        Slot& s = slots_[i];
        s.locked = false;
        const printersim::Sha256::Digest d = s.session.Final();
        if (s.sessionBytes > 0) s.sessions.emplace_back(s.sessionBytes, d);
        s.sessionBytes = 0;
    }

    void FaultThread() {
        std::mt19937 random(options_.seed * 7u + 3);
        while (!g_stop.load()) {
            faultPause_.Point();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const size_t faulty = std::max<size_t>(1, options_.ports / 2);
            Printer* p = printers_[random() % faulty];
            switch (random() % 12) {
            case 0: p->ResetConnection(); break;
            case 1: p->ForgetConnection(random() % 2 == 0); break;
            case 2: p->SetOffline(printersim::Offline::All); break;
            case 3: p->SetBusy(true); break;
            case 4: p->DropReplies(1 + random() % 5); break;
            case 5: p->DelayReplies(1 + random() % 3, 50 + random() % 200); break;
            case 6: p->MalformReplies(static_cast<printersim::Malformed>(random() % 9), 1 + random() % 3); break;
            case 7: p->SetSnmpFault(static_cast<printersim::SnmpFault>(1 + random() % 8)); break;
            case 8: p->Reboot(200 + random() % 500); break;
            case 9: p->SetOutage(true, false); break;
            case 10: p->SetLockHeldBy(rel::TestAddress(251)); break;
            default: p->ClearFaults(); break;
            }
            g_figures.faults.fetch_add(1);
            // Faults do not pile up for ever: every so often one printer is healthy again.
            printers_[random() % faulty]->ClearFaults();
        }
        for (size_t i = 0; i < printers_.size(); ++i) printers_[i]->ClearFaults();
    }

    void Watchdog() {
        while (!g_stop.load()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const uint64_t now = NowMs();
            for (size_t t = 0; t < inside_.size(); ++t) {
                const uint64_t since = inside_[t].load();
                if (since != 0 && now - since > options_.stallSeconds * 1000ull) {
                    Fail("host thread " + std::to_string(t) + " has been inside the module for " +
                         std::to_string((now - since) / 1000) + " s: deadlock or hang");
                    DumpAllStacks();
                    std::_Exit(1);
                }
            }
        }
    }

    int Run() {
        inside_ = std::vector<std::atomic<uint64_t>>(options_.threads);
        const Memory start = ReadMemory();
        std::thread watchdog([this] { Watchdog(); });
        std::thread faults([this] { FaultThread(); });
        std::vector<std::thread> hosts;
        for (uint32_t t = 0; t < options_.threads; ++t) hosts.emplace_back([this, t] { HostThread(t); });

        // Warm-up: a fifth of the time (at most two minutes). The memory is
        // judged at two quiet points, after warm-up and at the end: the
        // workers wait, every port is deleted and the printers settle, so
        // that both readings see the same state (no port, no job in flight).
        // While the workers run, the heap moves by megabytes with the number
        // of open ports and the jobs in flight.
        const auto begin = SteadyClock::now();
        const uint32_t warmSeconds = std::min<uint32_t>(options_.seconds / 5, 120);
        uint64_t lastReport = NowMs();
        Memory warm;
        uint64_t warmOps = 0;
        for (uint32_t second = 1; second <= options_.seconds && g_figures.failures.load() == 0; ++second) {
            std::this_thread::sleep_until(begin + std::chrono::seconds(second));
            if (second == warmSeconds) {
                // Faults first, and cleared, so that no host operation waits
                // behind one that nothing would end.
                faultPause_.Hold(1);
                for (Printer* p : printers_) p->ClearFaults();
                pause_.Hold(options_.threads);
                warm = Quiet();
                warmOps = TotalOps();
                pause_.Release();
                faultPause_.Release();
                std::printf("soak: after warm-up (%u s, every port deleted): %s\n", second, MemoryText(warm).c_str());
                std::fflush(stdout);
            }
            if (second % 5 == 0) MatchIdleJobs();
            if (NowMs() - lastReport >= options_.reportSeconds * 1000ull) {
                lastReport = NowMs();
                std::printf("soak: %u s, %llu operations, %llu faults, %s\n", second,
                            static_cast<unsigned long long>(TotalOps()),
                            static_cast<unsigned long long>(g_figures.faults.load()), MemoryText(ReadMemory()).c_str());
                std::fflush(stdout);
            }
        }
        g_stop.store(true);
        for (auto& h : hosts) h.join();
        faults.join();

        const Memory end = Quiet();
        inside_[0].store(NowMs());
        if (Terminate() != MV_OK) Fail("Terminate failed");
        inside_[0].store(0);
        const Memory after = ReadMemory();
        const uint64_t printersChecked = CheckPrinters();
        watchdog.join();
        if (printersChecked == 0 || g_figures.jobsChecked.load() == 0) {
            Fail("no job of a printer without faults was checked");
        }
        if (g_figures.bytesSent.load() < kMinBytesSent) {
            Fail("only " + std::to_string(g_figures.bytesSent.load()) + " bytes were sent, fewer than " +
                 std::to_string(kMinBytesSent));
        }

        std::printf("soak: %u ports, %u host threads, %u s\n", options_.ports, options_.threads, options_.seconds);
        for (int op = 0; op < kOpCount; ++op) {
            std::printf("soak:   %-12s %llu\n", kOpNames[op],
                        static_cast<unsigned long long>(g_figures.ops[op].load()));
        }
        std::printf("soak: operations %llu, faults injected %llu, bytes sent %llu, events %llu (%llu data bytes)\n",
                    static_cast<unsigned long long>(TotalOps()),
                    static_cast<unsigned long long>(g_figures.faults.load()),
                    static_cast<unsigned long long>(g_figures.bytesSent.load()),
                    static_cast<unsigned long long>(EventCounter::events.load()),
                    static_cast<unsigned long long>(EventCounter::dataBytes.load()));
        std::printf("soak: memory at start: %s\n", MemoryText(start).c_str());
        std::printf("soak: memory after warm-up: %s\n", MemoryText(warm).c_str());
        std::printf("soak: memory at the end: %s\n", MemoryText(end).c_str());
        std::printf("soak: memory after Terminate: %s\n", MemoryText(after).c_str());
        const uint64_t ops = TotalOps() - warmOps;
        const int64_t heapGrowth = static_cast<int64_t>(end.heapInUse) - static_cast<int64_t>(warm.heapInUse);
        const int64_t residentGrowth = static_cast<int64_t>(end.residentKiB) - static_cast<int64_t>(warm.residentKiB);
        std::printf(
            "soak: after warm-up the heap in use grew %lld bytes over %llu operations, resident memory %lld KiB\n",
            static_cast<long long>(heapGrowth), static_cast<unsigned long long>(ops),
            static_cast<long long>(residentGrowth));
        if (options_.checkMemory && heapGrowth > kHeapGrowthLimit) {
            Fail("the heap in use grew after warm-up by more than " + std::to_string(kHeapGrowthLimit) + " bytes");
        }
        const uint64_t failures = g_figures.failures.load();
        std::printf("soak: %s\n", failures == 0 ? "passed" : "FAILED");
        return failures == 0 ? 0 : 1;
    }

    // With the workers waiting: deletes every port, lets the printers close
    // their connections, matches their jobs and reads the memory (the
    // lowest of a few readings, so that a log line on its way to the file
    // does not count).
    Memory Quiet() {
        inside_[0].store(NowMs());
        for (size_t i = 0; i < slots_.size(); ++i) {
            std::unique_lock<std::shared_timed_mutex> only(slots_[i].life);
            std::lock_guard<std::mutex> lock(slots_[i].mutex);
            IPortControl* port = slots_[i].port.exchange(nullptr);
            if (port != nullptr && DeleteControl(port) != MV_OK) Fail("DeleteControl failed");
            slots_[i].open = false;
            EndSession(i);
        }
        inside_[0].store(0);
        for (Printer* p : printers_) p->ClearFaults();
        for (size_t i = 0; i < printers_.size(); ++i) {
            Printer* p = printers_[i];
            const uint64_t sent = slots_[i].sentTotal;
            p->WaitUntil([&] { return p->ConnectionCount() == 0 && (Faulty(i) || p->TotalBytes() >= sent); },
                         Faulty(i) ? 2000 : 20000);
        }
        MatchIdleJobs();
        Memory low;
        for (int n = 0; n < 5; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Lowest(&low, ReadMemory());
        }
        // What the allocator keeps of freed blocks (in every arena, and
        // between blocks still in use) stays resident until it is given
        // back; resident memory then follows the highest heap use so far.
        malloc_trim(0);
        low.trimmedKiB = rel::ResidentKiB();
        return low;
    }

    // Compares the jobs a printer without faults has finished with the lock
    // sessions the host recorded, oldest first, and lets both go, so that
    // neither list grows over a long run. A printer finishes a job when its
    // connection closes, which happens inside the Unlock, Close or
    // DeleteControl that records the session: with the slot's mutex held,
    // every finished job already has its session. A faulty printer's jobs
    // are only let go (bytes a fault killed never arrive).
    void MatchJobs(size_t i) {  // slots_[i].mutex held
        Slot& s = slots_[i];
        for (const printersim::JobRecord& job : printers_[i]->TakeFinishedJobs()) {
            if (Faulty(i) || job.bytes == 0 || s.mismatch) continue;
            if (s.sessions.empty() || s.sessions.front().first != job.bytes ||
                s.sessions.front().second != job.sha256) {
                s.mismatch = true;
                Fail(printers_[i]->AddressText() + ": job " + std::to_string(job.id) + " (" +
                     std::to_string(job.bytes) + " bytes) is not the next lock session (" +
                     (s.sessions.empty() ? std::string("none") : std::to_string(s.sessions.front().first) + " bytes") +
                     ")");
                continue;
            }
            s.sessions.pop_front();
            g_figures.jobsChecked.fetch_add(1);
        }
    }

    // Matches the finished jobs of every port that no host thread is using now.
    void MatchIdleJobs() {
        for (size_t i = 0; i < slots_.size(); ++i) {
            std::unique_lock<std::mutex> lock(slots_[i].mutex, std::try_to_lock);
            if (lock.owns_lock()) MatchJobs(i);
        }
    }

    // A printer without faults holds exactly what the Sends reported, one
    // job per lock session, byte for byte. Returns how many were checked.
    uint64_t CheckPrinters() {
        uint64_t checked = 0;
        for (size_t i = 0; i < printers_.size(); ++i) {
            Printer* p = printers_[i];
            Slot& s = slots_[i];
            if (Faulty(i)) {
                // Bytes a fault killed never arrive: only what is in flight is waited for.
                p->WaitUntil([&] { return p->ConnectionCount() == 0; }, 2000);
                if (p->TotalBytes() > s.sentTotal) Fail(p->AddressText() + " holds more than was reported sent");
                continue;
            }
            p->WaitUntil([&] { return p->ConnectionCount() == 0 && p->TotalBytes() >= s.sentTotal; }, 20000);
            if (p->TotalBytes() != s.sentTotal) {
                Fail(p->AddressText() + ": " + std::to_string(p->TotalBytes()) + " bytes at the printer, " +
                     std::to_string(s.sentTotal) + " reported sent");
                continue;
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            MatchJobs(i);
            if (s.mismatch) continue;
            if (!s.sessions.empty()) {
                Fail(p->AddressText() + ": " + std::to_string(s.sessions.size()) +
                     " lock sessions that the printer never finished as jobs");
                continue;
            }
            ++checked;
        }
        std::printf("soak: %llu printers without faults checked byte for byte, %llu jobs\n",
                    static_cast<unsigned long long>(checked),
                    static_cast<unsigned long long>(g_figures.jobsChecked.load()));
        return checked;
    }

    // Keeps, field by field, the lowest of the readings.
    static void Lowest(Memory* low, const Memory& m) {
        if (low->residentKiB == 0 || m.residentKiB < low->residentKiB) low->residentKiB = m.residentKiB;
        if (low->heapInUse == 0 || m.heapInUse < low->heapInUse) low->heapInUse = m.heapInUse;
        if (low->heapSystem == 0 || m.heapSystem < low->heapSystem) low->heapSystem = m.heapSystem;
        if (low->arenas == 0 || m.arenas < low->arenas) low->arenas = m.arenas;
    }

    uint64_t TotalOps() const {
        uint64_t n = 0;
        for (const auto& o : g_figures.ops) n += o.load();
        return n;
    }

private:
    Options options_;
    printersim::Simulator sim_;
    std::vector<Printer*> printers_;
    std::vector<Slot> slots_;
    std::vector<std::atomic<uint64_t>> inside_;
    Pause pause_;       // the host threads
    Pause faultPause_;  // the fault thread
};

uint32_t Number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "0";
        if (a == "--ports") {
            options.ports = Number(next), ++i;
        } else if (a == "--threads") {
            options.threads = Number(next), ++i;
        } else if (a == "--seconds") {
            options.seconds = Number(next), ++i;
        } else if (a == "--seed") {
            options.seed = Number(next), ++i;
        } else if (a == "--stall-seconds") {
            options.stallSeconds = Number(next), ++i;
        } else if (a == "--report-seconds") {
            options.reportSeconds = std::max<uint32_t>(1, Number(next)), ++i;
        } else if (a == "--check-memory") {
            options.checkMemory = true;
        } else {
            std::fprintf(stderr, "usage: reliability_soak [--ports N] [--threads N] [--seconds N] [--seed N] "
                                 "[--stall-seconds N] [--report-seconds N] [--check-memory]\n");
            return 2;
        }
    }
    if (!rel::InsideTestNetwork()) {
        std::fprintf(stderr, "soak: runs only inside scripts/netns-run.sh\n");
        return 77;
    }
    if (options.ports < 2 || options.ports > 250 || options.threads < 1) {
        std::fprintf(stderr, "soak: 2..250 ports and at least one thread\n");
        return 2;
    }
    Soak soak(options);
    if (!soak.Start()) return 1;
    return soak.Run();
}
