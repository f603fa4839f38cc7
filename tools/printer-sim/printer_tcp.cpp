// Print data on TCP: connections, jobs, the print buffer and its drain,
// the data a printer streams back.
#include "printer.h"

#include <algorithm>

#include "printer_parts.h"

namespace printersim {

// A new job record for the connection's bytes from now on.
void Printer::StartJob(Connection& c, Clock::time_point now) {
    // A running number, not an index: it stays valid when TakeFinishedJobs removes records from
    // the front. With firstJob_ 3 and two records held, c.job is 5 and the id shown is 6. It must
    // be taken before push_back changes the size.
    c.job = firstJob_ + jobs_.size();
    JobRecord j;
    j.id = c.job + 1;
    j.peer = c.peer;
    j.start = now;
    jobs_.push_back(std::move(j));
}

// Does nothing without an open job. The connection may live on: Final() leaves the hash reset, and
// OnConnectionReadable starts a new job at the next bytes.
void Printer::FinishJob(Connection& c) {
    if (c.job == kNoJob) return;
    JobRecord& j = jobs_[c.job - firstJob_];
    j.sha256 = c.hash.Final();
    j.finished = true;
    j.end = Clock::now();
    Log("job " + std::to_string(j.id) + " from " + FormatEndpoint(j.peer) + ": " + std::to_string(j.bytes) +
        " bytes, sha256 " + j.Hex());
    c.job = kNoJob;
}

// Finishes the job, then closes and erases the connection. The erase invalidates references and
// indexes into connections_, so callers return right after it.
void Printer::CloseConnectionLocked(size_t index, bool reset, const char* why) {
    Connection& c = connections_[index];
    FinishJob(c);
    if (lingerMs_ != 0) {
        // Leaves a row that AddConnectionTable shows until lingerMs_ has passed. Above
        // kMaxTableRows the oldest row goes.
        const TableRow row{lingerState_, config_.tcpPort, c.peer.address, c.peer.port};
        lingering_.push_back({row, Clock::now() + std::chrono::milliseconds(lingerMs_)});
        if (lingering_.size() > kMaxTableRows) lingering_.erase(lingering_.begin());
    }
    // Linger with a zero timeout makes the close send a reset instead of an orderly end; it has to
    // be set before the close.
    if (reset) plat::SocketSetLinger(c.socket, true, 0);
    plat::SocketClose(c.socket);
    Log(std::string("tcp ") + FormatEndpoint(c.peer) + (reset ? " reset: " : " closed: ") + why);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Takes from pending_ what the printer has consumed since the last call, at drainRate bytes a
// second. Rate 0 means that data is consumed at once, so nothing is ever pending.
void Printer::UpdateDrain(Clock::time_point now) {
    if (config_.drainRate == 0) {
        pending_ = 0;
        drainCarry_ = 0;
        lastDrain_ = now;
        return;
    }
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - lastDrain_).count();
    // lastDrain_ stays put here, so calls less than a microsecond apart add up instead of losing
    // their time.
    if (us <= 0) return;
    lastDrain_ = now;
    // Idle time earns no credit: lastDrain_ has already moved on, so data that arrives later
    // drains from its own arrival.
    if (pending_ == 0) {
        drainCarry_ = 0;
        return;
    }
    // The loop runs at least once a second, so ten seconds bounds the product.
    if (us > 10000000) us = 10000000;
    // Counted in millionths of a byte, so that frequent calls lose nothing to rounding. At 1000
    // bytes a second, 2500 us give 2 bytes and carry 500000; the next 500 us complete the third
    // byte.
    const uint64_t budget = static_cast<uint64_t>(us) * config_.drainRate + drainCarry_;
    const uint64_t drained = budget / 1000000;
    drainCarry_ = budget % 1000000;
    if (drained >= pending_) {
        pending_ = 0;
        drainCarry_ = 0;
    } else {
        pending_ -= drained;
    }
}

// True from the moment of accept, even while LockOwnerLocked still reports 0 because the
// connection is not confirmed.
bool Printer::Held() const { return heldBy_ != 0 || !connections_.empty(); }

bool Printer::Confirmed(const Connection& c, Clock::time_point now) const {
    return confirmMs_ != kNever && now - c.since >= std::chrono::milliseconds(confirmMs_);
}

// An owner set through heldBy_ goes before a real connection. 0 means that there is no owner or
// none confirmed yet.
uint32_t Printer::LockOwnerLocked() const {
    if (heldBy_ != 0) return heldBy_;
    if (connections_.empty() || !Confirmed(connections_.front(), Clock::now())) return 0;
    return connections_.front().peer.address;
}

void Printer::CloseForgotten(size_t index, const char* why) {
    Forgotten& f = forgotten_[index];
    plat::SocketSetLinger(f.socket, true, 0);
    plat::SocketClose(f.socket);
    Log("tcp " + FormatEndpoint(f.peer) + " (forgotten) reset: " + why);
    forgotten_.erase(forgotten_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Printer::OnForgottenReadable(plat::Socket socket) {
    // Returns at the first match, as CloseForgotten erases the entry and shifts those after it.
    for (size_t i = 0; i < forgotten_.size(); ++i)
        if (forgotten_[i].socket == socket) return CloseForgotten(i, "a segment of a forgotten connection");
}

bool Printer::WantsRead(const Connection& c) const {
    if (outage_ != Outage::Off) return false;
    // While the buffer is full the socket is left unread, so TCP's own flow control slows the host
    // down.
    return config_.drainRate == 0 || config_.readPastCapacity || pending_ < config_.capacity;
}

void Printer::OnAccept(Clock::time_point now) {
    if (outage_ != Outage::Off) return;  // a pass that began before the outage
    // At most 16 per pass, so that a flood of connections cannot keep the loop here. The listener
    // is tested again each time.
    for (int i = 0; i < 16 && listener_ != plat::kInvalidSocket; ++i) {
        plat::SocketAddress peer;
        const plat::Socket s = plat::SocketAccept(listener_, &peer);
        if (s == plat::kInvalidSocket) break;
        // The connection is accepted first and then closed, so the host sees it open and end at
        // once. Held() becomes true with the first one taken, so the others of the same pass end
        // up here.
        if (Held() || down_ || offline_ == Offline::All) {
            ++rejected_;
            plat::SocketClose(s);
            Log("tcp " + FormatEndpoint(peer) + " refused: held by " + FormatAddress(LockOwnerLocked()));
            continue;
        }
        plat::SocketSetNonBlocking(s, true);
        plat::SocketSetOptionInt(s, plat::sockopt::kIpProtoTcp, plat::sockopt::kTcpNoDelay, 1);
        if (config_.receiveBuffer != 0)
            plat::SocketSetOptionInt(s, plat::sockopt::kSolSocket, plat::sockopt::kReceiveBuffer,
                                     static_cast<int>(std::min<uint32_t>(config_.receiveBuffer, 1u << 30)));
        Connection c;
        // Later events name the connection by this id, since its index in connections_ can change.
        c.id = nextConnId_++;
        c.socket = s;
        c.peer = peer;
        c.lastData = now;
        c.keepAliveAt = now;
        c.since = now;
        // The job begins at accept, so a connection that sends nothing still leaves a record with
        // 0 bytes.
        StartJob(c, now);
        c.out = config_.connectData;
        connections_.push_back(std::move(c));
        Log("tcp " + FormatEndpoint(peer) + " connected, takes the lock" +
            (config_.connectData.empty() ? "" : ", sends " + std::to_string(config_.connectData.size()) + " bytes"));
    }
}

// Reads up to eight buffers per call, so that one busy host does not hold the loop. Each round
// looks the connection up and drains the buffer before it reads.
void Printer::OnConnectionReadable(uint64_t connId, Clock::time_point now, uint8_t* buffer, size_t bufferSize) {
    if (outage_ != Outage::Off) return;
    for (int round = 0; round < 8; ++round) {
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const Connection& c) { return c.id == connId; });
        if (it == connections_.end()) return;
        const size_t index = static_cast<size_t>(it - connections_.begin());
        Connection& c = *it;
        UpdateDrain(now);
        size_t want = bufferSize;
        if (config_.drainRate != 0 && !config_.readPastCapacity) {
            if (pending_ >= config_.capacity) return;
            // Reads no more than fits: with capacity 1000 and 900 pending, at most 100 bytes. The
            // rest stays in the socket.
            want = std::min<uint64_t>(want, config_.capacity - pending_);
        }
        const int64_t n = plat::SocketReceive(c.socket, buffer, want, true);
        if (n == 0) {
            CloseConnectionLocked(index, false, "closed by the host");
            return;
        }
        if (n < 0) {
            const int e = plat::SocketLastError();
            // An empty socket is no failure; the connection stays open.
            if (e != plat::sockerr::kWouldBlock)
                CloseConnectionLocked(index, false, ("receive error " + std::to_string(e)).c_str());
            return;
        }
        if (c.job == kNoJob) StartJob(c, now);
        JobRecord& j = jobs_[c.job - firstJob_];
        const size_t got = static_cast<size_t>(n);
        j.bytes += got;
        c.hash.Update(buffer, got);
        if (config_.keepData) j.data.insert(j.data.end(), buffer, buffer + got);
        totalBytes_ += got;
        if (config_.drainRate != 0) {
            pending_ += got;
            // Reached only with readPastCapacity. Capacity 1000, 900 pending and 300 received
            // leave 1000 pending and add 200 to overflow_.
            if (pending_ > config_.capacity) {
                overflow_ += pending_ - config_.capacity;
                pending_ = config_.capacity;
            }
        }
        c.lastData = now;
        c.dataSinceEcho = true;
        if (got < want) return;  // the socket is empty for now
    }
}

void Printer::OnConnectionWritable(uint64_t connId) {
    if (outage_ != Outage::Off) return;
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const Connection& c) { return c.id == connId; });
    if (it == connections_.end() || it->out.empty()) return;
    const int64_t n = plat::SocketSend(it->socket, it->out.data() + it->outSent, it->out.size() - it->outSent, true);
    if (n < 0) {
        const int e = plat::SocketLastError();
        if (e != plat::sockerr::kWouldBlock)
            CloseConnectionLocked(static_cast<size_t>(it - connections_.begin()), false,
                                  ("send error " + std::to_string(e)).c_str());
        return;
    }
    // The socket may take a part only; outSent remembers how far it got, and the queue is emptied
    // once everything has gone.
    it->outSent += static_cast<size_t>(n);
    if (it->outSent >= it->out.size()) {
        it->out.clear();
        it->outSent = 0;
    }
}

// Queues generated bytes on the first connection at streamRate_ bytes a second, with the fraction
// carried over as in UpdateDrain.
void Printer::UpdateStream(Clock::time_point now) {
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - lastStream_).count();
    if (us <= 0) return;
    lastStream_ = now;
    if (streamRate_ == 0 || connections_.empty()) {
        streamCarry_ = 0;
        return;
    }
    // At most a second's worth at once, and no more while 64 KiB still wait
    // to be sent: the stream never runs ahead of its rate or of the host.
    if (us > 1000000) us = 1000000;
    const uint64_t budget = static_cast<uint64_t>(us) * streamRate_ + streamCarry_;
    uint64_t bytes = budget / 1000000;
    streamCarry_ = budget % 1000000;
    Connection& c = connections_.front();
    constexpr size_t kMaxQueued = 64 * 1024;
    const size_t queued = c.out.size() - c.outSent;
    if (queued >= kMaxQueued) {
        // The missed time is given up, so a slow host gets no burst once it reads again.
        streamCarry_ = 0;
        return;
    }
    // Fills the queue up to the limit: with 65000 bytes waiting, at most 536 are added.
    bytes = std::min<uint64_t>(bytes, kMaxQueued - queued);
    if (c.outSent > kMaxQueued) {  // drop what was sent, so that out stays small
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outSent));
        c.outSent = 0;
    }
    // Each byte depends on its position in the stream, so the sequence continues across calls.
    // c.streamed leaves out connectData and SendData bytes, which share the queue.
    for (uint64_t i = 0; i < bytes; ++i) c.out.push_back(StreamByte(c.streamed + i));
    c.streamed += bytes;
}

}  // namespace printersim
