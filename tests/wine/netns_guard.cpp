// Sends a token in a datagram to 127.0.0.1:PORT through the module's socket
// layer. Under Wine the socket is made by the wineserver, so the datagram
// reaches a listener in the wineserver's network namespace: a listener inside
// the test namespace that receives the token proves that the Windows tests
// which follow stay inside that namespace too.
//   wine_netns_guard PORT TOKEN
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wine_netns_guard PORT TOKEN\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || port == 0 || port > 65535) {
        std::fprintf(stderr, "wine_netns_guard: bad port '%s'\n", argv[1]);
        return 2;
    }
    if (const int error = plat::SocketStartup(); error != 0) {
        std::fprintf(stderr, "wine_netns_guard: socket start failed (%d)\n", error);
        return 2;
    }
    const plat::Socket s = plat::SocketOpenUdp();
    if (s == plat::kInvalidSocket) {
        std::fprintf(stderr, "wine_netns_guard: no UDP socket (%d)\n", plat::SocketLastError());
        return 2;
    }
    const plat::SocketAddress to{0x7F000001u, static_cast<uint16_t>(port)};
    const size_t length = std::strlen(argv[2]);
    // A few copies: one lost datagram must not fail the run. Errors such as a
    // refused port (nobody listening where the datagram went) are expected in
    // the case the guard exists to catch, so they only count as not sent.
    int sent = 0;
    for (int i = 0; i < 3; ++i) {
        if (plat::SocketSendTo(s, argv[2], length, to) == static_cast<int64_t>(length)) ++sent;
        plat::SleepMs(50);
    }
    plat::SocketClose(s);
    std::printf("wine_netns_guard: %d of 3 datagrams sent to 127.0.0.1:%lu\n", sent, port);
    return 0;
}
