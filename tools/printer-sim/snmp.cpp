/*
 * Converts SNMP messages to and from bytes, and object identifiers to and from dotted text. Decode
 * works from the outside in, with a separate Reader for the message, the PDU, the binding list and
 * each binding, so an inner element cannot reach past its parent. Encode works from the inside
 * out, because a header needs the length of finished content. Binding values pass through both as
 * a tag and raw content bytes, without being interpreted. No state is kept between calls.
 */
#include "snmp.h"

namespace printersim {
namespace snmp {

// Writes out only on success. "1.3.6" and ".1.3.6" both give {1, 3, 6}; an empty text, ".", "1."
// and "1..3" fail.
bool ParseOid(const std::string& text, Oid* out) {
    Oid oid;
    size_t i = 0;
    if (!text.empty() && text[0] == '.') i = 1;  // net-snmp style leading dot
    if (i >= text.size()) return false;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') return false;
        uint64_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + uint64_t(text[i] - '0');
            // Testing after each digit also keeps v far from 64-bit overflow. 4294967295 passes
            // and 4294967296 fails.
            if (v > 0xFFFFFFFFu) return false;
            ++i;
        }
        oid.push_back(static_cast<uint32_t>(v));
        if (i < text.size()) {
            if (text[i] != '.' || i + 1 == text.size()) return false;
            ++i;
        }
    }
    *out = oid;
    return true;
}

std::string OidText(const Oid& oid) {
    std::string s;
    for (size_t i = 0; i < oid.size(); ++i) {
        if (i) s += '.';
        s += std::to_string(oid[i]);
    }
    return s;
}

// An identifier starts with itself, and an empty prefix matches everything.
bool OidStartsWith(const Oid& oid, const Oid& prefix) {
    if (oid.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (oid[i] != prefix[i]) return false;
    return true;
}

Value Integer(int64_t v) {
    // Shortest two's-complement form.
    Bytes b;
    for (int shift = 56; shift > 0; shift -= 8) {
        const uint8_t byte = static_cast<uint8_t>(v >> shift);
        const uint8_t next = static_cast<uint8_t>(v >> (shift - 8));
        // A leading byte can go only if the next byte's top bit still shows the same sign. So 127
        // is 7F, 128 needs 00 80, -1 is FF and -129 is FF 7F.
        const bool redundant = (byte == 0x00 && !(next & 0x80)) || (byte == 0xFF && (next & 0x80));
        if (!b.empty() || !redundant) b.push_back(byte);
    }
    // The last byte is kept unconditionally, so zero becomes a single 00 rather than empty
    // content.
    b.push_back(static_cast<uint8_t>(v));
    return Value{tag::kInteger, b};
}

Value OctetString(const Bytes& bytes) { return Value{tag::kOctetString, bytes}; }
Value OctetString(const std::string& text) { return Value{tag::kOctetString, Bytes(text.begin(), text.end())}; }
Value IpAddress(uint32_t a) {
    return Value{tag::kIpAddress,
                 {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                  static_cast<uint8_t>(a)}};
}
Value Null() { return Value{tag::kNull, {}}; }

// Lengths below 128 take one byte. Longer ones get a count byte with the top bit set, then the
// length in big-endian order: 200 is 81 C8 and 500 is 82 01 F4.
Bytes EncodeLength(size_t length) {
    if (length < 0x80) return {static_cast<uint8_t>(length)};
    Bytes b;
    for (size_t l = length; l > 0; l >>= 8) b.insert(b.begin(), static_cast<uint8_t>(l));
    b.insert(b.begin(), static_cast<uint8_t>(0x80 | b.size()));
    return b;
}

Bytes EncodeTlv(uint8_t t, const Bytes& content) {
    Bytes b{t};
    const Bytes l = EncodeLength(content.size());
    b.insert(b.end(), l.begin(), l.end());
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

// Writes 7-bit groups, highest first, with the top bit set on all but the last: 311 becomes 82 37.
// Five groups hold 35 bits, enough for the 32-bit input.
static void AppendBase128(Bytes* b, uint32_t v) {
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n > 1) b->push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
    b->push_back(tmp[0]);
}

// The first two sub-identifiers share one number, so 1.3 becomes 43, or 2B. A lone one is encoded
// as if followed by 0 and therefore decodes as two.
Bytes EncodeOidContent(const Oid& oid) {
    Bytes b;
    if (oid.empty()) return b;
    if (oid.size() == 1) {
        AppendBase128(&b, oid[0] * 40);
        return b;
    }
    AppendBase128(&b, oid[0] * 40 + oid[1]);
    for (size_t i = 2; i < oid.size(); ++i) AppendBase128(&b, oid[i]);
    return b;
}

namespace {

// Walks the elements of one constructed content.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool AtEnd() const { return n_ == 0; }
    // Steps over one element and returns its content as a pointer into the caller's buffer, not a
    // copy. On false the reader has not moved.
    bool Next(uint8_t* t, const uint8_t** content, size_t* length) {
        if (n_ < 2) return false;
        *t = p_[0];
        size_t header = 2;
        size_t len = p_[1];
        if (len & 0x80) {
            // The low bits count the length bytes that follow: 82 01 F4 means two bytes, length
            // 500, and a header of 4 with the tag.
            const size_t count = len & 0x7F;
            if (count == 0 || count > 4 || n_ < 2 + count) return false;  // no indefinite form
            len = 0;
            for (size_t i = 0; i < count; ++i) len = len << 8 | p_[2 + i];
            header = 2 + count;
        }
        // n_ is at least header by now, so the subtraction cannot wrap.
        if (len > n_ - header) return false;
        *content = p_ + header;
        *length = len;
        p_ += header + len;
        n_ -= header + len;
        return true;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

bool DecodeInteger(const uint8_t* c, size_t n, int64_t* v) {
    if (n == 0 || n > 8) return false;
    // Starting from all ones for a negative number extends its sign: FF 7F gives -129. The shift
    // is done unsigned because shifting a negative value left may be undefined.
    int64_t x = (c[0] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < n; ++i) x = static_cast<int64_t>(static_cast<uint64_t>(x) << 8 | c[i]);
    *v = x;
    return true;
}

bool DecodeOid(const uint8_t* c, size_t n, Oid* oid) {
    oid->clear();
    if (n == 0) return true;
    uint64_t v = 0;
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
        // v is 0 only at the start of a sub-identifier, so an 80 in the middle of one is still
        // accepted.
        if (v == 0 && c[i] == 0x80) return false;  // non-minimal sub-identifier
        v = v << 7 | (c[i] & 0x7F);
        if (v > 0xFFFFFFFFull) return false;
        if (c[i] & 0x80) {
            if (i + 1 == n) return false;  // cut inside a sub-identifier
            continue;
        }
        if (first) {
            // Splits the shared first number: 43 gives 1 and 3, 85 gives 2 and 5. From 80 up the
            // first part is 2, whatever the size of the rest.
            const uint32_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            oid->push_back(a);
            oid->push_back(static_cast<uint32_t>(v - 40 * a));
            first = false;
        } else {
            oid->push_back(static_cast<uint32_t>(v));
        }
        v = 0;
    }
    return true;
}

bool ExpectInteger(Reader* r, int64_t* v, const char* what, std::string* why) {
    uint8_t t;
    const uint8_t* c;
    size_t n;
    if (!r->Next(&t, &c, &n) || t != tag::kInteger || !DecodeInteger(c, n, v)) {
        *why = std::string("bad ") + what;
        return false;
    }
    return true;
}

}  // namespace

// Fills a local message and moves it to out at the end, so a failure leaves out untouched. The
// failing returns use the comma operator: why is assigned, then false is returned.
bool Decode(const uint8_t* bytes, size_t size, Message* out, std::string* why) {
    std::string dummy;
    if (!why) why = &dummy;
    Reader top(bytes, size);
    uint8_t t;
    const uint8_t* c;
    size_t n;
    if (!top.Next(&t, &c, &n) || t != tag::kSequence) return *why = "no message sequence", false;
    if (!top.AtEnd()) return *why = "bytes after the message", false;
    Reader msg(c, n);
    Message m;
    if (!ExpectInteger(&msg, &m.version, "version", why)) return false;
    if (!msg.Next(&t, &c, &n) || t != tag::kOctetString) return *why = "bad community", false;
    m.community.assign(c, c + n);
    if (!msg.Next(&t, &c, &n) || t < 0xA0 || t > 0xA4) return *why = "bad PDU", false;
    m.pduType = t;
    if (!msg.AtEnd()) return *why = "bytes after the PDU", false;
    Reader pdu(c, n);
    if (!ExpectInteger(&pdu, &m.requestId, "request-id", why)) return false;
    if (!ExpectInteger(&pdu, &m.errorStatus, "error-status", why)) return false;
    if (!ExpectInteger(&pdu, &m.errorIndex, "error-index", why)) return false;
    if (!pdu.Next(&t, &c, &n) || t != tag::kSequence) return *why = "bad variable-bindings", false;
    if (!pdu.AtEnd()) return *why = "bytes after the variable-bindings", false;
    Reader list(c, n);
    while (!list.AtEnd()) {
        if (!list.Next(&t, &c, &n) || t != tag::kSequence) return *why = "bad binding", false;
        Reader vb(c, n);
        VarBind b;
        if (!vb.Next(&t, &c, &n) || t != tag::kObjectId || !DecodeOid(c, n, &b.name))
            return *why = "bad binding name", false;
        if (!vb.Next(&t, &c, &n)) return *why = "bad binding value", false;
        b.value.tag = t;
        b.value.content.assign(c, c + n);
        if (!vb.AtEnd()) return *why = "bytes after the binding value", false;
        m.bindings.push_back(std::move(b));
    }
    *out = std::move(m);
    return true;
}

// The counterpart of Decode; fields must be appended in the order it reads them.
Bytes Encode(const Message& m) {
    Bytes list;
    for (const VarBind& b : m.bindings) {
        Bytes vb = EncodeTlv(tag::kObjectId, EncodeOidContent(b.name));
        const Bytes v = EncodeTlv(b.value.tag, b.value.content);
        vb.insert(vb.end(), v.begin(), v.end());
        const Bytes e = EncodeTlv(tag::kSequence, vb);
        list.insert(list.end(), e.begin(), e.end());
    }
    Bytes pdu;
    for (int64_t v : {m.requestId, m.errorStatus, m.errorIndex}) {
        const Bytes e = EncodeTlv(tag::kInteger, Integer(v).content);
        pdu.insert(pdu.end(), e.begin(), e.end());
    }
    const Bytes l = EncodeTlv(tag::kSequence, list);
    pdu.insert(pdu.end(), l.begin(), l.end());
    Bytes body = EncodeTlv(tag::kInteger, Integer(m.version).content);
    const Bytes community = EncodeTlv(tag::kOctetString, m.community);
    body.insert(body.end(), community.begin(), community.end());
    const Bytes p = EncodeTlv(m.pduType, pdu);
    body.insert(body.end(), p.begin(), p.end());
    return EncodeTlv(tag::kSequence, body);
}

}  // namespace snmp
}  // namespace printersim
