#include "discovery.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "platform/socket.h"
#include "probes.h"

namespace discovery {

const char* FamilyName(Family family) { return family == Family::Rova ? "rova" : "zaz"; }

std::string Printer::Text() const {
    if (family == Family::Rova && !identification.empty()) return identification;
    return description;
}

bool Classify(const Answers& answers, Family* family) {
    if (answers.identification) {
        *family = Family::Rova;
        return true;
    }
    if (answers.snmp && answers.listener) {
        *family = Family::Zaz;
        return true;
    }
    return false;
}

namespace {

using Clock = std::chrono::steady_clock;

// SNMP responses of printers are small; a larger one is not read whole and
// is dropped.
constexpr size_t kReceiveSize = 8192;
// Replies of a whole network can arrive together.
constexpr int kReceiveBuffer = 1 << 20;
constexpr int kMaxReceivesPerWake = 4096;
// A datagram to an address whose link-layer address is still being asked
// for (ARP) stays charged to its socket's send buffer until the address
// answers or the system gives up on it, after about 3 s on Linux. One
// socket holds about 130 such addresses' datagrams, so a sweep of a network
// of silent addresses spreads its datagrams over several sockets; at the
// default rate about 1200 datagrams are in that state at once.
constexpr size_t kSockets = 8;
// When every socket's buffer is full, the datagram waits this long.
constexpr auto kFullBufferPause = std::chrono::milliseconds(5);
// A listener query still unanswered after this long is sent once more: a
// device that answered SNMP once is there, and one lost datagram would
// leave a printer out.
constexpr auto kListenerRepeat = std::chrono::milliseconds(500);

struct Target {
    Answers answers;
    bool systemAsked = false;
    int32_t systemId = 0;
    bool listenerAsked = false;
    // The two listener queries: rows under 0.0.0.0 and under the device's
    // own address; kept for the one repetition.
    int32_t listenerIds[2] = {0, 0};
    Bytes listenerQueries[2];
    bool listenerAnswered[2] = {false, false};
    bool identificationAsked = false;
    std::string identification, description, objectId;
};

struct Datagram {
    uint32_t address = 0;
    uint16_t port = 0;
    Bytes bytes;
};

class Search {
public:
    Search(const Plan& plan, const Settings& settings) : plan_(plan), settings_(settings) {}
    Result Run();

private:
    bool OpenSockets(std::string* error);
    bool NextDatagram(Datagram* out);
    bool Send(const Datagram& datagram);
    void Receive(plat::Socket socket);
    void CloseSockets();
    void OnSnmp(uint32_t from, const uint8_t* data, size_t size);
    void OnControl(uint32_t from, const uint8_t* data, size_t size);
    bool InsideBroadcastScope(uint32_t address) const;
    void AskFollowUps(uint32_t address, Target& target);
    void RepeatListenerQueries(Clock::time_point now);

    const Plan& plan_;
    const Settings& settings_;
    std::vector<plat::Socket> sockets_;
    size_t nextSocket_ = 0;
    std::map<uint32_t, Target> targets_;
    std::deque<Datagram> followUps_;  // go out before the rest of a sweep
    struct Repeat {
        Clock::time_point due;
        uint32_t address;
    };
    std::deque<Repeat> listenerRepeats_;  // in the order of their due times
    std::vector<int32_t> broadcastIds_;   // per scope: the request-id of its broadcast system query
    size_t scope_ = 0;
    uint64_t next_ = 0;        // offset of the next address in the current scope
    bool secondHalf_ = false;  // the current address's identification query is due
    uint64_t asked_ = 0;
};

bool Search::OpenSockets(std::string* error) {
    if (plat::SocketStartup() != 0) {
        *error = "the socket library does not start (error " + std::to_string(plat::SocketLastError()) + ")";
        return false;
    }
    bool broadcast = false;
    for (const Scope& s : plan_.scopes) broadcast = broadcast || s.broadcast;
    for (size_t i = 0; i < kSockets; ++i) {
        const plat::Socket s = plat::SocketOpenUdp();
        if (s == plat::kInvalidSocket) break;
        sockets_.push_back(s);
        if (plat::SocketBind(s, {0, 0}) != 0 || plat::SocketSetNonBlocking(s, true) != 0) {
            *error = "cannot open a UDP socket (error " + std::to_string(plat::SocketLastError()) + ")";
            return false;
        }
        plat::SocketSetOptionInt(s, plat::sockopt::kSolSocket, plat::sockopt::kReceiveBuffer, kReceiveBuffer);
        if (broadcast && plat::SocketSetOptionInt(s, plat::sockopt::kSolSocket, plat::sockopt::kBroadcast, 1) != 0) {
            *error = "cannot send broadcasts (error " + std::to_string(plat::SocketLastError()) + ")";
            return false;
        }
    }
    if (sockets_.empty()) {
        *error = "cannot open a UDP socket (error " + std::to_string(plat::SocketLastError()) + ")";
        return false;
    }
    return true;
}

void Search::CloseSockets() {
    for (plat::Socket s : sockets_) plat::SocketClose(s);
    sockets_.clear();
}

// Follow-ups first, then the sweep: per address the system query and then
// the identification query; a broadcast scope is one address.
bool Search::NextDatagram(Datagram* out) {
    if (!followUps_.empty()) {
        *out = std::move(followUps_.front());
        followUps_.pop_front();
        return true;
    }
    while (scope_ < plan_.scopes.size()) {
        const Scope& scope = plan_.scopes[scope_];
        const uint64_t count = scope.broadcast ? 1 : HostCount(scope.network);
        if (next_ >= count) {
            ++scope_;
            next_ = 0;
            continue;
        }
        const uint32_t address = scope.broadcast ? BroadcastAddress(scope.network)
                                                 : FirstHost(scope.network) + static_cast<uint32_t>(next_);
        *out = Datagram();
        out->address = address;
        if (!secondHalf_) {
            SnmpRequest request = BuildSystemQuery();
            out->port = kSnmpPort;
            out->bytes = std::move(request.bytes);
            if (scope.broadcast) {
                broadcastIds_[scope_] = request.requestId;
            } else {
                Target& t = targets_[address];
                t.systemAsked = true;
                t.systemId = request.requestId;
                // Its identification query goes out next, whatever the
                // SNMP answer.
                t.identificationAsked = true;
            }
            secondHalf_ = true;
        } else {
            out->port = kControlPort;
            out->bytes = BuildIdentificationQuery();
            secondHalf_ = false;
            ++next_;
            if (!scope.broadcast) ++asked_;
        }
        return true;
    }
    return false;
}

// False when no socket has room for it now.
bool Search::Send(const Datagram& d) {
    if (d.bytes.empty()) return true;
    for (size_t tried = 0; tried < sockets_.size(); ++tried) {
        const plat::Socket s = sockets_[nextSocket_];
        nextSocket_ = (nextSocket_ + 1) % sockets_.size();
        if (plat::SocketSendTo(s, d.bytes.data(), d.bytes.size(), {d.address, d.port}, true) >= 0) return true;
        const int error = plat::SocketLastError();
        if (error != plat::sockerr::kWouldBlock && error != plat::sockerr::kNoBuffers) {
            // No route or a refused address: it will not answer; nothing to retry.
            return true;
        }
    }
    return false;
}

bool Search::InsideBroadcastScope(uint32_t address) const {
    for (const Scope& s : plan_.scopes) {
        if (s.broadcast && Contains(s.network, address) && address != BroadcastAddress(s.network)) return true;
    }
    return false;
}

void Search::AskFollowUps(uint32_t address, Target& t) {
    if (t.answers.snmp && !t.answers.identification && !t.listenerAsked) {
        t.listenerAsked = true;
        for (int i = 0; i < 2; ++i) {
            SnmpRequest request = BuildListenerQuery(i == 0 ? 0u : address);
            t.listenerIds[i] = request.requestId;
            t.listenerQueries[i] = std::move(request.bytes);
            Datagram d;
            d.address = address;
            d.port = kSnmpPort;
            d.bytes = t.listenerQueries[i];
            followUps_.push_back(std::move(d));
        }
        listenerRepeats_.push_back({Clock::now() + kListenerRepeat, address});
    }
    // A device found through a broadcast is asked the identification on its
    // own address too: a printer need not answer it when broadcast.
    if (!t.identificationAsked && !t.answers.identification) {
        t.identificationAsked = true;
        Datagram d;
        d.address = address;
        d.port = kControlPort;
        d.bytes = BuildIdentificationQuery();
        followUps_.push_back(std::move(d));
    }
}

void Search::OnSnmp(uint32_t from, const uint8_t* data, size_t size) {
    auto it = targets_.find(from);
    if (it != targets_.end()) {
        Target& t = it->second;
        if (t.systemAsked && !t.answers.snmp) {
            SystemReply r = ReadSystemReply(data, size, t.systemId);
            if (r.answered) {
                t.answers.snmp = true;
                t.description = r.description;
                t.objectId = r.objectId;
                AskFollowUps(from, t);
                return;
            }
        }
        if (t.listenerAsked) {
            for (int i = 0; i < 2; ++i) {
                ListenerReply r = ReadListenerReply(data, size, t.listenerIds[i], i == 0 ? 0u : from);
                if (r.answered) {
                    t.listenerAnswered[i] = true;
                    if (r.listener) t.answers.listener = true;
                    return;
                }
            }
        }
    }
    if (!InsideBroadcastScope(from)) return;
    for (size_t i = 0; i < plan_.scopes.size(); ++i) {
        const Scope& s = plan_.scopes[i];
        if (!s.broadcast || !Contains(s.network, from)) continue;
        SystemReply r = ReadSystemReply(data, size, broadcastIds_[i]);
        if (!r.answered) continue;
        Target& t = targets_[from];
        if (t.answers.snmp) return;
        t.answers.snmp = true;
        t.description = r.description;
        t.objectId = r.objectId;
        AskFollowUps(from, t);
        return;
    }
}

void Search::RepeatListenerQueries(Clock::time_point now) {
    while (!listenerRepeats_.empty() && listenerRepeats_.front().due <= now) {
        const uint32_t address = listenerRepeats_.front().address;
        listenerRepeats_.pop_front();
        const Target& t = targets_[address];
        if (t.answers.listener || t.answers.identification) continue;
        for (int i = 0; i < 2; ++i) {
            if (t.listenerAnswered[i]) continue;
            Datagram d;
            d.address = address;
            d.port = kSnmpPort;
            d.bytes = t.listenerQueries[i];
            followUps_.push_back(std::move(d));
        }
    }
}

void Search::OnControl(uint32_t from, const uint8_t* data, size_t size) {
    auto it = targets_.find(from);
    if (it == targets_.end()) {
        if (!InsideBroadcastScope(from)) return;
        it = targets_.emplace(from, Target()).first;
        it->second.identificationAsked = true;  // by the broadcast
    }
    Target& t = it->second;
    if (!t.identificationAsked || t.answers.identification) return;
    std::string text;
    if (!ReadIdentificationReply(data, size, &text)) return;
    t.answers.identification = true;
    t.identification = text;
}

void Search::Receive(plat::Socket socket) {
    static thread_local uint8_t buffer[kReceiveSize];
    for (int i = 0; i < kMaxReceivesPerWake; ++i) {
        plat::SocketAddress from;
        const int64_t n = plat::SocketReceiveFrom(socket, buffer, sizeof buffer, &from, true);
        if (n < 0) {
            // Windows reports an earlier datagram's "port unreachable" on a
            // later receive of the same socket; that and a datagram too long
            // for the buffer are dropped, and the receiving goes on.
            const int error = plat::SocketLastError();
            if (error == plat::sockerr::kConnectionReset || error == plat::sockerr::kMessageSize) continue;
            return;
        }
        // Told apart by their bytes, not by the port they came from: the
        // control protocol's datagrams start with "VELDO", SNMP messages
        // with a SEQUENCE.
        const size_t size = static_cast<size_t>(n);
        if (size >= 5 && std::memcmp(buffer, "VELDO", 5) == 0) OnControl(from.address, buffer, size);
        else OnSnmp(from.address, buffer, size);
    }
}

Result Search::Run() {
    Result result;
    if (!LoadCommunity()) {
        result.error = "MARVANE_SNMP_COMMUNITY is too long";
        return result;
    }
    if (!OpenSockets(&result.error)) {
        CloseSockets();
        return result;
    }
    broadcastIds_.assign(plan_.scopes.size(), 0);
    const uint32_t rate = settings_.rate == 0 ? kDefaultRate : settings_.rate;
    const auto interval = std::chrono::microseconds(1000000 / rate > 0 ? 1000000 / rate : 1);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(settings_.timeoutMs);
    auto nextSend = start;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) break;
        if (settings_.stop != nullptr && settings_.stop->load() != 0) {
            result.stopped = true;
            break;
        }
        RepeatListenerQueries(now);
        // Every datagram that is due, at the rate; a wake-up that came late
        // makes up for at most 10 ms.
        if (now - nextSend > std::chrono::milliseconds(10)) nextSend = now - std::chrono::milliseconds(10);
        while (now >= nextSend) {
            Datagram d;
            if (!NextDatagram(&d)) break;
            if (!Send(d)) {
                followUps_.push_front(std::move(d));
                nextSend = now + kFullBufferPause;
                break;
            }
            nextSend += interval;
        }
        const bool pending = !followUps_.empty() || scope_ < plan_.scopes.size();
        if (!pending && nextSend < now) nextSend = now;  // no burst for a later follow-up
        auto until = pending && nextSend < deadline ? nextSend : deadline;
        if (!listenerRepeats_.empty() && listenerRepeats_.front().due < until) until = listenerRepeats_.front().due;
        now = Clock::now();
        // Rounded up, so that a wait never spins; short slices, so that
        // Ctrl-C ends the search soon.
        int64_t waitMs = 0;
        if (until > now) {
            waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(until - now + std::chrono::microseconds(999))
                         .count();
        }
        if (waitMs > 100) waitMs = 100;
        std::vector<plat::SocketPollEntry> entries(sockets_.size());
        for (size_t i = 0; i < sockets_.size(); ++i) {
            entries[i].socket = sockets_[i];
            entries[i].wantRead = true;
        }
        if (plat::SocketPoll(entries.data(), entries.size(), static_cast<uint32_t>(waitMs)) > 0) {
            for (const plat::SocketPollEntry& e : entries) {
                if (e.readable || e.failed) Receive(e.socket);
            }
        }
    }
    CloseSockets();

    for (const auto& entry : targets_) {
        Family family;
        if (!Classify(entry.second.answers, &family)) continue;
        Printer p;
        p.address = entry.first;
        p.family = family;
        p.identification = entry.second.identification;
        p.description = entry.second.description;
        p.objectId = entry.second.objectId;
        result.printers.push_back(p);
    }
    uint64_t total = 0;
    for (const Scope& s : plan_.scopes) {
        if (!s.broadcast) total += HostCount(s.network);
    }
    result.addressesAsked = asked_;
    result.addressesLeft = total - asked_;
    result.ok = true;
    return result;
}

}  // namespace

Result Discover(const Plan& plan, const Settings& settings) {
    Search search(plan, settings);
    return search.Run();
}

}  // namespace discovery
