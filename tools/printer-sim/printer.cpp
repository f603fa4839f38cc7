#include "printer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "nftables.h"
#include "snmp.h"
#include "veldo.h"

namespace printersim {

namespace {

constexpr uint64_t kNoJob = ~uint64_t(0);
constexpr size_t kIoBufferSize = 256 * 1024;
constexpr size_t kIdentificationSize = 64;
constexpr size_t kDeviceInfoSize = 133;
constexpr uint16_t kUnknownQueryResult = 0xF001;
constexpr uint16_t kUnknownCommandResult = 0x1001;

const snmp::Oid kSysDescr = {1, 3, 6, 1, 2, 1, 1, 1, 0};
const snmp::Oid kSysObjectId = {1, 3, 6, 1, 2, 1, 1, 2, 0};
// The simulator's own identifiers, one per family, under the enterprise
// number of the Rova object.
const snmp::Oid kRovaSysObjectId = {1, 3, 6, 1, 4, 1, 9473, 1, 1};
const snmp::Oid kZazSysObjectId = {1, 3, 6, 1, 4, 1, 9473, 1, 2};
const snmp::Oid kTcpConnEntry = {1, 3, 6, 1, 2, 1, 6, 13, 1};
const snmp::Oid kRovaObject = {1, 3, 6, 1, 4, 1, 9473, 3, 1, 3, 1, 7, 21, 0};
const snmp::Oid kWrongObjectA = {1, 3, 6, 1, 2, 1, 1, 99, 0};
const snmp::Oid kWrongObjectB = {1, 3, 6, 1, 4, 1, 9473, 99, 0};

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

std::string Hex32(uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

bool IsUnavailable(const std::array<uint8_t, 4>& w) { return w[0] == 0xFF && w[1] == 0xFF && w[2] == 0xFF && w[3] == 0xFF; }

// Long texts from the network are kept and logged only up to the cap.
std::string CapText(std::string text) {
    if (text.size() <= kMaxRequestText) return text;
    const std::string more = "... (" + std::to_string(text.size()) + " characters)";
    text.resize(kMaxRequestText - more.size());
    return text + more;
}

}  // namespace

std::string FormatAddress(uint32_t a) {
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

std::string FormatEndpoint(const plat::SocketAddress& a) { return FormatAddress(a.address) + ":" + std::to_string(a.port); }

// ---------------------------------------------------------------- Printer

Printer::Printer(Simulator* sim, const PrinterConfig& config) : sim_(sim), config_(config) {
    if (config_.sysDescr.empty())
        config_.sysDescr = config_.family == Family::Rova ? "Rova network printer (printer-sim)"
                                                          : "ZAZ network printer (printer-sim)";
    if (config_.sysObjectId.empty()) config_.sysObjectId = config_.family == Family::Rova ? kRovaSysObjectId : kZazSysObjectId;
    if (config_.otherSourceAddress == 0) {
        const uint32_t a = config_.address;
        if ((a >> 24) == 127)
            config_.otherSourceAddress = a == 0x7F000001u ? 0x7F000002u : 0x7F000001u;
        else
            config_.otherSourceAddress = a ^ 1u;
    }
    lastDrain_ = lastStream_ = Clock::now();
}

Printer::~Printer() { CloseAll(); }

std::string Printer::AddressText() const { return FormatAddress(config_.address); }

void Printer::Log(const std::string& line) const {
    if (sim_->logger_) sim_->logger_(AddressText() + " " + line);
}

bool Printer::OpenListener(std::string* error, int backlog) {
    if (listener_ != plat::kInvalidSocket) return true;
    const plat::SocketAddress local{config_.address, config_.tcpPort};
    plat::Socket s = plat::SocketOpenTcp();
    if (s == plat::kInvalidSocket) {
        if (error) *error = "socket: error " + std::to_string(plat::SocketLastError());
        return false;
    }
    plat::SocketSetOptionInt(s, plat::sockopt::kSolSocket, plat::sockopt::kReuseAddr, 1);
    // Set before listen, so that the window the printer offers is small from
    // the first segment on; accepted connections inherit it.
    if (config_.receiveBuffer != 0)
        plat::SocketSetOptionInt(s, plat::sockopt::kSolSocket, plat::sockopt::kReceiveBuffer,
                                 static_cast<int>(std::min<uint32_t>(config_.receiveBuffer, 1u << 30)));
    if (plat::SocketBind(s, local) != 0 || plat::SocketListen(s, backlog) != 0 || plat::SocketSetNonBlocking(s, true) != 0) {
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
    if (outage_ == Outage::Nftables) nftables::UndropAddress(config_.address, nullptr);
    outage_ = Outage::Off;
    while (!connections_.empty()) CloseConnectionLocked(0, false, "printer removed");
    while (!forgotten_.empty()) CloseForgotten(0, "printer removed");
    CloseListener();
    for (plat::Socket* s : {&control_, &snmp_, &broadcastControl_, &broadcastSnmp_, &otherSource_, &echo_, &plug_}) {
        if (*s != plat::kInvalidSocket) plat::SocketClose(*s);
        *s = plat::kInvalidSocket;
    }
}

// A new job record for the connection's bytes from now on.
void Printer::StartJob(Connection& c, Clock::time_point now) {
    c.job = firstJob_ + jobs_.size();
    JobRecord j;
    j.id = c.job + 1;
    j.peer = c.peer;
    j.start = now;
    jobs_.push_back(std::move(j));
}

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

void Printer::CloseConnectionLocked(size_t index, bool reset, const char* why) {
    Connection& c = connections_[index];
    FinishJob(c);
    if (lingerMs_ != 0) {
        const TableRow row{lingerState_, config_.tcpPort, c.peer.address, c.peer.port};
        lingering_.push_back({row, Clock::now() + std::chrono::milliseconds(lingerMs_)});
        if (lingering_.size() > kMaxTableRows) lingering_.erase(lingering_.begin());
    }
    if (reset) plat::SocketSetLinger(c.socket, true, 0);
    plat::SocketClose(c.socket);
    Log(std::string("tcp ") + FormatEndpoint(c.peer) + (reset ? " reset: " : " closed: ") + why);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Printer::UpdateDrain(Clock::time_point now) {
    if (config_.drainRate == 0) {
        pending_ = 0;
        drainCarry_ = 0;
        lastDrain_ = now;
        return;
    }
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - lastDrain_).count();
    if (us <= 0) return;
    lastDrain_ = now;
    if (pending_ == 0) {
        drainCarry_ = 0;
        return;
    }
    // The loop runs at least once a second, so ten seconds bounds the product.
    if (us > 10000000) us = 10000000;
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

bool Printer::Held() const { return heldBy_ != 0 || !connections_.empty(); }

bool Printer::Confirmed(const Connection& c, Clock::time_point now) const {
    return confirmMs_ != kNever && now - c.since >= std::chrono::milliseconds(confirmMs_);
}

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
    for (size_t i = 0; i < forgotten_.size(); ++i)
        if (forgotten_[i].socket == socket) return CloseForgotten(i, "a segment of a forgotten connection");
}

bool Printer::WantsRead(const Connection& c) const {
    if (outage_ != Outage::Off) return false;
    return config_.drainRate == 0 || config_.readPastCapacity || pending_ < config_.capacity;
}

void Printer::OnAccept(Clock::time_point now) {
    if (outage_ != Outage::Off) return;  // a pass that began before the outage
    for (int i = 0; i < 16 && listener_ != plat::kInvalidSocket; ++i) {
        plat::SocketAddress peer;
        const plat::Socket s = plat::SocketAccept(listener_, &peer);
        if (s == plat::kInvalidSocket) break;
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
        c.id = nextConnId_++;
        c.socket = s;
        c.peer = peer;
        c.lastData = now;
        c.keepAliveAt = now;
        c.since = now;
        StartJob(c, now);
        c.out = config_.connectData;
        connections_.push_back(std::move(c));
        Log("tcp " + FormatEndpoint(peer) + " connected, takes the lock" +
            (config_.connectData.empty() ? "" : ", sends " + std::to_string(config_.connectData.size()) + " bytes"));
    }
}

void Printer::OnConnectionReadable(uint64_t connId, Clock::time_point now, uint8_t* buffer, size_t bufferSize) {
    if (outage_ != Outage::Off) return;
    for (int round = 0; round < 8; ++round) {
        auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) { return c.id == connId; });
        if (it == connections_.end()) return;
        const size_t index = static_cast<size_t>(it - connections_.begin());
        Connection& c = *it;
        UpdateDrain(now);
        size_t want = bufferSize;
        if (config_.drainRate != 0 && !config_.readPastCapacity) {
            if (pending_ >= config_.capacity) return;
            want = std::min<uint64_t>(want, config_.capacity - pending_);
        }
        const int64_t n = plat::SocketReceive(c.socket, buffer, want, true);
        if (n == 0) {
            CloseConnectionLocked(index, false, "closed by the host");
            return;
        }
        if (n < 0) {
            const int e = plat::SocketLastError();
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
    auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) { return c.id == connId; });
    if (it == connections_.end() || it->out.empty()) return;
    const int64_t n = plat::SocketSend(it->socket, it->out.data() + it->outSent, it->out.size() - it->outSent, true);
    if (n < 0) {
        const int e = plat::SocketLastError();
        if (e != plat::sockerr::kWouldBlock)
            CloseConnectionLocked(static_cast<size_t>(it - connections_.begin()), false,
                                  ("send error " + std::to_string(e)).c_str());
        return;
    }
    it->outSent += static_cast<size_t>(n);
    if (it->outSent >= it->out.size()) {
        it->out.clear();
        it->outSent = 0;
    }
}

void Printer::OnUdp(Proto proto, Clock::time_point now, plat::Socket source) {
    const plat::Socket s = source != plat::kInvalidSocket ? source : UdpSocket(proto);
    uint8_t* buffer = static_cast<Simulator::Loop*>(loop_)->buffer.data();
    for (int i = 0; i < 64 && s != plat::kInvalidSocket; ++i) {
        plat::SocketAddress from;
        const int64_t n = plat::SocketReceiveFrom(s, buffer, 65536, &from);
        if (n < 0) break;
        if (down_ || offline_ != Offline::None || outage_ != Outage::Off) {
            RequestRecord rec;
            rec.when = now;
            rec.proto = proto;
            rec.from = from;
            Record(std::move(rec));
            Log(std::string(proto == Proto::Control ? "control" : proto == Proto::Snmp ? "snmp" : "echo") + " from " + FormatEndpoint(from) +
                ": not answered (" + (down_ ? "restarting" : outage_ != Outage::Off ? "outage" : "offline") + ")");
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
            SendReply(Proto::Echo, from, Bytes(buffer, buffer + n), &rec, now);
            Record(std::move(rec));
        }
    }
}

Bytes Printer::StatusReply() const {
    Bytes r(13, 0);
    std::copy(config_.status.word1.begin(), config_.status.word1.end(), r.begin() + 1);
    std::copy(config_.status.word2.begin(), config_.status.word2.end(), r.begin() + 5);
    std::copy(config_.status.word3.begin(), config_.status.word3.end(), r.begin() + 9);
    if (busy_) {
        // Printers without the extended status report busy in status word 1.
        if (config_.deviceInfoLevel <= 3)
            r[1] |= 0x08;
        else
            r[0] |= 0x10;
    }
    return r;
}

void Printer::ServeControl(const uint8_t* bytes, size_t size, const plat::SocketAddress& from, Clock::time_point now) {
    veldo::Message req;
    const veldo::ParseResult pr = veldo::Parse(bytes, size, &req);
    if (pr != veldo::ParseResult::Ok) {
        Log("control from " + FormatEndpoint(from) + ": ignored " + std::to_string(size) + "-byte datagram, " +
            veldo::ParseResultText(pr));
        return;
    }
    RequestRecord rec;
    rec.when = now;
    rec.proto = Proto::Control;
    rec.from = from;
    rec.type = req.type;
    rec.command = req.command;
    rec.data = req.data;

    Bytes data;
    uint16_t result = 0;
    const bool query = req.type == veldo::kQuery, command = req.type == veldo::kCommand;
    bool known = true;
    // An error answer set for this command: the reply carries it and the
    // command is not carried out.
    uint16_t forced = 0;
    auto rf = resultFaults_.find(req.command);
    if (rf != resultFaults_.end()) {
        forced = rf->second.result;
        if (rf->second.count != 0 && --rf->second.count == 0) resultFaults_.erase(rf);
    }
    if (query && req.command == veldo::kIdentification) {
        data.assign(kIdentificationSize, 0);
        std::memcpy(data.data(), config_.board.data(), std::min<size_t>(32, config_.board.size()));
        static const char kFirmware[] = "printer-sim firmware 1.0";
        std::memcpy(data.data() + 32, kFirmware, sizeof kFirmware - 1);
    } else if (query && req.command == veldo::kDeviceInfo) {
        data.assign(kDeviceInfoSize, 0);
        data[0] = 0x01;
        data[1] = config_.deviceInfoLevel;
    } else if (query && req.command == veldo::kStatus) {
        data = StatusReply();
    } else if (command && req.command == veldo::kReset) {
        if (forced == 0 && !resetPending_) {
            resetPending_ = true;
            resetAt_ = now + std::chrono::milliseconds(config_.resetDelayMs);
        }
    } else if (query && req.command == veldo::kBufferState) {
        if (config_.readPastCapacity) {
            if (takeIn_.empty()) takeIn_.resize(65536);
            std::vector<uint64_t> ids;
            for (const Connection& c : connections_) ids.push_back(c.id);
            for (uint64_t connId : ids) OnConnectionReadable(connId, now, takeIn_.data(), takeIn_.size());
        }
        UpdateDrain(now);
        data.assign(8, 0);
        PutBe32(data.data(), static_cast<uint32_t>(std::min<uint64_t>(pending_, 0xFFFFFFFFu)));
        PutBe32(data.data() + 4, config_.capacity);
    } else if (command && req.command == veldo::kSendMode) {
        if (req.data.size() == 1)
            data = req.data;
        else
            result = kUnknownCommandResult;
    } else if (command && req.command == veldo::kKeepAlive) {
        if (forced == 0)
            for (Connection& c : connections_) c.keepAliveAt = now;
    } else if (query && req.command == veldo::kLockOwner) {
        data.assign(4, 0);
        PutBe32(data.data(), LockOwnerLocked());
    } else {
        known = false;
        result = query ? kUnknownQueryResult : kUnknownCommandResult;
    }
    if (forced != 0) result = forced;

    const char replyType = static_cast<char>(static_cast<uint8_t>(req.type) + 0x20);
    uint32_t replyCommand = req.command;
    std::string note;
    bool stray = false, otherSource = false;
    const bool malformedNow = malformedCount_ > 0;
    if (malformedNow) {
        --malformedCount_;
        ++faultedReplies_;
        switch (malformed_) {
        case Malformed::WrongSize:
            if (data.size() >= 2)
                data.resize(data.size() / 2);
            else
                data.push_back(0);
            note = " (wrong size)";
            break;
        case Malformed::WrongCommand:
            replyCommand = req.command + 1;
            note = " (wrong command)";
            break;
        case Malformed::Stray: stray = true; break;
        case Malformed::OtherSource: otherSource = true; break;
        default: break;
        }
    }
    Bytes reply = veldo::Build(replyType, replyCommand, result, data);
    if (malformedNow && malformed_ == Malformed::WrongMagic) {
        reply[4] = 'X';
        note = " (wrong magic)";
    } else if (malformedNow && malformed_ == Malformed::WrongType) {
        reply[5] = static_cast<uint8_t>(req.type);
        note = " (wrong type)";
    } else if (malformedNow && malformed_ == Malformed::Short) {
        reply.resize(veldo::kHeaderSize - 1);
        note = " (13-byte datagram)";
    } else if (malformedNow && malformed_ == Malformed::LengthBeyond) {
        const size_t claimed = data.size() + 8;
        reply[12] = static_cast<uint8_t>(claimed >> 8);
        reply[13] = static_cast<uint8_t>(claimed);
        note = " (length field beyond the datagram)";
    } else if (malformedNow && malformed_ == Malformed::Oversized) {
        // Build cuts data to what fits in 512 bytes; this reply is 600 bytes
        // long and its length field says so.
        const size_t length = 600 - veldo::kHeaderSize;
        reply.resize(600, 0);
        reply[12] = static_cast<uint8_t>(length >> 8);
        reply[13] = static_cast<uint8_t>(length);
        note = " (600-byte datagram)";
    }
    std::string line = "control from " + FormatEndpoint(from) + ": " + std::string(1, req.type) + " " +
                       Hex32(req.command) + " " + veldo::CommandName(req.command) + (known ? "" : " (unknown)") +
                       " -> result " + std::to_string(result) + ", " + std::to_string(data.size()) + " bytes" + note;
    if (stray) {
        const Bytes extra = veldo::Build(replyType, req.command ^ 0x000000FFu, 0, Bytes{0xEE});
        SendNow(Proto::Control, from, extra);
        line += " (after a stray datagram)";
    }
    if (otherSource) {
        SendFromOtherSource(from, reply);
        rec.answered = true;
        Log(line + " (from " + FormatAddress(config_.otherSourceAddress) + ")");
        Record(std::move(rec));
        return;
    }
    Log(line);
    SendReply(Proto::Control, from, std::move(reply), &rec, now);
    Record(std::move(rec));
}

void Printer::ServeSnmp(const uint8_t* bytes, size_t size, const plat::SocketAddress& from, Clock::time_point now) {
    snmp::Message req;
    std::string why;
    if (!snmp::Decode(bytes, size, &req, &why)) {
        Log("snmp from " + FormatEndpoint(from) + ": ignored " + std::to_string(size) + "-byte datagram, " + why);
        return;
    }
    RequestRecord rec;
    rec.when = now;
    rec.proto = Proto::Snmp;
    rec.from = from;
    rec.command = req.pduType;
    if (!req.bindings.empty()) rec.oid = CapText(snmp::OidText(req.bindings.front().name));
    const std::string head = "snmp from " + FormatEndpoint(from) + ": ";
    if (req.version != 0 || (req.pduType != snmp::tag::kGetRequest && req.pduType != snmp::tag::kGetNextRequest)) {
        Log(head + "ignored version " + std::to_string(req.version) + " PDU " + Hex32(req.pduType));
        Record(std::move(rec));
        return;
    }
    if (std::string(req.community.begin(), req.community.end()) != config_.community) {
        Log(head + "wrong community, not answered");
        Record(std::move(rec));
        return;
    }

    // The tree: system description, the TCP connection table, the Rova object.
    std::vector<std::pair<snmp::Oid, snmp::Value>> tree;
    tree.emplace_back(kSysDescr, snmp::OctetString(config_.sysDescr));
    tree.emplace_back(kSysObjectId, snmp::Value{snmp::tag::kObjectId, snmp::EncodeOidContent(config_.sysObjectId)});
    struct Row {
        uint32_t state, localAddress, localPort, remoteAddress, remotePort;
    };
    std::vector<Row> rows;
    if (listener_ != plat::kInvalidSocket) rows.push_back({2, 0, config_.tcpPort, 0, 0});  // listen
    if (heldBy_ != 0) {
        rows.push_back({5, config_.address, config_.tcpPort, heldBy_, 50000});
    } else {
        for (const Connection& c : connections_)
            if (Confirmed(c, now)) rows.push_back({5, config_.address, config_.tcpPort, c.peer.address, c.peer.port});
    }
    auto addRow = [&](const TableRow& r) {
        if (r.state == tcpstate::kListen)
            rows.push_back({r.state, 0, r.localPort, 0, 0});
        else
            rows.push_back({r.state, config_.address, r.localPort, r.remoteAddress, r.remotePort});
    };
    for (const TableRow& r : extraRows_) addRow(r);
    for (const LingeringRow& l : lingering_)
        if (l.until > now) addRow(l.row);
    // One row per index, as in a real table: the first of equal indexes wins.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::tie(a.localAddress, a.localPort, a.remoteAddress, a.remotePort) <
               std::tie(b.localAddress, b.localPort, b.remoteAddress, b.remotePort);
    });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const Row& a, const Row& b) {
                               return a.localAddress == b.localAddress && a.localPort == b.localPort &&
                                      a.remoteAddress == b.remoteAddress && a.remotePort == b.remotePort;
                           }),
               rows.end());
    for (const Row& r : rows) {
        snmp::Oid index;
        for (uint32_t a : {r.localAddress}) for (int s = 24; s >= 0; s -= 8) index.push_back((a >> s) & 255);
        index.push_back(r.localPort);
        for (int s = 24; s >= 0; s -= 8) index.push_back((r.remoteAddress >> s) & 255);
        index.push_back(r.remotePort);
        const snmp::Value values[5] = {snmp::Integer(r.state), snmp::IpAddress(r.localAddress), snmp::Integer(r.localPort),
                                       snmp::IpAddress(r.remoteAddress), snmp::Integer(r.remotePort)};
        for (uint32_t column = 1; column <= 5; ++column) {
            snmp::Oid name = kTcpConnEntry;
            name.push_back(column);
            name.insert(name.end(), index.begin(), index.end());
            tree.emplace_back(std::move(name), values[column - 1]);
        }
    }
    if (config_.family == Family::Rova) tree.emplace_back(kRovaObject, snmp::OctetString(config_.rovaObject));
    const size_t whole = tree.size();
    for (const ObjectFault& f : snmpFaults_) {
        if (f.fault != SnmpFault::Missing) continue;
        tree.erase(std::remove_if(tree.begin(), tree.end(), [&](const auto& e) { return snmp::OidStartsWith(e.first, f.object); }),
                   tree.end());
    }
    if (tree.size() < whole) ++faultedReplies_;
    std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    snmp::Message resp;
    resp.version = req.version;
    resp.community = req.community;
    resp.pduType = snmp::tag::kGetResponse;
    resp.requestId = req.requestId;
    for (size_t i = 0; i < req.bindings.size(); ++i) {
        const snmp::Oid& name = req.bindings[i].name;
        auto it = req.pduType == snmp::tag::kGetNextRequest
                      ? std::upper_bound(tree.begin(), tree.end(), name,
                                         [](const snmp::Oid& n, const auto& e) { return n < e.first; })
                      : std::find_if(tree.begin(), tree.end(), [&](const auto& e) { return e.first == name; });
        if (it == tree.end()) {
            resp.errorStatus = snmp::error::kNoSuchName;
            resp.errorIndex = static_cast<int64_t>(i + 1);
            resp.bindings = req.bindings;
            break;
        }
        resp.bindings.push_back({it->first, it->second});
    }
    std::string what = resp.errorStatus != 0   ? std::string("noSuchName")
                       : resp.bindings.empty() ? std::string()
                                               : CapText(snmp::OidText(resp.bindings.front().name));

    // The fault of the first object whose subtree holds the requested name or
    // the answer's.
    const ObjectFault* fault = nullptr;
    for (const ObjectFault& f : snmpFaults_) {
        if (f.fault == SnmpFault::Missing) continue;
        const bool asked = !req.bindings.empty() && snmp::OidStartsWith(req.bindings.front().name, f.object);
        const bool answered =
            resp.errorStatus == 0 && !resp.bindings.empty() && snmp::OidStartsWith(resp.bindings.front().name, f.object);
        if (f.object.empty() || asked || answered) {
            fault = &f;
            break;
        }
    }
    const SnmpFault kind = fault ? fault->fault : SnmpFault::None;
    if (kind != SnmpFault::None) ++faultedReplies_;
    if (kind == SnmpFault::NoSuchName || kind == SnmpFault::ErrorStatus) {
        resp.errorStatus = kind == SnmpFault::NoSuchName ? snmp::error::kNoSuchName
                           : fault->arg != 0             ? fault->arg
                                                         : snmp::error::kGenErr;
        resp.errorIndex = 1;
        resp.bindings = req.bindings;
        what = "error-status " + std::to_string(resp.errorStatus) + " (fault)";
    } else if (kind == SnmpFault::WrongObject) {
        resp.errorStatus = resp.errorIndex = 0;
        resp.bindings.clear();
        for (const snmp::VarBind& b : req.bindings) {
            const snmp::Oid& wrong = snmp::OidStartsWith(kWrongObjectA, b.name) ? kWrongObjectB : kWrongObjectA;
            resp.bindings.push_back({wrong, snmp::OctetString(std::string("wrong object"))});
        }
        what = "wrong object (fault)";
    } else if (kind == SnmpFault::WrongId) {
        resp.requestId = static_cast<int32_t>(static_cast<uint32_t>(req.requestId) ^ 0x00A50000u);
        what += " with a wrong request-id (fault)";
    }
    const int64_t previousId = haveSnmpId_ ? lastSnmpId_ : static_cast<int32_t>(static_cast<uint32_t>(req.requestId) - 1);
    lastSnmpId_ = req.requestId;
    haveSnmpId_ = true;
    Bytes reply = snmp::Encode(resp);
    if (kind == SnmpFault::Truncate) {
        reply.resize(fault->arg != 0 && fault->arg < reply.size() ? fault->arg : reply.size() / 2);
        what += " cut to " + std::to_string(reply.size()) + " bytes (fault)";
    } else if (kind == SnmpFault::StaleId) {
        snmp::Message stale = resp;
        stale.requestId = previousId;
        SendNow(Proto::Snmp, from, snmp::Encode(stale));
        what += " after a reply with the previous request-id (fault)";
    }
    const std::string line = head + (req.pduType == snmp::tag::kGetNextRequest ? "getnext " : "get ") + rec.oid;
    if (kind == SnmpFault::Drop) {
        Log(line + " -> not answered (fault)");
        Record(std::move(rec));
        return;
    }
    Log(line + " -> " + what);
    SendReply(Proto::Snmp, from, std::move(reply), &rec, now);
    Record(std::move(rec));
}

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
    if (s == plat::kInvalidSocket) return;
    if (plat::SocketSendTo(s, bytes.data(), bytes.size(), to) < 0)
        Log("sendto " + FormatEndpoint(to) + ": error " + std::to_string(plat::SocketLastError()));
}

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

void Printer::Record(RequestRecord rec) {
    requests_.push_back(std::move(rec));
    while (requests_.size() > config_.requestRecords) requests_.pop_front();
}

void Printer::GoDown(Clock::time_point now, uint32_t ms, bool changeStatus) {
    while (!connections_.empty()) CloseConnectionLocked(0, true, "printer restarts");
    while (!forgotten_.empty()) CloseForgotten(0, "printer restarts");
    lingering_.clear();  // a restarted printer's table starts empty
    CloseListener();
    pending_ = 0;
    drainCarry_ = 0;
    delayed_.clear();
    resetPending_ = false;
    down_ = true;
    changeStatusOnUp_ = changeStatus;
    upAt_ = now + std::chrono::milliseconds(ms);
    Log("down for " + std::to_string(ms) + " ms");
}

void Printer::OnTimers(Clock::time_point now) {
    if (down_ && now >= upAt_) {
        down_ = false;
        if (changeStatusOnUp_) {
            for (auto* w : {&config_.status.word1, &config_.status.word2, &config_.status.word3})
                if (!IsUnavailable(*w)) (*w)[3] = static_cast<uint8_t>((*w)[3] + 1);
            changeStatusOnUp_ = false;
        }
        std::string error;
        if (outage_ == Outage::OwnDrop)
            PlugListener();
        else if (offline_ != Offline::All && !OpenListener(&error))
            Log("cannot listen again: " + error);
        Log("back up");
    }
    if (resetPending_ && now >= resetAt_) GoDown(now, config_.resetDownMs, false);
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
        lastStream_ = now;
        for (Connection& c : connections_) c.keepAliveAt = c.lastData = now;
        return;
    }
    if (idleReleaseMs_ != 0) {
        for (size_t i = 0; i < connections_.size();) {
            if (now - connections_[i].keepAliveAt >= std::chrono::milliseconds(idleReleaseMs_))
                CloseConnectionLocked(i, false, "no keep-alive, lock released");
            else
                ++i;
        }
    }
    UpdateDrain(now);
    UpdateStream(now);
    if (config_.echoStatus) {
        for (Connection& c : connections_) {
            if (c.dataSinceEcho && pending_ == 0 && now - c.lastData >= std::chrono::milliseconds(config_.echoIdleMs)) {
                c.dataSinceEcho = false;
                FinishJob(c);
                c.out.insert(c.out.end(), config_.echoBlock.begin(), config_.echoBlock.end());
                Log("status echo to " + FormatEndpoint(c.peer));
            }
        }
    }
}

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
        streamCarry_ = 0;
        return;
    }
    bytes = std::min<uint64_t>(bytes, kMaxQueued - queued);
    if (c.outSent > kMaxQueued) {  // drop what was sent, so that out stays small
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outSent));
        c.outSent = 0;
    }
    for (uint64_t i = 0; i < bytes; ++i) c.out.push_back(StreamByte(c.streamed + i));
    c.streamed += bytes;
}

Clock::time_point Printer::NextDeadline(Clock::time_point now) const {
    Clock::time_point t = Clock::time_point::max();
    if (streamRate_ != 0 && !connections_.empty()) t = std::min(t, now + std::chrono::milliseconds(10));
    if (down_) t = std::min(t, upAt_);
    if (resetPending_) t = std::min(t, resetAt_);
    for (const Delayed& d : delayed_) t = std::min(t, d.due);
    if (config_.drainRate != 0 && pending_ > 0) t = std::min(t, now + std::chrono::milliseconds(10));
    if (idleReleaseMs_ != 0)
        for (const Connection& c : connections_) t = std::min(t, c.keepAliveAt + std::chrono::milliseconds(idleReleaseMs_));
    if (config_.echoStatus)
        for (const Connection& c : connections_)
            if (c.dataSinceEcho) t = std::min(t, c.lastData + std::chrono::milliseconds(config_.echoIdleMs));
    return t;
}

// Faults and settings. Each takes the simulator's lock and wakes its loop so
// that sockets opened or closed here are watched at once.

#define PRINTER_LOCKED std::lock_guard<std::mutex> guard(sim_->mutex_)

void Printer::SetBusy(bool on) {
    PRINTER_LOCKED;
    busy_ = on;
    Log(std::string("fault: busy ") + (on ? "on" : "off"));
}

void Printer::SetOffline(Offline mode) {
    {
        PRINTER_LOCKED;
        offline_ = mode;
        if (mode == Offline::All) {
            while (!connections_.empty()) CloseConnectionLocked(0, true, "printer offline");
            CloseListener();
        } else if (!down_ && outage_ == Outage::OwnDrop) {
            if (listener_ == plat::kInvalidSocket) PlugListener();
        } else if (!down_) {
            std::string error;
            if (!OpenListener(&error)) Log("cannot listen again: " + error);
        }
        Log(std::string("fault: offline ") + (mode == Offline::All ? "all" : mode == Offline::UdpOnly ? "udp" : "off"));
    }
    Wake();
}

void Printer::SetLockHeldBy(uint32_t address) {
    PRINTER_LOCKED;
    heldBy_ = address;
    Log("fault: lock held by " + FormatAddress(address));
}

void Printer::DropReplies(uint32_t count) {
    PRINTER_LOCKED;
    dropCount_ = count;
    Log("fault: drop the next " + std::to_string(count) + " replies");
}

void Printer::DelayReplies(uint32_t count, uint32_t ms) {
    PRINTER_LOCKED;
    delayCount_ = count;
    delayMs_ = ms;
    Log("fault: delay the next " + std::to_string(count) + " replies by " + std::to_string(ms) + " ms");
}

void Printer::MalformReplies(Malformed kind, uint32_t count) {
    PRINTER_LOCKED;
    malformed_ = kind;
    malformedCount_ = count;
    Log("fault: malformed replies (" + std::to_string(static_cast<int>(kind)) + ") x" + std::to_string(count));
}

void Printer::ResetConnection() {
    {
        PRINTER_LOCKED;
        while (!connections_.empty()) CloseConnectionLocked(0, true, "fault");
    }
    Wake();
}

void Printer::CloseConnection() {
    {
        PRINTER_LOCKED;
        while (!connections_.empty()) CloseConnectionLocked(0, false, "fault");
    }
    Wake();
}

void Printer::Reboot(uint32_t downMs) {
    {
        PRINTER_LOCKED;
        GoDown(Clock::now(), downMs, true);
    }
    Wake();
}

void Printer::SetSnmpFault(SnmpFault fault) {
    if (fault == SnmpFault::None) {
        PRINTER_LOCKED;
        snmpFaults_.clear();
        Log("fault: snmp off");
        return;
    }
    SetSnmpObjectFault({}, fault);
}

bool Printer::SetSnmpObjectFault(const std::vector<uint32_t>& object, SnmpFault fault, uint32_t arg) {
    PRINTER_LOCKED;
    snmpFaults_.erase(std::remove_if(snmpFaults_.begin(), snmpFaults_.end(),
                                     [&](const ObjectFault& f) { return f.object == object; }),
                      snmpFaults_.end());
    if (fault != SnmpFault::None && snmpFaults_.size() >= kMaxFaults) return false;
    // Faults of longer (more specific) objects are tried first.
    if (fault != SnmpFault::None) {
        auto at = std::find_if(snmpFaults_.begin(), snmpFaults_.end(),
                               [&](const ObjectFault& f) { return f.object.size() < object.size(); });
        snmpFaults_.insert(at, {object, fault, arg});
    }
    static const char* const kNames[] = {"off",  "noSuchName", "wrong object", "missing", "error-status",
                                         "drop", "truncate",   "stale id",     "wrong id"};
    Log("fault: snmp " + (object.empty() ? std::string("every object") : snmp::OidText(object)) + " " +
        kNames[static_cast<int>(fault)] + (arg ? " " + std::to_string(arg) : ""));
    return true;
}

void Printer::SetStatusWords(const StatusWords& words) {
    PRINTER_LOCKED;
    config_.status = words;
}

void Printer::SetDeviceInfoLevel(uint8_t level) {
    PRINTER_LOCKED;
    config_.deviceInfoLevel = level;
}

void Printer::SetBoard(const std::string& text) {
    PRINTER_LOCKED;
    config_.board = text;
}

void Printer::SetCapacity(uint32_t bytes) {
    {
        PRINTER_LOCKED;
        config_.capacity = bytes;
    }
    Wake();
}

void Printer::SetDrainRate(uint32_t bytesPerSecond) {
    {
        PRINTER_LOCKED;
        UpdateDrain(Clock::now());
        config_.drainRate = bytesPerSecond;
    }
    Wake();
}

void Printer::SetReadPastCapacity(bool on) {
    {
        PRINTER_LOCKED;
        config_.readPastCapacity = on;
        overflow_ = 0;
    }
    Wake();
}

uint64_t Printer::OverflowBytes() const {
    PRINTER_LOCKED;
    return overflow_;
}

void Printer::SetRovaObject(const Bytes& value) {
    PRINTER_LOCKED;
    config_.rovaObject = value;
}

void Printer::SetEchoStatus(bool on) {
    {
        PRINTER_LOCKED;
        config_.echoStatus = on;
    }
    Wake();
}

bool Printer::SetCommandResult(uint32_t command, uint16_t result, uint32_t count) {
    PRINTER_LOCKED;
    if (result == 0) {
        resultFaults_.erase(command);
    } else {
        if (resultFaults_.size() >= kMaxFaults && resultFaults_.count(command) == 0) return false;
        resultFaults_[command] = {result, count};
    }
    Log("fault: " + std::string(veldo::CommandName(command)) + " (" + Hex32(command) + ") answered with result " +
        std::to_string(result) + (count ? " x" + std::to_string(count) : ""));
    return true;
}

void Printer::SetIdleRelease(uint32_t ms) {
    {
        PRINTER_LOCKED;
        idleReleaseMs_ = ms;
        const Clock::time_point now = Clock::now();
        for (Connection& c : connections_) c.keepAliveAt = now;
        Log("fault: lock released after " + std::to_string(ms) + " ms without a keep-alive" + (ms ? "" : " (off)"));
    }
    Wake();
}

void Printer::SetConfirmDelay(uint32_t ms) {
    PRINTER_LOCKED;
    confirmMs_ = ms;
    Log(ms == kNever ? std::string("fault: the lock is never confirmed")
                     : "fault: the lock is confirmed " + std::to_string(ms) + " ms after the connection");
}

void Printer::ForgetConnection(bool silent) {
    {
        PRINTER_LOCKED;
        while (!connections_.empty()) {
            Connection& c = connections_.front();
            FinishJob(c);
            forgotten_.push_back({c.socket, c.peer, silent});
            Log("tcp " + FormatEndpoint(c.peer) + " forgotten without a word" + (silent ? " (silent)" : ""));
            connections_.erase(connections_.begin());
        }
    }
    Wake();
}

bool Printer::AddTableRow(const TableRow& row) {
    PRINTER_LOCKED;
    if (extraRows_.size() >= kMaxTableRows) return false;
    extraRows_.push_back(row);
    if (row.remotePort == 0 && row.state != tcpstate::kListen)
        extraRows_.back().remotePort = static_cast<uint16_t>(50000 + extraRows_.size());
    const TableRow& added = extraRows_.back();
    Log("fault: table row state " + std::to_string(added.state) + " local port " + std::to_string(added.localPort) +
        " remote " + FormatAddress(added.remoteAddress) + ":" + std::to_string(added.remotePort));
    return true;
}

void Printer::ClearTableRows() {
    PRINTER_LOCKED;
    extraRows_.clear();
    lingering_.clear();
    Log("fault: table rows cleared");
}

void Printer::SetLingeringRows(uint32_t state, uint32_t ms) {
    PRINTER_LOCKED;
    lingerState_ = state;
    lingerMs_ = ms;
    if (ms == 0) lingering_.clear();
    Log("fault: closed connections linger in state " + std::to_string(state) + " for " + std::to_string(ms) + " ms");
}

uint64_t Printer::FaultedReplies() const {
    PRINTER_LOCKED;
    return faultedReplies_;
}

size_t Printer::ForgottenCount() const {
    PRINTER_LOCKED;
    return forgotten_.size();
}

bool Printer::SetUdpEchoPort(uint16_t port, std::string* error) {
    {
        PRINTER_LOCKED;
        if (echo_ != plat::kInvalidSocket) plat::SocketClose(echo_);
        echo_ = plat::kInvalidSocket;
        config_.udpEchoPort = port;
        if (port != 0 && !OpenUdp(port, &echo_, error)) {
            config_.udpEchoPort = 0;
            return false;
        }
        Log(port ? "udp echo on port " + std::to_string(port) : std::string("udp echo off"));
    }
    Wake();
    return true;
}

void Printer::SetConnectData(const Bytes& bytes) {
    PRINTER_LOCKED;
    config_.connectData = bytes;
    Log("sends " + std::to_string(bytes.size()) + " bytes on every new connection");
}

void Printer::SetStream(uint32_t bytesPerSecond) {
    {
        PRINTER_LOCKED;
        UpdateStream(Clock::now());
        streamRate_ = bytesPerSecond;
        streamCarry_ = 0;
        Log("stream of " + std::to_string(bytesPerSecond) + " bytes/s to the host" + (bytesPerSecond ? "" : " (off)"));
    }
    Wake();
}

uint64_t Printer::StreamSent() const {
    PRINTER_LOCKED;
    return connections_.empty() ? 0 : connections_.front().streamed;
}

void Printer::SetReceiveBuffer(uint32_t bytes) {
    PRINTER_LOCKED;
    config_.receiveBuffer = bytes;
    const int value = static_cast<int>(std::min<uint32_t>(bytes, 1u << 30));
    if (bytes != 0) {
        if (listener_ != plat::kInvalidSocket)
            plat::SocketSetOptionInt(listener_, plat::sockopt::kSolSocket, plat::sockopt::kReceiveBuffer, value);
        for (const Connection& c : connections_)
            plat::SocketSetOptionInt(c.socket, plat::sockopt::kSolSocket, plat::sockopt::kReceiveBuffer, value);
    }
    Log("receive buffer of connections " + std::to_string(bytes) + " bytes");
}

void Printer::PlugListener() {
    // With a backlog of 0 the kernel queues one connection; the plug's own
    // connection takes that place, and while nobody accepts it every further
    // connection request is dropped without an answer.
    CloseListener();
    std::string error;
    if (!OpenListener(&error, 0)) {
        Log("outage: cannot listen again: " + error);
        return;
    }
    if (plug_ != plat::kInvalidSocket) plat::SocketClose(plug_);
    plug_ = plat::SocketOpenTcp();
    if (plug_ == plat::kInvalidSocket || plat::SocketSetNonBlocking(plug_, true) != 0 ||
        plat::SocketBind(plug_, {config_.address, 0}) != 0) {
        Log("outage: cannot fill the listener's queue: error " + std::to_string(plat::SocketLastError()));
        return;
    }
    plat::SocketConnect(plug_, {config_.address, config_.tcpPort});  // completes in the kernel
}

Outage Printer::SetOutage(bool on, bool preferNftables) {
    Outage was;
    {
        PRINTER_LOCKED;
        was = outage_;
    }
    if (on == (was != Outage::Off)) return was;
    // nft runs outside the lock: it takes a while.
    std::string error;
    Outage mode = Outage::Off;
    if (on) {
        mode = preferNftables && nftables::DropAddress(config_.address, &error) ? Outage::Nftables : Outage::OwnDrop;
    } else if (was == Outage::Nftables && !nftables::UndropAddress(config_.address, &error)) {
        Log("outage: cannot remove the packet filter: " + error);
    }
    {
        PRINTER_LOCKED;
        outage_ = mode;
        if (mode == Outage::OwnDrop) {
            if (listener_ != plat::kInvalidSocket) PlugListener();
        } else if (mode == Outage::Off && was == Outage::OwnDrop) {
            CloseListener();
            if (plug_ != plat::kInvalidSocket) plat::SocketClose(plug_);
            plug_ = plat::kInvalidSocket;
            std::string listenError;
            if (!down_ && offline_ != Offline::All && !OpenListener(&listenError)) Log("cannot listen again: " + listenError);
        }
        Log(mode == Outage::Off        ? std::string("fault: outage off")
            : mode == Outage::Nftables ? std::string("fault: outage on (nftables drops every packet)")
                                       : "fault: outage on (the simulator drops on its own" +
                                             (error.empty() ? std::string(")") : "; " + error + ")"));
    }
    Wake();
    return mode;
}

void Printer::ClearFaults() {
    SetOutage(false);
    {
        PRINTER_LOCKED;
        busy_ = false;
        resultFaults_.clear();
        idleReleaseMs_ = 0;
        confirmMs_ = 0;
        extraRows_.clear();
        lingering_.clear();
        lingerMs_ = 0;
        heldBy_ = 0;
        dropCount_ = delayCount_ = malformedCount_ = 0;
        snmpFaults_.clear();
        offline_ = Offline::None;
        if (!down_) {
            std::string error;
            if (!OpenListener(&error)) Log("cannot listen again: " + error);
        }
        Log("faults cleared");
    }
    Wake();
}

bool Printer::SendData(const Bytes& bytes) {
    {
        PRINTER_LOCKED;
        if (connections_.empty()) return false;
        Connection& c = connections_.front();
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    }
    Wake();
    return true;
}

uint64_t Printer::TotalBytes() const {
    PRINTER_LOCKED;
    return totalBytes_;
}

std::vector<JobRecord> Printer::Jobs() const {
    PRINTER_LOCKED;
    std::vector<JobRecord> out(jobs_.begin(), jobs_.end());
    for (const Connection& c : connections_) {
        if (c.job == kNoJob) continue;
        Sha256 copy = c.hash;  // the running hash of an unfinished job
        out[c.job - firstJob_].sha256 = copy.Final();
    }
    return out;
}

std::vector<JobRecord> Printer::TakeFinishedJobs() {
    PRINTER_LOCKED;
    std::vector<JobRecord> out;
    while (!jobs_.empty() && jobs_.front().finished) {
        out.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
        ++firstJob_;
    }
    return out;
}

std::vector<RequestRecord> Printer::Requests() const {
    PRINTER_LOCKED;
    return std::vector<RequestRecord>(requests_.begin(), requests_.end());
}

size_t Printer::RequestCount(Proto proto, uint32_t command) const {
    PRINTER_LOCKED;
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RequestRecord& r) {
        return r.proto == proto && r.command == command;
    }));
}

uint32_t Printer::LockOwner() const {
    PRINTER_LOCKED;
    return LockOwnerLocked();
}

uint32_t Printer::Pending() const {
    PRINTER_LOCKED;
    const_cast<Printer*>(this)->UpdateDrain(Clock::now());
    return static_cast<uint32_t>(std::min<uint64_t>(pending_, 0xFFFFFFFFu));
}

size_t Printer::ConnectionCount() const {
    PRINTER_LOCKED;
    return connections_.size();
}

uint64_t Printer::RejectedConnections() const {
    PRINTER_LOCKED;
    return rejected_;
}

StatusWords Printer::CurrentStatus() const {
    PRINTER_LOCKED;
    return config_.status;
}

bool Printer::IsDown() const {
    PRINTER_LOCKED;
    return down_ || resetPending_;
}

bool Printer::WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        std::unique_lock<std::mutex> lock(sim_->mutex_);
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            lock.unlock();
            return pred();
        }
        sim_->changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
}

#undef PRINTER_LOCKED

void Printer::Wake() { sim_->Wake(static_cast<Simulator::Loop*>(loop_)); }

// -------------------------------------------------------------- Simulator

Simulator::Simulator() { plat::SocketStartup(); }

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

void Simulator::Wake(Loop* loop) {
    if (!loop || loop->wakeSender == plat::kInvalidSocket) return;
    const uint8_t b = 1;
    plat::SocketSendTo(loop->wakeSender, &b, 1, loop->wakeAddress);
}

void Simulator::SetLogger(std::function<void(const std::string&)> logger) {
    std::lock_guard<std::mutex> guard(mutex_);
    logger_ = std::move(logger);
}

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
        for (auto& l : loops_)
            if (l->printers.size() < kPrintersPerLoop && (!loop || l->printers.size() < loop->printers.size())) loop = l.get();
        if (!loop) {
            std::unique_ptr<Loop> fresh(new Loop);
            fresh->buffer.resize(kIoBufferSize);
            // A datagram to the loop's own loopback socket ends its wait early.
            plat::Socket r = plat::SocketOpenUdp();
            if (r != plat::kInvalidSocket && plat::SocketBind(r, {0x7F000001u, 0}) == 0 &&
                plat::SocketGetName(r, &fresh->wakeAddress) == 0 && plat::SocketSetNonBlocking(r, true) == 0) {
                fresh->wakeReceiver = r;
                fresh->wakeSender = plat::SocketOpenUdp();
            } else if (r != plat::kInvalidSocket) {
                plat::SocketClose(r);
            }
            loop = fresh.get();
            loops_.push_back(std::move(fresh));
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

void Simulator::RemovePrinter(Printer* printer) {
    Loop* loop = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::find_if(printers_.begin(), printers_.end(), [&](const auto& p) { return p.get() == printer; });
        if (it == printers_.end()) return;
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

void Simulator::Run(Loop* loop) {
    enum Kind { kWake, kListener, kControl, kSnmp, kBroadcastControl, kBroadcastSnmp, kEcho, kConnection, kForgotten };
    struct Target {
        Printer* printer;
        Kind kind;
        uint64_t conn;
    };
    std::vector<plat::SocketPollEntry> entries;
    std::vector<Target> targets;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        loop->graveyard.clear();
        Clock::time_point now = Clock::now();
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
            if (p->listener_ != plat::kInvalidSocket && p->outage_ == Outage::Off)
                add(p->listener_, true, false, {p, kListener, 0});
            if (p->control_ != plat::kInvalidSocket) add(p->control_, true, false, {p, kControl, 0});
            if (p->snmp_ != plat::kInvalidSocket) add(p->snmp_, true, false, {p, kSnmp, 0});
            if (p->broadcastControl_ != plat::kInvalidSocket) add(p->broadcastControl_, true, false, {p, kBroadcastControl, 0});
            if (p->broadcastSnmp_ != plat::kInvalidSocket) add(p->broadcastSnmp_, true, false, {p, kBroadcastSnmp, 0});
            if (p->echo_ != plat::kInvalidSocket) add(p->echo_, true, false, {p, kEcho, 0});
            for (const auto& c : p->connections_)
                if (p->outage_ == Outage::Off) add(c.socket, p->WantsRead(c), !c.out.empty(), {p, kConnection, c.id});
            for (const auto& f : p->forgotten_)
                if (!f.silent) add(f.socket, true, false, {p, kForgotten, static_cast<uint64_t>(f.socket)});
        }
        changed_.notify_all();
        int64_t waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (deadline <= now) waitMs = 0;
        if (waitMs > 1000) waitMs = 1000;
        if (loop->wakeReceiver == plat::kInvalidSocket && waitMs > 20) waitMs = 20;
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
                while (plat::SocketReceiveFrom(loop->wakeReceiver, b, sizeof b, &from) >= 0) {
                }
                continue;
            }
            Printer* p = t.printer;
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
