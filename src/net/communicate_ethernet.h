// The bundle of channels to one printer address, opened and closed together.
// SNMP (UDP 161), control protocol (UDP 3289) and print data (TCP 9100).
#pragma once

#include <cstdint>

#include "base/lock_enter.h"
#include "base/shared_buffer.h"
#include "marvane/marvane.h"
#include "platform/socket.h"
#include "platform/types.h"
#include "port/communicate_event.h"

class CEthernetSNMP;
class CEthernetVesk;
class CEthernetTCP;

// Every request is refused with MV_E_FAILED (false for the bool answers)
// while the bundle is not open; otherwise it goes unchanged to the channel
// that serves it and the channel's result comes back unchanged.
class CCommunicateEthernet {
public:
    // sink: the port's event face, handed to every channel; not owned.
    explicit CCommunicateEthernet(ICommunicateEvent* sink);
    virtual ~CCommunicateEthernet();
    CCommunicateEthernet(const CCommunicateEthernet&) = delete;
    CCommunicateEthernet& operator=(const CCommunicateEthernet&) = delete;

    // Opens SNMP, then control, then TCP (address only, no connection).
    // The first failure closes the whole bundle and is returned unchanged.
    virtual uint32_t Open(const PortOpenParams* settings, uint64_t id);
    virtual uint32_t Close();
    virtual uint32_t Connect();
    virtual uint32_t Disconnect();
    virtual uint32_t StartReceive();
    virtual uint32_t StopReceive();
    virtual uint32_t Send(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written);
    // Send on the TCP connection with this serial only (CEthernetTCP::SendOn).
    virtual uint32_t SendOn(uint32_t connection, uint32_t timeout, const uint8_t* data, uint32_t size,
                            uint32_t* written);
    // The TCP channel's connection serial (CEthernetTCP::ConnectionSerial); 0
    // without a TCP channel.
    virtual uint32_t ConnectionSerial() const;
    virtual bool IsConnected();
    virtual void DropConnection();
    virtual bool GetReceivedData(SharedBuffer* data);
    virtual uint32_t ControlRequest(uint32_t timeout, uint32_t command, uint8_t type, const uint8_t* data,
                                    uint32_t size, SharedBuffer* reply);
    virtual uint32_t SnmpRequest(uint32_t timeout, const plat::wchar* oidText, SharedBuffer* value,
                                 SharedBuffer* foundOid);
    // Raw datagram to any UDP port of the printer, through a socket of its
    // own for just this request: a long wait for its answer never holds up
    // the status polls on the SNMP and control sockets, and no answer to
    // them is taken for its reply. Its waits end with MV_E_CANCELLED when the
    // caller's stop scope stops (base/stop_scope.h).
    virtual uint32_t UdpRequest(uint16_t port, uint32_t timeout, const uint8_t* data, uint32_t size,
                                SharedBuffer* reply);
    // Raw datagram through the SNMP channel's socket (a request the SNMP
    // channel's own query cannot make).
    virtual uint32_t SnmpExchange(uint32_t timeout, const uint8_t* data, uint32_t size, SharedBuffer* reply);
    virtual uint32_t CancelRequests();
    virtual uint32_t GetHostIPAddress(uint32_t* address);

    // The TCP channel's data-queued event (the port's receive signal); null
    // when the TCP channel is missing. Lives as long as the bundle.
    plat::EventHandle DataQueuedEvent() const;
    // The local address and port of the TCP channel's socket, host byte
    // order: the name under which the printer lists this connection.
    // MV_S_LOCKED_BY_OTHER while there is no socket, MV_E_FAILED without a
    // TCP channel.
    uint32_t GetHostEndpoint(plat::SocketAddress* local);
    // The TCP channel's whole received queue in one buffer (false when empty
    // or without a TCP channel), and its discard with a record of the count.
    virtual bool TakeReceivedData(SharedBuffer* all);
    virtual uint64_t DiscardReceivedData();
    // The TCP channel's acknowledgement count (CEthernetTCP): whether the
    // system counts it, the largest piece of a Send, the bytes accepted and
    // not acknowledged, and the close by reset that keeps them from the
    // printer. False, 4096 and 0 without an open bundle.
    virtual bool CountsAcknowledged();
    virtual uint32_t PieceLimit();
    virtual uint64_t Unacknowledged(uint32_t connection);
    virtual uint64_t AbortConnection(uint32_t connection);
    virtual uint64_t Unacknowledged();
    virtual uint64_t AbortConnection();

protected:
    bool IsOpenGuard() const;

    CEthernetSNMP* snmp_ = nullptr;
    CEthernetVesk* control_ = nullptr;
    CEthernetTCP* tcp_ = nullptr;
    ICommunicateEvent* sink_;
    PortOpenParams* settings_ = nullptr;
    uint64_t id_ = 0;
    CCriticalSection requestLock_;
};
