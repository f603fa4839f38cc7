// Byte helpers for SNMP tests: elements, bindings and response messages.
// The message builder here is the tests' own, so that a fault in the
// codec's encoder is not hidden by the same fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/shared_buffer.h"
#include "snmp/snmp_codec.h"

namespace snmptest {

inline std::vector<uint8_t> Bytes(const SharedBuffer& b) {
    return b.Empty() ? std::vector<uint8_t>() : std::vector<uint8_t>(b.Data(), b.Data() + b.Length());
}

inline std::vector<uint8_t> Bytes(const BerRange& r) {
    return r.Empty() ? std::vector<uint8_t>() : std::vector<uint8_t>(r.Data(), r.Data() + r.Length());
}

inline SharedBuffer Buf(const std::vector<uint8_t>& v) { return SharedBuffer::Create(v.data(), v.size()); }

inline SharedBuffer Oid(const std::string& text) {
    const plat::wstring wide(text.begin(), text.end());
    return SnmpMakeOid(wide.c_str());
}

inline std::vector<uint8_t> Tlv(uint8_t tag, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out = {tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline std::vector<uint8_t> Binding(const std::vector<uint8_t>& name, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> content = name;
    content.insert(content.end(), value.begin(), value.end());
    return Tlv(0x30, content);
}

inline std::vector<uint8_t> Int(uint32_t value) {
    std::vector<uint8_t> content;
    int count = value < 0x80 ? 1 : value < 0x8000 ? 2 : value < 0x800000 ? 3 : 4;
    for (int i = count - 1; i >= 0; --i) content.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return Tlv(0x02, content);
}

// An INTEGER in its shortest two's-complement form, as agents echo a
// request-id: 0xFFFFFFF0 (-16) is 02 01 F0.
inline std::vector<uint8_t> SignedInt(int32_t value) {
    std::vector<uint8_t> content;
    int count = 4;
    while (count > 1) {
        const int32_t top = value >> (8 * (count - 1));  // arithmetic shift: the sign is kept
        const bool nextHigh = ((static_cast<uint32_t>(value) >> (8 * (count - 2))) & 0x80) != 0;
        if (!((top == 0 && !nextHigh) || (top == -1 && nextHigh))) break;
        --count;
    }
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int i = count - 1; i >= 0; --i) content.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return Tlv(0x02, content);
}

// A response message: version 0, community "vantor", the PDU with the
// request-id, error-status, error-index 0 and the list of bindings.
// The request-id is echoed in its shortest signed form.
inline std::vector<uint8_t> Response(uint8_t pduTag, uint32_t errorStatus, const std::vector<uint8_t>& bindings,
                                     uint32_t requestId = 1) {
    std::vector<uint8_t> pdu = SignedInt(static_cast<int32_t>(requestId));
    for (const auto& part : {Int(errorStatus), Int(0), Tlv(0x30, bindings)})
        pdu.insert(pdu.end(), part.begin(), part.end());
    std::vector<uint8_t> message = {0x02, 0x01, 0x00, 0x04, 0x06, 'v', 'a', 'n', 't', 'o', 'r'};
    const std::vector<uint8_t> p = Tlv(pduTag, pdu);
    message.insert(message.end(), p.begin(), p.end());
    return Tlv(0x30, message);
}

}  // namespace snmptest
