// Sends all of a buffer on a connected socket of the test's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/socket.h"

namespace testsupport {

// False when the connection fails before the last byte is taken.
inline bool SendAll(plat::Socket s, const std::vector<uint8_t>& data) {
    size_t at = 0;
    while (at < data.size()) {
        const int64_t n = plat::SocketSend(s, data.data() + at, data.size() - at, false);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace testsupport
