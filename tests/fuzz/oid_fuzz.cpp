// Drives the object-identifier builder with arbitrary wide text and compares
// its element byte for byte with a model of the encoding written here:
// "1.3." or "2B." at the start becomes 0x2B; each component is read as a
// decimal number in wrapping 32-bit arithmetic (a component without digits
// is 0) and written in one byte below 128 or two below 16384; a larger one,
// or content that reaches 1022 bytes, gives an empty result; anything after a
// component other than a point ends the text.
//
// Input: the text as 16-bit units.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/text.h"
#include "snmp/snmp_codec.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool StartsWith(const plat::wstring& text, const char* ascii) {
    for (size_t i = 0; ascii[i] != 0; ++i) {
        if (i >= text.size() || text[i] != static_cast<plat::wchar>(ascii[i])) return false;
    }
    return true;
}

// The element, or an empty vector when the text cannot be encoded.
std::vector<uint8_t> Model(const plat::wstring& text) {
    std::vector<uint8_t> content;
    size_t p = 0;
    if (StartsWith(text, "2B.")) {
        p = 3;
        content.push_back(0x2B);
    } else if (StartsWith(text, "1.3.")) {
        p = 4;
        content.push_back(0x2B);
    }
    while (p < text.size()) {
        if (content.size() >= 1022) return {};
        uint32_t value = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            value = value * 10u + static_cast<uint32_t>(text[p] - '0');
            ++p;
        }
        if (value < 0x80) {
            content.push_back(static_cast<uint8_t>(value));
        } else if (value < 16384) {
            content.push_back(static_cast<uint8_t>((value >> 7) | 0x80));
            content.push_back(static_cast<uint8_t>(value & 0x7F));
        } else {
            return {};
        }
        if (p >= text.size() || text[p] != '.') break;
        ++p;
    }
    if (content.size() >= 1022) return {};
    std::vector<uint8_t> element = {0x06};
    if (content.size() < 0x80) {
        element.push_back(static_cast<uint8_t>(content.size()));
    } else if (content.size() <= 0xFF) {
        element.push_back(0x81);
        element.push_back(static_cast<uint8_t>(content.size()));
    } else {
        element.push_back(0x82);
        element.push_back(static_cast<uint8_t>(content.size() >> 8));
        element.push_back(static_cast<uint8_t>(content.size()));
    }
    element.insert(element.end(), content.begin(), content.end());
    return element;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plat::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const plat::wchar unit = static_cast<plat::wchar>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    const SharedBuffer oid = SnmpMakeOid(text.c_str());
    const std::vector<uint8_t> expected = Model(text);
    Check(oid.Length() == expected.size());
    if (expected.empty()) return 0;
    Check(std::memcmp(oid.Data(), expected.data(), expected.size()) == 0);
    // What the builder makes, the codec reads back as a well-formed element.
    SharedBuffer content;
    Check(SnmpOidContent(oid, &content));
    Check(SnmpOidStartsWith(oid, oid));
    return 0;
}
