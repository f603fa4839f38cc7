/*
 * Turns one line of text into calls on the printers it addresses and an answer string. RunCommand
 * splits the line into words, takes a leading address as the single target or else the simulator's
 * whole list, and walks kCommands for the verb. The handler found there checks its arguments with
 * the Parse helpers before it touches a printer, then applies the setting to its targets. A
 * handler that returns kNoFit passes the line on to the next entry with the same verb. The help
 * text is built from the same table, so a new command needs a handler and an entry.
 */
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
        // Stopping after four digits keeps v at 9999 or less, so it cannot overflow before the
        // check against 255.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4)
            v = v * 10 + uint32_t(text[i++] - '0'), ++digits;
        if (v > 255) return false;
        a = a << 8 | v;
        if (++parts < 4) {
            // A dot is required between parts but not after the fourth, where the end of the text
            // is checked instead.
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    *out = a;
    return true;
}

bool ParseNumber(const std::string& text, uint32_t* out) {
    // Line::Arg gives an empty string for a missing argument. strtoull would read that as 0, so
    // this test is what makes a missing number an error.
    if (text.empty()) return false;
    char* end = nullptr;
    // Base 0 takes the prefix into account: 0x10 is 16 and 010 is 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The first test refuses trailing text such as "5x". A minus is refused by hand because
    // strtoull negates in unsigned arithmetic: -18446744073709551615 would come back as 1.
    if (*end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A control command by its log name ("status", "lock-owner", ...) or its code.
bool ParseCommandCode(const std::string& text, uint32_t* out) {
    static const uint32_t kKnown[] = {veldo::kIdentification, veldo::kDeviceInfo, veldo::kStatus,    veldo::kReset,
                                      veldo::kBufferState,    veldo::kSendMode,   veldo::kKeepAlive, veldo::kLockOwner};
    // The names come from veldo::CommandName, so they follow the log. A code that is not in kKnown
    // can still be given as a number.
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
        {"closed", tcpstate::kClosed},           {"listen", tcpstate::kListen},
        {"syn-sent", tcpstate::kSynSent},        {"syn-received", tcpstate::kSynReceived},
        {"established", tcpstate::kEstablished}, {"fin-wait1", tcpstate::kFinWait1},
        {"fin-wait2", tcpstate::kFinWait2},      {"close-wait", tcpstate::kCloseWait},
        {"last-ack", tcpstate::kLastAck},        {"closing", tcpstate::kClosing},
        {"time-wait", tcpstate::kTimeWait},      {"delete-tcb", tcpstate::kDeleteTcb}};
    for (const auto& s : kStates) {
        if (text == s.first) {
            *out = s.second;
            return true;
        }
    }
    // The range is checked after ParseNumber has stored the value, so *out may have changed even
    // when this returns false.
    return ParseNumber(text, out) && *out >= 1 && *out <= 12;
}

// ADDRESS or ADDRESS:PORT; the port is 0 when not given.
bool ParseEndpoint(const std::string& text, uint32_t* address, uint16_t* port) {
    const size_t colon = text.find(':');
    uint32_t p = 0;
    // A port of 0 is refused when written out, because 0 is how callers learn that no port was
    // given. A second colon fails as well, since it ends up in the number.
    if (colon != std::string::npos && (!ParseNumber(text.substr(colon + 1), &p) || p == 0 || p > 65535)) return false;
    *port = static_cast<uint16_t>(p);
    // Without a colon, find gives npos and substr takes the whole text. *port is already set here,
    // so it counts only if the address parses too.
    return ParseAddress(text.substr(0, colon), address);
}

// "30" is seconds, "250ms" milliseconds.
bool ParseDuration(const std::string& text, uint32_t* ms) {
    uint32_t v = 0;
    // A bare "ms" is too short for this branch and then fails below as a number.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0)
        return ParseNumber(text.substr(0, text.size() - 2), ms);
    // The limit is 4294967 seconds; multiplied by 1000 that is 4294967000, which still fits in 32
    // bits. One second more would wrap around.
    if (!ParseNumber(text, &v) || v > 0xFFFFFFFFu / 1000) return false;
    *ms = v * 1000;
    return true;
}

// Needs exactly eight hex digits of either case, without a 0x prefix. The first pair becomes the
// first byte: "0a0b0c0d" gives {0x0a, 0x0b, 0x0c, 0x0d}.
bool ParseWord(const std::string& text, std::array<uint8_t, 4>* w) {
    if (text.size() != 8) return false;
    uint32_t v = 0;
    for (char ch : text) {
        const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    *w = {{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}};
    return true;
}

// The reverse of ParseWord, in lower case. Eight digits and the terminator need 9 of the 12 bytes.
std::string WordHex(const std::array<uint8_t, 4>& w) {
    char b[12];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", w[0], w[1], w[2], w[3]);
    return b;
}

// The status is fetched once, so the three words come from the same call. The counters are
// separate calls and may move on between them while the printer is serving.
std::string Report(Printer* p) {
    std::ostringstream o;
    const StatusWords w = p->CurrentStatus();
    o << p->AddressText() << " " << (p->GetFamily() == Family::Rova ? "rova" : "zaz") << " owner "
      << FormatAddress(p->LockOwner()) << " connections " << p->ConnectionCount() << " pending " << p->Pending()
      << " overflow " << p->OverflowBytes() << " bytes " << p->TotalBytes() << " jobs " << p->Jobs().size() << " words "
      << WordHex(w.word1) << " " << WordHex(w.word2) << " " << WordHex(w.word3) << " streamed " << p->StreamSent()
      << " echoes " << p->RequestCount(Proto::Echo, 0) << " faulted " << p->FaultedReplies()
      << (p->IsDown() ? " (restarting)" : "");
    return o.str();
}

// One command line after its address and verb.
struct Line {
    // These members are references to RunCommand's own variables, so a Line is good only during
    // the handler's call and must not be kept.
    const std::string& text;  // the whole line, for commands that take the rest of it as text
    const std::vector<Printer*>& targets;
    const std::vector<std::string>& args;
    const char* usage;  // the command's entry in the help
    bool* quit;

    // An index past the end gives an empty string, which the parsers and word comparisons refuse.
    // Handlers can therefore test an argument without checking the count first.
    std::string Arg(size_t i) const { return i < args.size() ? args[i] : std::string(); }
    bool OnOff(bool* v) const {
        // The comma stores the value and then returns true. *v stays as it was when the word is
        // neither on nor off.
        if (Arg(0) == "on") return *v = true, true;
        if (Arg(0) == "off") return *v = false, true;
        return false;
    }
    // The rest of the line after the verb's first appearance and one blank.
    std::string After(const char* verb) const { return text.substr(text.find(verb) + std::string(verb).size() + 1); }
};

// An empty answer: the line does not fit this command (another entry of the
// same verb may take it, else the line cannot be run).
const std::string kNoFit;

// Runs the action on the targets in order before it returns. With no targets it still answers
// "ok".
std::string ForEach(const Line& l, const std::function<void(Printer*)>& action) {
    for (Printer* p : l.targets) action(p);
    return "ok";
}

std::string AddRow(const Line& l, const TableRow& row) {
    bool full = false;
    // The |= has no short circuit, so the remaining printers still get the row after one table
    // turned out to be full. The error then means at least one printer refused it.
    for (Printer* p : l.targets) full |= !p->AddTableRow(row);
    return full ? "error: connection table full" : "ok";
}

// One report per line, with the newline put before each one but the first. An answer must not be
// empty, or RunCommand would take it for kNoFit; hence the text for no printers.
std::string Status(const Line& l) {
    std::string out;
    for (Printer* p : l.targets) out += (out.empty() ? "" : "\n") + Report(p);
    return out.empty() ? "no printers" : out;
}

std::string ListJobs(const Line& l) {
    std::string out;
    for (Printer* p : l.targets)
        for (const JobRecord& j : p->Jobs())
            out += (out.empty() ? "" : "\n") + p->AddressText() + " job " + std::to_string(j.id) + " from " +
                   FormatEndpoint(j.peer) + " " + std::to_string(j.bytes) + " bytes sha256 " + j.Hex() +
                   (j.finished ? "" : " (running)");
    return out.empty() ? "no jobs" : out;
}

std::string Help(const Line&) { return CommandHelp(); }

std::string Quit(const Line& l) {
    // The pointer may be null, in which case the line is accepted and has no effect. Ending the
    // program is left to the caller.
    if (l.quit) *l.quit = true;
    return "ok";
}

std::string Clear(const Line& l) {
    return ForEach(l, [](Printer* p) { p->ClearFaults(); });
}

std::string Busy(const Line& l) {
    bool on = false;
    if (!l.OnOff(&on)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetBusy(on); });
}

std::string SetOffline(const Line& l) {
    const std::string a = l.Arg(0);
    if (a != "all" && a != "udp" && a != "off") return kNoFit;
    const Offline mode = a == "all" ? Offline::All : a == "udp" ? Offline::UdpOnly : Offline::None;
    return ForEach(l, [=](Printer* p) { p->SetOffline(mode); });
}

std::string LockOwner(const Line& l) {
    uint32_t owner = 0;
    if (l.args.size() != 1 || (l.Arg(0) != "off" && !ParseAddress(l.Arg(0), &owner))) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetLockHeldBy(owner); });
}

std::string LockAdd(const Line& l) {
    TableRow row;
    // Only the remote address is filled in; the other fields keep the defaults of TableRow, where
    // the row command can set them.
    if (l.Arg(1) != "add" || l.args.size() != 2 || !ParseAddress(l.Arg(0), &row.remoteAddress)) return kNoFit;
    return AddRow(l, row);
}

std::string Drop(const Line& l) {
    uint32_t n = 0;
    if (!ParseNumber(l.Arg(0), &n)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->DropReplies(n); });
}

std::string Delay(const Line& l) {
    uint32_t n = 0, ms = 0;
    if (!ParseNumber(l.Arg(0), &n) || !ParseNumber(l.Arg(1), &ms)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->DelayReplies(n, ms); });
}

std::string Malform(const Line& l) {
    static const std::pair<const char*, Malformed> kKinds[] = {
        {"size", Malformed::WrongSize}, {"magic", Malformed::WrongMagic},    {"command", Malformed::WrongCommand},
        {"type", Malformed::WrongType}, {"stray", Malformed::Stray},         {"source", Malformed::OtherSource},
        {"short", Malformed::Short},    {"length", Malformed::LengthBeyond}, {"long", Malformed::Oversized}};
    uint32_t n = 1;
    // The count is checked before the kind is looked up, and a bad one gets an error of its own.
    // Without a count n stays 1.
    if (l.args.size() > 1 && !ParseNumber(l.Arg(1), &n)) return "error: bad count";
    for (const auto& k : kKinds) {
        if (l.Arg(0) == k.first) {
            const Malformed kind = k.second;
            return ForEach(l, [=](Printer* p) { p->MalformReplies(kind, n); });
        }
    }
    return kNoFit;
}

std::string Result(const Line& l) {
    uint32_t code = 0, m = 0;
    if (!ParseCommandCode(l.Arg(0), &code) ||
        (l.Arg(1) != "off" && !(ParseNumber(l.Arg(1), &m) && m > 0 && m <= 0xFFFF)))
        return kNoFit;
    const uint16_t result = l.Arg(1) == "off" ? 0 : static_cast<uint16_t>(m);
    uint32_t count = 0;
    if (l.args.size() > 2 && !ParseNumber(l.Arg(2), &count)) return "error: bad count";
    for (Printer* p : l.targets)
        if (!p->SetCommandResult(code, result, count)) return "error: too many commands with an error answer";
    return "ok";
}

std::string IdleRelease(const Line& l) {
    uint32_t ms = 0;
    // "off" skips the parser and leaves ms at 0. A plain number means seconds here, unlike confirm
    // and linger, which take milliseconds.
    if (l.Arg(0) != "off" && !ParseDuration(l.Arg(0), &ms)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetIdleRelease(ms); });
}

std::string Confirm(const Line& l) {
    uint32_t n = 0;
    // The two words are let through before the number is parsed; n is then used only when neither
    // of them was given.
    if (l.Arg(0) != "never" && l.Arg(0) != "off" && !ParseNumber(l.Arg(0), &n)) return kNoFit;
    const uint32_t ms = l.Arg(0) == "never" ? Printer::kNever : l.Arg(0) == "off" ? 0 : n;
    return ForEach(l, [=](Printer* p) { p->SetConfirmDelay(ms); });
}

std::string Forget(const Line& l) {
    // Nothing or the single word "silent" is accepted, so after this line the presence of an
    // argument is enough to set the flag.
    if (!l.args.empty() && !(l.args.size() == 1 && l.Arg(0) == "silent")) return kNoFit;
    const bool silent = !l.args.empty();
    return ForEach(l, [=](Printer* p) { p->ForgetConnection(silent); });
}

std::string Row(const Line& l) {
    if (l.args.empty() || l.args.size() > 3) return kNoFit;
    TableRow row;
    uint32_t local = 9100;
    // The optional parts are parsed only when present: a missing port stays 0, a missing state
    // keeps the TableRow default and the local port stays 9100. Errors answer with the usage from
    // the table, since no other entry has this verb.
    if (!ParseEndpoint(l.Arg(0), &row.remoteAddress, &row.remotePort) ||
        (l.args.size() > 1 && !ParseState(l.Arg(1), &row.state)) ||
        (l.args.size() > 2 && (!ParseNumber(l.Arg(2), &local) || local == 0 || local > 65535)))
        return std::string("error: ") + l.usage;
    row.localPort = static_cast<uint16_t>(local);
    return AddRow(l, row);
}

std::string RowsOff(const Line& l) {
    if (l.Arg(0) != "off") return kNoFit;
    return ForEach(l, [](Printer* p) { p->ClearTableRows(); });
}

std::string Linger(const Line& l) {
    uint32_t state = 0, ms = 0;
    // A state is needed even with "off", because the setting is addressed by state; ms then stays
    // 0.
    if (!ParseState(l.Arg(0), &state) || (l.Arg(1) != "off" && !ParseNumber(l.Arg(1), &ms))) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetLingeringRows(state, ms); });
}

std::string UdpEcho(const Line& l) {
    uint32_t n = 0;
    if (l.Arg(0) != "off" && !(ParseNumber(l.Arg(0), &n) && n > 0 && n <= 65535)) return kNoFit;
    const uint16_t port = static_cast<uint16_t>(n);
    std::string error;
    for (Printer* p : l.targets)
        if (!p->SetUdpEchoPort(port, &error)) return "error: " + error;
    return "ok";
}

std::string OnConnect(const Line& l) {
    if (l.args.empty()) return kNoFit;
    Bytes bytes;
    // Only "off" as the sole argument clears the data. "on-connect off now" is taken as text and
    // sends "off now" with a newline.
    if (!(l.args.size() == 1 && l.Arg(0) == "off")) {
        const std::string text = l.After("on-connect") + "\n";
        bytes.assign(text.begin(), text.end());
    }
    return ForEach(l, [=](Printer* p) { p->SetConnectData(bytes); });
}

std::string Stream(const Line& l) {
    uint32_t rate = 0;
    if (l.Arg(0) != "off" && !(ParseNumber(l.Arg(0), &rate) && rate > 0)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetStream(rate); });
}

std::string ReceiveBuffer(const Line& l) {
    uint32_t n = 0;
    if (!ParseNumber(l.Arg(0), &n)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetReceiveBuffer(n); });
}

std::string SetOutage(const Line& l) {
    const std::string a = l.Arg(0);
    if (l.args.size() != 1 || (a != "on" && a != "own" && a != "off")) return kNoFit;
    // "own": the simulator's own drop even where nftables could be used.
    std::string how;
    for (Printer* p : l.targets) {
        // The second argument is true for "on" alone, which permits nftables; "own" asks for an
        // outage without it. The answer describes the result of the last target.
        const Outage o = p->SetOutage(a != "off", a == "on");
        how = o == Outage::Nftables ? "ok (nftables)" : o == Outage::OwnDrop ? "ok (own drop)" : "ok";
    }
    return how.empty() ? "ok" : how;
}

std::string Reset(const Line& l) {
    return ForEach(l, [](Printer* p) { p->ResetConnection(); });
}

std::string Close(const Line& l) {
    return ForEach(l, [](Printer* p) { p->CloseConnection(); });
}

std::string Reboot(const Line& l) {
    uint32_t ms = 0;
    if (!ParseNumber(l.Arg(0), &ms)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->Reboot(ms); });
}

// snmp [OBJECT] FAULT [N]
std::string Snmp(const Line& l) {
    // Two forms are told apart: with an object the fault is the second word, without one it is the
    // first.
    if (l.args.empty()) return kNoFit;
    static const std::pair<const char*, snmp::Oid> kObjects[] = {{"sysdescr", {1, 3, 6, 1, 2, 1, 1, 1}},
                                                                 {"conntable", {1, 3, 6, 1, 2, 1, 6, 13}},
                                                                 {"rova", {1, 3, 6, 1, 4, 1, 9473, 3, 1, 3, 1, 7, 21}}};
    snmp::Oid object;
    bool haveObject = false;
    for (const auto& o : kObjects)
        if (l.Arg(0) == o.first) object = o.second, haveObject = true;
    // An object identifier must contain a dot to be recognised. None of the fault words has one,
    // so "snmp drop" goes on to the fault table.
    if (!haveObject && l.Arg(0).find('.') != std::string::npos) {
        if (!snmp::ParseOid(l.Arg(0), &object) || object.empty()) return "error: bad object identifier";
        haveObject = true;
    }
    // Index of the fault word. In "snmp sysdescr error 5" it is 1 and the value is argument 2; in
    // "snmp error 5" it is 0 and the value is argument 1.
    const size_t f = haveObject ? 1 : 0;
    static const std::pair<const char*, SnmpFault> kFaults[] = {
        {"off", SnmpFault::None},          {"nosuchname", SnmpFault::NoSuchName}, {"wrong", SnmpFault::WrongObject},
        {"missing", SnmpFault::Missing},   {"error", SnmpFault::ErrorStatus},     {"drop", SnmpFault::Drop},
        {"truncate", SnmpFault::Truncate}, {"stale-id", SnmpFault::StaleId},      {"wrong-id", SnmpFault::WrongId}};
    bool known = false;
    SnmpFault fault = SnmpFault::None;
    for (const auto& k : kFaults)
        if (l.Arg(f) == k.first) fault = k.second, known = true;
    uint32_t value = 0;
    const bool takesValue = fault == SnmpFault::ErrorStatus || fault == SnmpFault::Truncate;
    // Only error and truncate may be followed by a number, so "snmp drop 3" is refused. A number
    // given for error must be 1 to 0x7FFFFFFF; when it is left out, value stays 0 for either
    // fault.
    if (!known || l.args.size() > f + (takesValue ? 2 : 1) ||
        (l.args.size() == f + 2 && !ParseNumber(l.Arg(f + 1), &value)) ||
        (fault == SnmpFault::ErrorStatus && l.args.size() == f + 2 && (value == 0 || value > 0x7FFFFFFF)))
        return std::string("error: ") + l.usage;
    for (Printer* p : l.targets) {
        // "off" without an object goes to SetSnmpFault. Any other fault without an object is set
        // with an empty identifier, which is why an empty one from ParseOid is refused above.
        if (!haveObject && fault == SnmpFault::None) p->SetSnmpFault(SnmpFault::None);
        else if (!p->SetSnmpObjectFault(object, fault, value)) return "error: too many objects with an SNMP fault";
    }
    return "ok";
}

std::string Words(const Line& l) {
    StatusWords w;
    // All three words must parse before a printer is changed, so a typing error in the last one
    // leaves the old words in place.
    if (!ParseWord(l.Arg(0), &w.word1) || !ParseWord(l.Arg(1), &w.word2) || !ParseWord(l.Arg(2), &w.word3))
        return "error: words needs three 8-digit hex numbers";
    return ForEach(l, [=](Printer* p) { p->SetStatusWords(w); });
}

std::string Level(const Line& l) {
    uint32_t n = 0;
    // Checked before the cast to 8 bits, where 256 would turn into 0.
    if (!ParseNumber(l.Arg(0), &n) || n > 255) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetDeviceInfoLevel(static_cast<uint8_t>(n)); });
}

std::string Board(const Line& l) {
    // Must come before After: with nothing behind the verb its start would lie past the end of the
    // line, and substr would throw.
    if (l.args.empty()) return kNoFit;
    const std::string text = l.After("board");
    return ForEach(l, [=](Printer* p) { p->SetBoard(text); });
}

std::string Capacity(const Line& l) {
    uint32_t n = 0;
    if (!ParseNumber(l.Arg(0), &n)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetCapacity(n); });
}

std::string Drain(const Line& l) {
    uint32_t n = 0;
    if (!ParseNumber(l.Arg(0), &n)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetDrainRate(n); });
}

std::string Echo(const Line& l) {
    bool on = false;
    if (!l.OnOff(&on)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetEchoStatus(on); });
}

std::string Send(const Line& l) {
    if (l.args.empty()) return kNoFit;
    // Taken from the line itself, so runs of blanks inside the text survive, which the split words
    // would lose. One newline is added at the end.
    const std::string text = l.After("send") + "\n";
    const Bytes bytes(text.begin(), text.end());
    bool any = false;
    // The |= makes sure SendData is called for each target. One printer with a connection is
    // enough for "ok".
    for (Printer* p : l.targets) any |= p->SendData(bytes);
    return any ? "ok" : "error: no connection to send on";
}

std::string ReadPastCapacity(const Line& l) {
    bool on = false;
    if (!l.OnOff(&on)) return kNoFit;
    return ForEach(l, [=](Printer* p) { p->SetReadPastCapacity(on); });
}

// Where the help shows a command: kLine starts a line, kJoin follows the
// entry before after " | ", a number is the column its usage starts at.
constexpr int kLine = 2;
// Neither value can be mistaken for a column, since the columns used in the table are 25 and up.
constexpr int kJoin = 0;

struct Command {
    const char* verb;
    const char* usage;  // nullptr: not in the help
    int column;
    std::string (*run)(const Line&);
};

// In the order of the help. A verb may have several entries; the first whose
// handler takes the line runs it.
const Command kCommands[] = {
    {"status", "status", kLine, Status},
    {"jobs", "jobs", kJoin, ListJobs},
    {"help", "help", kJoin, Help},
    {"quit", "quit", kJoin, Quit},
    {"exit", nullptr, kJoin, Quit},
    {"clear", "clear", kJoin, Clear},
    {"busy", "busy on|off", kLine, Busy},
    {"offline", "offline all|udp|off", 25, SetOffline},
    {"lock", "lock ADDRESS|off", 51, LockOwner},
    {"drop", "drop N", kLine, Drop},
    {"delay", "delay N MS", 25, Delay},
    {"malformed", "malformed size|magic|command|type|stray|source|short|length|long [N]", kLine, Malform},
    {"result", "result COMMAND RESULT [N] | result COMMAND off", kLine, Result},
    {"idle-release", "idle-release SECONDS|MSms|off", 54, IdleRelease},
    {"confirm", "confirm MS|never|off", kLine, Confirm},
    {"forget", "forget [silent]", 25, Forget},
    {"lock", "lock ADDRESS add", 51, LockAdd},
    {"row", "row ADDRESS[:PORT] [STATE [LOCALPORT]]", kLine, Row},
    {"rows", "rows off", 51, RowsOff},
    {"linger", "linger STATE MS|off", kLine, Linger},
    {"udp-echo", "udp-echo PORT|off", kLine, UdpEcho},
    {"on-connect", "on-connect TEXT|off", 25, OnConnect},
    {"stream", "stream BYTES_PER_S|off", 51, Stream},
    {"rcvbuf", "rcvbuf BYTES", kLine, ReceiveBuffer},
    {"outage", "outage on|off|own", 25, SetOutage},
    {"rst", "rst", kLine, Reset},
    {"close", "close", 25, Close},
    {"reboot", "reboot MS", 51, Reboot},
    {"snmp",
     "snmp [sysdescr|conntable|rova|OID] off|nosuchname|wrong|missing|error [N]|drop|truncate [N]|stale-id|wrong-id",
     kLine, Snmp},
    {"words", "words HEX8 HEX8 HEX8", kLine, Words},
    {"level", "level N", kLine, Level},
    {"board", "board TEXT", 25, Board},
    {"capacity", "capacity N", 51, Capacity},
    {"drain", "drain N", kLine, Drain},
    {"echo", "echo on|off", 25, Echo},
    {"send", "send TEXT", 51, Send},
    {"overflow", "overflow on|off", kLine, ReadPastCapacity},
};

std::string MakeHelp() {
    std::string text = "commands (prefix an address to address one printer, else all):";
    size_t lineStart = 0;
    for (const Command& c : kCommands) {
        if (!c.usage) continue;
        if (c.column == kLine) {
            text += "\n";
            lineStart = text.size();
            text += "  ";
        } else if (c.column == kJoin) {
            text += " | ";
        } else {
            const size_t at = text.size() - lineStart;
            // Pads to the column counted from the start of the line: "  drop N" is 8 characters,
            // so 17 blanks bring "delay" to 25. An entry that already reaches past the column is
            // followed by one blank.
            text.append(at < size_t(c.column) ? size_t(c.column) - at : 1, ' ');
        }
        text += c.usage;
    }
    return text;
}

}  // namespace

const char* CommandHelp() {
    // Built on the first call and kept for the life of the program, so the pointer stays valid.
    // The initialisation of a local static is thread-safe.
    static const std::string help = MakeHelp();
    return help.c_str();
}

std::string RunCommand(Simulator& sim, const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // A blank line gives an empty answer, not an error; the standard input reader prints nothing
    // for it.
    if (words.empty()) return "";
    std::vector<Printer*> targets;
    uint32_t address = 0;
    size_t at = 0;
    // Only the first word can be an address. One that parses but belongs to no printer is an error
    // and does not fall back to all printers.
    if (ParseAddress(words[0], &address)) {
        Printer* p = sim.Find(address);
        if (!p) return "error: no printer at " + words[0];
        targets.push_back(p);
        at = 1;
    } else {
        targets = sim.Printers();
    }
    if (at >= words.size()) return "error: no command";
    const std::string& verb = words[at];
    const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(at + 1), words.end());
    for (const Command& c : kCommands) {
        if (verb != c.verb) continue;
        const std::string answer = c.run(Line{line, targets, args, c.usage, quit});
        if (!answer.empty()) return answer;
    }
    return "error: cannot run '" + line + "' (try help)";
}

}  // namespace printersim
