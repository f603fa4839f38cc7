// Channel costs against plain sockets doing the same work in the same run:
//   control request round trip (CEthernetVesk::SendReceive) vs a plain UDP
//   send/receive of the same bytes to the same responder, in time and in the
//   calling thread's CPU (target <= 1.5x each);
//   building a control request and reading a reply's header vs the same
//   done by hand on a fixed array;
//   CEthernetTCP::Send throughput vs a plain blocking socket writing
//   4096-byte pieces with the same options (target >= 50 %).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/ethernet_tcp.h"
#include "net/ethernet_vesk.h"
#include "platform/socket.h"

namespace {

using namespace plat;

// A loopback address of this benchmark's own for the fixed control port.
constexpr uint32_t kPrinter = 0x7F3A0701u;  // 127.58.7.1
// Must stay below 256, as must kRequestData: the hand-built headers put each into the lowest byte
// of its big-endian field and leave the higher bytes zero.
constexpr uint32_t kCommand = 0x00000042u;
constexpr size_t kRequestData = 16;

// Settings naming the printer's address.
struct Settings {
    // The record points at the member ethernet, which points into the member text. A copy would
    // still point into the original, so pass the object by address and keep it alive while the
    // record is used. Characters are widened one by one, which suits plain ASCII only.
    explicit Settings(const char* address) {
        for (const char* p = address; *p; ++p) text.push_back(static_cast<wchar>(*p));
        ethernet.address = reinterpret_cast<const MvChar*>(text.c_str());
        ethernet.requestTimeout = 1000;
        record.version = MV_OPEN_VERSION;
        record.portType = MV_PORT_ETHERNET;
        record.deviceFamily = MV_FAMILY_ROVA;
        record.ethernet = &ethernet;
    }
    wstring text;
    EthernetOpenParams ethernet{};
    PortOpenParams record{};
};

// Answers every control request with the matching reply and 16 data bytes.
class Responder {
public:
    Responder() {
        socket_ = SocketOpenUdp();
        // The port is fixed, so two responders cannot be bound at once; each benchmark owns one
        // and releases it on return. If the bind fails no thread starts, and callers must check
        // ok() first.
        ok_ = SocketBind(socket_, {kPrinter, CEthernetVesk::kPort}) == 0;
        if (ok_) thread_ = std::thread([this] { Run(); });
    }
    // The thread notices stop_ after at most one 50 ms wait. The socket is closed only after the
    // join, so Run never touches a closed one.
    ~Responder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        SocketClose(socket_);
    }
    bool ok() const { return ok_; }

private:
    void Run() {
        uint8_t buf[600];
        while (!stop_) {
            if (SocketWaitReadable(socket_, 50) != 1) continue;
            SocketAddress from;
            const int64_t n = SocketReceiveFrom(socket_, buf, sizeof buf, &from);
            // Anything shorter than the 14-byte header is dropped without an answer.
            if (n < 14) continue;
            // A reply differs from its request only in the type byte: 'Q' (0x51) becomes 'q'
            // (0x71). Command, length and data go back as they came, so a 30-byte request gets a
            // 30-byte reply.
            buf[5] = static_cast<uint8_t>(buf[5] + 0x20);
            SocketSendTo(socket_, buf, static_cast<size_t>(n), from);
        }
    }
    Socket socket_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Layout: five signature bytes, the type, the command in bytes 6 to 9, and the data length ending
// in byte 13. The resize appends 16 bytes of 0x33 and leaves the header alone, 30 bytes in all.
std::vector<uint8_t> RequestBytes() {
    std::vector<uint8_t> r = {'V', 'E', 'L', 'D', 'O', 'Q', 0, 0, 0, kCommand, 0, 0, 0, kRequestData};
    r.resize(14 + kRequestData, 0x33);
    return r;
}

void BM_PlainUdpRoundTrip(benchmark::State& state) {
    Responder responder;
    if (!responder.ok()) return state.SkipWithError("cannot bind the responder");
    const Socket s = SocketOpenUdp();
    const std::vector<uint8_t> request = RequestBytes();
    uint8_t reply[600];
    for (auto _ : state) {
        SocketSendTo(s, request.data(), request.size(), {kPrinter, CEthernetVesk::kPort});
        SocketAddress from;
        if (SocketReceiveFrom(s, reply, sizeof reply, &from) <= 0) state.SkipWithError("no reply");
    }
    SocketClose(s);
}

void BM_VeskSendReceive(benchmark::State& state) {
    Responder responder;
    if (!responder.ok()) return state.SkipWithError("cannot bind the responder");
    // Must spell the same address as kPrinter, where the responder listens.
    Settings settings("127.58.7.1");
    CEthernetVesk channel(nullptr);
    // Opening stays outside the loop, so only the round trips are timed. The settings are declared
    // before the channel and therefore outlive it.
    if (channel.Open(&settings.record, 1) != MV_OK) return state.SkipWithError("open failed");
    const std::vector<uint8_t> data(kRequestData, 0x33);
    SharedBuffer reply;
    for (auto _ : state) {
        if (channel.SendReceive(1000, kCommand, 'Q', data.data(), kRequestData, &reply) != MV_OK)
            state.SkipWithError("request failed");
    }
}

// One control request's codec work: build the request datagram, then read
// the header of the reply and point at its data. The plain variant does the
// same with a fixed array and no checks beyond the length fields.
void BM_VeskBuildExtract(benchmark::State& state) {
    // The channel is never opened: building and extracting are measured without any network
    // traffic.
    CEthernetVesk channel(nullptr);
    const std::vector<uint8_t> data(kRequestData, 0x33);
    std::vector<uint8_t> replyBytes = RequestBytes();
    // Turns the request into a matching reply by the same type change the Responder makes; its
    // command and length fields already fit.
    replyBytes[5] = 'Q' + 0x20;
    const SharedBuffer reply = SharedBuffer::Create(replyBytes.data(), replyBytes.size());
    for (auto _ : state) {
        // Created anew in each pass, so the cost of obtaining the buffer counts, while the plain
        // variant uses a stack array.
        SharedBuffer request;
        if (!channel.BuildPacket(&request, 'Q', kCommand, 0, kRequestData, data.data()))
            return state.SkipWithError("build failed");
        // Forces the result to be materialised; otherwise the compiler could drop work nobody
        // reads.
        benchmark::DoNotOptimize(request.Data());
        uint8_t type = 0;
        uint32_t command = 0, result = 0, length = 0;
        const uint8_t* body = nullptr;
        if (!channel.VeskExtract(kCommand, &reply, &type, &command, &result, &length, &body) || length != kRequestData)
            return state.SkipWithError("extract failed");
        benchmark::DoNotOptimize(body);
    }
}

void BM_PlainHeaderBuildParse(benchmark::State& state) {
    const std::vector<uint8_t> data(kRequestData, 0x33);
    std::vector<uint8_t> replyBytes = RequestBytes();
    replyBytes[5] = 'Q' + 0x20;
    for (auto _ : state) {
        uint8_t request[14 + kRequestData];
        std::memcpy(request, "VELDOQ", 6);
        request[6] = request[7] = request[8] = 0;
        request[9] = static_cast<uint8_t>(kCommand);
        request[10] = request[11] = request[12] = 0;
        request[13] = static_cast<uint8_t>(kRequestData);
        std::memcpy(request + 14, data.data(), kRequestData);
        benchmark::DoNotOptimize(request);
        const uint8_t* p = replyBytes.data();
        if (std::memcmp(p, "VELDO", 5) != 0) return state.SkipWithError("parse failed");
        // Each byte is widened to 32 unsigned bits before the shift, so a high first byte cannot
        // run into the sign of an int. Bytes 00 00 00 42 give 0x42.
        const uint32_t command = (uint32_t{p[6]} << 24) | (uint32_t{p[7]} << 16) | (uint32_t{p[8]} << 8) | p[9];
        const uint32_t length = (uint32_t{p[12]} << 8) | p[13];
        // The length must fit the bytes at hand: here 14 + 16 = 30, exactly the size of the reply,
        // so it passes.
        if (command != kCommand || 14 + length > replyBytes.size()) return state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(p + 14);
    }
}

// Reads everything that arrives on one accepted connection.
class Sink {
public:
    Sink() {
        listener_ = SocketOpenTcp();
        // Port 0 lets the system choose a free port, which is read back below once the bind has
        // fixed it.
        SocketBind(listener_, {0x7F000001u, 0});
        SocketListen(listener_, 2);
        SocketAddress at;
        SocketGetName(listener_, &at);
        port_ = at.port;
        // The socket already listens at this point, so a client may connect as soon as the
        // constructor returns, even before Run gets to its first accept.
        thread_ = std::thread([this] { Run(); });
    }
    // Run looks at stop_ at least after every 20 ms wait, so the join is short; the listener is
    // closed only when the thread no longer uses it.
    ~Sink() {
        stop_ = true;
        thread_.join();
        SocketClose(listener_);
    }
    uint16_t port() const { return port_; }

private:
    // Serves one connection at a time. The next one is accepted only after the current one has
    // ended.
    void Run() {
        std::vector<uint8_t> buf(65536);
        Socket c = kInvalidSocket;
        while (!stop_) {
            if (c == kInvalidSocket) {
                if (SocketWaitReadable(listener_, 20) == 1) c = SocketAccept(listener_, nullptr);
                continue;
            }
            if (SocketWaitReadable(c, 20) != 1) continue;
            // Zero means the peer closed and a negative value an error; both drop the connection
            // and go back to accepting.
            if (SocketReceive(c, buf.data(), buf.size(), false) <= 0) {
                SocketClose(c);
                c = kInvalidSocket;
            }
        }
        if (c != kInvalidSocket) SocketClose(c);
    }
    Socket listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 1048576 bytes, or 256 pieces of 4096 when every write is taken whole.
constexpr size_t kBurst = 1 << 20;  // bytes per iteration

void BM_PlainTcpSend(benchmark::State& state) {
    Sink sink;
    const Socket s = SocketOpenTcp();
    // The options are set before connecting, because the receive buffer can affect the window
    // scaling agreed in the TCP handshake.
    SocketSetOptionInt(s, sockopt::kSolSocket, sockopt::kSendBuffer, 4096);
    SocketSetOptionInt(s, sockopt::kSolSocket, sockopt::kReceiveBuffer, 0);
    SocketSetOptionInt(s, sockopt::kIpProtoTcp, sockopt::kTcpNoDelay, 1);
    SocketSetOptionInt(s, sockopt::kSolSocket, sockopt::kKeepAlive, 0);
    if (SocketConnect(s, {0x7F000001u, sink.port()}) != 0) return state.SkipWithError("connect failed");
    const std::vector<uint8_t> data(kBurst, 0x5A);
    for (auto _ : state) {
        for (size_t done = 0; done < kBurst;) {
            // The last piece shrinks to what is left: with 1046528 bytes done, 2048 remain and
            // 2048 are offered.
            const size_t piece = kBurst - done < 4096 ? kBurst - done : 4096;
            const int64_t n = SocketSend(s, data.data() + done, piece, false);
            if (n <= 0) return state.SkipWithError("send failed");
            // A send may take fewer bytes than offered, so progress follows its return value and
            // not the piece size.
            done += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBurst));
    SocketClose(s);
}

void BM_TcpChannelSend(benchmark::State& state) {
    Sink sink;
    Settings settings("127.0.0.1");
    CEthernetTCP channel(nullptr);
    if (channel.Open(&settings.record, 1, sink.port()) != MV_OK || channel.Connect() != MV_OK)
        return state.SkipWithError("connect failed");
    const std::vector<uint8_t> data(kBurst, 0x5A);
    for (auto _ : state) {
        for (size_t done = 0; done < kBurst;) {
            uint32_t written = 0;
            // Each call offers the whole rest of the burst, where the plain loop cuts the pieces
            // itself. The loop advances by what the channel reports as written, so a partial send
            // is continued from the right place.
            if (channel.Send(5000, data.data() + done, static_cast<uint32_t>(kBurst - done), &written) != MV_OK)
                return state.SkipWithError("send failed");
            done += written;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBurst));
    channel.Close();
}

BENCHMARK(BM_VeskBuildExtract);
BENCHMARK(BM_PlainHeaderBuildParse);
// These modifiers become part of the benchmark's name, such as "/min_time:1.000/real_time".
// RatioReporter::Finalize looks the results up by these full names, so changing a modifier here
// means changing the strings there.
BENCHMARK(BM_PlainUdpRoundTrip)->UseRealTime();
BENCHMARK(BM_VeskSendReceive)->UseRealTime();
BENCHMARK(BM_PlainTcpSend)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TcpChannelSend)->UseRealTime()->MinTime(1.0);

// Prints the ratios of each pair after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Failed runs are left out, so their ratio is reported as unavailable instead of being
        // computed from meaningless times. A later run of the same name replaces the earlier one.
        for (const Run& r : runs)
            if (!r.error_occurred) {
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
                // Without process-wide CPU measurement this is the time of the benchmark's own
                // thread, so the responder's thread is not included.
                cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // Runs once after all benchmarks, when both halves of each pair have been collected.
    void Finalize() override {
        ConsoleReporter::Finalize();
        Ratio("BM_VeskSendReceive/real_time", "BM_PlainUdpRoundTrip/real_time",
              "control round trip / plain UDP round trip (target <= 1.50)");
        Ratio("BM_VeskSendReceive/real_time", "BM_PlainUdpRoundTrip/real_time",
              "control round trip / plain UDP round trip, caller's CPU (target <= 1.50)", cpu_);
        // The operands are swapped against the pairs above: times are stored, and throughput is
        // their inverse for equal bytes per iteration. If plain takes 2 ms and the channel 4 ms,
        // the result is 0.50.
        Ratio("BM_PlainTcpSend/min_time:1.000/real_time", "BM_TcpChannelSend/min_time:1.000/real_time",
              "TCP channel throughput / plain socket throughput (target >= 0.50)");
    }

private:
    void Ratio(const std::string& a, const std::string& b, const char* what) { Ratio(a, b, what, times_); }
    void Ratio(const std::string& a, const std::string& b, const char* what, std::map<std::string, double>& t) {
        // Presence is tested first, because operator[] would insert a missing name with 0. A
        // filter that runs only one half of a pair ends up here.
        if (!t.count(a) || !t.count(b) || t[b] <= 0) {
            std::printf("ratio unavailable: %s\n", what);
            return;
        }
        std::printf("%-75s %.2f\n", what, t[a] / t[b]);
    }
    std::map<std::string, double> times_;
    std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
    // Comes before the benchmarks, since they open sockets as soon as they run.
    SocketStartup();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
