// Drives the response decoders with arbitrary messages. Besides the
// sanitizers' checks it verifies what a caller relies on: a found name starts
// with the requested identifier and both it and the value are bytes of the
// message; the element walk stays inside the message and moves forward at
// every step; and a request-id taken from the input survives the trip an
// agent gives it (built into a request, echoed in its shortest signed form
// or with a redundant sign byte, read back).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "snmp/snmp_codec.h"

namespace {

bool Within(const SharedBuffer& part, const uint8_t* data, size_t size) {
    if (part.Empty()) return true;
    if (part.Length() > size) return false;
    for (size_t i = 0; i + part.Length() <= size; ++i) {
        if (std::memcmp(data + i, part.Data(), part.Length()) == 0) return true;
    }
    return false;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

void Drive(const SharedBuffer& message, const SharedBuffer& oid, const uint8_t* data, size_t size) {
    SharedBuffer found;
    const SharedBuffer rest = SnmpFindOid(message, oid, &found);
    if (!rest.Empty()) {
        Check(SnmpOidStartsWith(found, oid));
        Check(Within(found, data, size) && Within(rest, data, size));
    }
    SharedBuffer value, name;
    if (SnmpFindValue(message, oid, &value, &name)) {
        Check(SnmpOidStartsWith(name, oid));
        Check(Within(name, data, size) && Within(value, data, size));
    }
    const int64_t status = SnmpCheckResponse(message);
    Check(status >= -1 && status <= 0xFFFFFFFFll);
}

// Inside the message's own bytes (the walk shares the block, copies nothing).
bool InPlace(const BerRange& part, const SharedBuffer& message) {
    if (part.Empty()) return true;
    const uint8_t* begin = message.Data();
    return part.Data() >= begin && part.Data() + part.Length() <= begin + message.Length();
}

void Walk(const SharedBuffer& message) {
    BerRange rest = message;
    while (!rest.Empty()) {
        uint8_t tag = 0;
        BerRange value;
        const BerRange next = BerReadTlv(rest, &tag, &value);
        Check(InPlace(value, message) && InPlace(next, message));
        Check(next.Empty() || next.Data() > rest.Data());
        rest = next;
    }
    uint32_t number = 0;
    Check(InPlace(BerReadInteger(message, &number), message));
}

// The INTEGER element of value in its shortest two's-complement form, or
// with one redundant sign byte in front.
std::vector<uint8_t> EchoedId(int32_t value, bool padded) {
    uint8_t content[5];
    for (int i = 0; i < 4; ++i) content[1 + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (24 - 8 * i));
    content[0] = value < 0 ? 0xFF : 0x00;
    int first = 0;
    while (first < 4 && (content[first] == 0x00 || content[first] == 0xFF) &&
           ((content[first] & 0x80) == (content[first + 1] & 0x80)))
        ++first;
    if (padded && first > 0) --first;
    std::vector<uint8_t> element = {0x02, static_cast<uint8_t>(5 - first)};
    element.insert(element.end(), content + first, content + 5);
    return element;
}

void RequestIdRoundTrip(uint32_t id) {
    SnmpRequestId.store(id);
    int32_t sent = 0;
    Check(SnmpReadRequestId(SnmpBuildRequest(SnmpMakeOid(PLAT_W("1.3.6.1.2.1.1.1"))), &sent));
    Check(static_cast<uint32_t>(sent) == id);
    for (const bool padded : {false, true}) {
        // 30 LL 02 01 00 04 00 A2 LL <id> 02 01 00 02 01 00 30 00
        std::vector<uint8_t> pdu = EchoedId(sent, padded);
        for (const uint8_t b : {0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x00}) pdu.push_back(b);
        std::vector<uint8_t> message = {0x30, static_cast<uint8_t>(5 + 2 + pdu.size()), 0x02, 0x01, 0x00, 0x04, 0x00,
                                        0xA2, static_cast<uint8_t>(pdu.size())};
        message.insert(message.end(), pdu.begin(), pdu.end());
        int32_t echoed = ~sent;
        Check(SnmpReadRequestId(SharedBuffer::Create(message.data(), message.size()), &echoed));
        Check(echoed == sent);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SharedBuffer oids[] = {
        SnmpMakeOid(PLAT_W("1.3.6.1.2.1.1.1")),
        SnmpMakeOid(PLAT_W("1.3.6.1.2.1.6.13.1.3")),
        SnmpMakeOid(PLAT_W("1.3.6.1.4.1.9473.3.1.3.1.7.21")),
        SnmpMakeOid(PLAT_W("")),
    };
    const SharedBuffer message = SharedBuffer::Create(data, size);
    for (const SharedBuffer& oid : oids) Drive(message, oid, data, size);
    // The message read as the requested identifier, and the walker's steps.
    Drive(message, message, data, size);
    Walk(message);
    int32_t id = 0;
    SnmpReadRequestId(message, &id);
    if (size >= 4) {
        RequestIdRoundTrip(uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]);
    }
    return 0;
}
