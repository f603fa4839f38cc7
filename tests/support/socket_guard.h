// Closes a socket of the test's own at the end of a scope.
#pragma once

#include "platform/socket.h"

namespace testsupport {

struct SocketGuard {
    explicit SocketGuard(plat::Socket socket) : s(socket) {}
    ~SocketGuard() {
        if (s != plat::kInvalidSocket) plat::SocketClose(s);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    plat::Socket s;
};

}  // namespace testsupport
