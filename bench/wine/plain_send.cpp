// A plain Winsock sender: the baseline for the module's Send in the Windows
// build, both run under Wine against the same printer.
//
//   wine_plain_send ADDRESS FILE [--default]
//
// Connects to the printer's port 9100 with the module's socket options
// (4096-byte send buffer, receive buffer 0, no Nagle, no keep-alive) or, with
// --default, with the system's defaults; writes FILE in 4096-byte pieces
// (64 KiB with --default), shuts its side and waits for the printer's close.
// Prints "seconds S" for connect to close.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "wine_plain_send: %s (error %d)\n", what, WSAGetLastError());
    return 1;
}

double Now() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: wine_plain_send ADDRESS FILE [--default]\n");
        return 2;
    }
    const bool defaults = argc > 3 && std::strcmp(argv[3], "--default") == 0;
    std::FILE* f = std::fopen(argv[2], "rb");
    if (!f) {
        std::fprintf(stderr, "wine_plain_send: cannot open %s\n", argv[2]);
        return 1;
    }
    std::vector<char> job;
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) job.insert(job.end(), block, block + n);
    std::fclose(f);

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Fail("WSAStartup failed");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9100);
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return Fail("bad address");

    const double t0 = Now();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return Fail("socket failed");
    if (!defaults) {
        int v = 4096;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&v), sizeof v);
        v = 0;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&v), sizeof v);
        BOOL on = TRUE, off = FALSE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&off), sizeof off);
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fail("connect failed");
    const size_t pieceSize = defaults ? 65536 : 4096;
    for (size_t done = 0; done < job.size();) {
        const int piece = static_cast<int>(job.size() - done < pieceSize ? job.size() - done : pieceSize);
        const int sent = send(s, job.data() + done, piece, 0);
        if (sent <= 0) return Fail("send failed");
        done += static_cast<size_t>(sent);
    }
    shutdown(s, SD_SEND);
    char sink[256];
    while (recv(s, sink, sizeof sink, 0) > 0) {
    }
    closesocket(s);
    std::printf("seconds %.6f\n", Now() - t0);
    WSACleanup();
    return 0;
}
