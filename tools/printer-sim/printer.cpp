// A printer's life: construction, its sockets, the UDP requests it takes in
// and the replies it sends, its restarts and timers.
#include "printer.h"

#include <algorithm>
#include <cstdio>

#include "nftables.h"
#include "printer_parts.h"

namespace printersim {

namespace {

// OnTimers leaves such a word as it is when a restart counts the others up.
bool IsUnavailable(const std::array<uint8_t, 4>& w) {
    return w[0] == 0xFF && w[1] == 0xFF && w[2] == 0xFF && w[3] == 0xFF;
}

}  // namespace

// Takes host order, so the top byte is printed first: 0xC0A80005 gives 192.168.0.5. The longest
// text has 15 characters and fits the buffer with its terminator.
std::string FormatAddress(uint32_t a) {
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

std::string FormatEndpoint(const plat::SocketAddress& a) {
    return FormatAddress(a.address) + ":" + std::to_string(a.port);
}

// Fills in the settings that were left empty but opens no socket; OpenSockets does that, because
// it can report a failure.
Printer::Printer(Simulator* sim, const PrinterConfig& config) : sim_(sim), config_(config) {
    if (config_.sysDescr.empty())
        config_.sysDescr = config_.family == Family::Rova ? "Rova network printer (printer-sim)"
                                                          : "ZAZ network printer (printer-sim)";
    if (config_.sysObjectId.empty())
        config_.sysObjectId = config_.family == Family::Rova ? kRovaSysObjectId : kZazSysObjectId;
    if (config_.otherSourceAddress == 0) {
        const uint32_t a = config_.address;
        if ((a >> 24) == 127) config_.otherSourceAddress = a == 0x7F000001u ? 0x7F000002u : 0x7F000001u;
        else config_.otherSourceAddress = a ^ 1u;
    }
    lastDrain_ = lastStream_ = Clock::now();
}

Printer::~Printer() { CloseAll(); }

std::string Printer::AddressText() const { return FormatAddress(config_.address); }

void Printer::Log(const std::string& line) const {
    // Calling an empty std::function would throw, hence the test.
    if (sim_->logger_) sim_->logger_(AddressText() + " " + line);
}

// Returns true at once when a listener is open, so callers need not check. The member is set only
// after every step has worked.
bool Printer::OpenListener(std::string* error, int backlog) {
    if (listener_ != plat::kInvalidSocket) return true;
    const plat::SocketAddress local{config_.address, config_.tcpPort};
    plat::Socket s = plat::SocketOpenTcp();
    if (s == plat::kInvalidSocket) {
        if (error) *error = "socket: error " + std::to_string(plat::SocketLastError());
        return false;
    }
    // Lets the port be bound again after a restart while connections of the previous listener
    // still linger in the kernel.
    plat::SocketSetOptionInt(s, plat::sockopt::kSolSocket, plat::sockopt::kReuseAddr, 1);
    // Set before listen, so that the window the printer offers is small from
    // the first segment on; accepted connections inherit it.
    if (config_.receiveBuffer != 0)
        plat::SocketSetOptionInt(s, plat::sockopt::kSolSocket, plat::sockopt::kReceiveBuffer,
                                 static_cast<int>(std::min<uint32_t>(config_.receiveBuffer, 1u << 30)));
    if (plat::SocketBind(s, local) != 0 || plat::SocketListen(s, backlog) != 0 ||
        plat::SocketSetNonBlocking(s, true) != 0) {
        // The error number is read before the close, which could overwrite it.
        if (error) *error = "tcp " + FormatEndpoint(local) + ": error " + std::to_string(plat::SocketLastError());
        plat::SocketClose(s);
        return false;
    }
    listener_ = s;
    return true;
}

bool Printer::OpenUdp(uint16_t port, plat::Socket* out, std::string* error) {
    const plat::SocketAddress local{config_.address, port};
    plat::Socket s = plat::SocketOpenUdp();
    if (s == plat::kInvalidSocket || plat::SocketBind(s, local) != 0 || plat::SocketSetNonBlocking(s, true) != 0) {
        if (error) *error = "udp " + FormatEndpoint(local) + ": error " + std::to_string(plat::SocketLastError());
        if (s != plat::kInvalidSocket) plat::SocketClose(s);
        return false;
    }
    *out = s;
    return true;
}

// Stops at the first failure and leaves the sockets opened so far to CloseAll, which the
// destructor runs. A Zaz printer gets no control socket, so control_ stays invalid.
bool Printer::OpenSockets(std::string* error) {
    if (!OpenListener(error)) return false;
    if (config_.family == Family::Rova && !OpenUdp(config_.controlPort, &control_, error)) return false;
    if (config_.udpEchoPort != 0 && !OpenUdp(config_.udpEchoPort, &echo_, error)) return false;
    if (!OpenUdp(config_.snmpPort, &snmp_, error)) return false;
    if (config_.broadcastAddress == 0) return true;
    // Several printers share the broadcast address: each socket gets its own
    // copy of a broadcast datagram.
    auto openShared = [&](uint16_t port, plat::Socket* out) {
        const plat::SocketAddress local{config_.broadcastAddress, port};
        plat::Socket s = plat::SocketOpenUdp();
        // Unlike for the listener, a failed reuse option counts as an error here: without it a
        // second printer could not bind the same broadcast address and port.
        if (s == plat::kInvalidSocket ||
            plat::SocketSetOptionInt(s, plat::sockopt::kSolSocket, plat::sockopt::kReuseAddr, 1) != 0 ||
            plat::SocketBind(s, local) != 0 || plat::SocketSetNonBlocking(s, true) != 0) {
            if (error) *error = "udp " + FormatEndpoint(local) + ": error " + std::to_string(plat::SocketLastError());
            if (s != plat::kInvalidSocket) plat::SocketClose(s);
            return false;
        }
        *out = s;
        return true;
    };
    if (config_.family == Family::Rova && !openShared(config_.controlPort, &broadcastControl_)) return false;
    return openShared(config_.snmpPort, &broadcastSnmp_);
}

// Replies leave through these sockets even when the request came in on a broadcast socket, so that
// their source is the printer's own address. The result is invalid when the port is not open.
plat::Socket Printer::UdpSocket(Proto proto) const {
    return proto == Proto::Control ? control_ : proto == Proto::Snmp ? snmp_ : echo_;
}

void Printer::CloseListener() {
    // The loop's poll keeps a closed socket alive until it returns; shutting
    // the listener down first refuses new connections at once.
    if (listener_ != plat::kInvalidSocket) {
        plat::SocketShutdown(listener_, plat::ShutdownHow::Both);
        plat::SocketClose(listener_);
    }
    listener_ = plat::kInvalidSocket;
}

void Printer::CloseAll() {
    // The drop rules live in the kernel and would outlast the printer, silencing a later one on
    // the same address.
    if (outage_ == Outage::Nftables) nftables::UndropAddress(config_.address, nullptr);
    outage_ = Outage::Off;
    while (!connections_.empty()) CloseConnectionLocked(0, false, "printer removed");
    while (!forgotten_.empty()) CloseForgotten(0, "printer removed");
    CloseListener();
    // Setting each socket to invalid after its close makes a second call harmless.
    for (plat::Socket* s : {&control_, &snmp_, &broadcastControl_, &broadcastSnmp_, &otherSource_, &echo_, &plug_}) {
        if (*s != plat::kInvalidSocket) plat::SocketClose(*s);
        *s = plat::kInvalidSocket;
    }
}

// Takes at most 64 datagrams per call, so that a flood to one printer cannot hold up the others on
// the same thread; what is left stays in the socket's queue.
void Printer::OnUdp(Proto proto, Clock::time_point now, plat::Socket source) {
    const plat::Socket s = source != plat::kInvalidSocket ? source : UdpSocket(proto);
    // The buffer belongs to the loop and is shared by its printers, so its contents last only
    // until the next receive. It must hold at least the 65536 bytes asked for below, more than a
    // UDP datagram over IPv4 can carry.
    uint8_t* buffer = static_cast<Simulator::Loop*>(loop_)->buffer.data();
    for (int i = 0; i < 64 && s != plat::kInvalidSocket; ++i) {
        plat::SocketAddress from;
        const int64_t n = plat::SocketReceiveFrom(s, buffer, 65536, &from);
        // A drained non-blocking socket ends the loop here, while a length of 0 is an empty
        // datagram and is still served.
        if (n < 0) break;
        // A silent printer still reads its requests and throws them away. Left in the queue, they
        // would be answered late once the printer is back. The record keeps answered at false.
        if (down_ || offline_ != Offline::None || outage_ != Outage::Off) {
            RequestRecord rec;
            rec.when = now;
            rec.proto = proto;
            rec.from = from;
            Record(std::move(rec));
            Log(std::string(proto == Proto::Control ? "control"
                            : proto == Proto::Snmp  ? "snmp"
                                                    : "echo") +
                " from " + FormatEndpoint(from) + ": not answered (" +
                (down_                    ? "restarting"
                 : outage_ != Outage::Off ? "outage"
                                          : "offline") +
                ")");
            continue;
        }
        if (proto == Proto::Control) {
            ServeControl(buffer, static_cast<size_t>(n), from, now);
        } else if (proto == Proto::Snmp) {
            ServeSnmp(buffer, static_cast<size_t>(n), from, now);
        } else {
            RequestRecord rec;
            rec.when = now;
            rec.proto = Proto::Echo;
            rec.from = from;
            rec.data.assign(buffer, buffer + std::min<size_t>(static_cast<size_t>(n), kMaxRequestText));
            Log("echo from " + FormatEndpoint(from) + ": " + std::to_string(n) + " bytes");
            // The whole datagram goes back, although the record holds at most kMaxRequestText
            // bytes of it. SendReply sets the record's answered flag, so the record is moved into
            // the list only afterwards.
            SendReply(Proto::Echo, from, Bytes(buffer, buffer + n), &rec, now);
            Record(std::move(rec));
        }
    }
}

// Drop faults are used up before delay faults: with one of each set, the first reply vanishes, the
// second is queued and the third goes out at once. A queued reply counts as answered even if a
// restart or an outage discards it later.
void Printer::SendReply(Proto proto, const plat::SocketAddress& to, Bytes bytes, RequestRecord* rec,
                        Clock::time_point now) {
    if (dropCount_ > 0) {
        --dropCount_;
        ++faultedReplies_;
        rec->answered = false;
        Log("reply to " + FormatEndpoint(to) + " dropped (fault)");
        return;
    }
    rec->answered = true;
    if (delayCount_ > 0) {
        --delayCount_;
        ++faultedReplies_;
        delayed_.push_back({now + std::chrono::milliseconds(delayMs_), proto, to, std::move(bytes)});
        Log("reply to " + FormatEndpoint(to) + " delayed by " + std::to_string(delayMs_) + " ms (fault)");
        return;
    }
    SendNow(proto, to, bytes);
}

void Printer::SendNow(Proto proto, const plat::SocketAddress& to, const Bytes& bytes) {
    const plat::Socket s = UdpSocket(proto);
    // A delayed reply can find its socket closed by now, for example when the echo port was
    // switched off.
    if (s == plat::kInvalidSocket) return;
    if (plat::SocketSendTo(s, bytes.data(), bytes.size(), to) < 0)
        Log("sendto " + FormatEndpoint(to) + ": error " + std::to_string(plat::SocketLastError()));
}

// The socket is opened on first use and kept. Port 0 lets the system choose the source port. When
// the bind fails nothing is kept, so the next call tries again, and this reply goes out from the
// usual control socket.
void Printer::SendFromOtherSource(const plat::SocketAddress& to, const Bytes& bytes) {
    if (otherSource_ == plat::kInvalidSocket) {
        plat::Socket s = plat::SocketOpenUdp();
        if (s != plat::kInvalidSocket && plat::SocketBind(s, {config_.otherSourceAddress, 0}) == 0) {
            otherSource_ = s;
        } else {
            Log("cannot send from " + FormatAddress(config_.otherSourceAddress) + ": error " +
                std::to_string(plat::SocketLastError()) + "; sending from the printer's address");
            if (s != plat::kInvalidSocket) plat::SocketClose(s);
            SendNow(Proto::Control, to, bytes);
            return;
        }
    }
    plat::SocketSendTo(otherSource_, bytes.data(), bytes.size(), to);
}

// Trims after adding, so a limit of 3 keeps the newest three records and a limit of 0 keeps none.
void Printer::Record(RequestRecord rec) {
    requests_.push_back(std::move(rec));
    while (requests_.size() > config_.requestRecords) requests_.pop_front();
}

// Begins a restart that OnTimers ends at upAt_. The UDP sockets stay open, and OnUdp discards what
// arrives meanwhile. Both loops rely on each call taking entry 0 out of its list.
void Printer::GoDown(Clock::time_point now, uint32_t ms, bool changeStatus) {
    while (!connections_.empty()) CloseConnectionLocked(0, true, "printer restarts");
    while (!forgotten_.empty()) CloseForgotten(0, "printer restarts");
    // Must follow the closes above, since a closing connection can leave a lingering row itself.
    lingering_.clear();  // a restarted printer's table starts empty
    CloseListener();
    pending_ = 0;
    drainCarry_ = 0;
    delayed_.clear();
    // This restart replaces a reset that is still waiting, which would otherwise take the printer
    // down a second time.
    resetPending_ = false;
    down_ = true;
    changeStatusOnUp_ = changeStatus;
    upAt_ = now + std::chrono::milliseconds(ms);
    Log("down for " + std::to_string(ms) + " ms");
}

void Printer::OnTimers(Clock::time_point now) {
    if (down_ && now >= upAt_) {
        down_ = false;
        // Only the last byte of a word counts up, so 0 0 0 7 becomes 0 0 0 8, and 255 wraps to 0
        // without a carry.
        if (changeStatusOnUp_) {
            for (auto* w : {&config_.status.word1, &config_.status.word2, &config_.status.word3})
                if (!IsUnavailable(*w)) (*w)[3] = static_cast<uint8_t>((*w)[3] + 1);
            changeStatusOnUp_ = false;
        }
        std::string error;
        // During an outage of the simulator's own making the listener has to come back plugged,
        // because an ordinary one would let new connections in. A printer that is wholly offline
        // stays without a listener.
        if (outage_ == Outage::OwnDrop) PlugListener();
        else if (offline_ != Offline::All && !OpenListener(&error)) Log("cannot listen again: " + error);
        Log("back up");
    }
    // Runs before the delayed replies, so those still queued when the reset falls due are lost
    // with the rest of the printer's state.
    if (resetPending_ && now >= resetAt_) GoDown(now, config_.resetDownMs, false);
    // The delay can change between replies, so the queue is not sorted by due time and is searched
    // to its end. A reply that falls due while the printer is silent is discarded, not kept for
    // later.
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due <= now) {
            if (!down_ && offline_ == Offline::None && outage_ == Outage::Off) SendNow(it->proto, it->to, it->bytes);
            it = delayed_.erase(it);
        } else {
            ++it;
        }
    }
    lingering_.erase(std::remove_if(lingering_.begin(), lingering_.end(),
                                    [&](const LingeringRow& l) { return l.until <= now; }),
                     lingering_.end());
    if (outage_ != Outage::Off) {  // a printer without power keeps no time
        UpdateDrain(now);
        // Moving the marks to now on each pass keeps the outage out of later reckonings. Otherwise
        // a long outage would release the lock as soon as it ended.
        lastStream_ = now;
        for (Connection& c : connections_) c.keepAliveAt = c.lastData = now;
        return;
    }
    if (idleReleaseMs_ != 0) {
        // The index stays put after a close, because the next connection then takes that place.
        for (size_t i = 0; i < connections_.size();) {
            if (now - connections_[i].keepAliveAt >= std::chrono::milliseconds(idleReleaseMs_))
                CloseConnectionLocked(i, false, "no keep-alive, lock released");
            else ++i;
        }
    }
    UpdateDrain(now);
    UpdateStream(now);
    if (config_.echoStatus) {
        for (Connection& c : connections_) {
            // Checked after UpdateDrain, so that pending_ is current. With echoIdleMs at 300 and
            // the last data at 1000 ms, the echo is due from 1300 ms, or later if the buffer still
            // holds bytes then. Clearing the flag limits it to one echo until more data comes.
            if (c.dataSinceEcho && pending_ == 0 && now - c.lastData >= std::chrono::milliseconds(config_.echoIdleMs)) {
                c.dataSinceEcho = false;
                FinishJob(c);
                c.out.insert(c.out.end(), config_.echoBlock.begin(), config_.echoBlock.end());
                Log("status echo to " + FormatEndpoint(c.peer));
            }
        }
    }
}

// Gives the earliest of the moments below, or the clock's maximum when none applies. Stream and
// drain have no single due time, so they ask for a pass every 10 ms while they run; at 1000 bytes
// per second that is 10 bytes a pass.
Clock::time_point Printer::NextDeadline(Clock::time_point now) const {
    Clock::time_point t = Clock::time_point::max();
    if (streamRate_ != 0 && !connections_.empty()) t = std::min(t, now + std::chrono::milliseconds(10));
    if (down_) t = std::min(t, upAt_);
    if (resetPending_) t = std::min(t, resetAt_);
    for (const Delayed& d : delayed_) t = std::min(t, d.due);
    if (config_.drainRate != 0 && pending_ > 0) t = std::min(t, now + std::chrono::milliseconds(10));
    if (idleReleaseMs_ != 0)
        for (const Connection& c : connections_)
            t = std::min(t, c.keepAliveAt + std::chrono::milliseconds(idleReleaseMs_));
    if (config_.echoStatus)
        for (const Connection& c : connections_)
            if (c.dataSinceEcho) t = std::min(t, c.lastData + std::chrono::milliseconds(config_.echoIdleMs));
    return t;
}

// Simulator is only declared, not defined, where Printer is, so loop_ is a void pointer and gets
// its type back here.
void Printer::Wake() { sim_->Wake(static_cast<Simulator::Loop*>(loop_)); }

}  // namespace printersim
