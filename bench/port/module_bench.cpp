// Whole-program benchmark of the module as a host uses it: the shared
// library is loaded by path and driven only through its six exports and the
// port interface, against printer-sim (or any printer) on the test network.
//
//   bench_module send    --family rova|zaz --address A [--megabytes M] [--rounds R]
//                        [--cups BACKEND] [--control PORT] [--workdir DIR] [--label NAME]
//   bench_module scale   --family rova|zaz --address A --ports N [--locked]
//                        [--seconds S]
//   bench_module latency --family rova|zaz --address A --control PORT [--samples K]
//                        [--ports P] [--call-samples C] [--status-interval MS]
//
// send: per round the module's Send, a plain socket with the module's socket
// options writing 4096-byte pieces, for Rova the same flow-control loop done
// by hand (one buffer-state query per piece), and the CUPS socket backend
// run as cupsd runs it; the order rotates between rounds. --label names the
// figures send.NAME.* instead of send.FAMILY.* (another printer of the family).
// scale: N ports on N consecutive addresses; CPU, memory and threads of the
// process while they are open, and the time to open and to close them.
// latency: the time of Open and Lock and data from the printer until the
// host's data event (C cycles on the first address), then status changes at
// the printer until the host's status event (K per port, P ports on P
// consecutive addresses sampling in parallel).
//
// Every figure is printed as one line: RESULT name value unit.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marvane/marvane.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Result(const std::string& name, double value, const char* unit) {
    std::printf("RESULT %s %.6g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_module: %s\n", what.c_str());
    std::exit(1);
}

// --- Options --------------------------------------------------------------

struct Options {
    std::string mode;
    uint32_t family = MV_FAMILY_ROVA;
    std::string familyName = "rova";
    std::string label;  // names the send figures; the family's name when empty
    std::string address;
    double megabytes = 64;
    int rounds = 3;
    std::string cups;
    std::string only;  // one way of sending, for profiling
    int control = 0;
    std::string workdir = "/tmp";
    int ports = 1;
    bool locked = false;
    double seconds = 10;
    int samples = 10;       // status changes per port
    int callSamples = 100;  // Open / Lock / data event cycles
    uint32_t statusInterval = 1000;
};

Options Parse(int argc, char** argv) {
    Options o;
    if (argc < 2) Fail("usage: bench_module send|scale|latency --family F --address A ...");
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--family") {
            o.familyName = next();
            o.family = o.familyName == "zaz" ? MV_FAMILY_ZAZ : MV_FAMILY_ROVA;
        } else if (a == "--address") {
            o.address = next();
        } else if (a == "--megabytes") {
            o.megabytes = std::atof(next().c_str());
        } else if (a == "--rounds") {
            o.rounds = std::atoi(next().c_str());
        } else if (a == "--label") {
            o.label = next();
        } else if (a == "--only") {
            o.only = next();
        } else if (a == "--cups") {
            o.cups = next();
        } else if (a == "--control") {
            o.control = std::atoi(next().c_str());
        } else if (a == "--workdir") {
            o.workdir = next();
        } else if (a == "--ports") {
            o.ports = std::atoi(next().c_str());
        } else if (a == "--locked") {
            o.locked = true;
        } else if (a == "--seconds") {
            o.seconds = std::atof(next().c_str());
        } else if (a == "--samples") {
            o.samples = std::atoi(next().c_str());
        } else if (a == "--call-samples") {
            o.callSamples = std::atoi(next().c_str());
        } else if (a == "--status-interval") {
            o.statusInterval = static_cast<uint32_t>(std::atoi(next().c_str()));
        } else {
            Fail("unknown option " + a);
        }
    }
    if (o.address.empty()) Fail("--address is required");
    return o;
}

uint32_t ParseAddress(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) Fail("bad address " + text);
    return ntohl(a.s_addr);
}

std::string Dotted(uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// --- The module, loaded like any host loads it ----------------------------

struct Module {
    PFN_Initialize initialize = nullptr;
    PFN_Terminate terminate = nullptr;
    PFN_CreateControl createControl = nullptr;
    PFN_DeleteControl deleteControl = nullptr;

    void Load() {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) Fail("cannot find the benchmark's own folder");
        self[n] = 0;
        std::string path(self);
        path = path.substr(0, path.rfind('/')) + "/libMarvane31.so";
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) Fail(std::string("cannot load ") + path + ": " + dlerror());
        initialize = reinterpret_cast<PFN_Initialize>(dlsym(handle, "Initialize"));
        terminate = reinterpret_cast<PFN_Terminate>(dlsym(handle, "Terminate"));
        createControl = reinterpret_cast<PFN_CreateControl>(dlsym(handle, "CreateControl"));
        deleteControl = reinterpret_cast<PFN_DeleteControl>(dlsym(handle, "DeleteControl"));
        if (!initialize || !terminate || !createControl || !deleteControl) Fail("an export is missing");
        if (initialize(nullptr) != MV_OK) Fail("Initialize failed");
    }
};

// Records what the module tells the host, with the time each event came.
class Receiver : public IPortEventReceiver {
public:
    uint64_t OnEvent(uint32_t code, uint32_t, void* info, uint32_t size, void*) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (code == MV_EVENT_STATUS && info) {
            status_ = *static_cast<uint32_t*>(info);
            statusAt_ = Clock::now();
            ++statusEvents_;
        } else if (code == MV_EVENT_DATA) {
            dataBytes_ += size;
            dataAt_ = Clock::now();
        }
        changed_.notify_all();
        return 0;
    }
    // Waits until the status event reports wanted; the time it came.
    bool WaitStatus(uint32_t wanted, uint64_t after, Clock::time_point* at, int timeoutMs) {
        std::unique_lock<std::mutex> hold(mutex_);
        const bool ok = changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                          [&] { return statusEvents_ > after && status_ == wanted; });
        if (ok) *at = statusAt_;
        return ok;
    }
    bool WaitData(uint64_t atLeast, Clock::time_point* at, int timeoutMs) {
        std::unique_lock<std::mutex> hold(mutex_);
        const bool ok = changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                          [&] { return dataBytes_ >= atLeast; });
        if (ok) *at = dataAt_;
        return ok;
    }
    uint64_t StatusEvents() {
        std::lock_guard<std::mutex> hold(mutex_);
        return statusEvents_;
    }
    uint64_t DataBytes() {
        std::lock_guard<std::mutex> hold(mutex_);
        return dataBytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t status_ = 0xFFFFFFFFu;
    uint64_t statusEvents_ = 0;
    uint64_t dataBytes_ = 0;
    Clock::time_point statusAt_, dataAt_;
};

// An open record for one address (its texts live as long as the record).
struct Record {
    Record(const std::string& address, uint32_t family, uint32_t statusInterval) {
        for (char c : address) text.push_back(static_cast<MvChar>(c));
        text.push_back(0);
        ethernet.address = text.data();
        ethernet.statusInterval = statusInterval;
        ethernet.requestTimeout = 500;
        ethernet.boardBusyFailures = 3;
        ethernet.boardOfflineFailures = 3;
        ethernet.busyFailures = 1;
        ethernet.offlineFailures = 1;
        ethernet.offlineStatusInterval = statusInterval;
        ethernet.probeTimeout = 500;
        ethernet.probeCount = 1;
        record.version = MV_OPEN_VERSION;
        record.portType = MV_PORT_ETHERNET;
        record.deviceFamily = family;
        record.ethernet = &ethernet;
    }
    std::vector<MvChar> text;
    EthernetOpenParams ethernet{};
    PortOpenParams record{};
};

// --- Printer-sim's command port (127.0.0.1:PORT of the same namespace) ------

std::string SimCommand(int port, const std::string& line) {
    if (port <= 0) return {};
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sendto(s, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char reply[65536];
    const ssize_t n = recv(s, reply, sizeof reply, 0);
    close(s);
    return n > 0 ? std::string(reply, static_cast<size_t>(n)) : std::string();
}

// Bytes of the printer's last job, from the simulator's "jobs" list; -1
// when it cannot tell.
int64_t LastJobBytes(int control, const std::string& address) {
    const std::string jobs = SimCommand(control, address + " jobs");
    const size_t line = jobs.rfind(" job ");
    if (line == std::string::npos) return -1;
    const size_t from = jobs.find(" from ", line);
    if (from == std::string::npos) return -1;
    const size_t space = jobs.find(' ', from + 6);
    if (space == std::string::npos) return -1;
    return std::atoll(jobs.c_str() + space + 1);
}

// --- Plain sockets ----------------------------------------------------------

// A TCP connection to the printer's data port, with the module's options
// (4096-byte send buffer, receive buffer 0, no Nagle, no keep-alive) or with
// the system's defaults for everything.
int ConnectPlain(uint32_t address, bool moduleOptions = true) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (moduleOptions) {
        int v = 4096;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
        v = 0;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
        v = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
        v = 0;
        setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9100);
    to.sin_addr.s_addr = htonl(address);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Fail("plain connect failed");
    return s;
}

// Bytes sent and not yet acknowledged by the printer, the round trip the
// connection itself measures under this load, and the send buffer the
// system gives the socket.
struct InFlight {
    double sum = 0;
    double peak = 0;
    double rttSum = 0;  // microseconds
    int samples = 0;
    int sndbuf = 0;
    void Sample(int s) {
        // Queued bytes minus those not sent yet: sent and unacknowledged.
        int queued = 0, unsent = 0;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (ioctl(s, SIOCOUTQ, &queued) != 0 || ioctl(s, SIOCOUTQNSD, &unsent) != 0 ||
            getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
            return;
        const double bytes = static_cast<double>(queued - unsent);
        sum += bytes;
        peak = std::max(peak, bytes);
        rttSum += info.tcpi_rtt;
        ++samples;
    }
    void ReadBuffer(int s) {
        socklen_t size = sizeof sndbuf;
        getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &size);
    }
};

bool SendAll(int s, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Closes the connection once the printer has read everything: the write
// side is shut and the printer's close is waited for.
void FinishPlain(int s) {
    shutdown(s, SHUT_WR);
    char sink[256];
    while (recv(s, sink, sizeof sink, 0) > 0) {
    }
    close(s);
}

// Buffer state over the control protocol: pending and capacity.
class ControlClient {
public:
    explicit ControlClient(uint32_t address) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(3289);
        to_.sin_addr.s_addr = htonl(address);
        timeval tv{1, 0};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~ControlClient() { close(socket_); }
    bool BufferState(uint32_t* pending, uint32_t* capacity) {
        const uint8_t request[14] = {'V', 'E', 'L', 'D', 'O', 'Q', 0x03, 0x00, 0x00, 0x14, 0, 0, 0, 0};
        for (int attempt = 0; attempt < 3; ++attempt) {
            sendto(socket_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
            uint8_t reply[512];
            const ssize_t n = recv(socket_, reply, sizeof reply, 0);
            if (n == 22 && reply[5] == 'Q' + 0x20 && reply[9] == 0x14) {
                *pending = (uint32_t{reply[14]} << 24) | (uint32_t{reply[15]} << 16) | (uint32_t{reply[16]} << 8) |
                           reply[17];
                *capacity = (uint32_t{reply[18]} << 24) | (uint32_t{reply[19]} << 16) | (uint32_t{reply[20]} << 8) |
                            reply[21];
                return true;
            }
        }
        return false;
    }

private:
    int socket_;
    sockaddr_in to_{};
};

// --- send -------------------------------------------------------------------

struct Job {
    std::vector<uint8_t> bytes;
    std::string file;
};

double ModuleSend(Module& m, const Options& o, const Job& job) {
    Receiver receiver;
    IPortControl* port = nullptr;
    if (m.createControl(&receiver, &port) != MV_OK || !port) Fail("CreateControl failed");
    Record record(o.address, o.family, o.statusInterval);
    if (port->Open(&record.record, 1) != MV_OK) Fail("Open failed");
    // A real agent's connection table lags: the row of the previous way's
    // connection may still be listed for some seconds, and the port takes
    // it for another holder. Lock is outside the clock.
    uint32_t r = port->Lock();
    for (int i = 0; i < 60 && r == MV_S_LOCKED_BY_OTHER; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r = port->Lock();
    }
    if (r != MV_OK) Fail("Lock failed: " + std::to_string(r));
    const Clock::time_point t0 = Clock::now();
    uint32_t sent = 0;
    r = port->Send(0, 5000, job.bytes.data(), static_cast<uint32_t>(job.bytes.size()), &sent);
    const double seconds = SecondsSince(t0);
    if (r != MV_OK || sent != job.bytes.size())
        Fail("Send returned " + std::to_string(r) + " with " + std::to_string(sent) + " bytes sent");
    port->Unlock();
    port->Close();
    m.deleteControl(port);
    if (o.control > 0) {
        // The job must have arrived whole: what Send reported is what the printer got.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t got = LastJobBytes(o.control, o.address);
        if (got != static_cast<int64_t>(sent)) Fail("the printer received " + std::to_string(got) + " bytes");
    }
    return seconds;
}

// A plain socket writing the job in pieces of the given size; every 16th
// piece the bytes in flight are sampled (three system calls, too rare to
// matter).
double PlainSend(const Options& o, const Job& job, bool moduleOptions, size_t pieceSize, InFlight* inFlight) {
    const Clock::time_point t0 = Clock::now();
    const int s = ConnectPlain(ParseAddress(o.address), moduleOptions);
    size_t pieces = 0;
    for (size_t done = 0; done < job.bytes.size(); done += pieceSize) {
        const size_t piece = std::min<size_t>(pieceSize, job.bytes.size() - done);
        if (!SendAll(s, job.bytes.data() + done, piece)) Fail("plain send failed");
        if (++pieces % 16 == 0) inFlight->Sample(s);
    }
    inFlight->ReadBuffer(s);  // at the end: the system grows a default buffer as the job goes
    FinishPlain(s);
    return SecondsSince(t0);
}

// The Rova flow control by hand: before each piece of at most 4096 bytes the
// printer's free buffer is asked for; at the end the printer's buffer is
// polled every 100 ms until empty, as the module's completion does.
double PlainFlowControl(const Options& o, const Job& job) {
    const Clock::time_point t0 = Clock::now();
    const uint32_t address = ParseAddress(o.address);
    ControlClient control(address);
    const int s = ConnectPlain(address);
    for (size_t done = 0; done < job.bytes.size();) {
        uint32_t pending = 0, capacity = 0;
        if (!control.BufferState(&pending, &capacity)) Fail("buffer state query failed");
        const uint32_t free = capacity > pending ? capacity - pending : 0;
        const size_t piece = std::min<size_t>({4096, free, job.bytes.size() - done});
        if (piece == 0) continue;
        if (!SendAll(s, job.bytes.data() + done, piece)) Fail("plain send failed");
        done += piece;
    }
    for (;;) {
        uint32_t pending = 0, capacity = 0;
        if (!control.BufferState(&pending, &capacity)) Fail("buffer state query failed");
        if (pending == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds = SecondsSince(t0);
    FinishPlain(s);
    return seconds;
}

// The CUPS socket backend as cupsd starts it: DEVICE_URI in the
// environment, job id, user, title, copies, options and the file.
double CupsSend(const Options& o, const Job& job) {
    const std::string uri = "DEVICE_URI=socket://" + o.address + ":9100";
    const std::string log = o.workdir + "/cups-backend.log";
    const Clock::time_point t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::FILE* out = std::freopen(log.c_str(), "a", stderr);
        (void)out;
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "r", stdin);
        char* env[] = {const_cast<char*>(uri.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        execle(o.cups.c_str(), "socket", "1", "bench", "bench", "1", "", job.file.c_str(), nullptr, env);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = SecondsSince(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("the CUPS backend failed (status " + std::to_string(status) + "), see " + log);
    return seconds;
}

void RunSend(const Options& o) {
    Module m;
    m.Load();
    Job job;
    job.bytes.resize(static_cast<size_t>(o.megabytes * 1048576.0));
    uint32_t x = 12345;
    for (uint8_t& b : job.bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const double mb = static_cast<double>(job.bytes.size()) / 1e6;
    if (!o.cups.empty()) {
        job.file = o.workdir + "/bench-job.bin";
        std::ofstream f(job.file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(job.bytes.data()), static_cast<std::streamsize>(job.bytes.size()));
    }
    // plain: the module's socket options and 4096-byte pieces; plaindefault:
    // the system's default buffers and options, 64 KiB writes; plaindefault4k:
    // default buffers with the module's other options and 4096-byte pieces.
    // Between them they show what the 4 KiB send buffer costs.
    std::map<std::string, InFlight> inFlight;
    std::vector<std::pair<std::string, std::function<double()>>> ways = {
        {"module", [&] { return ModuleSend(m, o, job); }},
        {"plain", [&] { return PlainSend(o, job, true, 4096, &inFlight["plain"]); }},
        {"plaindefault", [&] { return PlainSend(o, job, false, 65536, &inFlight["plaindefault"]); }},
        {"plaindefault4k", [&] { return PlainSend(o, job, false, 4096, &inFlight["plaindefault4k"]); }},
    };
    if (o.family == MV_FAMILY_ROVA) ways.push_back({"flowplain", [&] { return PlainFlowControl(o, job); }});
    if (!o.cups.empty()) ways.push_back({"cups", [&] { return CupsSend(o, job); }});

    if (!o.only.empty())
        ways.erase(std::remove_if(ways.begin(), ways.end(), [&](const auto& w) { return w.first != o.only; }),
                   ways.end());
    const std::string prefix = "send." + (o.label.empty() ? o.familyName : o.label) + ".";
    for (int round = 0; round < o.rounds; ++round) {
        std::map<std::string, double> rate;
        for (size_t i = 0; i < ways.size(); ++i) {
            auto& way = ways[(i + static_cast<size_t>(round)) % ways.size()];
            SimCommand(o.control, "clear");
            inFlight[way.first] = InFlight{};
            rate[way.first] = mb / way.second();
            Result(prefix + way.first, rate[way.first], "MB/s");
            const InFlight& f = inFlight[way.first];
            if (f.samples > 0) {
                Result(prefix + way.first + ".inflight_kib", f.sum / f.samples / 1024.0, "KiB");
                Result(prefix + way.first + ".inflight_peak_kib", f.peak / 1024.0, "KiB");
                Result(prefix + way.first + ".sndbuf_kib", f.sndbuf / 1024.0, "KiB");
                Result(prefix + way.first + ".tcp_rtt_ms", f.rttSum / f.samples / 1000.0, "ms");
            }
        }
        for (const auto& other : rate)
            if (other.first != "module" && rate.count("module"))
                Result(prefix + "module/" + other.first, rate["module"] / other.second, "ratio");
        // The baselines against each other: same options as the module against
        // default buffers, and default buffers against the CUPS backend.
        const std::pair<const char*, const char*> pairs[] = {{"plain", "plaindefault"}, {"plaindefault", "cups"}};
        for (const auto& p : pairs)
            if (rate.count(p.first) && rate.count(p.second))
                Result(prefix + p.first + "/" + p.second, rate[p.first] / rate[p.second], "ratio");
    }
    m.terminate();
}

// --- scale ------------------------------------------------------------------

struct ProcessState {
    double rssKiB = 0;
    int threads = 0;
};

ProcessState ReadProcess() {
    ProcessState p;
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) p.rssKiB = std::atof(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) p.threads = std::atoi(line.c_str() + 8);
    }
    return p;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void RunScale(const Options& o) {
    Module m;
    m.Load();
    const uint32_t first = ParseAddress(o.address);
    std::vector<Receiver> receivers(static_cast<size_t>(o.ports));
    std::vector<std::unique_ptr<Record>> records;
    std::vector<IPortControl*> ports;
    // Settle the process first, so that the baseline holds the module's own
    // start-up (log library, power listener).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcessState before = ReadProcess();

    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < o.ports; ++i) {
        IPortControl* port = nullptr;
        if (m.createControl(&receivers[static_cast<size_t>(i)], &port) != MV_OK) Fail("CreateControl failed");
        records.push_back(std::make_unique<Record>(Dotted(first + static_cast<uint32_t>(i)), o.family,
                                                   o.statusInterval));
        const uint32_t r = port->Open(&records.back()->record, static_cast<uint64_t>(i + 1));
        if (r != MV_OK) Fail("Open of port " + std::to_string(i) + " failed: " + std::to_string(r));
        if (o.locked) {
            const uint32_t l = port->Lock();
            if (l != MV_OK) Fail("Lock of port " + std::to_string(i) + " failed: " + std::to_string(l));
        }
        ports.push_back(port);
    }
    const double openSeconds = SecondsSince(t0);

    // Past the first passes of every status thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cpu0 = ProcessCpuSeconds();
    const Clock::time_point w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = SecondsSince(w0);
    const ProcessState during = ReadProcess();

    const Clock::time_point t1 = Clock::now();
    for (IPortControl* port : ports) {
        if (o.locked) port->Unlock();
        port->Close();
        m.deleteControl(port);
    }
    const double closeSeconds = SecondsSince(t1);
    m.terminate();

    const std::string prefix = "scale." + o.familyName + "." + (o.locked ? "locked." : "unlocked.") +
                               std::to_string(o.ports) + ".";
    const double n = static_cast<double>(o.ports);
    Result(prefix + "cpu_s_per_port_hour", cpu / wall / n * 3600.0, "CPU-s");
    Result(prefix + "process_core_pct", 100.0 * cpu / wall, "%");
    Result(prefix + "rss_kib_per_port", (during.rssKiB - before.rssKiB) / n, "KiB");
    Result(prefix + "threads_per_port", (during.threads - before.threads) / n, "threads");
    Result(prefix + (o.locked ? "open_lock_all_s" : "open_all_s"), openSeconds, "s");
    Result(prefix + (o.locked ? "unlock_close_all_s" : "close_all_s"), closeSeconds, "s");
}

// --- latency ----------------------------------------------------------------

// Open, Lock and the data event on one port, one cycle per sample; these are
// cheap (the lock waits 64 ms), so they get many samples.
void LatencyCalls(Module& m, const Options& o, const std::string& prefix) {
    Receiver receiver;
    IPortControl* port = nullptr;
    if (m.createControl(&receiver, &port) != MV_OK) Fail("CreateControl failed");
    Record record(o.address, o.family, o.statusInterval);
    for (int i = 0; i < o.callSamples; ++i) {
        Clock::time_point t0 = Clock::now();
        if (port->Open(&record.record, 1) != MV_OK) Fail("Open failed");
        Result(prefix + "open_ms", 1000.0 * SecondsSince(t0), "ms");

        t0 = Clock::now();
        const uint32_t r = port->Lock();
        if (r != MV_OK) Fail("Lock failed: " + std::to_string(r));
        Result(prefix + "lock_ms", 1000.0 * SecondsSince(t0), "ms");

        // Data the printer sends on the connection until the host's data event.
        const uint64_t had = receiver.DataBytes();
        Clock::time_point at;
        t0 = Clock::now();
        SimCommand(o.control, o.address + " send latency probe");
        if (!receiver.WaitData(had + 1, &at, 10000)) Fail("no data event");
        Result(prefix + "data_event_ms", 1000.0 * std::chrono::duration<double>(at - t0).count(), "ms");

        port->Unlock();
        port->Close();
    }
    m.deleteControl(port);
}

// A status change at the printer until the host's status event, and the way
// back: busy for Rova (control protocol), an agent that stops answering for
// ZAZ (its status comes from SNMP alone). Each port of --ports runs its own
// samples in a thread of its own, on its own printer, so the samples come in
// parallel; the change is made at a random phase against the port's poll.
void LatencyStatus(Module& m, const Options& o, const std::string& prefix) {
    const uint32_t first = ParseAddress(o.address);
    const bool rova = o.family == MV_FAMILY_ROVA;
    const char* on = rova ? " busy on" : " offline all";
    const char* off = rova ? " busy off" : " offline off";
    const uint32_t changed = rova ? MV_STATUS_BUSY : MV_STATUS_OFFLINE;
    const std::string what = rova ? "busy" : "offline";
    std::mutex printing;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < o.ports; ++p) {
        threads.emplace_back([&, p] {
            const std::string address = Dotted(first + static_cast<uint32_t>(p));
            SimCommand(o.control, address + off);
            Receiver receiver;
            IPortControl* port = nullptr;
            if (m.createControl(&receiver, &port) != MV_OK) Fail("CreateControl failed");
            Record record(address, o.family, o.statusInterval);
            if (port->Open(&record.record, static_cast<uint64_t>(p + 1)) != MV_OK)
                Fail("Open of " + address + " failed");
            uint32_t seed = 2654435761u * static_cast<uint32_t>(p + 1);
            for (int i = 0; i < o.samples && !failed; ++i) {
                seed = seed * 1103515245u + 12345u;
                std::this_thread::sleep_for(std::chrono::milliseconds((seed >> 8) % o.statusInterval));
                Clock::time_point at;
                uint64_t seen = receiver.StatusEvents();
                Clock::time_point t0 = Clock::now();
                SimCommand(o.control, address + on);
                if (!receiver.WaitStatus(changed, seen, &at, 20000)) {
                    failed = true;
                    break;
                }
                const double there = 1000.0 * std::chrono::duration<double>(at - t0).count();
                seen = receiver.StatusEvents();
                t0 = Clock::now();
                SimCommand(o.control, address + off);
                if (!receiver.WaitStatus(MV_STATUS_ONLINE, seen, &at, 20000)) {
                    failed = true;
                    break;
                }
                const double back = 1000.0 * std::chrono::duration<double>(at - t0).count();
                std::lock_guard<std::mutex> hold(printing);
                Result(prefix + what + "_event_ms", there, "ms");
                Result(prefix + "online_event_ms", back, "ms");
            }
            port->Close();
            m.deleteControl(port);
        });
    }
    for (std::thread& t : threads) t.join();
    if (failed) Fail("a status event did not come");
}

void RunLatency(const Options& o) {
    if (o.control <= 0) Fail("latency needs --control PORT");
    if (o.statusInterval == 0) Fail("--status-interval must be above 0");
    Module m;
    m.Load();
    const std::string prefix = "latency." + o.familyName + ".";
    SimCommand(o.control, o.address + " busy off");
    SimCommand(o.control, o.address + " offline off");
    LatencyCalls(m, o, prefix);
    LatencyStatus(m, o, prefix);
    m.terminate();
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    if (o.mode == "send") {
        RunSend(o);
    } else if (o.mode == "scale") {
        RunScale(o);
    } else if (o.mode == "latency") {
        RunLatency(o);
    } else {
        Fail("unknown mode " + o.mode);
    }
    return 0;
}
