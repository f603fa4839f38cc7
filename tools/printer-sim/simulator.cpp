// The simulator: its printers and the I/O threads that serve them.
#include "printer.h"

#include <algorithm>

#include "printer_parts.h"

namespace printersim {

namespace {

// One buffer of this size exists per loop and its connections share it, which works because the
// loop's thread reads them one at a time.
constexpr size_t kIoBufferSize = 256 * 1024;

}  // namespace

Simulator::Simulator() { plat::SocketStartup(); }

// The order matters: the stop flag is set under the lock, the loops are woken so they need not sit
// out their wait, and the joins come before anything is freed. After the joins no loop thread is
// left, so the rest runs without the lock.
Simulator::~Simulator() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    for (auto& loop : loops_) Wake(loop.get());
    for (auto& loop : loops_) loop->thread.join();
    printers_.clear();
    for (auto& loop : loops_) {
        loop->graveyard.clear();
        if (loop->wakeReceiver != plat::kInvalidSocket) plat::SocketClose(loop->wakeReceiver);
        if (loop->wakeSender != plat::kInvalidSocket) plat::SocketClose(loop->wakeSender);
    }
}

// Takes no lock: the wake sockets are set up before the loop is published in loops_. Callers
// release mutex_ first, so the woken thread can take it at once.
void Simulator::Wake(Loop* loop) {
    if (!loop || loop->wakeSender == plat::kInvalidSocket) return;
    const uint8_t b = 1;
    plat::SocketSendTo(loop->wakeSender, &b, 1, loop->wakeAddress);
}

void Simulator::SetLogger(std::function<void(const std::string&)> logger) {
    std::lock_guard<std::mutex> guard(mutex_);
    logger_ = std::move(logger);
}

// The simulator keeps ownership; the returned pointer stays valid until RemovePrinter or the
// destructor. On a duplicate address or a socket failure the result is null and no loop has been
// touched.
Printer* Simulator::AddPrinter(const PrinterConfig& config, std::string* error) {
    Printer* p = nullptr;
    Loop* loop = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& existing : printers_) {
            if (existing->config_.address == config.address) {
                if (error) *error = FormatAddress(config.address) + " already has a printer";
                return nullptr;
            }
        }
        std::unique_ptr<Printer> printer(new Printer(this, config));
        if (!printer->OpenSockets(error)) return nullptr;
        // Picks the least loaded loop that still has room, the earliest on a tie: loads of 3, 1
        // and 1 with a limit above 1 give the second loop.
        for (auto& l : loops_)
            if (l->printers.size() < kPrintersPerLoop && (!loop || l->printers.size() < loop->printers.size()))
                loop = l.get();
        if (!loop) {
            std::unique_ptr<Loop> fresh(new Loop);
            fresh->buffer.resize(kIoBufferSize);
            // A datagram to the loop's own loopback socket ends its wait early.
            plat::Socket r = plat::SocketOpenUdp();
            // Port 0 lets the system choose a free port, which is read back as the address Wake
            // sends to. If a step fails the receiver stays invalid and Run polls in short steps
            // instead.
            if (r != plat::kInvalidSocket && plat::SocketBind(r, {0x7F000001u, 0}) == 0 &&
                plat::SocketGetName(r, &fresh->wakeAddress) == 0 && plat::SocketSetNonBlocking(r, true) == 0) {
                fresh->wakeReceiver = r;
                fresh->wakeSender = plat::SocketOpenUdp();
            } else if (r != plat::kInvalidSocket) {
                plat::SocketClose(r);
            }
            loop = fresh.get();
            loops_.push_back(std::move(fresh));
            // The new thread blocks on mutex_ until this function releases it, so its first pass
            // already sees the printer added below.
            loop->thread = std::thread([this, loop] { Run(loop); });
        }
        p = printer.get();
        p->loop_ = loop;
        loop->printers.push_back(p);
        printers_.push_back(std::move(printer));
        p->Log(std::string(config.family == Family::Rova ? "rova" : "zaz") + " printer up, capacity " +
               std::to_string(config.capacity) + ", drain rate " + std::to_string(config.drainRate));
    }
    Wake(loop);
    return p;
}

// Does nothing if the pointer is not in printers_. Otherwise ownership moves from printers_ to the
// loop's graveyard, and the loop's thread does the deleting.
void Simulator::RemovePrinter(Printer* printer) {
    Loop* loop = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::find_if(printers_.begin(), printers_.end(), [&](const auto& p) { return p.get() == printer; });
        if (it == printers_.end()) return;
        // Ownership is taken out before the erase, which would otherwise delete the printer while
        // the loop may still point to it.
        std::unique_ptr<Printer> doomed = std::move(*it);
        printers_.erase(it);
        doomed->CloseAll();
        loop = static_cast<Loop*>(doomed->loop_);
        loop->printers.erase(std::find(loop->printers.begin(), loop->printers.end(), printer));
        // The loop may hold the pointer from its last pass; it is deleted
        // once the loop has started a new pass.
        loop->graveyard.push_back(std::move(doomed));
    }
    Wake(loop);
}

// A snapshot: the pointers are not owned, and one goes stale when its printer is removed after the
// lock is released.
std::vector<Printer*> Simulator::Printers() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Printer*> out;
    for (const auto& p : printers_) out.push_back(p.get());
    return out;
}

Printer* Simulator::Find(uint32_t address) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& p : printers_)
        if (p->config_.address == address) return p.get();
    return nullptr;
}

// Body of one loop thread. Each pass frees removed printers, runs timers, builds the poll set,
// waits, then dispatches. mutex_ is held except during the wait, so the handlers run under it and
// must not call methods that lock it, as it is not recursive.
void Simulator::Run(Loop* loop) {
    enum Kind { kWake, kListener, kControl, kSnmp, kBroadcastControl, kBroadcastSnmp, kEcho, kConnection, kForgotten };
    // Target i belongs to entry i. conn holds the connection id for kConnection, the socket value
    // for kForgotten and 0 for the rest.
    struct Target {
        Printer* printer;
        Kind kind;
        uint64_t conn;
    };
    std::vector<plat::SocketPollEntry> entries;
    std::vector<Target> targets;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // The targets of the previous pass are no longer used here, so nothing in this thread
        // still refers to these printers.
        loop->graveyard.clear();
        Clock::time_point now = Clock::now();
        // Timers run before the sockets are collected, so the poll set reflects whatever they
        // changed.
        for (Printer* p : loop->printers) p->OnTimers(now);
        entries.clear();
        targets.clear();
        auto add = [&](plat::Socket s, bool read, bool write, Target t) {
            plat::SocketPollEntry e;
            e.socket = s;
            e.wantRead = read;
            e.wantWrite = write;
            entries.push_back(e);
            targets.push_back(t);
        };
        if (loop->wakeReceiver != plat::kInvalidSocket) add(loop->wakeReceiver, true, false, {nullptr, kWake, 0});
        Clock::time_point deadline = now + std::chrono::seconds(1);
        for (Printer* p : loop->printers) {
            deadline = std::min(deadline, p->NextDeadline(now));
            // During an outage the listener and the connections are left out of the poll, while
            // the UDP sockets are still served.
            if (p->listener_ != plat::kInvalidSocket && p->outage_ == Outage::Off)
                add(p->listener_, true, false, {p, kListener, 0});
            if (p->control_ != plat::kInvalidSocket) add(p->control_, true, false, {p, kControl, 0});
            if (p->snmp_ != plat::kInvalidSocket) add(p->snmp_, true, false, {p, kSnmp, 0});
            if (p->broadcastControl_ != plat::kInvalidSocket)
                add(p->broadcastControl_, true, false, {p, kBroadcastControl, 0});
            if (p->broadcastSnmp_ != plat::kInvalidSocket) add(p->broadcastSnmp_, true, false, {p, kBroadcastSnmp, 0});
            if (p->echo_ != plat::kInvalidSocket) add(p->echo_, true, false, {p, kEcho, 0});
            // Write readiness is asked for only with output pending; an idle socket is nearly
            // always writable and would end every wait at once.
            for (const auto& c : p->connections_)
                if (p->outage_ == Outage::Off) add(c.socket, p->WantsRead(c), !c.out.empty(), {p, kConnection, c.id});
            for (const auto& f : p->forgotten_)
                if (!f.silent) add(f.socket, true, false, {p, kForgotten, static_cast<uint64_t>(f.socket)});
        }
        changed_.notify_all();
        // The cast drops fractions, so 1 is added to avoid waking before the deadline: 2.4 ms
        // becomes 3. Without it, 0.4 ms would become 0 and the loop would spin until the deadline.
        int64_t waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (deadline <= now) waitMs = 0;
        if (waitMs > 1000) waitMs = 1000;
        // With no wake socket, this bounds how long a change made by another thread goes
        // unnoticed.
        if (loop->wakeReceiver == plat::kInvalidSocket && waitMs > 20) waitMs = 20;
        // Other threads can add or remove printers only while the lock is free. The poll works on
        // the local entries, so such changes do not disturb it.
        lock.unlock();
        const int ready = plat::SocketPoll(entries.data(), entries.size(), static_cast<uint32_t>(waitMs));
        lock.lock();
        if (ready <= 0) continue;
        now = Clock::now();
        for (size_t i = 0; i < entries.size(); ++i) {
            const plat::SocketPollEntry& e = entries[i];
            if (!e.readable && !e.writable && !e.failed) continue;
            const Target& t = targets[i];
            if (t.kind == kWake) {
                uint8_t b[16];
                plat::SocketAddress from;
                // Empties the queue so that several wakes cost one pass. The receiver must be
                // non-blocking, or the last call would hang with mutex_ held.
                while (plat::SocketReceiveFrom(loop->wakeReceiver, b, sizeof b, &from) >= 0) {
                }
                continue;
            }
            Printer* p = t.printer;
            // Skips a printer removed since the poll set was built. Its memory is not freed before
            // the next pass, so no new printer can have the same address and be mistaken for it.
            if (std::find_if(loop->graveyard.begin(), loop->graveyard.end(),
                             [&](const auto& g) { return g.get() == p; }) != loop->graveyard.end())
                continue;
            switch (t.kind) {
            case kListener: p->OnAccept(now); break;
            case kControl: p->OnUdp(Proto::Control, now); break;
            case kSnmp: p->OnUdp(Proto::Snmp, now); break;
            case kBroadcastControl: p->OnUdp(Proto::Control, now, p->broadcastControl_); break;
            case kBroadcastSnmp: p->OnUdp(Proto::Snmp, now, p->broadcastSnmp_); break;
            case kEcho: p->OnUdp(Proto::Echo, now); break;
            case kForgotten: p->OnForgottenReadable(static_cast<plat::Socket>(t.conn)); break;
            case kConnection:
                if (e.writable) p->OnConnectionWritable(t.conn);
                // A failed socket that was being read goes through the read path. One that was not
                // is closed directly, after a lookup by id that copes with a connection already
                // gone.
                if (e.readable || (e.failed && e.wantRead)) {
                    p->OnConnectionReadable(t.conn, now, loop->buffer.data(), loop->buffer.size());
                } else if (e.failed) {
                    auto it = std::find_if(p->connections_.begin(), p->connections_.end(),
                                           [&](const Printer::Connection& c) { return c.id == t.conn; });
                    if (it != p->connections_.end())
                        p->CloseConnectionLocked(static_cast<size_t>(it - p->connections_.begin()), false,
                                                 "connection failed");
                }
                break;
            default: break;
            }
        }
    }
}

}  // namespace printersim
