/*
 * Unpacks and builds control datagrams, and gives printable text for parse results and command
 * codes. Parse and Build spell out the same byte offsets separately, so a layout change must be
 * made in both. Nothing is kept between calls.
 */
#include "veldo.h"

#include <cstring>

namespace printersim {
namespace veldo {

const char* ParseResultText(ParseResult r) {
    switch (r) {
    case ParseResult::Ok: return "ok";
    case ParseResult::TooShort: return "shorter than the header";
    case ParseResult::TooLong: return "longer than 512 bytes";
    case ParseResult::BadMagic: return "no VELDO magic";
    case ParseResult::BadLength: return "length field beyond the datagram";
    }
    return "?";
}

ParseResult Parse(const uint8_t* b, size_t size, Message* out) {
    // The size test comes first because the code below reads fixed header offsets. out is written
    // only after every check has passed.
    if (size < kHeaderSize) return ParseResult::TooShort;
    if (size > kMaxDatagram) return ParseResult::TooLong;
    if (std::memcmp(b, "VELDO", 5) != 0) return ParseResult::BadMagic;
    // Bytes 01 F2 give 498, the most that fits behind the header in a full datagram.
    const size_t length = size_t(b[12]) << 8 | b[13];
    if (length > size - kHeaderSize) return ParseResult::BadLength;
    out->type = static_cast<char>(b[5]);
    out->command = uint32_t(b[6]) << 24 | uint32_t(b[7]) << 16 | uint32_t(b[8]) << 8 | b[9];
    out->result = static_cast<uint16_t>(b[10] << 8 | b[11]);
    out->data.assign(b + kHeaderSize, b + kHeaderSize + length);
    return ParseResult::Ok;
}

std::vector<uint8_t> Build(char type, uint32_t command, uint16_t result, const uint8_t* data, size_t size) {
    // Cut before the buffer and the length field are derived from it, so the two agree: 600
    // becomes 498 in both.
    if (size > kMaxData) size = kMaxData;
    std::vector<uint8_t> p(kHeaderSize + size);
    std::memcpy(p.data(), "VELDO", 5);
    p[5] = static_cast<uint8_t>(type);
    p[6] = static_cast<uint8_t>(command >> 24);
    p[7] = static_cast<uint8_t>(command >> 16);
    p[8] = static_cast<uint8_t>(command >> 8);
    p[9] = static_cast<uint8_t>(command);
    p[10] = static_cast<uint8_t>(result >> 8);
    p[11] = static_cast<uint8_t>(result);
    p[12] = static_cast<uint8_t>(size >> 8);
    p[13] = static_cast<uint8_t>(size);
    // An empty vector may hand over a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) std::memcpy(p.data() + kHeaderSize, data, size);
    return p;
}

const char* CommandName(uint32_t command) {
    switch (command) {
    case kIdentification: return "identification";
    case kDeviceInfo: return "device-info";
    case kStatus: return "status";
    case kReset: return "reset";
    case kBufferState: return "buffer-state";
    case kSendMode: return "send-mode";
    case kKeepAlive: return "keep-alive";
    case kLockOwner: return "lock-owner";
    default: return "unknown";
    }
}

}  // namespace veldo
}  // namespace printersim
