// SNMPv1 queries to the printer's agent on UDP port 161.
#pragma once

#include <cstdint>

#include "base/shared_buffer.h"
#include "net/ethernet_udp.h"
#include "platform/types.h"

// SendReceive's result for an answer that carries an error-status, other
// than noSuchName echoing the very name asked for: the agent is there, but
// the query failed and says nothing about the object. Internal: the device
// models turn it into a result of their own, so it never reaches a host.
constexpr uint32_t kSnmpErrorAnswer = 0x80008001u;  // apart from every code of the public header

// One GetNextRequest per query; the answer is the value of the first binding
// whose name starts with the requested identifier. Only a response that
// carries the request-id just sent is taken: anything else (another id, or a
// header that cannot be read) answers an earlier request that timed out, or
// no request, and is skipped within the same time-out.
class CEthernetSNMP : public CEthernetUDP {
public:
    explicit CEthernetSNMP(ICommunicateEvent* sink) : CEthernetUDP(sink) {}

    static constexpr uint16_t kPort = 161;
    static constexpr int kSocketBufferSize = 512;

    // Opens towards port 161 of the address in the settings, with small
    // socket buffers; id is the log identifier.
    virtual uint32_t Open(const PortOpenParams* settings, uint64_t id);
    // timeout plat::kInfinite means requestTimeout of the settings. On
    // MV_OK, *value holds the binding's value (content bytes; for an OBJECT
    // IDENTIFIER the whole element) and *foundOid the binding's name
    // element; either may be null. On failure both are left as they were.
    // MV_E_NOT_OPEN: the answer names nothing under the identifier (also
    // noSuchName echoing it); kSnmpErrorAnswer: any other error answer.
    virtual uint32_t SendReceive(uint32_t timeout, const plat::wchar* oidText, SharedBuffer* value,
                                 SharedBuffer* foundOid);

private:
    using CEthernetUDP::Open;
    // Logs the first of a run of time-outs; any other outcome re-arms it.
    uint32_t ApplyTimeoutRule(uint32_t r);

    bool timeoutReported_ = false;
    // A run of skipped responses was logged; a matching response re-arms it.
    bool staleReported_ = false;
};
