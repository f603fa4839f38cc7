/*
 * Sends one request over a plat socket and waits for the answer that belongs to it. Control and
 * Snmp build a datagram with the codecs, send it, then loop over Receive until an answer matches
 * or one overall deadline passes. Both read the same socket, so a late answer to an earlier
 * request can turn up in a later call and has to be told apart by its content.
 */
#include "client.h"

#include <chrono>

#include "printer.h"

namespace printersim {

UdpClient::UdpClient() : socket_(plat::SocketOpenUdp()) {
    if (socket_ != plat::kInvalidSocket) plat::SocketBind(socket_, {0, 0});
}

UdpClient::~UdpClient() {
    if (socket_ != plat::kInvalidSocket) plat::SocketClose(socket_);
}

bool UdpClient::Send(const plat::SocketAddress& to, const Bytes& bytes) {
    return plat::SocketSendTo(socket_, bytes.data(), bytes.size(), to) == static_cast<int64_t>(bytes.size());
}

// The buffer is larger than a UDP datagram can be, so none is cut off, and it then shrinks to what
// came. An empty datagram gives true with empty bytes.
bool UdpClient::Receive(Bytes* bytes, plat::SocketAddress* from, uint32_t timeoutMs) {
    if (plat::SocketWaitReadable(socket_, timeoutMs) != 1) return false;
    bytes->resize(65536);
    plat::SocketAddress f;
    const int64_t n = plat::SocketReceiveFrom(socket_, bytes->data(), bytes->size(), &f);
    if (n < 0) return false;
    bytes->resize(static_cast<size_t>(n));
    if (from) *from = f;
    return true;
}

bool UdpClient::Control(uint32_t printer, char type, uint32_t command, const Bytes& data, veldo::Message* reply,
                        uint32_t timeoutMs, uint16_t port) {
    if (!Send({printer, port}, veldo::Build(type, command, 0, data))) return false;
    // Fixed once, so skipped datagrams use up the wait instead of starting it again.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        Bytes b;
        if (!Receive(&b, nullptr, static_cast<uint32_t>(left))) return false;
        veldo::Message m;
        // An upper-case request type is matched by its lower-case letter: 'A' (0x41) by 'a'
        // (0x61).
        if (veldo::Parse(b.data(), b.size(), &m) == veldo::ParseResult::Ok && m.command == command &&
            m.type == static_cast<char>(type + 0x20)) {
            *reply = std::move(m);
            return true;
        }
    }
}

bool UdpClient::Snmp(uint32_t printer, const snmp::Oid& oid, snmp::Message* reply, uint32_t timeoutMs,
                     const std::string& community, uint8_t pdu, uint16_t port) {
    // A new id for each call: if request 1 times out, its late answer is skipped while request 2
    // waits.
    const int64_t id = requestId_++;
    if (!Send({printer, port}, SnmpRequest(oid, id, community, pdu))) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        Bytes b;
        if (!Receive(&b, nullptr, static_cast<uint32_t>(left))) return false;
        snmp::Message m;
        if (snmp::Decode(b.data(), b.size(), &m, nullptr) && m.requestId == id) {
            *reply = std::move(m);
            return true;
        }
    }
}

Bytes SnmpRequest(const snmp::Oid& oid, int64_t requestId, const std::string& community, uint8_t pdu) {
    snmp::Message req;
    req.community.assign(community.begin(), community.end());
    req.pduType = pdu;
    req.requestId = requestId;
    req.bindings.push_back({oid, snmp::Null()});
    return snmp::Encode(req);
}

// On success the caller owns the socket and must close it; after a failed connect it is closed
// here.
plat::Socket ConnectTcp(uint32_t printer, uint16_t port) {
    plat::Socket s = plat::SocketOpenTcp();
    if (s == plat::kInvalidSocket) return s;
    if (plat::SocketConnect(s, {printer, port}) != 0) {
        plat::SocketClose(s);
        return plat::kInvalidSocket;
    }
    return s;
}

}  // namespace printersim
