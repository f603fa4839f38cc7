// A TCP connection from the other computer of the test network: the network
// namespace that scripts/netns-run.sh --other-host makes (Linux only).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/socket.h"

namespace testsupport {

// Connects to `to` from the namespace whose path netns names
// (PRINTER_SIM_OTHER_NETNS): the socket is made on a thread that entered
// that namespace, and stays there when the thread ends. kInvalidSocket when
// the namespace cannot be entered or the connection fails, with the reason
// in *error when given.
inline plat::Socket ConnectFromOtherHost(const char* netns, plat::SocketAddress to, std::string* error = nullptr) {
    plat::Socket s = plat::kInvalidSocket;
    std::string why;
    std::thread t([&] {
        const int fd = ::open(netns, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            why = std::string("cannot enter ") + netns;
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        s = plat::SocketOpenTcp();
        if (s != plat::kInvalidSocket && plat::SocketConnect(s, to) != 0) {
            plat::SocketClose(s);
            s = plat::kInvalidSocket;
        }
        if (s == plat::kInvalidSocket) why = "connect from the other host failed";
    });
    t.join();
    if (error) *error = why;
    return s;
}

}  // namespace testsupport
