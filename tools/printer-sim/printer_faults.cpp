// Faults and settings. Each takes the simulator's lock and wakes its loop so
// that sockets opened or closed here are watched at once.
#include "printer.h"

#include <algorithm>

#include "nftables.h"
#include "printer_parts.h"
#include "veldo.h"

namespace printersim {

// Changes the simulator's faults and settings while it runs, and reads back a few counters. Many
// setters only store a value under the lock for the serving code to act on later, while others
// open, close or hand over sockets at once. Where a setter calls Wake, it does so after the inner
// scope has released the lock. SetOffline and SetOutage share one listener, so each looks at the
// other's state before opening it again. ClearFaults returns the faults it covers to their off
// values but leaves settings such as status words and capacity alone.
void Printer::SetBusy(bool on) {
    PRINTER_LOCKED;
    busy_ = on;
    Log(std::string("fault: busy ") + (on ? "on" : "off"));
}

// Offline::All closes every connection and the listener. Both other modes bring the listener back,
// unless the printer is down, so going from All to UdpOnly accepts TCP again.
void Printer::SetOffline(Offline mode) {
    {
        PRINTER_LOCKED;
        offline_ = mode;
        if (mode == Offline::All) {
            while (!connections_.empty()) CloseConnectionLocked(0, true, "printer offline");
            CloseListener();
        } else if (!down_ && outage_ == Outage::OwnDrop) {
            // During an outage of the simulator's own making the listener must come back plugged;
            // a plain one would accept connections and end the outage early.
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

// The count replaces what is left of an earlier one rather than adding to it, so 0 switches the
// fault off.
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

// There is one kind and one count, so a new call replaces both and kinds cannot be queued.
// ServeControl takes one off for each request it parses.
void Printer::MalformReplies(Malformed kind, uint32_t count) {
    PRINTER_LOCKED;
    malformed_ = kind;
    malformedCount_ = count;
    Log("fault: malformed replies (" + std::to_string(static_cast<int>(kind)) + ") x" + std::to_string(count));
}

// The loop keeps closing entry 0 and relies on CloseConnectionLocked removing it from
// connections_; otherwise it would not end.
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

// None clears the faults of all objects, whereas any other fault sets just the entry of the empty
// object and leaves those of particular objects in place. The lock is taken only inside the branch
// because SetSnmpObjectFault takes it itself.
void Printer::SetSnmpFault(SnmpFault fault) {
    if (fault == SnmpFault::None) {
        PRINTER_LOCKED;
        snmpFaults_.clear();
        Log("fault: snmp off");
        return;
    }
    SetSnmpObjectFault({}, fault);
}

// Keeps at most one entry per object. The old entry is removed before the limit is checked, so
// replacing one works even in a full table, and false means that the object had no entry and
// nothing changed.
bool Printer::SetSnmpObjectFault(const std::vector<uint32_t>& object, SnmpFault fault, uint32_t arg) {
    PRINTER_LOCKED;
    snmpFaults_.erase(std::remove_if(snmpFaults_.begin(), snmpFaults_.end(),
                                     [&](const ObjectFault& f) { return f.object == object; }),
                      snmpFaults_.end());
    if (fault != SnmpFault::None && snmpFaults_.size() >= kMaxFaults) return false;
    // Faults of longer (more specific) objects are tried first.
    if (fault != SnmpFault::None) {
        // Finds the first shorter object, which keeps the list sorted by falling length: with
        // lengths 9, 7 and 3, a new 7 goes between the 7 and the 3. The empty object therefore
        // ends up last.
        auto at = std::find_if(snmpFaults_.begin(), snmpFaults_.end(),
                               [&](const ObjectFault& f) { return f.object.size() < object.size(); });
        snmpFaults_.insert(at, {object, fault, arg});
    }
    // Indexed by the value of SnmpFault, so the names must stay in the order of the enum and a new
    // fault needs a name here.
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

// The level also moves the busy bit in StatusReply: up to 3 it is in status word 1, from 4 on in
// the leading byte.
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
        // The time up to now is settled at the old rate first; otherwise the new rate would be
        // applied to it as well.
        UpdateDrain(Clock::now());
        config_.drainRate = bytesPerSecond;
    }
    Wake();
}

void Printer::SetReadPastCapacity(bool on) {
    {
        PRINTER_LOCKED;
        config_.readPastCapacity = on;
        // The count starts again at 0 on each call, even if the setting stays the same.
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

// A result of 0 removes the entry. A count of 0 keeps it until it is removed, while any other
// count is used up by ServeControl. At the limit, only a command that already has an entry can be
// set.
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
        // The clocks restart so that a long-open connection gets the full new time: with a last
        // keep-alive 60 s ago, a limit of 5000 ms would already have passed.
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

// The sockets are not closed here: their handles move to forgotten_, which keeps them open after
// the connection is gone from connections_.
void Printer::ForgetConnection(bool silent) {
    {
        PRINTER_LOCKED;
        while (!connections_.empty()) {
            Connection& c = connections_.front();
            // c refers to the front element, so the job, the handover and the log line must all
            // come before the erase.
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
    // The size already includes the new row, so the first row gets port 50001 and the third 50003.
    // Listening rows keep port 0. The stored copy is changed, not the caller's row.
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

// A time of 0 also removes the rows that linger now; any other time leaves them as they are.
void Printer::SetLingeringRows(uint32_t state, uint32_t ms) {
    PRINTER_LOCKED;
    lingerState_ = state;
    lingerMs_ = ms;
    if (ms == 0) lingering_.clear();
    Log("fault: closed connections linger in state " + std::to_string(state) + " for " + std::to_string(ms) + " ms");
}

// ServeControl counts a reply when it spoils it, before sending. ClearFaults does not reset the
// total.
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
        // The old socket is closed first, so the same port can be opened again. If opening fails,
        // the echo is therefore off and not back on its former port.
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
        // The old rate is settled up to now before it changes, and the carry is dropped so that no
        // remainder of it counts towards the new rate.
        UpdateStream(Clock::now());
        streamRate_ = bytesPerSecond;
        streamCarry_ = 0;
        Log("stream of " + std::to_string(bytesPerSecond) + " bytes/s to the host" + (bytesPerSecond ? "" : " (off)"));
    }
    Wake();
}

// Reports the first connection only, so the figure falls back to 0 when no connection is left.
uint64_t Printer::StreamSent() const {
    PRINTER_LOCKED;
    return connections_.empty() ? 0 : connections_.front().streamed;
}

void Printer::SetReceiveBuffer(uint32_t bytes) {
    PRINTER_LOCKED;
    config_.receiveBuffer = bytes;
    // Limited to 1073741824 because the option takes an int, which 3000000000 would not fit.
    const int value = static_cast<int>(std::min<uint32_t>(bytes, 1u << 30));
    // With 0 the value is stored but open sockets keep the buffer they have.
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
    // Non-blocking mode is set before the connect so that it cannot stall while the lock is held.
    // Port 0 lets the kernel choose the plug's own port.
    if (plug_ == plat::kInvalidSocket || plat::SocketSetNonBlocking(plug_, true) != 0 ||
        plat::SocketBind(plug_, {config_.address, 0}) != 0) {
        Log("outage: cannot fill the listener's queue: error " + std::to_string(plat::SocketLastError()));
        return;
    }
    plat::SocketConnect(plug_, {config_.address, config_.tcpPort});  // completes in the kernel
}

// Returns the mode in force afterwards. If an outage is already on, asking for one again changes
// nothing, even if preferNftables would now choose another mode.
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
        // If nftables is not wanted or fails, the simulator drops on its own, and a failure's text
        // ends up in the log line below.
        mode = preferNftables && nftables::DropAddress(config_.address, &error) ? Outage::Nftables : Outage::OwnDrop;
    } else if (was == Outage::Nftables && !nftables::UndropAddress(config_.address, &error)) {
        Log("outage: cannot remove the packet filter: " + error);
    }
    {
        PRINTER_LOCKED;
        outage_ = mode;
        if (mode == Outage::OwnDrop) {
            // A listener that is closed, for example while offline, is left alone; SetOffline
            // plugs it when it comes back.
            if (listener_ != plat::kInvalidSocket) PlugListener();
        } else if (mode == Outage::Off && was == Outage::OwnDrop) {
            // The plugged listener has a backlog of 0, so it is replaced by a normal one, but not
            // while the printer is down or fully offline.
            CloseListener();
            if (plug_ != plat::kInvalidSocket) plat::SocketClose(plug_);
            plug_ = plat::kInvalidSocket;
            std::string listenError;
            if (!down_ && offline_ != Offline::All && !OpenListener(&listenError))
                Log("cannot listen again: " + listenError);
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
    // Called before the lock is taken, because SetOutage takes it itself.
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
        // Zero counts are enough: malformed_ keeps its last kind, but ServeControl looks at it
        // only while the count is above 0.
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

}  // namespace printersim
