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

// Open records the printer's address; Connect makes the connection. While
// connected, Send writes pieces of at most 4096 bytes, each within a
// time-out, and a receive thread queues what the printer sends. A run of
// the same socket error on the send path or in the receive thread is logged
// and reported once.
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
    // Writes at most 4096 bytes of data; *written tells how many.
    virtual uint32_t Send(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written);
    virtual bool GetReceivedData(SharedBuffer* data);
    virtual bool IsConnected();
    virtual void DropConnection();
    // The local address of the socket, network byte order.
    virtual uint32_t GetHostIPAddress(uint32_t* address);
    // The local address and port of the socket, host byte order; 0x40000004
    // while there is no socket.
    uint32_t GetHostEndpoint(plat::SocketAddress* local);
    virtual void ReportError(uint32_t error);

    // Set each time the receive thread has queued a piece; never reset by
    // the channel. A consumer that resets it before it takes the queue
    // misses no piece: a port's receive signal.
    plat::EventHandle DataQueuedEvent() const { return dataQueued.EventHandle(); }

    CEthernetTCP(const CEthernetTCP&) = delete;
    CEthernetTCP& operator=(const CEthernetTCP&) = delete;

    static constexpr uint32_t kPieceSize = 4096;
    // Pause of the receive thread after a failed wait or an empty receive,
    // so that a dead or half-closed connection does not spin a core.
    static constexpr uint32_t kIdlePauseMs = 100;

protected:
    // The socket calls whose failures come from the system, not from the
    // channel's state; a test replaces them to reach the failure paths.
    // Failures are reported by their Winsock error number.
    virtual uint32_t SetSocketOption(plat::Socket s, int level, int name, int value);  // 0 or the error
    // The receive thread's wait: 1 readable, 0 time-out, -1 failed (*error).
    virtual int WaitReadable(plat::Socket s, uint32_t timeoutMs, uint32_t* error);

private:
    static unsigned ThreadEntry(void* argument);
    void CloseSocketLocked();
    bool ThreadRunning();

    ICommunicateEvent* sink;
    PortOpenParams* settings = nullptr;
    std::atomic<uint64_t> id{0};
    // The receive thread reads these without socketLock.
    std::atomic<plat::Socket> socket{plat::kInvalidSocket};
    std::atomic<bool> connected{false};
    plat::SocketAddress peer;  // host byte order
    CThread receiveThread;
    std::deque<SharedBuffer> received;
    CCriticalSection queueLock;
    CCriticalSection socketLock;
    CEvent stopEvent;
    uint32_t lastWritten = 0;
    uint32_t lastSendError = 0;
    uint32_t lastReceiveError = 0;  // receive thread only
    CEvent dataQueued{false};
};
