// The printer's address as the channels accept it.
#pragma once

#include <cstdint>

#include "platform/socket.h"

// Parses a dotted IPv4 address and refuses the two values that name no
// single printer: 255.255.255.255 (broadcast) and 0.0.0.0, which a Linux
// system takes for this computer itself. Loopback addresses are accepted.
// Result in host byte order.
inline bool ParsePrinterAddress(const char* text, uint32_t* address) {
    uint32_t parsed = 0;
    if (!plat::ParseDottedAddress(text, &parsed) || parsed == 0xFFFFFFFFu || parsed == 0) return false;
    *address = parsed;
    return true;
}
