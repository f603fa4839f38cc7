// Drives the printer address text a host gives, as the module reads it: the
// wide text converted and parsed as a dotted IPv4 address, and, for text the
// parser accepts, the connection-table identifiers built from that same text
// (the query for the printer's port 9100 and the candidate row of one of this
// computer's addresses). Checked against a model written here: the parser
// takes exactly four decimal numbers 0-255 (leading zeros read as decimal),
// and the identifiers built from accepted text are those of the address's
// plain form, with the candidate row under the query.
//
// Input: four bytes of a local address, then the text as 16-bit units.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/text.h"
#include "snmp/snmp_codec.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Four parts of digits between points, each at most 255.
bool ModelParse(const std::string& text, uint32_t* address) {
    uint32_t result = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return false;
        size_t first = start;
        while (first + 1 < at && text[first] == '0') ++first;  // leading zeros
        if (at - first > 3) return false;
        const uint32_t value = static_cast<uint32_t>(std::stoul(text.substr(first, at - first)));
        if (value > 255) return false;
        result = (result << 8) | value;
    }
    if (at != text.size()) return false;
    *address = result;
    return true;
}

void PutSubId(std::vector<uint8_t>* out, uint32_t value) {
    if (value >= 0x80) out->push_back(static_cast<uint8_t>((value >> 7) | 0x80));
    out->push_back(static_cast<uint8_t>(value & 0x7F));
}

// 1.3.6.1.2.1.6.13.1.3 . address . 9100 [. local address]
std::vector<uint8_t> ModelRowContent(uint32_t address, const uint32_t* local) {
    std::vector<uint8_t> content = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x06, 0x0D, 0x01, 0x03};
    for (int shift = 24; shift >= 0; shift -= 8) PutSubId(&content, (address >> shift) & 0xFF);
    PutSubId(&content, 9100);
    if (local) {
        for (int shift = 24; shift >= 0; shift -= 8) PutSubId(&content, (*local >> shift) & 0xFF);
    }
    return content;
}

plat::wstring Wide(const std::string& ascii) { return plat::wstring(ascii.begin(), ascii.end()); }

bool HasContent(const SharedBuffer& oid, const std::vector<uint8_t>& expected) {
    SharedBuffer content;
    if (!SnmpOidContent(oid, &content)) return false;
    return content.Length() == expected.size() && std::memcmp(content.Data(), expected.data(), expected.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t local = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    plat::wstring text;
    for (size_t i = 4; i + 1 < size; i += 2) {
        const plat::wchar unit = static_cast<plat::wchar>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }

    const std::string narrow = plat::WideToAnsi(text.c_str());
    uint32_t address = 0xDEADBEEFu;
    const bool accepted = plat::ParseDottedAddress(narrow.c_str(), &address);

    // Any non-ASCII unit or any other character makes the text unacceptable,
    // whatever the conversion made of it.
    bool ascii = true;
    for (plat::wchar unit : text) ascii = ascii && unit < 0x80;
    uint32_t expected = 0;
    const bool modelAccepts = ascii && ModelParse(std::string(text.begin(), text.end()), &expected);
    Check(accepted == modelAccepts);
    if (!accepted) {
        Check(address == 0xDEADBEEFu);
        return 0;
    }
    Check(address == expected);
    const std::string plain = plat::FormatDottedAddress(address);
    uint32_t again = 0;
    Check(plat::ParseDottedAddress(plain.c_str(), &again) && again == address);

    // The identifiers the ZAZ model builds from the host's text.
    const SharedBuffer query = SnmpMakeOid((Wide("1.3.6.1.2.1.6.13.1.3.") + text + Wide(".9100")).c_str());
    const SharedBuffer queryPlain = SnmpMakeOid(Wide("1.3.6.1.2.1.6.13.1.3." + plain + ".9100").c_str());
    Check(HasContent(query, ModelRowContent(address, nullptr)));
    Check(HasContent(queryPlain, ModelRowContent(address, nullptr)));
    const std::string localText = plat::FormatDottedAddress(local);
    const SharedBuffer row =
        SnmpMakeOid((Wide("1.3.6.1.2.1.6.13.1.3.") + text + Wide(".9100.") + Wide(localText)).c_str());
    Check(HasContent(row, ModelRowContent(address, &local)));
    Check(SnmpOidStartsWith(row, query));
    return 0;
}
