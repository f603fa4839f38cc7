/*
 * Gives the channel tests real sockets to talk to, on loopback addresses picked once per process
 * after probing what the system reports. Each peer binds in its constructor and then starts a
 * thread that accepts or receives in short waits, so that a stop flag ends it soon. The thread
 * stores what arrived under a mutex and signals a condition variable; the test thread reads copies
 * or waits with a time limit. Destructors set the flag and join the thread before they close the
 * sockets it uses.
 */
#include "net/net_peers.h"

#include <random>

namespace nettest {

using namespace plat;

namespace {

bool ProbeLoopbackSenders() {
    SocketStartup();
    const Socket a = SocketOpenUdp();
    const Socket b = SocketOpenUdp();
    // Port 0 lets the system choose; SocketGetName below finds out which port the first socket
    // got.
    bool ok = SocketBind(a, {0x7F000001u, 0}) == 0 && SocketBind(b, {0x7F000002u, 0}) == 0;
    SocketAddress at, from;
    ok = ok && SocketGetName(a, &at) == 0 && SocketSendTo(b, "p", 1, at) == 1 && SocketWaitReadable(a, 2000) == 1;
    char c;
    ok = ok && SocketReceiveFrom(a, &c, 1, &from) == 1 && from.address == 0x7F000002u;
    SocketClose(a);
    SocketClose(b);
    return ok;
}

// Connects a socket to a listener in the same thread, resets the connection from the accepted side
// and checks which error the other side's receive gives.
bool ProbeResetReport() {
    SocketStartup();
    const Socket l = SocketOpenTcp();
    const Socket c = SocketOpenTcp();
    SocketAddress at;
    bool ok = SocketBind(l, {0x7F000001u, 0}) == 0 && SocketListen(l, 1) == 0 && SocketGetName(l, &at) == 0 &&
              SocketConnect(c, at) == 0;
    // The system completes the connection from the listen queue, so connecting first and accepting
    // afterwards works without a second thread.
    const Socket a = ok ? SocketAccept(l, nullptr) : kInvalidSocket;
    if (a != kInvalidSocket) {
        // Lingering for zero seconds makes the close send a reset instead of an orderly end.
        SocketSetLinger(a, true, 0);
        SocketClose(a);
        char buf[8];
        // The error is read right after the failed receive, before another socket call can replace
        // it. A receive of 0 bytes gives false.
        ok = SocketWaitReadable(c, 2000) == 1 && SocketReceive(c, buf, sizeof buf, false) < 0 &&
             SocketLastError() == sockerr::kConnectionReset;
    }
    SocketClose(c);
    SocketClose(l);
    return ok && a != kInvalidSocket;
}

}  // namespace

bool LoopbackSendersReported() {
    // A function's static is initialized once, even with several threads, so the probe's sockets
    // and waits are paid for a single time.
    static const bool reported = ProbeLoopbackSenders();
    return reported;
}

bool ResetReportedByReceive() {
    static const bool reported = ProbeResetReport();
    return reported;
}

namespace {

// Whether a UDP socket can be bound to address:port right now (false only
// when someone else holds it; a missing right to bind a low port is not
// "taken").
bool UdpPortFree(uint32_t address, uint16_t port) {
    const Socket s = SocketOpenUdp();
    // The error is read before SocketClose, which could change it.
    const bool taken = SocketBind(s, {address, port}) != 0 && SocketLastError() == sockerr::kAddressInUse;
    SocketClose(s);
    return !taken;
}

uint32_t ChoosePrinterAddress() {
    if (!LoopbackSendersReported()) return 0x7F000001u;
    // 127.A.B.1 with A and B at random; A is never 77, the printer
    // simulator's range. The fixed ports of the tests (3289 here, 161 and
    // 9100 on the SNMP tests' addresses .17 and .21) must be free.
    std::random_device rd;
    uint32_t a = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Gives 40 to 239 for the second number; 77 is replaced by its neighbour.
        uint32_t second = 40u + rd() % 200u;
        if (second == 77u) second = 78u;
        // With 100 as the second number and 5 as the third this gives 0x7F640501, which is
        // 127.100.5.1. The last number is 1, so the small offsets added to the address stay within
        // the same /24.
        a = 0x7F000001u | (second << 16) | ((rd() % 256u) << 8);
        // If all 64 attempts find a port taken, the last address tried is returned all the same.
        if (UdpPortFree(a, 3289) && UdpPortFree(a + 16, 161) && UdpPortFree(a + 20, 161)) break;
    }
    return a;
}

}  // namespace

// Chosen on the first call and then kept, so every peer and channel in the process agrees on it.
uint32_t PrinterAddress() {
    static const uint32_t a = ChoosePrinterAddress();
    return a;
}

// Matches the address to which UdpResponder binds its second socket when it is created on
// PrinterAddress().
uint32_t StrangerAddress() { return PrinterAddress() + 1; }

std::string Dotted(uint32_t address) { return FormatDottedAddress(address); }

Settings::Settings(const std::string& address, uint32_t requestTimeout) : open_(address, MV_FAMILY_ROVA) {
    open_.ethernet.requestTimeout = requestTimeout;
    open_.ethernet.statusInterval = 1000;
}

uint64_t EventLog::OnCommunicateEvent(uint32_t code, uint32_t category, void* info, uint32_t, void*) {
    // info is read as two 32-bit values, so it must point to at least eight bytes. A null info is
    // still recorded, with 0xFFFFFFFF for both.
    const uint32_t* v = static_cast<const uint32_t*>(info);
    std::lock_guard<std::mutex> g(mutex_);
    events_.push_back({code, category, v ? v[0] : 0xFFFFFFFFu, v ? v[1] : 0xFFFFFFFFu});
    return 0;
}

std::vector<EventLog::Event> EventLog::Events() {
    // Returns a copy made under the lock, because events may arrive on another thread while the
    // test looks at them.
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
}

size_t EventLog::Count() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_.size();
}

TcpServer::TcpServer() {
    SocketStartup();
    listener_ = SocketOpenTcp();
    SocketSetOptionInt(listener_, sockopt::kSolSocket, sockopt::kReuseAddr, 1);
    SocketBind(listener_, {0x7F000001u, 0});
    SocketListen(listener_, 4);
    SocketAddress at;
    SocketGetName(listener_, &at);
    port_ = at.port;
    // Started last, when the listener and the port are set, since the thread uses the listener at
    // once.
    thread_ = std::thread([this] { Run(); });
}

TcpServer::~TcpServer() {
    stop_ = true;
    // The thread's waits last at most 20 ms, so it soon sees stop_. The sockets are closed only
    // after it has ended.
    thread_.join();
    const Socket c = client_.exchange(kInvalidSocket);
    if (c != kInvalidSocket) SocketClose(c);
    SocketClose(listener_);
}

void TcpServer::Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
        const Socket c = client_.load();
        if (c == kInvalidSocket) {
            if (SocketWaitReadable(listener_, 20) == 1) {
                const Socket a = SocketAccept(listener_, nullptr);
                if (a != kInvalidSocket) {
                    // client_ is atomic, but without the lock the change could fall between
                    // WaitConnected's check and its sleep, and the notification would be lost.
                    std::lock_guard<std::mutex> g(mutex_);
                    client_ = a;
                    changed_.notify_all();
                }
            }
            continue;
        }
        // Data stays in the system's buffers meanwhile, and an end of the connection goes
        // unnoticed until reading is switched on again.
        if (!reading_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Waits without the mutex, so that the test's calls are not held up for the length of the
        // wait.
        if (SocketWaitReadable(c, 20) != 1) continue;
        std::lock_guard<std::mutex> g(mutex_);
        // CloseClient may have taken and closed the socket during the wait. Checking again under
        // the mutex keeps this thread from reading a closed socket, whose number may already be in
        // use again.
        if (client_.load() != c) continue;
        const int64_t n = SocketReceive(c, buf.data(), buf.size(), true);
        if (n > 0) {
            received_.insert(received_.end(), buf.begin(), buf.begin() + n);
            changed_.notify_all();
        } else if (n == 0 || SocketLastError() != sockerr::kWouldBlock) {
            // As a printer does: the end of the host's data ends the
            // connection, and the next one may come.
            closedByClient_ = true;
            // Any failure other than "would block" comes here too, so a reset by the client also
            // counts as closed. Clearing client_ sends the loop back to accepting.
            client_ = kInvalidSocket;
            SocketClose(c);
            changed_.notify_all();
        }
    }
}

bool TcpServer::WaitConnected(uint32_t ms) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [this] { return client_.load() != kInvalidSocket; });
}

// Needs an accepted connection, so call WaitConnected first. Repeats after partial sends and gives
// up without a report when a send fails.
void TcpServer::SendToClient(const Bytes& data) {
    const Socket c = client_.load();
    size_t done = 0;
    while (done < data.size()) {
        const int64_t n = SocketSend(c, data.data() + done, data.size() - done, false);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void TcpServer::CloseClient(bool reset) {
    std::lock_guard<std::mutex> g(mutex_);
    // Taking the socket out under the mutex means that only one side closes it, and lets Run
    // accept the next connection.
    const Socket c = client_.exchange(kInvalidSocket);
    if (c == kInvalidSocket) return;
    if (reset) {
        SocketSetLinger(c, true, 0);
    } else {
        SocketShutdown(c, ShutdownHow::Send);
        // Keep the socket open for reading: only the sending side is closed.
        std::thread([c] {
            // The thread has its own copy of the socket and is detached, so it may outlast the
            // server object. Nothing reads the socket in these three seconds, so data arriving
            // then is not added to received_.
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            SocketClose(c);
        }).detach();
        return;
    }
    SocketClose(c);
}

bool TcpServer::WaitClosedByClient(uint32_t ms) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [this] { return closedByClient_; });
}

Bytes TcpServer::Received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
}

size_t TcpServer::ReceivedCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_.size();
}

bool TcpServer::WaitReceived(size_t count, uint32_t ms) {
    std::unique_lock<std::mutex> g(mutex_);
    // received_ is not cleared between connections, so count is the total since the server
    // started.
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return received_.size() >= count; });
}

SlowPrinter::SlowPrinter(int receiveBuffer, size_t chunk, uint32_t intervalMs, Bytes reply)
    : chunk_(chunk), intervalMs_(intervalMs), reply_(std::move(reply)) {
    SocketStartup();
    listener_ = SocketOpenTcp();
    // Set before listen, so that the accepted connection starts with it and
    // its window stays small.
    SocketSetOptionInt(listener_, sockopt::kSolSocket, sockopt::kReceiveBuffer, receiveBuffer);
    SocketBind(listener_, {0x7F000001u, 0});
    SocketListen(listener_, 1);
    SocketAddress at;
    SocketGetName(listener_, &at);
    port_ = at.port;
    thread_ = std::thread([this] { Run(); });
}

SlowPrinter::~SlowPrinter() {
    stop_ = true;
    thread_.join();
    SocketClose(listener_);
}

// Serves a single connection and then ends; a later one would not be accepted.
void SlowPrinter::Run() {
    Socket c = kInvalidSocket;
    while (!stop_ && c == kInvalidSocket) {
        if (SocketWaitReadable(listener_, 20) == 1) c = SocketAccept(listener_, nullptr);
    }
    if (c == kInvalidSocket) return;
    std::vector<uint8_t> buf(chunk_);
    bool replied = false;
    int end = 0;
    while (!stop_ && end == 0) {
        // Sleeping before each read sets the pace: with a chunk of 1000 bytes and an interval of
        // 10 ms it takes at most 100000 bytes a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs_));
        if (SocketWaitReadable(c, 20) != 1) continue;
        const int64_t n = SocketReceive(c, buf.data(), buf.size(), true);
        if (n > 0) {
            std::lock_guard<std::mutex> g(mutex_);
            received_.insert(received_.end(), buf.begin(), buf.begin() + n);
        } else if (n == 0) {
            end = 1;
        } else if (SocketLastError() != sockerr::kWouldBlock) {
            end = -1;
        }
        // The reply goes out once, after the first data, and is not tried again if sending fails.
        if (n > 0 && !replied) {
            replied = true;
            SocketSend(c, reply_.data(), reply_.size(), false);
        }
    }
    // Closed before end_ is published, so when WaitEnd reports an end the printer's side is
    // already closed.
    SocketClose(c);
    std::lock_guard<std::mutex> g(mutex_);
    end_ = end;
    changed_.notify_all();
}

bool SlowPrinter::WaitEnd(uint32_t ms) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait_for(g, std::chrono::milliseconds(ms), [this] { return end_ != 0; });
    // A wait that runs out leaves end_ at 0, so it gives false just as a failed connection does.
    return end_ == 1;
}

Bytes SlowPrinter::Received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
}

UdpResponder::UdpResponder(uint32_t address, uint16_t port, Script script) : script_(std::move(script)) {
    SocketStartup();
    socket_ = SocketOpenUdp();
    stranger_ = SocketOpenUdp();
    // A fixed port may still be held by a test of another run on the same
    // address (127.0.0.1 under Wine): wait for it a while.
    bool bound = SocketBind(socket_, {address, port}) == 0;
    // Tries for about ten seconds, 200 times 50 ms, and only while the port is in use. Other
    // errors, or port 0, give up at once.
    for (int i = 0; !bound && port != 0 && i < 200 && SocketLastError() == sockerr::kAddressInUse; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bound = SocketBind(socket_, {address, port}) == 0;
    }
    if (!bound || SocketBind(stranger_, {address + 1, 0}) != 0) {
        SocketClose(socket_);
        SocketClose(stranger_);
        // Marks the failure for Ok(). The thread has not been started at this point, so the
        // destructor has to check for that.
        socket_ = stranger_ = kInvalidSocket;
        return;
    }
    SocketAddress at;
    SocketGetName(socket_, &at);
    port_ = at.port;
    thread_ = std::thread([this] { Run(); });
}

UdpResponder::~UdpResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ != kInvalidSocket) SocketClose(socket_);
    if (stranger_ != kInvalidSocket) SocketClose(stranger_);
}

void UdpResponder::Run() {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no request is cut.
    std::vector<uint8_t> buf(70000);
    while (!stop_) {
        if (SocketWaitReadable(socket_, 20) != 1) continue;
        SocketAddress from;
        const int64_t n = SocketReceiveFrom(socket_, buf.data(), buf.size(), &from);
        if (n < 0) continue;
        Bytes request(buf.begin(), buf.begin() + n);
        {
            // The request is stored before the script runs, so a test that has received an answer
            // also finds its request. The lock is released before the script and its delays, which
            // would otherwise block the readers.
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(request);
            senders_.push_back(from);
            lastFrom_ = from;
        }
        for (const Answer& a : script_ ? script_(request) : std::vector<Answer>{}) {
            if (stop_) break;  // a long stream of answers ends with the test
            // Each delay counts from the previous answer, so delays of 0, 10 and 10 send at about
            // 0, 10 and 20 ms. Further requests wait in the socket until the list is done.
            if (a.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
            SocketSendTo(a.fromStranger ? stranger_ : socket_, a.bytes.data(), a.bytes.size(), from);
            std::lock_guard<std::mutex> g(mutex_);
            ++answersSent_;
            answered_.notify_all();
        }
    }
}

std::vector<Bytes> UdpResponder::Requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

std::vector<SocketAddress> UdpResponder::Senders() {
    std::lock_guard<std::mutex> g(mutex_);
    return senders_;
}

size_t UdpResponder::RequestCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_.size();
}

bool UdpResponder::WaitAnswersSent(size_t count, uint32_t ms) {
    std::unique_lock<std::mutex> g(mutex_);
    // Counts the answers to all requests since the start, not just those to the latest one.
    return answered_.wait_for(g, std::chrono::milliseconds(ms), [&] { return answersSent_ >= count; });
}

void UdpResponder::SendNow(const Bytes& bytes, bool fromStranger) {
    SocketAddress to;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Copied under the lock, because Run may be storing a new requester. A request must have
        // arrived before, or there is no address to send to.
        to = lastFrom_;
    }
    SocketSendTo(fromStranger ? stranger_ : socket_, bytes.data(), bytes.size(), to);
}

}  // namespace nettest
