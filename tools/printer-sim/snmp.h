// The simulator's own BER and SNMPv1 code: enough to serve Get and GetNext
// requests as an agent, and to build requests and read responses for the
// simulator's tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace printersim {
namespace snmp {

using Bytes = std::vector<uint8_t>;
using Oid = std::vector<uint32_t>;

namespace tag {
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kIpAddress = 0x40;
constexpr uint8_t kGetRequest = 0xA0;
constexpr uint8_t kGetNextRequest = 0xA1;
constexpr uint8_t kGetResponse = 0xA2;
}  // namespace tag

namespace error {
constexpr uint32_t kNoError = 0;
constexpr uint32_t kTooBig = 1;
constexpr uint32_t kNoSuchName = 2;
constexpr uint32_t kGenErr = 5;
}  // namespace error

// Dotted text to sub-identifiers; false for anything but digits and single dots.
bool ParseOid(const std::string& text, Oid* out);
std::string OidText(const Oid& oid);
bool OidStartsWith(const Oid& oid, const Oid& prefix);

// A value as its tag and content bytes.
struct Value {
    uint8_t tag = tag::kNull;
    Bytes content;
};
Value Integer(int64_t v);
Value OctetString(const Bytes& bytes);
Value OctetString(const std::string& text);
Value IpAddress(uint32_t address);  // host order
Value Null();

struct VarBind {
    Oid name;
    Value value;
};

// One SNMP message, request or response.
struct Message {
    int64_t version = 0;
    Bytes community;
    uint8_t pduType = 0;
    int64_t requestId = 0;
    int64_t errorStatus = 0;
    int64_t errorIndex = 0;
    std::vector<VarBind> bindings;
};

// Strict decoding of a whole message: definite lengths only, every element
// inside its parent, nothing after the message. why names the first fault.
bool Decode(const uint8_t* bytes, size_t size, Message* out, std::string* why);
Bytes Encode(const Message& m);

// BER pieces, exposed for tests.
Bytes EncodeLength(size_t length);
Bytes EncodeTlv(uint8_t tag, const Bytes& content);
Bytes EncodeOidContent(const Oid& oid);

}  // namespace snmp
}  // namespace printersim
