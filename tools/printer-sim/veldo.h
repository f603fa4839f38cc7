// The printer's side of the control protocol on UDP 3289: a 14-byte
// big-endian header ("VELDO", type letter, command, result, data length)
// followed by the data, at most 512 bytes per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace printersim {
namespace veldo {

constexpr size_t kHeaderSize = 14;
constexpr size_t kMaxDatagram = 512;
constexpr size_t kMaxData = kMaxDatagram - kHeaderSize;

constexpr char kQuery = 'Q';
constexpr char kCommand = 'C';

// Command codes the Rova model sends.
constexpr uint32_t kIdentification = 0x00000000;
constexpr uint32_t kDeviceInfo = 0x03000000;
constexpr uint32_t kStatus = 0x03000010;
constexpr uint32_t kReset = 0x03000012;
constexpr uint32_t kBufferState = 0x03000014;
constexpr uint32_t kSendMode = 0x03000015;
constexpr uint32_t kKeepAlive = 0x03000016;
constexpr uint32_t kLockOwner = 0x03000017;

// Results at or above these limits are error answers.
constexpr uint16_t kQueryErrorLimit = 0xF000;
constexpr uint16_t kOtherErrorLimit = 0x1000;

struct Message {
    char type = 0;
    uint32_t command = 0;
    uint16_t result = 0;
    std::vector<uint8_t> data;
};

enum class ParseResult { Ok, TooShort, TooLong, BadMagic, BadLength };
const char* ParseResultText(ParseResult r);

// Accepts 14 to 512 bytes whose length field fits; bytes after the data are ignored.
ParseResult Parse(const uint8_t* bytes, size_t size, Message* out);

// Data longer than 498 bytes is cut to 498.
std::vector<uint8_t> Build(char type, uint32_t command, uint16_t result, const uint8_t* data, size_t size);
inline std::vector<uint8_t> Build(char type, uint32_t command, uint16_t result, const std::vector<uint8_t>& data) {
    return Build(type, command, result, data.data(), data.size());
}

// Short name of a command for log lines ("status", "lock-owner", ...); "unknown" otherwise.
const char* CommandName(uint32_t command);

}  // namespace veldo
}  // namespace printersim
