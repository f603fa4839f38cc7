// Address text shared by both socket implementations, so that both refuse
// the same input.
#include "platform/socket.h"

namespace plat {

bool ParseDottedAddress(const char* text, uint32_t* address) {
    if (!text) return false;
    uint32_t result = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return false;
            ++p;
        }
        if (*p < '0' || *p > '9') return false;
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10u + static_cast<uint32_t>(*p - '0');
            // Checked at every digit, so the value never overflows.
            if (value > 255u) return false;
            ++p;
        }
        result = (result << 8) | value;
    }
    if (*p != '\0') return false;
    if (address) *address = result;
    return true;
}

std::string FormatDottedAddress(uint32_t address) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) s += '.';
        s += std::to_string((address >> shift) & 0xFFu);
    }
    return s;
}

}  // namespace plat
