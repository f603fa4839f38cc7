// The print data stream to one printer over TCP, and its replies back.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/event.h"
#include "base/lock_enter.h"
#include "base/shared_buffer.h"
#include "base/thread.h"
#include "marvane/marvane.h"
#include "platform/socket.h"
#include "port/communicate_event.h"

// Open records the printer's address; Connect makes the connection (a
// closing port's stop scope cuts it, see base/stop_scope.h). While
// connected, Send writes pieces of at most 4096 bytes, each within a
// time-out, and a receive thread queues what the printer sends. A run of
// the same socket error on the send path or in the receive thread is logged
// and reported once.
//
// Closing a connection (Disconnect, Close, a Connect that replaces it, the
// destructor) never throws away the end of a job: a socket closed while
// received bytes sit unread in it sends a reset, and the system then drops
// whatever is still queued for the printer. So the sending side is shut
// down first and what the printer still sends is read into the queue until
// the printer closes its side (it has read everything), within
// kDrainBoundMs. The queue stays readable after the disconnection.
class CEthernetTCP {
public:
    explicit CEthernetTCP(ICommunicateEvent* sink);

    virtual uint32_t ReceiveThread();
    virtual ~CEthernetTCP();
    virtual uint32_t Open(const PortOpenParams* settings, uint64_t id, uint16_t port);
    virtual uint32_t Close();
    virtual uint32_t Connect();
    virtual uint32_t Disconnect();
    virtual uint32_t StartReceive();
    virtual uint32_t StopReceive();
    // Writes at most PieceLimit() bytes of data; *written tells how many.
    virtual uint32_t Send(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written);
    // The same, but only on the connection whose serial is given: on any
    // other (or none) it writes nothing and answers MV_OK. kAnyConnection
    // writes on whatever connection there is (as Send).
    virtual uint32_t SendOn(uint32_t connection, uint32_t timeout, const uint8_t* data, uint32_t size,
                            uint32_t* written);
    // A seam for tests only (null otherwise): every send calls it with its
    // data before it takes the socket lock, so that a test can hold a write
    // between the port's connection check and the socket.
    static std::atomic<void (*)(const uint8_t* data)> testBeforeSend;
    // Names the connection: changed by every Connect that connects, by
    // closing the socket (Disconnect, Close, a failed or replacing Connect,
    // AbortConnection) and by DropConnection. Equal serials mean the same TCP connection.
    uint32_t ConnectionSerial() const { return connectionSerial_.load(); }
    static constexpr uint32_t kAnyConnection = 0xFFFFFFFFu;
    virtual bool GetReceivedData(SharedBuffer* data);
    virtual bool IsConnected();
    virtual void DropConnection();
    // The local address of the socket, network byte order.
    virtual uint32_t GetHostIPAddress(uint32_t* address);
    // The local address and port of the socket, host byte order;
    // MV_S_LOCKED_BY_OTHER while there is no socket.
    uint32_t GetHostEndpoint(plat::SocketAddress* local);
    virtual void ReportError(uint32_t error);

    // Takes every queued piece at once, joined into one buffer in arrival
    // order (one copy, linear in the queue's size). False when the queue is
    // empty or the joined buffer cannot be made; the queue is then unchanged.
    bool TakeReceivedData(SharedBuffer* all);
    // Drops every queued piece, with an information record of the byte
    // count when there was any; returns the count. For a model that keeps
    // nothing of an earlier connection when the next one starts.
    uint64_t DiscardReceivedData();
    // Bytes queued and not yet taken.
    uint64_t QueuedBytes();

    // Whether the system counts this channel's unacknowledged bytes (decided
    // when it connects). Then the send buffer is the system's own, which
    // grows with the connection, pieces may be up to kLargePieceSize, and
    // a caller learns from Unacknowledged() how much of what Send accepted
    // the printer has not acknowledged. Otherwise the send buffer stays at
    // 4096 bytes and what Send accepted is all a caller can know.
    bool CountsAcknowledged() const { return countsAcknowledged_.load(); }
    uint32_t PieceLimit() const { return countsAcknowledged_.load() ? kLargePieceSize : kPieceSize; }
    // Bytes accepted by Send on the current socket and not acknowledged by
    // the printer, read now; with no socket, what the last socket closed
    // held at its close (after its drain). 0 when nothing is counted.
    uint64_t Unacknowledged();
    // The same for the socket of this connection (ConnectionSerial when it
    // connected); 0 for an older one.
    uint64_t Unacknowledged(uint32_t connection);
    // Closes the socket at once with a reset, so that what the system has
    // not sent yet can never reach the printer (a graceful close would go
    // on delivering it). Returns the bytes that will never reach it, the
    // unsent ones; bytes sent and not acknowledged may have arrived.
    // Without a socket, that count of the last one closed. Receiving stops
    // first; the queue stays readable.
    uint64_t AbortConnection();
    // The same for the socket of this connection only: the current one, or
    // the last one closed; 0 for any older one (its count is gone). The
    // socket of a dropped connection is still this connection's.
    uint64_t AbortConnection(uint32_t connection);

    // Set each time the receive thread has queued a piece; never reset by
    // the channel. A consumer that resets it before it takes the queue
    // misses no piece: a port's receive signal.
    plat::EventHandle DataQueuedEvent() const { return dataQueued_.EventHandle(); }

    CEthernetTCP(const CEthernetTCP&) = delete;
    CEthernetTCP& operator=(const CEthernetTCP&) = delete;

    static constexpr uint32_t kPieceSize = 4096;
    // Largest piece of a Send while the system counts acknowledgements: few
    // system calls and records per job, yet a small share of a send buffer
    // that grows to megabytes on a fast connection.
    static constexpr uint32_t kLargePieceSize = 256 * 1024;
    // Above this many queued bytes the receive thread stops reading until
    // the queue drains below it again; TCP flow control then holds the
    // printer back instead of the host's memory growing. A printer's
    // replies and status echoes are small: 1 MiB is far more than a host
    // leaves untaken between its receive polls, yet little for a host
    // process to hold per port.
    static constexpr uint64_t kQueueCap = 1u << 20;
    // A closing drain reads past the cap (it must not stall), up to this
    // many bytes more; beyond them it reads and drops, with a record of the
    // count, so that a printer streaming without end cannot grow the queue.
    static constexpr uint64_t kDrainAllowance = 1u << 20;
    // Longest wait of a closing drain for the printer to close its side.
    // It covers a slow printer reading the last send buffer (4 KiB) and its
    // own receive buffer; a printer that has stopped answering costs a
    // close no more than this. When it runs out, the close goes on and a
    // record says so.
    static constexpr uint32_t kDrainBoundMs = 5000;
    // Pause of the receive thread after a failed wait or an empty receive,
    // so that a dead or half-closed connection does not spin a core.
    static constexpr uint32_t kIdlePauseMs = 100;

protected:
    // The socket calls whose failures come from the system, not from the
    // channel's state; a test replaces them to reach the failure paths.
    // Failures are reported by their Winsock error number.
    virtual uint32_t SetSocketOption(plat::Socket s, int level, int name, int value);  // 0 or the error
    // The receive thread's wait: 1 readable, 0 time-out or woken by
    // StopReceive, -1 failed (*error).
    virtual int WaitReadable(plat::Socket s, uint32_t timeoutMs, uint32_t* error);
    // The bound of a closing drain; a test shortens it.
    virtual uint32_t DrainBoundMs() const { return kDrainBoundMs; }

private:
    static unsigned ThreadEntry(void* argument);
    // Drains and closes the socket (socketLock_ held, receive thread ended).
    void CloseSocketLocked();
    void Drain(plat::Socket s);
    // Connects the non-blocking socket s to the printer, cut by the
    // caller's stop scope (MV_E_CANCELLED); MV_S_OFFLINE when it fails.
    uint32_t WaitConnected(plat::Socket s);
    // The connection serial of the socket, current or last closed (socketLock_).
    uint32_t SocketConnection();
    // Counts the serial on (not under a lock of its own: every change is one
    // atomic step).
    void NextConnection();
    bool ThreadRunning();
    // Appends a copy of n bytes to the queue (queueLock_ held).
    void AppendLocked(const uint8_t* bytes, uint32_t n);
    // Waits while the queue is at its cap; false when asked to stop.
    bool WaitForQueueRoom();

    ICommunicateEvent* sink_;
    PortOpenParams* settings_ = nullptr;
    std::atomic<uint64_t> id_{0};
    // The receive thread reads these without socketLock_.
    std::atomic<plat::Socket> socket_{plat::kInvalidSocket};
    std::atomic<bool> connected_{false};
    std::atomic<uint32_t> connectionSerial_{0};
    plat::SocketAddress peer_;  // host byte order
    CThread receiveThread_;
    std::deque<SharedBuffer> received_;
    uint64_t queuedBytes_ = 0;  // bytes in received_; under queueLock_
    CEvent queueRoom_{true};    // set while queuedBytes_ is below kQueueCap
    // Wakes the receive thread's wait on the socket when it is to stop.
    // Made by the first StartReceive; null when it could not be made (the
    // thread then waits in short slices).
    std::atomic<plat::Waker> waker_{nullptr};
    std::atomic<uint64_t> receiveThreadId_{0};
    CCriticalSection queueLock_;
    CCriticalSection socketLock_;
    CEvent stopEvent_;
    std::atomic<bool> countsAcknowledged_{false};
    uint64_t closedUnacknowledged_ = 0;  // under socketLock_
    uint64_t closedLost_ = 0;            // under socketLock_: never delivered of the last socket closed
    uint32_t closedSerial_ = 0;          // under socketLock_: that socket's connection serial
    // Under socketLock_: the connection serial the socket got when it
    // connected (0 before); it stays with the socket after a
    // DropConnection and after the close.
    uint32_t socketConnection_ = 0;
    uint32_t lastWritten_ = 0;
    uint32_t lastSendError_ = 0;
    uint32_t lastReceiveError_ = 0;  // receive thread only
    CEvent dataQueued_{false};
};
