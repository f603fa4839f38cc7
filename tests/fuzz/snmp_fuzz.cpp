// Drives the response decoders with arbitrary messages. Besides the
// sanitizers' checks it verifies what a caller relies on: a found name starts
// with the requested identifier and both it and the value are bytes of the
// message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SharedBuffer oids[] = {
        SnmpMakeOid(u"1.3.6.1.2.1.1.1"),
        SnmpMakeOid(u"1.3.6.1.2.1.6.13.1.3"),
        SnmpMakeOid(u"1.3.6.1.4.1.9473.3.1.3.1.7.21"),
        SnmpMakeOid(u""),
    };
    const SharedBuffer message = SharedBuffer::Create(data, size);
    for (const SharedBuffer& oid : oids) Drive(message, oid, data, size);
    // The message read as the requested identifier, and the walker's steps.
    Drive(message, message, data, size);
    uint8_t tag = 0;
    SharedBuffer value;
    SharedBuffer rest = message;
    for (int i = 0; i < 64 && !rest.Empty(); ++i) rest = BerReadTlv(rest, &tag, &value);
    uint32_t number = 0;
    BerReadInteger(message, &number);
    uint32_t id = 0;
    SnmpReadRequestId(message, &id);
    return 0;
}
