// The simulator's SNMP request decoder. A decoded message encodes into one
// that decodes to the same fields, and every name survives the trip through
// its dotted text.
#include <cstdint>
#include <cstdlib>

#include "snmp.h"

using namespace printersim;

namespace {

// Aborts rather than using assert, so a failed check still ends the run in a build with NDEBUG
// defined.
void Check(bool condition) {
    if (!condition) std::abort();
}

// Compares decoded fields, not encoded bytes: BER can write one length in several ways (5 as 05 or
// as 81 05), so equal messages may differ in bytes. The binding counts must match before the loop,
// which indexes b by a's count.
bool Same(const snmp::Message& a, const snmp::Message& b) {
    if (a.version != b.version || a.community != b.community || a.pduType != b.pduType || a.requestId != b.requestId ||
        a.errorStatus != b.errorStatus || a.errorIndex != b.errorIndex || a.bindings.size() != b.bindings.size())
        return false;
    for (size_t i = 0; i < a.bindings.size(); ++i) {
        const snmp::VarBind &x = a.bindings[i], &y = b.bindings[i];
        if (x.name != y.name || x.value.tag != y.value.tag || x.value.content != y.value.content) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    snmp::Message m;
    std::string why;
    if (!snmp::Decode(data, size, &m, &why)) {
        // A refused input must come with a reason in why.
        Check(!why.empty());
        return 0;
    }
    const snmp::Bytes encoded = snmp::Encode(m);
    snmp::Message again;
    Check(snmp::Decode(encoded.data(), encoded.size(), &again, &why));
    Check(Same(m, again));
    for (const snmp::VarBind& b : m.bindings) {
        snmp::Oid parsed;
        const std::string text = snmp::OidText(b.name);
        // An empty name still goes through OidText, but is not required to parse back.
        if (!b.name.empty()) {
            Check(snmp::ParseOid(text, &parsed));
            Check(parsed == b.name);
        }
    }
    return 0;
}
