// Small blocking clients of a simulated printer, for the simulator's own
// tests and benchmarks: one control request, one SNMP request, a TCP
// connection. They share the simulator's codecs, not the module's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "snmp.h"
#include "veldo.h"

namespace printersim {

using Bytes = std::vector<uint8_t>;

class UdpClient {
public:
    UdpClient();  // bound to an ephemeral port on all addresses
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    bool Send(const plat::SocketAddress& to, const Bytes& bytes);
    // One datagram within timeoutMs; false on time-out.
    bool Receive(Bytes* bytes, plat::SocketAddress* from, uint32_t timeoutMs);
    plat::Socket Socket() const { return socket_; }

    // One control request and the first datagram that answers it (any
    // datagram that is not its reply is skipped). false on time-out.
    bool Control(uint32_t printer, char type, uint32_t command, const Bytes& data, veldo::Message* reply,
                 uint32_t timeoutMs = 1000, uint16_t port = 3289);
    // One GetNext (or Get) request for one name.
    bool Snmp(uint32_t printer, const snmp::Oid& oid, snmp::Message* reply, uint32_t timeoutMs = 1000,
              const std::string& community = "vantor", uint8_t pdu = snmp::tag::kGetNextRequest, uint16_t port = 161);

private:
    plat::Socket socket_;
    int64_t requestId_ = 1;
};

// The datagram of an SNMPv1 request for one name (GetNext unless pdu says
// otherwise) with the request-id given.
Bytes SnmpRequest(const snmp::Oid& oid, int64_t requestId, const std::string& community = "vantor",
                  uint8_t pdu = snmp::tag::kGetNextRequest);

// A connected TCP socket to the printer's data port, or kInvalidSocket.
plat::Socket ConnectTcp(uint32_t printer, uint16_t port = 9100);

}  // namespace printersim
