// Request/reply datagrams to one UDP port of the printer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/lock_enter.h"
#include "base/shared_buffer.h"
#include "marvane/marvane.h"
#include "platform/socket.h"
#include "port/communicate_event.h"

// Every wait runs on the caller's thread in 100 ms slices, so that Cancel
// from another thread, or the caller's stop scope (base/stop_scope.h),
// ends it promptly. Socket failures are logged once per
// distinct error, reported to the sink and repaired by reopening the socket.
//
// Only datagrams from the printer's own address are replies: anything else
// is dropped and the wait goes on, so no other host can answer for the
// printer or redirect its requests.
class CEthernetUDP {
public:
    explicit CEthernetUDP(ICommunicateEvent* sink);
    virtual ~CEthernetUDP();
    CEthernetUDP(const CEthernetUDP&) = delete;
    CEthernetUDP& operator=(const CEthernetUDP&) = delete;

    virtual uint32_t Open(const PortOpenParams* settings, uint64_t id, uint16_t port);
    virtual uint32_t Close();
    // Sends data and, when reply is given, waits for one reply datagram;
    // the whole exchange lives within timeout.
    virtual uint32_t Exchange(uint32_t timeout, const uint8_t* data, uint32_t size, SharedBuffer* reply);
    virtual uint32_t GetPort();
    // Ends the waits of every request under way and to come, until the
    // next Open (a Reopen after a socket failure keeps it).
    virtual uint32_t Cancel();
    // Cancel was called, or the calling thread's stop scope has stopped.
    bool Cancelled() const;
    virtual uint32_t SendPacket(uint32_t timeout, const uint8_t* data, uint32_t size);
    // Callers hold channelLock_ around it.
    virtual uint32_t ReceivePacket(uint32_t timeout, SharedBuffer* reply);
    virtual void ReportError(uint32_t error);
    virtual uint32_t Reopen();

    // Largest datagram accepted is one byte less than the receive buffer.
    static constexpr uint32_t kReceiveBufferSize = 65537;
    // At most this many stale datagrams are thrown away before a request.
    static constexpr int kMaxStaleDatagrams = 64;

protected:
    // The time-out to use for a caller's value: plat::kInfinite means requestTimeout.
    uint32_t EffectiveTimeout(uint32_t timeout) const;
    bool IsOpenLocked() const;
    // Throws away datagrams that are already waiting: they answer earlier
    // requests that timed out and would be taken for the next reply.
    void DiscardStale();
    // A send that failed (SocketLastError tells why): logs and reports a new
    // error, reopens the socket and returns MV_S_OFFLINE. Callers
    // hold channelLock_.
    uint32_t SendFailed(const uint8_t* data, uint32_t size);
    // Sets the socket's send buffer and then, only if that worked, its
    // receive buffer to size bytes. On failure writes the API record for
    // caller, closes the channel and returns MV_E_FAILED.
    uint32_t SetBufferSizes(int size, const plat::wchar* caller);

    // The socket calls whose failures come from the system, not from the
    // channel's state; a test replaces them to reach the failure paths.
    // Both report a failure by its Winsock error number.
    virtual uint32_t SetSocketOption(int level, int name, int value);  // 0 or the error
    virtual int64_t ReceiveFrom(uint8_t* buffer, size_t length, plat::SocketAddress* from, uint32_t* error);

    ICommunicateEvent* sink_;
    PortOpenParams* settings_ = nullptr;
    std::atomic<uint64_t> id_{0};
    CCriticalSection channelLock_;
    plat::Socket socket_ = plat::kInvalidSocket;
    plat::SocketAddress peer_;  // host byte order
    std::atomic<uint32_t> port_{0};
    uint32_t lastSendError_ = 0;
    uint32_t lastReceiveError_ = 0;
    std::atomic<bool> cancelled_{false};
    bool strayReported_ = false;  // a run of datagrams from other senders was logged

private:
    // Receive space of kReceiveBufferSize bytes, made on the first receive
    // and kept for the channel's life (guarded by channelLock_): one request
    // then costs no large allocation and free.
    std::unique_ptr<uint8_t[]> receiveBuffer_;
};
