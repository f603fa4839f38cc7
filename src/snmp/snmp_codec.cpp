#include "snmp/snmp_codec.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>

#include "platform/clock.h"
#include "platform/library.h"
#include "platform/text.h"

uint32_t SnmpRandomRequestId() {
    uint32_t value = 0;
    try {
        std::random_device device;
        value = device();
        value ^= device() << 16;
    } catch (const std::exception&) {
        // No random source: the time of the load still differs between loads.
    }
    const uint64_t now = static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    uint64_t mixed = value ^ now ^ (static_cast<uint64_t>(plat::TickCount()) << 21) ^
                     reinterpret_cast<uintptr_t>(&value);
    // splitmix64's finaliser spreads every input bit over the result.
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
    mixed ^= mixed >> 31;
    // Below 2^31: agents that mishandle a negative request-id meet one only
    // after two billion requests of one load.
    return static_cast<uint32_t>(mixed) & 0x7FFFFFFFu;
}

std::atomic<uint32_t> SnmpRequestId{SnmpRandomRequestId()};

namespace {

constexpr size_t kOidBufferSize = 1024;
constexpr size_t kOidContentLimit = 1022;                            // content must stay below this
constexpr uint32_t kSubIdLimit = 16384;                              // two 7-bit groups at most
constexpr size_t kCommunityBufferSize = kSnmpCommunityMaxBytes + 1;  // with the terminator
constexpr uint64_t kMaxTlvContent = 65535;

// One element header read from raw bytes. Valid only when ParseHeader
// returned true: then header + length <= the bytes available.
struct Header {
    uint8_t tag = 0;
    uint64_t header = 0;  // tag byte and length field
    uint64_t length = 0;  // content bytes
    uint64_t Total() const { return header + length; }
};

// Reads the header of the element at p (n bytes available). The tag is set
// as soon as two bytes are there, even when the element turns out to be cut
// short. Long-form lengths are accumulated with an overflow guard: once the
// value could not fit in any buffer the element is refused.
bool ParseHeader(const uint8_t* p, uint64_t n, Header* h) {
    h->tag = 0;
    if (p == nullptr || n < 2) return false;
    h->tag = p[0];
    const uint8_t first = p[1];
    if ((first & 0x80) == 0) {
        h->header = 2;
        h->length = first;
    } else {
        const uint64_t count = first & 0x7F;
        if (n - 2 < count) return false;
        uint64_t length = 0;
        for (uint64_t i = 0; i < count; ++i) {
            if (length > (std::numeric_limits<uint64_t>::max() >> 8)) return false;
            length = (length << 8) | p[2 + i];
        }
        h->header = 2 + count;
        h->length = length;
    }
    // header <= n holds here, so the subtraction cannot wrap.
    return h->length <= n - h->header;
}

// Primitive types are stepped over; OBJECT IDENTIFIER too, but its value is
// the whole element. Everything else is entered.
bool IsSteppedOver(uint8_t tag) {
    switch (tag) {
    case ber::kInteger:
    case ber::kOctetString:
    case ber::kNull:
    case ber::kObjectId:
    case ber::kIpAddress:
    case ber::kCounter32:
    case ber::kGauge32:
    case ber::kTimeTicks: return true;
    default: return false;
    }
}

uint64_t NextOffset(const Header& h) { return IsSteppedOver(h.tag) ? h.Total() : h.header; }

// Big-endian value of the last four content bytes (no sign extension).
uint32_t IntegerValue(const uint8_t* content, uint64_t length) {
    const uint64_t skip = length > 4 ? length - 4 : 0;
    uint32_t value = 0;
    for (uint64_t i = skip; i < length; ++i) value = (value << 8) | content[i];
    return value;
}

// The content as a signed 32-bit INTEGER: content shorter than four bytes
// is sign-extended from its first byte; of longer content the last four
// bytes count. Empty content reads as 0.
int32_t SignedIntegerValue(const uint8_t* content, uint64_t length) {
    uint32_t value = length != 0 && length < 4 && (content[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    const uint64_t skip = length > 4 ? length - 4 : 0;
    for (uint64_t i = skip; i < length; ++i) value = (value << 8) | content[i];
    return static_cast<int32_t>(value);
}

SharedBuffer Slice(const uint8_t* p, uint64_t n) { return SharedBuffer::Create(p, n); }

// Writes tag and length field for content of at most 65535 bytes; returns
// the header's size (2 to 4 bytes).
size_t WriteHeader(uint8_t tag, uint64_t length, uint8_t* out) {
    out[0] = tag;
    if (length <= 0x7F) {
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    if (length <= 0xFF) {
        out[1] = 0x81;
        out[2] = static_cast<uint8_t>(length);
        return 3;
    }
    out[1] = 0x82;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
}

size_t HeaderSize(uint64_t length) { return length <= 0x7F ? 2 : length <= 0xFF ? 3 : 4; }

size_t IntegerContentSize(uint32_t value) { return value < 0x80 ? 1 : value <= 0x7FFF ? 2 : value <= 0x7FFFFF ? 3 : 4; }

size_t WriteInteger(uint32_t value, uint8_t* out) {
    const size_t count = IntegerContentSize(value);
    out[0] = ber::kInteger;
    out[1] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) out[2 + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
    return 2 + count;
}

// Content of a well-formed OBJECT IDENTIFIER element held in raw bytes.
bool OidContentView(const uint8_t* p, uint64_t n, const uint8_t** content, uint64_t* length) {
    Header h;
    if (!ParseHeader(p, n, &h) || h.tag != ber::kObjectId) return false;
    *content = p + h.header;
    *length = h.length;
    return true;
}

// Position of the first OBJECT IDENTIFIER element that starts with the
// prefix content; false when the walk ends without one.
bool FindOidOffset(const uint8_t* p, uint64_t n, const uint8_t* prefix, uint64_t prefixLength, uint64_t* start,
                   uint64_t* end) {
    uint64_t offset = 0;
    Header h;
    // Every step moves on by at least the two header bytes, so the walk ends
    // after at most n / 2 elements.
    while (offset < n && ParseHeader(p + offset, n - offset, &h)) {
        if (h.tag == ber::kObjectId && h.length >= prefixLength &&
            (prefixLength == 0 || std::memcmp(p + offset + h.header, prefix, prefixLength) == 0)) {
            *start = offset;
            *end = offset + h.Total();
            return true;
        }
        offset += NextOffset(h);
    }
    return false;
}

// The community setting: wide text and its ready OCTET STRING element.
struct Community {
    std::mutex lock;
    plat::wstring text = PLAT_W("vantor");
    SharedBuffer element;  // built on first use after each change
    bool loaded = false;   // the environment was consulted
};

Community& TheCommunity() {
    static Community community;
    return community;
}

SharedBuffer MakeCommunityElement(const plat::wstring& text) {
    const std::string utf8 = plat::WideToUtf8(text.c_str());
    // The text is converted into a fixed buffer that also holds the
    // terminator; SnmpSetCommunity refuses text that would not fit, and
    // should any reach here it leaves the content empty.
    if (utf8.size() >= kCommunityBufferSize) return BerMakeTlv(ber::kOctetString, SharedBuffer());
    return BerMakeTlv(ber::kOctetString,
                      SharedBuffer::Create(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()));
}

}  // namespace

// --- Encoding -------------------------------------------------------------

SharedBuffer ConcatBuffers(SharedBuffer a, SharedBuffer b) { return SharedBuffer::Concat(a, b); }

SharedBuffer AppendByte(SharedBuffer buffer, uint8_t byte) {
    return SharedBuffer::Concat(buffer, SharedBuffer::Create(&byte, 1));
}

SharedBuffer PrependBytes(const uint8_t* bytes, size_t count, SharedBuffer buffer) {
    return SharedBuffer::Concat(SharedBuffer::Create(bytes, count), buffer);
}

SharedBuffer BerMakeTlv(uint8_t tag, SharedBuffer content) {
    const uint64_t length = content.Length();
    if (length > kMaxTlvContent) return SharedBuffer();
    uint8_t header[4];
    const size_t headerLength = WriteHeader(tag, length, header);
    return PrependBytes(header, headerLength, std::move(content));
}

SharedBuffer BerMakeInteger(uint32_t value) {
    uint8_t bytes[6];
    return SharedBuffer::Create(bytes, WriteInteger(value, bytes));
}

SharedBuffer BerMakeNull() {
    // A function-local static is initialised exactly once, also when two
    // threads arrive first at the same time; it is released at unload.
    static const SharedBuffer element = [] {
        const uint8_t bytes[2] = {ber::kNull, 0x00};
        return SharedBuffer::Create(bytes, sizeof bytes);
    }();
    return element;
}

SharedBuffer SnmpMakeCommunity() {
    Community& c = TheCommunity();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.element.Empty()) c.element = MakeCommunityElement(c.text);
    return c.element;
}

SharedBuffer SnmpMakeOid(const plat::wchar* text) {
    if (text == nullptr) return SharedBuffer();
    // Room for the content and, at the end, its header in front of it.
    uint8_t out[kOidBufferSize + 4] = {};
    size_t count = 0;
    const plat::wchar* p = text;
    auto startsWith = [&](const char* ascii) {
        for (size_t i = 0; ascii[i] != 0; ++i) {
            if (p[i] != static_cast<plat::wchar>(ascii[i])) return false;  // stops at the terminator too
        }
        return true;
    };
    // The first two arcs 1.3 combine into the single byte 0x2B (40 * 1 + 3).
    if (startsWith("2B.")) {
        p += 3;
        out[count++] = 0x2B;
    } else if (startsWith("1.3.")) {
        p += 4;
        out[count++] = 0x2B;
    }
    while (*p != 0) {
        if (count >= kOidContentLimit) return SharedBuffer();
        uint32_t value = 0;
        while (*p >= PLAT_W('0') && *p <= PLAT_W('9')) {
            value = value * 10u + static_cast<uint32_t>(*p - PLAT_W('0'));
            ++p;
        }
        if (value < 0x80) {
            out[count++] = static_cast<uint8_t>(value);
        } else if (value < kSubIdLimit) {
            out[count++] = static_cast<uint8_t>((value >> 7) | 0x80);
            out[count++] = static_cast<uint8_t>(value & 0x7F);
        } else {
            return SharedBuffer();
        }
        if (*p != PLAT_W('.')) break;
        ++p;
        if (*p == 0) break;
    }
    if (count >= kOidContentLimit) return SharedBuffer();
    // The element in one block: the header goes just before the content.
    uint8_t header[4];
    const size_t headerLength = WriteHeader(ber::kObjectId, count, header);
    std::memmove(out + headerLength, out, count);
    std::memcpy(out, header, headerLength);
    return SharedBuffer::Create(out, headerLength + count);
}

namespace {

// The request built element by element; used when the message would not fit
// the encoder's 65535-byte limit, so that each oversized element comes out
// empty exactly as the element encoders make it.
SharedBuffer BuildRequestByElements(const SharedBuffer* oids, size_t count, uint32_t id, SharedBuffer community) {
    SharedBuffer bindings;
    for (size_t i = 0; i < count; ++i) {
        bindings = ConcatBuffers(std::move(bindings),
                                 BerMakeTlv(ber::kSequence, ConcatBuffers(oids[i], BerMakeNull())));
    }
    SharedBuffer list = BerMakeTlv(ber::kSequence, std::move(bindings));
    SharedBuffer pdu = BerMakeInteger(id);
    pdu = ConcatBuffers(std::move(pdu), BerMakeInteger(0));
    pdu = ConcatBuffers(std::move(pdu), BerMakeInteger(0));
    pdu = BerMakeTlv(ber::kGetNextRequest, ConcatBuffers(std::move(pdu), std::move(list)));
    SharedBuffer message = ConcatBuffers(BerMakeInteger(0), std::move(community));
    return BerMakeTlv(ber::kSequence, ConcatBuffers(std::move(message), std::move(pdu)));
}

SharedBuffer BuildRequest(const SharedBuffer* oids, size_t count) {
    const uint32_t id = SnmpRequestId.fetch_add(1, std::memory_order_relaxed);
    SharedBuffer community = SnmpMakeCommunity();
    // Sizes first, then every byte written once into one buffer.
    uint64_t bindingsLength = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t content = oids[i].Length() + 2;
        bindingsLength += HeaderSize(content) + content;
        if (bindingsLength > kMaxTlvContent) return BuildRequestByElements(oids, count, id, std::move(community));
    }
    const uint64_t pduContent = (2 + IntegerContentSize(id)) + 3 + 3 + HeaderSize(bindingsLength) + bindingsLength;
    const uint64_t messageContent = 3 + community.Length() + HeaderSize(pduContent) + pduContent;
    if (messageContent > kMaxTlvContent) return BuildRequestByElements(oids, count, id, std::move(community));

    const size_t total = HeaderSize(messageContent) + static_cast<size_t>(messageContent);
    uint8_t small[512];
    std::vector<uint8_t> large;
    uint8_t* out = small;
    if (total > sizeof small) {
        large.resize(total);
        out = large.data();
    }
    size_t at = WriteHeader(ber::kSequence, messageContent, out);
    at += WriteInteger(0, out + at);
    if (!community.Empty()) {
        std::memcpy(out + at, community.Data(), static_cast<size_t>(community.Length()));
        at += static_cast<size_t>(community.Length());
    }
    at += WriteHeader(ber::kGetNextRequest, pduContent, out + at);
    at += WriteInteger(id, out + at);
    at += WriteInteger(0, out + at);
    at += WriteInteger(0, out + at);
    at += WriteHeader(ber::kSequence, bindingsLength, out + at);
    for (size_t i = 0; i < count; ++i) {
        const SharedBuffer& oid = oids[i];
        at += WriteHeader(ber::kSequence, oid.Length() + 2, out + at);
        if (!oid.Empty()) {
            std::memcpy(out + at, oid.Data(), static_cast<size_t>(oid.Length()));
            at += static_cast<size_t>(oid.Length());
        }
        out[at++] = ber::kNull;
        out[at++] = 0x00;
    }
    return SharedBuffer::Create(out, at);
}

}  // namespace

SharedBuffer SnmpBuildRequest(std::vector<SharedBuffer> oids) { return BuildRequest(oids.data(), oids.size()); }

SharedBuffer SnmpBuildRequest(SharedBuffer oid) { return BuildRequest(&oid, 1); }

// --- Decoding -------------------------------------------------------------

BerRange::BerRange(SharedBuffer buffer) : length_(buffer.Length()) {
    if (length_ != 0) block_ = std::move(buffer);
}

BerRange BerRange::Sub(uint64_t offset, uint64_t count) const {
    BerRange part;
    if (offset >= length_) return part;
    part.length_ = count < length_ - offset ? count : length_ - offset;
    if (part.length_ == 0) return part;
    part.block_ = block_;
    part.offset_ = offset_ + offset;
    return part;
}

SharedBuffer BerRange::Buffer() const {
    if (length_ == 0) return SharedBuffer();
    if (offset_ == 0 && length_ == block_.Length()) return block_;
    return Slice(Data(), length_);
}

BerRange BerReadTlv(BerRange buffer, uint8_t* tag, BerRange* value) {
    if (value) *value = BerRange();
    if (tag) *tag = 0;
    Header h;
    const bool complete = ParseHeader(buffer.Data(), buffer.Length(), &h);
    if (tag) *tag = h.tag;
    if (!complete) return BerRange();
    if (value) *value = h.tag == ber::kObjectId ? buffer.Sub(0, h.Total()) : buffer.Sub(h.header, h.length);
    const uint64_t next = NextOffset(h);
    return buffer.Sub(next, buffer.Length() - next);
}

BerRange BerReadValue(BerRange buffer, BerRange* value) { return BerReadTlv(std::move(buffer), nullptr, value); }

BerRange BerReadInteger(BerRange buffer, uint32_t* value) {
    const uint8_t* p = buffer.Data();
    Header h;
    const bool complete = ParseHeader(p, buffer.Length(), &h);
    if (h.tag != ber::kInteger) return BerRange();
    // An INTEGER cut short has no content: its value reads as 0.
    if (value) *value = complete ? IntegerValue(p + h.header, h.length) : 0;
    if (!complete) return BerRange();
    return buffer.Sub(h.Total(), buffer.Length() - h.Total());
}

bool SnmpOidContent(const SharedBuffer& oid, SharedBuffer* content) {
    const uint8_t* c = nullptr;
    uint64_t length = 0;
    if (!OidContentView(oid.Data(), oid.Length(), &c, &length)) return false;
    if (content) *content = Slice(c, length);
    return true;
}

bool SnmpOidStartsWith(const SharedBuffer& oid, const SharedBuffer& prefix) {
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    uint64_t aLength = 0, bLength = 0;
    if (!OidContentView(oid.Data(), oid.Length(), &a, &aLength)) return false;
    if (!OidContentView(prefix.Data(), prefix.Length(), &b, &bLength)) return false;
    if (aLength < bLength) return false;
    return bLength == 0 || std::memcmp(a, b, bLength) == 0;
}

SharedBuffer SnmpFindOid(SharedBuffer message, const SharedBuffer& oid, SharedBuffer* found) {
    const uint8_t* prefix = nullptr;
    uint64_t prefixLength = 0;
    if (message.Empty() || !OidContentView(oid.Data(), oid.Length(), &prefix, &prefixLength)) return SharedBuffer();
    const uint8_t* p = message.Data();
    const uint64_t n = message.Length();
    uint64_t start = 0, end = 0;
    if (!FindOidOffset(p, n, prefix, prefixLength, &start, &end)) return SharedBuffer();
    if (found) *found = Slice(p + start, end - start);
    return Slice(p + end, n - end);
}

bool SnmpFindValue(SharedBuffer message, const SharedBuffer& oid, SharedBuffer* value, SharedBuffer* foundOid) {
    const uint8_t* prefix = nullptr;
    uint64_t prefixLength = 0;
    if (message.Empty() || !OidContentView(oid.Data(), oid.Length(), &prefix, &prefixLength)) return false;
    const uint8_t* p = message.Data();
    const uint64_t n = message.Length();
    uint64_t start = 0, end = 0;
    if (!FindOidOffset(p, n, prefix, prefixLength, &start, &end)) return false;
    // The element after the name is the binding's value; it must lie
    // complete within the message, also when it is the last element.
    Header h;
    if (!ParseHeader(p + end, n - end, &h)) return false;
    if (value) {
        *value = h.tag == ber::kObjectId ? Slice(p + end, h.Total()) : Slice(p + end + h.header, h.length);
    }
    if (foundOid) *foundOid = Slice(p + start, end - start);
    return true;
}

namespace {

// Walks the response header up to and including the request-id. On success
// *offset is just after the request-id element.
bool WalkResponseHeader(const uint8_t* p, uint64_t n, int32_t* requestId, uint64_t* offset) {
    uint64_t at = 0;
    Header h;
    auto read = [&](bool (*accept)(uint8_t)) {
        if (at >= n || !ParseHeader(p + at, n - at, &h) || !accept(h.tag)) return false;
        return true;
    };
    if (!read([](uint8_t t) { return t == ber::kSequence; })) return false;
    at += NextOffset(h);
    if (!read([](uint8_t t) { return t == ber::kInteger; })) return false;  // version
    at += NextOffset(h);
    if (!read([](uint8_t t) { return t == ber::kOctetString; })) return false;  // community
    at += NextOffset(h);
    if (!read([](uint8_t t) { return t >= ber::kGetRequest && t <= ber::kTrap; })) return false;
    at += NextOffset(h);
    if (!read([](uint8_t t) { return t == ber::kInteger; })) return false;  // request-id
    if (requestId) *requestId = SignedIntegerValue(p + at + h.header, h.length);
    at += NextOffset(h);
    *offset = at;
    return true;
}

}  // namespace

int64_t SnmpCheckResponse(SharedBuffer message) {
    const uint8_t* p = message.Data();
    const uint64_t n = message.Length();
    uint64_t at = 0;
    if (!WalkResponseHeader(p, n, nullptr, &at)) return -1;
    Header h;
    if (at >= n || !ParseHeader(p + at, n - at, &h) || h.tag != ber::kInteger) return -1;
    const uint32_t errorStatus = IntegerValue(p + at + h.header, h.length);
    if (errorStatus != 0) return errorStatus;
    return at + h.Total() < n ? 0 : -1;
}

bool SnmpIsNoSuchNameEcho(const SharedBuffer& message, const SharedBuffer& oid) {
    if (oid.Empty() || SnmpCheckResponse(message) != 2) return false;
    SharedBuffer found;
    SnmpFindOid(message, oid, &found);
    return found.Length() == oid.Length() && std::memcmp(found.Data(), oid.Data(), oid.Length()) == 0;
}

bool SnmpReadRequestId(const SharedBuffer& message, int32_t* requestId) {
    uint64_t at = 0;
    return WalkResponseHeader(message.Data(), message.Length(), requestId, &at);
}

// --- The community setting --------------------------------------------------

bool SnmpSetCommunity(const plat::wchar* text) {
    const bool byDefault = text == nullptr || *text == 0;
    if (!byDefault && plat::WideToUtf8(text).size() > kSnmpCommunityMaxBytes) return false;
    Community& c = TheCommunity();
    std::lock_guard<std::mutex> guard(c.lock);
    c.text = byDefault ? plat::wstring(PLAT_W("vantor")) : plat::wstring(text);
    c.element.Release();
    return true;
}

bool SnmpLoadCommunitySetting(SnmpEnvReader reader) {
    Community& c = TheCommunity();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        if (c.loaded) return true;
    }
    if (!SnmpApplyCommunityEnvironment(reader)) return false;
    std::lock_guard<std::mutex> guard(c.lock);
    c.loaded = true;
    return true;
}

bool SnmpApplyCommunityEnvironment(SnmpEnvReader reader) {
    std::string value;
    if (!(reader ? reader : &plat::GetEnv)("MARVANE_SNMP_COMMUNITY", &value) || value.empty()) return true;
    const plat::wstring text = plat::Utf8ToWide(value);
    return text.empty() || SnmpSetCommunity(text.c_str());
}
