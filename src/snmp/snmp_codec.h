// BER encoding and SNMPv1 GetNextRequest / response decoding.
//
// Every operation is a free function over SharedBuffer values. Functions
// that take a buffer by value consume it; the encoders return new buffers,
// the element readers ranges of their input's own block.
// Decoders are safe on any bytes: they never read outside the buffer, check
// every length before arithmetic that could wrap (long-form length fields of
// up to 127 bytes, lengths beyond 2^32), recurse nowhere and run in time
// linear in the message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/shared_buffer.h"
#include "platform/types.h"

// BER tags the codec knows.
namespace ber {
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kIpAddress = 0x40;
constexpr uint8_t kCounter32 = 0x41;
constexpr uint8_t kGauge32 = 0x42;
constexpr uint8_t kTimeTicks = 0x43;
constexpr uint8_t kGetRequest = 0xA0;
constexpr uint8_t kGetNextRequest = 0xA1;
constexpr uint8_t kGetResponse = 0xA2;
constexpr uint8_t kSetRequest = 0xA3;
constexpr uint8_t kTrap = 0xA4;
}  // namespace ber

// Request-id of the next request built; module-wide, wraps at 2^32. It
// starts at a random value below 2^31 at every load, so that a forged
// answer cannot simply guess the ids of the first requests.
extern std::atomic<uint32_t> SnmpRequestId;
// A fresh random start value (random source, mixed with the time).
uint32_t SnmpRandomRequestId();

// Longest community, in UTF-8 bytes, that a request can carry.
constexpr size_t kSnmpCommunityMaxBytes = 1023;

// A run of bytes inside a SharedBuffer that shares the buffer's block: the
// decoders step through a message with it without copying the rest at every
// step. A range of no bytes is empty and holds no block.
class BerRange {
public:
    BerRange() = default;
    // All bytes of buffer.
    BerRange(SharedBuffer buffer);  // NOLINT: a buffer is its own whole range
    const uint8_t* Data() const { return length_ == 0 ? nullptr : block_.Data() + offset_; }
    uint64_t Length() const { return length_; }
    bool Empty() const { return length_ == 0; }
    // The bytes from offset on, count of them; both are clipped to the range.
    BerRange Sub(uint64_t offset, uint64_t count) const;
    // The bytes as a buffer: the block itself when the range covers all of
    // it, otherwise a copy of the range.
    SharedBuffer Buffer() const;

private:
    SharedBuffer block_;
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
};

// --- Encoding -------------------------------------------------------------

// The bytes of a followed by those of b; when one is empty, the other.
SharedBuffer ConcatBuffers(SharedBuffer a, SharedBuffer b);
// buffer followed by one byte.
SharedBuffer AppendByte(SharedBuffer buffer, uint8_t byte);
// count raw bytes followed by buffer.
SharedBuffer PrependBytes(const uint8_t* bytes, size_t count, SharedBuffer buffer);

// Tag, length field, content. Lengths 0-127 take one byte, up to 255 the
// form 0x81 nn, up to 65535 the form 0x82 hh ll; longer content gives an
// empty buffer.
SharedBuffer BerMakeTlv(uint8_t tag, SharedBuffer content);
// INTEGER in the shortest of one to four content bytes for the value read
// as non-negative; 0x80000000 and above are written as they stand.
SharedBuffer BerMakeInteger(uint32_t value);
// The NULL element 05 00, one block shared by every caller.
SharedBuffer BerMakeNull();
// OCTET STRING element of the community setting as UTF-8.
SharedBuffer SnmpMakeCommunity();
// OBJECT IDENTIFIER element for dotted text ("1.3." or "2B." at the start
// becomes the byte 0x2B); empty when a sub-identifier is 16384 or more, the
// content would reach 1022 bytes, or text is null.
SharedBuffer SnmpMakeOid(const plat::wchar* text);
// GetNextRequest for the given OBJECT IDENTIFIER elements, in order; takes
// the next request-id.
SharedBuffer SnmpBuildRequest(std::vector<SharedBuffer> oids);
SharedBuffer SnmpBuildRequest(SharedBuffer oid);

// --- Decoding -------------------------------------------------------------

// Reads one element and returns the rest. The tag is reported as soon as the
// first byte is seen; the value is the content (for OBJECT IDENTIFIER the
// whole element). Primitive types are stepped over; every other tag is
// entered, so the rest starts at its first content byte. An element that is
// cut short gives an empty rest and an empty value. Rest and value share the
// input's block, so a walk over a message is linear in its length.
BerRange BerReadTlv(BerRange buffer, uint8_t* tag, BerRange* value);
// BerReadTlv without the tag.
BerRange BerReadValue(BerRange buffer, BerRange* value);
// The rest after one INTEGER element, or empty when the first element is
// not an INTEGER. The value is the last four content bytes, big-endian,
// without sign extension; written only for an INTEGER.
BerRange BerReadInteger(BerRange buffer, uint32_t* value);

// True, with the content, when oid is a well-formed OBJECT IDENTIFIER element.
bool SnmpOidContent(const SharedBuffer& oid, SharedBuffer* content);
// True when the content of oid begins with all the content of prefix
// (a byte-wise test; both must be well-formed elements).
bool SnmpOidStartsWith(const SharedBuffer& oid, const SharedBuffer& prefix);
// Walks the message element by element and stops at the first OBJECT
// IDENTIFIER that starts with oid: reports it in *found and returns the rest
// after it. Empty when there is none or when it is the last element.
SharedBuffer SnmpFindOid(SharedBuffer message, const SharedBuffer& oid, SharedBuffer* found);
// Finds the binding whose name starts with oid and returns true when its
// value element lies complete within the message. Only then are *value (the
// value's content; for OBJECT IDENTIFIER the whole element) and *foundOid
// (the name element) written; either may be null.
bool SnmpFindValue(SharedBuffer message, const SharedBuffer& oid, SharedBuffer* value, SharedBuffer* foundOid);
// 0 for a sound response header with error-status 0 followed by the
// bindings, the error-status when it is not 0, and -1 for a malformed header.
// Any PDU tag 0xA0-0xA4 is accepted; request-id and community are not compared.
int64_t SnmpCheckResponse(SharedBuffer message);
// True when an answer with error-status noSuchName (2) names exactly oid in
// a binding: the agent echoes the name asked for because nothing follows it
// in its view. Any other error answer says nothing about what follows.
bool SnmpIsNoSuchNameEcho(const SharedBuffer& message, const SharedBuffer& oid);
// The request-id of a message whose header reads like SnmpCheckResponse's;
// false when the header is malformed. The id is a signed 32-bit INTEGER on
// the wire: ids from 0x80000000 up are negative, and an agent may echo them
// in their shortest form (0xFFFFFFF0 as 02 01 F0), so content of one to
// three bytes is sign-extended; of longer content the last four bytes count.
bool SnmpReadRequestId(const SharedBuffer& message, int32_t* requestId);

// --- The community setting --------------------------------------------------

// Replaces the community placed in every request; null or empty text
// restores the default "vantor". Text longer than kSnmpCommunityMaxBytes in
// UTF-8 is refused (false) and the setting stays as it was. Safe while other
// threads build requests.
bool SnmpSetCommunity(const plat::wchar* text);
// Applies MARVANE_SNMP_COMMUNITY, when it is set and not empty, on the first
// call in the process that finds it acceptable; later calls do nothing and
// return true. False when the setting is too long: nothing is changed and
// the next call reads it again. The reader is replaceable for tests.
using SnmpEnvReader = bool (*)(const char* name, std::string* value);
bool SnmpLoadCommunitySetting(SnmpEnvReader reader = nullptr);
// The reading step of SnmpLoadCommunitySetting, without the first-call rule.
bool SnmpApplyCommunityEnvironment(SnmpEnvReader reader);
