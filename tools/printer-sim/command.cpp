#include "command.h"

#include "snmp.h"
#include "veldo.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <vector>

namespace printersim {

namespace {

bool ParseAddress(const std::string& text, uint32_t* out) {
    uint32_t a = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        uint32_t v = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) v = v * 10 + uint32_t(text[i++] - '0'), ++digits;
        if (v > 255) return false;
        a = a << 8 | v;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    *out = a;
    return true;
}

bool ParseNumber(const std::string& text, uint32_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A control command by its log name ("status", "lock-owner", ...) or its code.
bool ParseCommandCode(const std::string& text, uint32_t* out) {
    static const uint32_t kKnown[] = {veldo::kIdentification, veldo::kDeviceInfo, veldo::kStatus,   veldo::kReset,
                                      veldo::kBufferState,    veldo::kSendMode,   veldo::kKeepAlive, veldo::kLockOwner};
    for (uint32_t code : kKnown) {
        if (text == veldo::CommandName(code)) {
            *out = code;
            return true;
        }
    }
    return ParseNumber(text, out);
}

// A connection-table state by name ("time-wait") or number 1..12.
bool ParseState(const std::string& text, uint32_t* out) {
    static const std::pair<const char*, uint32_t> kStates[] = {
        {"closed", tcpstate::kClosed},           {"listen", tcpstate::kListen},         {"syn-sent", tcpstate::kSynSent},
        {"syn-received", tcpstate::kSynReceived}, {"established", tcpstate::kEstablished}, {"fin-wait1", tcpstate::kFinWait1},
        {"fin-wait2", tcpstate::kFinWait2},     {"close-wait", tcpstate::kCloseWait}, {"last-ack", tcpstate::kLastAck},
        {"closing", tcpstate::kClosing},         {"time-wait", tcpstate::kTimeWait},   {"delete-tcb", tcpstate::kDeleteTcb}};
    for (const auto& s : kStates) {
        if (text == s.first) {
            *out = s.second;
            return true;
        }
    }
    return ParseNumber(text, out) && *out >= 1 && *out <= 12;
}

// ADDRESS or ADDRESS:PORT; the port is 0 when not given.
bool ParseEndpoint(const std::string& text, uint32_t* address, uint16_t* port) {
    const size_t colon = text.find(':');
    uint32_t p = 0;
    if (colon != std::string::npos && (!ParseNumber(text.substr(colon + 1), &p) || p == 0 || p > 65535)) return false;
    *port = static_cast<uint16_t>(p);
    return ParseAddress(text.substr(0, colon), address);
}

// "30" is seconds, "250ms" milliseconds.
bool ParseDuration(const std::string& text, uint32_t* ms) {
    uint32_t v = 0;
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0)
        return ParseNumber(text.substr(0, text.size() - 2), ms);
    if (!ParseNumber(text, &v) || v > 0xFFFFFFFFu / 1000) return false;
    *ms = v * 1000;
    return true;
}

bool ParseWord(const std::string& text, std::array<uint8_t, 4>* w) {
    if (text.size() != 8) return false;
    uint32_t v = 0;
    for (char ch : text) {
        const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    *w = {{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
    return true;
}

std::string WordHex(const std::array<uint8_t, 4>& w) {
    char b[12];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", w[0], w[1], w[2], w[3]);
    return b;
}

std::string Report(Printer* p) {
    std::ostringstream o;
    const StatusWords w = p->CurrentStatus();
    o << p->AddressText() << " " << (p->GetFamily() == Family::Rova ? "rova" : "zaz") << " owner "
      << FormatAddress(p->LockOwner()) << " connections " << p->ConnectionCount() << " pending " << p->Pending() << " overflow " << p->OverflowBytes()
      << " bytes " << p->TotalBytes() << " jobs " << p->Jobs().size() << " words " << WordHex(w.word1) << " "
      << WordHex(w.word2) << " " << WordHex(w.word3) << " streamed " << p->StreamSent() << " echoes "
      << p->RequestCount(Proto::Echo, 0) << " faulted " << p->FaultedReplies() << (p->IsDown() ? " (restarting)" : "");
    return o.str();
}

}  // namespace

const char* CommandHelp() {
    return "commands (prefix an address to address one printer, else all):\n"
           "  status | jobs | help | quit | clear\n"
           "  busy on|off            offline all|udp|off       lock ADDRESS|off\n"
           "  drop N                 delay N MS\n"
           "  malformed size|magic|command|type|stray|source|short|length|long [N]\n"
           "  result COMMAND RESULT [N] | result COMMAND off      idle-release SECONDS|MSms|off\n"
           "  confirm MS|never|off   forget [silent]           lock ADDRESS add\n"
           "  row ADDRESS[:PORT] [STATE [LOCALPORT]]           rows off\n"
           "  linger STATE MS|off\n"
           "  udp-echo PORT|off      on-connect TEXT|off       stream BYTES_PER_S|off\n"
           "  rcvbuf BYTES           outage on|off|own\n"
           "  rst                    close                     reboot MS\n"
           "  snmp [sysdescr|conntable|rova|OID] off|nosuchname|wrong|missing|error [N]|drop|truncate [N]|stale-id|wrong-id\n"
           "  words HEX8 HEX8 HEX8\n"
           "  level N                board TEXT                capacity N\n"
           "  drain N                echo on|off               send TEXT\n"
           "  overflow on|off";
}

std::string RunCommand(Simulator& sim, const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "";
    std::vector<Printer*> targets;
    uint32_t address = 0;
    size_t at = 0;
    if (ParseAddress(words[0], &address)) {
        Printer* p = sim.Find(address);
        if (!p) return "error: no printer at " + words[0];
        targets.push_back(p);
        at = 1;
    } else {
        targets = sim.Printers();
    }
    if (at >= words.size()) return "error: no command";
    const std::string verb = words[at];
    const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(at + 1), words.end());
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    auto onOff = [&](bool* v) {
        if (arg(0) == "on") return *v = true, true;
        if (arg(0) == "off") return *v = false, true;
        return false;
    };
    uint32_t n = 0, m = 0;
    bool flag = false;
    std::vector<TableRow> rows;  // rows to add, with their own answer when the table is full

    if (verb == "help") return CommandHelp();
    if (verb == "quit" || verb == "exit") {
        if (quit) *quit = true;
        return "ok";
    }
    if (verb == "status") {
        std::string out;
        for (Printer* p : targets) out += (out.empty() ? "" : "\n") + Report(p);
        return out.empty() ? "no printers" : out;
    }
    if (verb == "jobs") {
        std::string out;
        for (Printer* p : targets)
            for (const JobRecord& j : p->Jobs())
                out += (out.empty() ? "" : "\n") + p->AddressText() + " job " + std::to_string(j.id) + " from " +
                       FormatEndpoint(j.peer) + " " + std::to_string(j.bytes) + " bytes sha256 " + j.Hex() +
                       (j.finished ? "" : " (running)");
        return out.empty() ? "no jobs" : out;
    }

    std::vector<std::function<void(Printer*)>> actions;
    if (verb == "busy" && onOff(&flag)) {
        actions.push_back([=](Printer* p) { p->SetBusy(flag); });
    } else if (verb == "offline" && (arg(0) == "all" || arg(0) == "udp" || arg(0) == "off")) {
        const Offline mode = arg(0) == "all" ? Offline::All : arg(0) == "udp" ? Offline::UdpOnly : Offline::None;
        actions.push_back([=](Printer* p) { p->SetOffline(mode); });
    } else if (verb == "lock" && arg(1) == "add" && args.size() == 2 && ParseAddress(arg(0), &n)) {
        TableRow row;
        row.remoteAddress = n;
        rows.push_back(row);
    } else if (verb == "lock" && args.size() == 1 && (arg(0) == "off" || ParseAddress(arg(0), &n))) {
        const uint32_t owner = arg(0) == "off" ? 0 : n;
        actions.push_back([=](Printer* p) { p->SetLockHeldBy(owner); });
    } else if (verb == "drop" && ParseNumber(arg(0), &n)) {
        actions.push_back([=](Printer* p) { p->DropReplies(n); });
    } else if (verb == "delay" && ParseNumber(arg(0), &n) && ParseNumber(arg(1), &m)) {
        actions.push_back([=](Printer* p) { p->DelayReplies(n, m); });
    } else if (verb == "malformed") {
        static const std::pair<const char*, Malformed> kKinds[] = {
            {"size", Malformed::WrongSize},   {"magic", Malformed::WrongMagic}, {"command", Malformed::WrongCommand},
            {"type", Malformed::WrongType},   {"stray", Malformed::Stray},      {"source", Malformed::OtherSource},
            {"short", Malformed::Short},      {"length", Malformed::LengthBeyond}, {"long", Malformed::Oversized}};
        n = 1;
        if (args.size() > 1 && !ParseNumber(arg(1), &n)) return "error: bad count";
        for (const auto& k : kKinds) {
            if (arg(0) == k.first) {
                const Malformed kind = k.second;
                actions.push_back([=](Printer* p) { p->MalformReplies(kind, n); });
            }
        }
    } else if (verb == "result" && ParseCommandCode(arg(0), &n) &&
               (arg(1) == "off" || (ParseNumber(arg(1), &m) && m > 0 && m <= 0xFFFF))) {
        const uint32_t code = n;
        const uint16_t result = arg(1) == "off" ? 0 : static_cast<uint16_t>(m);
        uint32_t count = 0;
        if (args.size() > 2 && !ParseNumber(arg(2), &count)) return "error: bad count";
        for (Printer* p : targets)
            if (!p->SetCommandResult(code, result, count)) return "error: too many commands with an error answer";
        return "ok";
    } else if (verb == "idle-release" && (arg(0) == "off" || ParseDuration(arg(0), &n))) {
        const uint32_t ms = arg(0) == "off" ? 0 : n;
        actions.push_back([=](Printer* p) { p->SetIdleRelease(ms); });
    } else if (verb == "confirm" && (arg(0) == "never" || arg(0) == "off" || ParseNumber(arg(0), &n))) {
        const uint32_t ms = arg(0) == "never" ? Printer::kNever : arg(0) == "off" ? 0 : n;
        actions.push_back([=](Printer* p) { p->SetConfirmDelay(ms); });
    } else if (verb == "forget" && (args.empty() || (args.size() == 1 && arg(0) == "silent"))) {
        const bool silent = !args.empty();
        actions.push_back([=](Printer* p) { p->ForgetConnection(silent); });
    } else if (verb == "row" && !args.empty() && args.size() <= 3) {
        TableRow row;
        uint32_t local = 9100;
        if (!ParseEndpoint(arg(0), &row.remoteAddress, &row.remotePort) ||
            (args.size() > 1 && !ParseState(arg(1), &row.state)) ||
            (args.size() > 2 && (!ParseNumber(arg(2), &local) || local == 0 || local > 65535)))
            return "error: row ADDRESS[:PORT] [STATE [LOCALPORT]]";
        row.localPort = static_cast<uint16_t>(local);
        rows.push_back(row);
    } else if (verb == "rows" && arg(0) == "off") {
        actions.push_back([](Printer* p) { p->ClearTableRows(); });
    } else if (verb == "linger" && ParseState(arg(0), &n) && (arg(1) == "off" || ParseNumber(arg(1), &m))) {
        const uint32_t state = n, ms = arg(1) == "off" ? 0 : m;
        actions.push_back([=](Printer* p) { p->SetLingeringRows(state, ms); });
    } else if (verb == "udp-echo" && (arg(0) == "off" || (ParseNumber(arg(0), &n) && n > 0 && n <= 65535))) {
        const uint16_t port = arg(0) == "off" ? 0 : static_cast<uint16_t>(n);
        std::string error;
        for (Printer* p : targets)
            if (!p->SetUdpEchoPort(port, &error)) return "error: " + error;
        return "ok";
    } else if (verb == "on-connect" && !args.empty()) {
        Bytes bytes;
        if (!(args.size() == 1 && arg(0) == "off")) {
            const std::string text = line.substr(line.find("on-connect") + 11) + "\n";
            bytes.assign(text.begin(), text.end());
        }
        actions.push_back([=](Printer* p) { p->SetConnectData(bytes); });
    } else if (verb == "stream" && (arg(0) == "off" || (ParseNumber(arg(0), &n) && n > 0))) {
        const uint32_t rate = arg(0) == "off" ? 0 : n;
        actions.push_back([=](Printer* p) { p->SetStream(rate); });
    } else if (verb == "rcvbuf" && ParseNumber(arg(0), &n)) {
        actions.push_back([=](Printer* p) { p->SetReceiveBuffer(n); });
    } else if (verb == "outage" && args.size() == 1 && (arg(0) == "on" || arg(0) == "own" || arg(0) == "off")) {
        // "own": the simulator's own drop even where nftables could be used.
        std::string how;
        for (Printer* p : targets) {
            const Outage o = p->SetOutage(arg(0) != "off", arg(0) == "on");
            how = o == Outage::Nftables ? "ok (nftables)" : o == Outage::OwnDrop ? "ok (own drop)" : "ok";
        }
        return how.empty() ? "ok" : how;
    } else if (verb == "rst") {
        actions.push_back([](Printer* p) { p->ResetConnection(); });
    } else if (verb == "close") {
        actions.push_back([](Printer* p) { p->CloseConnection(); });
    } else if (verb == "reboot" && ParseNumber(arg(0), &n)) {
        actions.push_back([=](Printer* p) { p->Reboot(n); });
    } else if (verb == "snmp" && !args.empty()) {
        // snmp [OBJECT] FAULT [N]
        static const std::pair<const char*, snmp::Oid> kObjects[] = {
            {"sysdescr", {1, 3, 6, 1, 2, 1, 1, 1}},
            {"conntable", {1, 3, 6, 1, 2, 1, 6, 13}},
            {"rova", {1, 3, 6, 1, 4, 1, 9473, 3, 1, 3, 1, 7, 21}}};
        snmp::Oid object;
        bool haveObject = false;
        for (const auto& o : kObjects)
            if (arg(0) == o.first) object = o.second, haveObject = true;
        if (!haveObject && arg(0).find('.') != std::string::npos) {
            if (!snmp::ParseOid(arg(0), &object) || object.empty()) return "error: bad object identifier";
            haveObject = true;
        }
        const size_t f = haveObject ? 1 : 0;
        static const std::pair<const char*, SnmpFault> kFaults[] = {
            {"off", SnmpFault::None},          {"nosuchname", SnmpFault::NoSuchName}, {"wrong", SnmpFault::WrongObject},
            {"missing", SnmpFault::Missing},   {"error", SnmpFault::ErrorStatus},     {"drop", SnmpFault::Drop},
            {"truncate", SnmpFault::Truncate}, {"stale-id", SnmpFault::StaleId},      {"wrong-id", SnmpFault::WrongId}};
        bool known = false;
        SnmpFault fault = SnmpFault::None;
        for (const auto& k : kFaults)
            if (arg(f) == k.first) fault = k.second, known = true;
        uint32_t value = 0;
        const bool takesValue = fault == SnmpFault::ErrorStatus || fault == SnmpFault::Truncate;
        if (!known || args.size() > f + (takesValue ? 2 : 1) ||
            (args.size() == f + 2 && !ParseNumber(arg(f + 1), &value)) ||
            (fault == SnmpFault::ErrorStatus && args.size() == f + 2 && (value == 0 || value > 0x7FFFFFFF)))
            return "error: snmp [sysdescr|conntable|rova|OID] off|nosuchname|wrong|missing|error [N]|drop|truncate [N]|stale-id|wrong-id";
        for (Printer* p : targets) {
            if (!haveObject && fault == SnmpFault::None)
                p->SetSnmpFault(SnmpFault::None);
            else if (!p->SetSnmpObjectFault(object, fault, value))
                return "error: too many objects with an SNMP fault";
        }
        return "ok";
    } else if (verb == "words") {
        StatusWords w;
        if (!ParseWord(arg(0), &w.word1) || !ParseWord(arg(1), &w.word2) || !ParseWord(arg(2), &w.word3))
            return "error: words needs three 8-digit hex numbers";
        actions.push_back([=](Printer* p) { p->SetStatusWords(w); });
    } else if (verb == "level" && ParseNumber(arg(0), &n) && n <= 255) {
        actions.push_back([=](Printer* p) { p->SetDeviceInfoLevel(static_cast<uint8_t>(n)); });
    } else if (verb == "board" && !args.empty()) {
        const std::string text = line.substr(line.find("board") + 6);
        actions.push_back([=](Printer* p) { p->SetBoard(text); });
    } else if (verb == "capacity" && ParseNumber(arg(0), &n)) {
        actions.push_back([=](Printer* p) { p->SetCapacity(n); });
    } else if (verb == "drain" && ParseNumber(arg(0), &n)) {
        actions.push_back([=](Printer* p) { p->SetDrainRate(n); });
    } else if (verb == "overflow" && onOff(&flag)) {
        actions.push_back([=](Printer* p) { p->SetReadPastCapacity(flag); });
    } else if (verb == "echo" && onOff(&flag)) {
        actions.push_back([=](Printer* p) { p->SetEchoStatus(flag); });
    } else if (verb == "clear") {
        actions.push_back([](Printer* p) { p->ClearFaults(); });
    } else if (verb == "send" && !args.empty()) {
        std::string text = line.substr(line.find("send") + 5) + "\n";
        const Bytes bytes(text.begin(), text.end());
        bool any = false;
        for (Printer* p : targets) any |= p->SendData(bytes);
        return any ? "ok" : "error: no connection to send on";
    }
    if (!rows.empty()) {
        bool full = false;
        for (Printer* p : targets)
            for (const TableRow& r : rows) full |= !p->AddTableRow(r);
        return full ? "error: connection table full" : "ok";
    }
    if (actions.empty()) return "error: cannot run '" + line + "' (try help)";
    for (Printer* p : targets)
        for (auto& a : actions) a(p);
    return "ok";
}

}  // namespace printersim
