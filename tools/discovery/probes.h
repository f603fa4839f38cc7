// The datagrams of a search, built and read with the module's own SNMP and
// control-protocol code:
//   - an SNMPv1 GetNext for the system description and object identifier;
//   - the control protocol's identification query (command 0, type "Q") on
//     UDP 3289, which only Rova printers answer;
//   - an SNMPv1 GetNext for the TCP connection table's state column just
//     before the rows of a listener on port 9100 (local address 0.0.0.0 or
//     the agent's own), which a raw port-9100 printer has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace discovery {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSnmpPort = 161;
constexpr uint16_t kControlPort = 3289;
constexpr uint16_t kRawPort = 9100;
// tcpConnState of a listening socket.
constexpr uint32_t kTcpStateListen = 2;

// Applies MARVANE_SNMP_COMMUNITY as the module does (default "vantor").
// False when it is too long to be sent.
bool LoadCommunity();

// A request and the request-id it carries.
struct SnmpRequest {
    Bytes bytes;
    int32_t requestId = 0;
};
SnmpRequest BuildSystemQuery();
// The rows of local address localAddress (0 for 0.0.0.0), local port 9100.
SnmpRequest BuildListenerQuery(uint32_t localAddress);
Bytes BuildIdentificationQuery();

// What a response says. answered: a sound response header with this
// request-id (error-status any).
struct SystemReply {
    bool answered = false;
    std::string description;  // sysDescr; empty when absent
    std::string objectId;     // sysObjectID in dotted form; empty when absent
};
SystemReply ReadSystemReply(const uint8_t* data, size_t size, int32_t requestId);

// True when the response lists a listening row for localAddress, port 9100.
struct ListenerReply {
    bool answered = false;
    bool listener = false;
};
ListenerReply ReadListenerReply(const uint8_t* data, size_t size, int32_t requestId, uint32_t localAddress);

// True for a well-formed reply to the identification query; text is its
// first 32 bytes up to the first zero byte.
bool ReadIdentificationReply(const uint8_t* data, size_t size, std::string* text);

// Dotted text of an OBJECT IDENTIFIER element (tag, length, content);
// empty when it is not a well-formed one.
std::string OidElementText(const uint8_t* element, size_t size);

}  // namespace discovery
