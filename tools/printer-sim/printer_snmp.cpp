// The SNMP agent: the objects a printer answers and the faults of its
// replies.
#include "printer.h"

#include <algorithm>
#include <tuple>

#include "printer_parts.h"
#include "snmp.h"

namespace printersim {

namespace {

const snmp::Oid kSysDescr = {1, 3, 6, 1, 2, 1, 1, 1, 0};
const snmp::Oid kSysObjectId = {1, 3, 6, 1, 2, 1, 1, 2, 0};
// Start of the table's names; AddConnectionTable appends the column and the row's index.
const snmp::Oid kTcpConnEntry = {1, 3, 6, 1, 2, 1, 6, 13, 1};
const snmp::Oid kRovaObject = {1, 3, 6, 1, 4, 1, 9473, 3, 1, 3, 1, 7, 21, 0};
const snmp::Oid kWrongObjectA = {1, 3, 6, 1, 2, 1, 1, 99, 0};
const snmp::Oid kWrongObjectB = {1, 3, 6, 1, 4, 1, 9473, 99, 0};

}  // namespace

// Built afresh for each request that passes the checks in ServeSnmp, so the answers show the
// connections of that moment.
struct Printer::SnmpObjects {
    std::vector<std::pair<snmp::Oid, snmp::Value>> entries;
};

namespace {

using Tree = std::vector<std::pair<snmp::Oid, snmp::Value>>;

// Looks every requested name up (Get) or the name after it (GetNext); the
// first that has none makes the whole answer noSuchName.
snmp::Message Answer(const snmp::Message& req, const Tree& tree) {
    snmp::Message resp;
    resp.version = req.version;
    resp.community = req.community;
    resp.pduType = snmp::tag::kGetResponse;
    resp.requestId = req.requestId;
    for (size_t i = 0; i < req.bindings.size(); ++i) {
        const snmp::Oid& name = req.bindings[i].name;
        // GetNext takes the first name greater than the requested one, which need not exist
        // itself. The binary search relies on the sort at the end of CollectSnmpObjects. Get wants
        // an exact match.
        auto it = req.pduType == snmp::tag::kGetNextRequest
                      ? std::upper_bound(tree.begin(), tree.end(), name,
                                         [](const snmp::Oid& n, const auto& e) { return n < e.first; })
                      : std::find_if(tree.begin(), tree.end(), [&](const auto& e) { return e.first == name; });
        if (it == tree.end()) {
            // Values found so far are dropped and the request's bindings go back unchanged. The
            // index counts from 1: if the second of three names is missing, errorIndex is 2.
            resp.errorStatus = snmp::error::kNoSuchName;
            resp.errorIndex = static_cast<int64_t>(i + 1);
            resp.bindings = req.bindings;
            break;
        }
        resp.bindings.push_back({it->first, it->second});
    }
    return resp;
}

}  // namespace

// The TCP connection table: the listener, the lock's connection (or the
// confirmed ones) and the rows set by command, one row per index.
void Printer::AddConnectionTable(Clock::time_point now, SnmpObjects* tree) const {
    struct Row {
        uint32_t state, localAddress, localPort, remoteAddress, remotePort;
    };
    std::vector<Row> rows;
    if (listener_ != plat::kInvalidSocket) rows.push_back({2, 0, config_.tcpPort, 0, 0});  // listen
    // A lock set through heldBy_ hides the real connections from the table and shows one
    // established row with a fixed remote port.
    if (heldBy_ != 0) {
        rows.push_back({5, config_.address, config_.tcpPort, heldBy_, 50000});
    } else {
        // A connection too young to be confirmed is left out, though it already keeps other hosts
        // away (see Held).
        for (const Connection& c : connections_)
            if (Confirmed(c, now)) rows.push_back({5, config_.address, config_.tcpPort, c.peer.address, c.peer.port});
    }
    // A listening row gets zero for its local address and its remote end, whatever the TableRow
    // holds, so it has the same index as the listener's own row when the ports agree.
    auto addRow = [&](const TableRow& r) {
        if (r.state == tcpstate::kListen) rows.push_back({r.state, 0, r.localPort, 0, 0});
        else rows.push_back({r.state, config_.address, r.localPort, r.remoteAddress, r.remotePort});
    };
    for (const TableRow& r : extraRows_) addRow(r);
    // Rows past their time are skipped here, not removed; the list is const in this method.
    for (const LingeringRow& l : lingering_)
        if (l.until > now) addRow(l.row);
    // One row per index, as in a real table: the first of equal indexes wins.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::tie(a.localAddress, a.localPort, a.remoteAddress, a.remotePort) <
               std::tie(b.localAddress, b.localPort, b.remoteAddress, b.remotePort);
    });
    // unique compares neighbours, hence the sort before it; the sort is stable, so the order of
    // insertion decides which row stays. An established row pushed from connections_ thus wins
    // over a lingering row with the same ports and addresses.
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const Row& a, const Row& b) {
                               return a.localAddress == b.localAddress && a.localPort == b.localPort &&
                                      a.remoteAddress == b.remoteAddress && a.remotePort == b.remotePort;
                           }),
               rows.end());
    for (const Row& r : rows) {
        // The index has ten numbers: four bytes of the local address, high byte first, the local
        // port, then the same for the remote end. Address 0x01020304 gives 1, 2, 3, 4.
        snmp::Oid index;
        for (uint32_t a : {r.localAddress})
            for (int s = 24; s >= 0; s -= 8) index.push_back((a >> s) & 255);
        index.push_back(r.localPort);
        for (int s = 24; s >= 0; s -= 8) index.push_back((r.remoteAddress >> s) & 255);
        index.push_back(r.remotePort);
        const snmp::Value values[5] = {snmp::Integer(r.state), snmp::IpAddress(r.localAddress),
                                       snmp::Integer(r.localPort), snmp::IpAddress(r.remoteAddress),
                                       snmp::Integer(r.remotePort)};
        // Each row yields five objects named entry, column, index. They are added row by row here;
        // the later sort groups them by column, the order in which GetNext walks a table.
        for (uint32_t column = 1; column <= 5; ++column) {
            snmp::Oid name = kTcpConnEntry;
            name.push_back(column);
            name.insert(name.end(), index.begin(), index.end());
            tree->entries.emplace_back(std::move(name), values[column - 1]);
        }
    }
}

// The tree: system description, the TCP connection table, the Rova object;
// without the subtrees of "missing" faults (which count as a faulted reply).
void Printer::CollectSnmpObjects(Clock::time_point now, SnmpObjects* objects) {
    Tree& tree = objects->entries;
    tree.emplace_back(kSysDescr, snmp::OctetString(config_.sysDescr));
    tree.emplace_back(kSysObjectId, snmp::Value{snmp::tag::kObjectId, snmp::EncodeOidContent(config_.sysObjectId)});
    AddConnectionTable(now, objects);
    if (config_.family == Family::Rova) tree.emplace_back(kRovaObject, snmp::OctetString(config_.rovaObject));
    // Taken before the removal, so that one comparison afterwards tells whether a fault removed
    // something.
    const size_t whole = tree.size();
    for (const ObjectFault& f : snmpFaults_) {
        if (f.fault != SnmpFault::Missing) continue;
        tree.erase(std::remove_if(tree.begin(), tree.end(),
                                  [&](const auto& e) { return snmp::OidStartsWith(e.first, f.object); }),
                   tree.end());
    }
    // Counts once per request, however many objects went, and even if the request asked for a
    // different object.
    if (tree.size() < whole) ++faultedReplies_;
    // Answer's GetNext search needs ascending names, and removal and the table rows leave no such
    // order by themselves.
    std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The fault of the first object whose subtree holds the requested name or
// the answer's ("missing" faults took effect in the tree).
const Printer::ObjectFault* Printer::SnmpFaultFor(const snmp::Oid* asked, const snmp::Oid* answered) const {
    // The order of snmpFaults_ decides when several match, and a fault with an empty object
    // matches every request. Both names are tested because a GetNext asks for a name before the
    // object it receives. The pointer refers into snmpFaults_, so it holds only while that list is
    // unchanged.
    for (const ObjectFault& f : snmpFaults_) {
        if (f.fault == SnmpFault::Missing) continue;
        if (f.object.empty() || (asked && snmp::OidStartsWith(*asked, f.object)) ||
            (answered && snmp::OidStartsWith(*answered, f.object)))
            return &f;
    }
    return nullptr;
}

// Turns one datagram into at most two replies: decode, check, build the tree, answer, then apply
// the fault. A datagram that cannot be decoded is logged but not recorded; a wrong version, PDU
// type or community is recorded and gets no reply.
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
    // Version 0 on the wire is SNMPv1, the one version answered here.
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

    SnmpObjects tree;
    CollectSnmpObjects(now, &tree);
    snmp::Message resp = Answer(req, tree.entries);
    std::string what = resp.errorStatus != 0   ? std::string("noSuchName")
                       : resp.bindings.empty() ? std::string()
                                               : CapText(snmp::OidText(resp.bindings.front().name));

    const ObjectFault* fault =
        SnmpFaultFor(req.bindings.empty() ? nullptr : &req.bindings.front().name,
                     resp.errorStatus == 0 && !resp.bindings.empty() ? &resp.bindings.front().name : nullptr);
    const SnmpFault kind = fault ? fault->fault : SnmpFault::None;
    if (kind != SnmpFault::None) ++faultedReplies_;
    if (kind == SnmpFault::NoSuchName || kind == SnmpFault::ErrorStatus) {
        // ErrorStatus sends the fault's arg, or genErr when arg is 0. The error index is 1 even if
        // the request has several bindings.
        resp.errorStatus = kind == SnmpFault::NoSuchName ? snmp::error::kNoSuchName
                           : fault->arg != 0             ? fault->arg
                                                         : snmp::error::kGenErr;
        resp.errorIndex = 1;
        resp.bindings = req.bindings;
        what = "error-status " + std::to_string(resp.errorStatus) + " (fault)";
    } else if (kind == SnmpFault::WrongObject) {
        // Also clears a noSuchName from Answer, so the reply looks successful and only its names
        // are wrong.
        resp.errorStatus = resp.errorIndex = 0;
        resp.bindings.clear();
        for (const snmp::VarBind& b : req.bindings) {
            // kWrongObjectB steps in when kWrongObjectA lies at or below the requested name; a
            // GetNext on the system subtree would otherwise receive a name that fits its request.
            const snmp::Oid& wrong = snmp::OidStartsWith(kWrongObjectA, b.name) ? kWrongObjectB : kWrongObjectA;
            resp.bindings.push_back({wrong, snmp::OctetString(std::string("wrong object"))});
        }
        what = "wrong object (fault)";
    } else if (kind == SnmpFault::WrongId) {
        // Flips bits in the upper half of the id, so the result differs from every requested id: 1
        // becomes 0x00A50001. The low 16 bits stay.
        resp.requestId = static_cast<int32_t>(static_cast<uint32_t>(req.requestId) ^ 0x00A50000u);
        what += " with a wrong request-id (fault)";
    }
    // Read before lastSnmpId_ is overwritten below. The first request has no predecessor, so its
    // id minus one stands in: 7 gives 6. The subtraction is unsigned so that the lowest id wraps
    // without signed overflow.
    const int64_t previousId = haveSnmpId_ ? lastSnmpId_
                                           : static_cast<int32_t>(static_cast<uint32_t>(req.requestId) - 1);
    lastSnmpId_ = req.requestId;
    haveSnmpId_ = true;
    Bytes reply = snmp::Encode(resp);
    if (kind == SnmpFault::Truncate) {
        // arg counts only if it really shortens the reply, else half is sent. A 50-byte reply
        // becomes 20 bytes with arg 20, but 25 with arg 0 or 60.
        reply.resize(fault->arg != 0 && fault->arg < reply.size() ? fault->arg : reply.size() / 2);
        what += " cut to " + std::to_string(reply.size()) + " bytes (fault)";
    } else if (kind == SnmpFault::StaleId) {
        // The stale copy goes out before SendReply gets the right reply, so the host has to
        // discard one and keep waiting.
        snmp::Message stale = resp;
        stale.requestId = previousId;
        SendNow(Proto::Snmp, from, snmp::Encode(stale));
        what += " after a reply with the previous request-id (fault)";
    }
    const std::string line = head + (req.pduType == snmp::tag::kGetNextRequest ? "getnext " : "get ") + rec.oid;
    // Tested this late so that a dropped request still counts as faulted and still sets
    // lastSnmpId_ for a later stale reply.
    if (kind == SnmpFault::Drop) {
        Log(line + " -> not answered (fault)");
        Record(std::move(rec));
        return;
    }
    Log(line + " -> " + what);
    // SendReply gets a pointer to rec, so the record is moved away only after the call.
    SendReply(Proto::Snmp, from, std::move(reply), &rec, now);
    Record(std::move(rec));
}

}  // namespace printersim
