// Control-protocol datagrams written byte by byte, for tests that play a
// printer or check what the code under test builds: magic, type letter,
// big-endian command, result and data length, then the data.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// The length field is given apart from the data so that a test can make it
// lie.
inline std::vector<uint8_t> ControlDatagram(const char* magic, uint8_t type, uint32_t command, uint16_t result,
                                            uint16_t length, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> d(magic, magic + 5);
    d.push_back(type);
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(command >> s));
    d.push_back(static_cast<uint8_t>(result >> 8));
    d.push_back(static_cast<uint8_t>(result));
    d.push_back(static_cast<uint8_t>(length >> 8));
    d.push_back(static_cast<uint8_t>(length));
    d.insert(d.end(), data.begin(), data.end());
    return d;
}

}  // namespace testsupport
