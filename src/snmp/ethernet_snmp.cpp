#include "snmp/ethernet_snmp.h"

#include "log/log_wrapper.h"
#include "platform/clock.h"
#include "snmp/snmp_codec.h"

uint32_t CEthernetSNMP::Open(const PortOpenParams* settings, uint64_t id) {
    SCOPED_LOCK(channelLock_);
    const uint32_t r = CEthernetUDP::Open(settings, id, kPort);
    if (r != MV_OK) return r;
    return SetBufferSizes(kSocketBufferSize, PLAT_W("CEthernetSNMP::Open"));
}

uint32_t CEthernetSNMP::ApplyTimeoutRule(uint32_t r) {
    if (r == MV_E_TIMEOUT) {
        if (!timeoutReported_) {
            CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetSNMP::SendReceive"), PLAT_W("Timeout"));
            timeoutReported_ = true;
        }
    } else {
        timeoutReported_ = false;
    }
    return r;
}

uint32_t CEthernetSNMP::SendReceive(uint32_t timeout, const plat::wchar* oidText, SharedBuffer* value,
                                    SharedBuffer* foundOid) {
    SCOPED_LOCK(channelLock_);
    if (!settings_ || !settings_->ethernet || !oidText) return MV_E_FAILED;
    timeout = EffectiveTimeout(timeout);

    // Built and sent even when the text does not encode: the answer then
    // never matches and the query ends with MV_E_NOT_OPEN.
    const SharedBuffer oid = SnmpMakeOid(oidText);
    const SharedBuffer request = SnmpBuildRequest(oid);
    int32_t sentId = 0;
    const bool haveId = SnmpReadRequestId(request, &sentId);

    const uint32_t t0 = plat::TickCount();
    SharedBuffer response;
    uint32_t r = Exchange(timeout, request.Data(), static_cast<uint32_t>(request.Length()), &response);
    // Agents echo the request-id. A response with another id answers an
    // earlier request that timed out; taking it would hand that request's
    // value to this one. A datagram whose header cannot be read cannot be
    // matched at all and is skipped the same way. One time-out covers the
    // whole query, and a cancel ends it even while such datagrams keep
    // arriving faster than the receive wait would notice it.
    while (r == MV_OK && haveId) {
        int32_t gotId = 0;
        const bool readable = SnmpReadRequestId(response, &gotId);
        if (readable && gotId == sentId) {
            staleReported_ = false;
            break;
        }
        if (!staleReported_) {
            staleReported_ = true;
            if (readable) {
                CLogWrapper::InfoLog(id_, PLAT_W("CEthernetSNMP::SendReceive"), PLAT_W("Stale Response:%x %x"),
                                     static_cast<uint32_t>(gotId), static_cast<uint32_t>(sentId));
            } else {
                CLogWrapper::InfoLog(id_, PLAT_W("CEthernetSNMP::SendReceive"), PLAT_W("Stale Response:unreadable %x"),
                                     static_cast<uint32_t>(sentId));
            }
        }
        if (Cancelled()) {
            r = MV_E_CANCELLED;
            break;
        }
        const uint32_t remaining = plat::RemainingMs(timeout, plat::ElapsedMs(t0, plat::TickCount()));
        if (remaining == 0) {
            r = MV_E_TIMEOUT;
            break;
        }
        r = ReceivePacket(remaining, &response);
    }
    if (r != MV_OK) return ApplyTimeoutRule(r);
    timeoutReported_ = false;

    // An error answer is a failed query, whatever bindings it carries: only
    // noSuchName for the name asked for says that nothing follows it (an
    // agent whose view ends there answers so).
    if (SnmpCheckResponse(response) != 0) {
        CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetSNMP::SendReceive"), PLAT_W("ErrorIndex : %s"), oidText);
        return SnmpIsNoSuchNameEcho(response, oid) ? MV_E_NOT_OPEN : kSnmpErrorAnswer;
    }
    SharedBuffer found, name;
    if (!SnmpFindValue(response, oid, &found, &name)) return MV_E_NOT_OPEN;
    if (value) *value = std::move(found);
    if (foundOid) *foundOid = std::move(name);
    return MV_OK;
}
