// Small peers on 127.0.0.0/8 for the channel tests: a TCP server, a UDP
// responder with scripted answers, an event sink and open records.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marvane/marvane.h"
#include "platform/socket.h"
#include "platform/types.h"
#include "port/communicate_event.h"
#include "support/open_record.h"

namespace nettest {

using Bytes = std::vector<uint8_t>;

// Whether this system reports the true sender of a datagram from another
// loopback address. Wine reports every 127.x sender as 127.0.0.1, so tests
// that need a stranger on another address are skipped there.
bool LoopbackSendersReported();
// Whether a receive on a connection that the peer has reset fails with the
// reset error (Wine returns 0 bytes instead, as for an orderly close).
bool ResetReportedByReceive();

// A loopback address of its own for this process, chosen at random with the
// fixed ports of the tests free, so that tests running at the same time (and
// runs of several builds) do not meet on them. 127.0.0.1 where other loopback
// senders are not reported truthfully; there the tests that bind fixed ports
// hold a CTest resource lock.
uint32_t PrinterAddress();
// A second loopback address in the same /24, used as a stranger.
uint32_t StrangerAddress();
std::string Dotted(uint32_t address);

// An open record naming address text.
class Settings {
public:
    explicit Settings(const std::string& address, uint32_t requestTimeout = 1000);
    const PortOpenParams* get() const { return &open_.record; }
    PortOpenParams* mutable_record() { return &open_.record; }

private:
    testsupport::OpenRecord open_;
};

// Records channel-error events.
class EventLog : public ICommunicateEvent {
public:
    uint64_t OnCommunicateEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) override;
    struct Event {
        uint32_t code, category, first, error;
    };
    std::vector<Event> Events();
    size_t Count();

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// Accepts one connection at a time on 127.0.0.1 and reads what arrives
// unless told to stop reading; closes its side when the host's data ends.
class TcpServer {
public:
    TcpServer();
    ~TcpServer();
    uint16_t Port() const { return port_; }
    bool WaitConnected(uint32_t ms = 5000);
    void SetReading(bool on) { reading_ = on; }
    void SendToClient(const Bytes& data);
    // Whether the client has closed a connection (reading met its end);
    // stays true when the next connection is taken.
    bool WaitClosedByClient(uint32_t ms = 5000);
    // Closes the server's side of the connection (orderly, or with a reset).
    void CloseClient(bool reset);
    Bytes Received();
    size_t ReceivedCount();
    bool WaitReceived(size_t count, uint32_t ms = 5000);

private:
    void Run();
    plat::Socket listener_ = plat::kInvalidSocket;
    std::atomic<plat::Socket> client_{plat::kInvalidSocket};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes received_;
    bool closedByClient_ = false;  // guarded by mutex_
    std::thread thread_;
};

// A printer that reads slowly into a small receive buffer, as real ones
// do: it takes `chunk` bytes every `intervalMs`, sends `reply` back once it
// has read the first bytes of the job, and closes its side when the host's
// data ends.
class SlowPrinter {
public:
    SlowPrinter(int receiveBuffer, size_t chunk, uint32_t intervalMs, Bytes reply);
    ~SlowPrinter();
    uint16_t Port() const { return port_; }
    // Waits until the host's data has ended (orderly) or the connection
    // failed; true only for an orderly end.
    bool WaitEnd(uint32_t ms = 20000);
    Bytes Received();

private:
    void Run();
    plat::Socket listener_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    size_t chunk_;
    uint32_t intervalMs_;
    Bytes reply_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes received_;
    int end_ = 0;  // 0 running, 1 orderly end, -1 failure (reset)
    std::thread thread_;
};

// One answer of the responder: bytes sent after a delay, from the bound
// address or from the stranger's socket.
struct Answer {
    Bytes bytes;
    uint32_t delayMs = 0;
    bool fromStranger = false;
};

// Answers each request datagram with a scripted list of answers.
class UdpResponder {
public:
    using Script = std::function<std::vector<Answer>(const Bytes& request)>;
    // port 0 picks a free port.
    UdpResponder(uint32_t address, uint16_t port, Script script);
    ~UdpResponder();
    uint16_t Port() const { return port_; }
    bool Ok() const { return socket_ != plat::kInvalidSocket; }
    std::vector<Bytes> Requests();
    // The source address of each request, in order.
    std::vector<plat::SocketAddress> Senders();
    size_t RequestCount();
    // Waits until at least count scripted answers have been sent.
    bool WaitAnswersSent(size_t count, uint32_t ms = 5000);
    // Sends bytes to the last requester now.
    void SendNow(const Bytes& bytes, bool fromStranger = false);

private:
    void Run();
    plat::Socket socket_ = plat::kInvalidSocket;
    plat::Socket stranger_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    Script script_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<Bytes> requests_;
    std::vector<plat::SocketAddress> senders_;
    size_t answersSent_ = 0;
    plat::SocketAddress lastFrom_;
    std::thread thread_;
};

inline uint32_t MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace nettest
