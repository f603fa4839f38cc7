// The simulator's TCP accept path on loopback with drain rate 0 (every byte
// counted and hashed), against a baseline in the same run: a plain socket
// that receives the same bytes and throws them away.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "printer.h"

using namespace printersim;
using namespace std::chrono;

namespace {

// Both runs send in pieces of this size, and the baseline also receives into a buffer of this
// size.
constexpr size_t kChunk = 256 * 1024;

// Sends exactly total bytes, or returns false as soon as a send fails or takes nothing. A partial
// send only advances the count; the next one starts again at the front of data, since the
// receivers' totals depend on the number of bytes and not on their order.
bool SendBytes(plat::Socket s, uint64_t total) {
    std::vector<uint8_t> data(kChunk);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    uint64_t sent = 0;
    while (sent < total) {
        // Trims the last piece: with 2,048,000,000 bytes and every send taken whole, 7812 full
        // chunks leave 131,072 bytes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, total - sent));
        const int64_t r = plat::SocketSend(s, data.data(), n, false);
        if (r <= 0) return false;
        sent += static_cast<uint64_t>(r);
    }
    return true;
}

// Plain receiver on address:port; returns MB/s from first byte to last.
double Baseline(uint32_t address, uint64_t total) {
    plat::Socket l = plat::SocketOpenTcp();
    plat::SocketSetOptionInt(l, plat::sockopt::kSolSocket, plat::sockopt::kReuseAddr, 1);
    if (plat::SocketBind(l, {address, 9100}) != 0 || plat::SocketListen(l, 1) != 0) return 0;
    // Sending needs its own thread, because a blocking send stalls once the socket buffers fill
    // unless this thread is receiving. The socket already listens, so the connect can't come too
    // early.
    std::thread sender([&] {
        plat::Socket c = ConnectTcp(address);
        SendBytes(c, total);
        plat::SocketClose(c);
    });
    plat::Socket a = plat::SocketAccept(l, nullptr);
    std::vector<uint8_t> buffer(kChunk);
    uint64_t got = 0;
    steady_clock::time_point start;
    while (got < total) {
        const int64_t n = plat::SocketReceive(a, buffer.data(), buffer.size(), false);
        if (n <= 0) break;
        // Starting the clock here leaves connect and accept out of the time.
        if (got == 0) start = steady_clock::now();
        got += static_cast<uint64_t>(n);
    }
    const double secs = duration<double>(steady_clock::now() - start).count();
    // The thread uses this function's locals by reference, so it must end before they do.
    sender.join();
    plat::SocketClose(a);
    plat::SocketClose(l);
    return double(got) / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t megabytes = 2048;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::strtoull(argv[++i], nullptr, 10);
    // Decimal megabytes, matching the 1e6 in the rates.
    const uint64_t total = megabytes * 1000 * 1000;

    Simulator sim;
    PrinterConfig c;
    c.address = 0x7F4F0001u;  // 127.79.0.1
    c.drainRate = 0;
    std::string error;
    Printer* p = sim.AddPrinter(c, &error);
    if (!p) {
        std::fprintf(stderr, "cannot start the printer: %s (needs root or scripts/netns-run.sh)\n", error.c_str());
        return 77;
    }
    plat::Socket s = ConnectTcp(c.address);
    if (s == plat::kInvalidSocket) return 1;
    p->WaitUntil([&] { return p->ConnectionCount() == 1; }, 2000);
    const auto start = steady_clock::now();
    std::thread sender([&] { SendBytes(s, total); });
    // Time stops when the printer has counted the bytes, not when the sender has handed them to
    // the socket buffers.
    p->WaitUntil([&] { return p->TotalBytes() >= total; }, 600000);
    const double secs = duration<double>(steady_clock::now() - start).count();
    sender.join();
    plat::SocketClose(s);
    // This wait comes after secs is taken, so finishing the job doesn't lower the rate.
    p->WaitUntil([&] { return !p->Jobs().empty() && p->Jobs().back().finished; }, 5000);
    const double rate = double(p->TotalBytes()) / 1e6 / secs;
    const double base = Baseline(0x7F4F0002u, total);
    std::printf("sha256 instructions: %s\n", Sha256::UsesShaInstructions() ? "yes" : "no (portable rounds)");
    std::printf("simulator: %llu bytes counted and hashed in %.2f s = %.0f MB/s (target >= 500)\n",
                (unsigned long long)p->TotalBytes(), secs, rate);
    std::printf("baseline (plain receive, no hash): %.0f MB/s; simulator/baseline = %.2f\n", base, rate / base);
    return 0;
}
