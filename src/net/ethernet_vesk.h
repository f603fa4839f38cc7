// The printer's control protocol on UDP port 3289.
#pragma once

#include "net/ethernet_udp.h"

// Datagram: a 14-byte big-endian header and the data.
//   0 "VELDO" | 5 type | 6 command u32 | 10 result u16 | 12 length u16 | 14 data
// Requests are "Q" (query) or "C" (command); a reply carries the request's
// type plus 0x20 and repeats its command code. There is no sequence number.
class CEthernetVesk : public CEthernetUDP {
public:
    explicit CEthernetVesk(ICommunicateEvent* sink) : CEthernetUDP(sink) {}

    static constexpr uint32_t kHeaderSize = 14;
    static constexpr uint32_t kMaxDatagram = 512;
    static constexpr uint32_t kMaxData = kMaxDatagram - kHeaderSize;  // 498
    static constexpr uint16_t kPort = 3289;

    virtual uint32_t Open(const PortOpenParams* settings, uint64_t id);
    // Sends one request and waits for the reply with the same command and
    // type; with reply null the request is only sent. On MV_OK and on
    // MV_E_NOT_OPEN (result at or above the limit) reply holds the reply's data.
    virtual uint32_t SendReceive(uint32_t timeout, uint32_t command, uint8_t type, const uint8_t* data, uint32_t size,
                                 SharedBuffer* reply);
    // Builds a request; data beyond 498 bytes is cut off.
    virtual bool BuildPacket(SharedBuffer* packet, uint8_t type, uint32_t command, uint16_t result, uint32_t size,
                             const uint8_t* data);
    // Checks a received datagram and reads its header; data points into packet.
    virtual bool VeskExtract(uint32_t command, const SharedBuffer* packet, uint8_t* type, uint32_t* replyCommand,
                             uint32_t* result, uint32_t* length, const uint8_t** data);

private:
    using CEthernetUDP::Open;
    // Logs the first of a run of time-outs; any other failure re-arms it.
    uint32_t ApplyTimeoutRule(uint32_t r, uint32_t command);

    bool timeoutReported_ = false;
};
