/*
 * Turns a command into one datagram, sends it over the UDP channel and picks the matching reply
 * out of what arrives. SendReceive drives a request: BuildPacket encodes it, the inherited
 * Exchange sends it and fetches a first datagram, and VeskExtract checks each candidate until type
 * and command fit or the time runs out. channelLock_ is held for the whole request, so requests
 * run one at a time and share timeoutReported_ without a further lock. Open has to succeed first,
 * since SendReceive refuses to work without settings.
 */
#include "net/ethernet_vesk.h"

#include <cstring>

#include "log/log_wrapper.h"
#include "platform/clock.h"

namespace {

// No terminator, so sizeof gives 5 and the type byte follows directly at offset 5.
const uint8_t kMagic[5] = {'V', 'E', 'L', 'D', 'O'};

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The casts come before the shifts: a byte of 0x80 or more, shifted left by 24 as a signed int,
// would overflow.
uint32_t GetU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

uint32_t CEthernetVesk::Open(const PortOpenParams* settings, uint64_t id) {
    SCOPED_LOCK(channelLock_);
    const uint32_t r = CEthernetUDP::Open(settings, id, kPort);
    if (r != MV_OK) return r;
    return SetBufferSizes(static_cast<int>(kMaxDatagram), PLAT_W("CEthernetVesk::Open"));
}

bool CEthernetVesk::BuildPacket(SharedBuffer* packet, uint8_t type, uint32_t command, uint16_t result, uint32_t size,
                                const uint8_t* data) {
    if (!packet) return false;
    // Compared without adding to size, which could wrap near 2^32.
    if (size > kMaxData) size = kMaxData;
    if (size > 0 && !data) return false;
    // Not cleared, because only the kHeaderSize + size bytes written below are copied out. A size
    // of 600 was cut to 498, which fills the array exactly (14 + 498) and is sent as the length
    // bytes 01 F2.
    uint8_t work[kMaxDatagram];
    std::memcpy(work, kMagic, sizeof kMagic);
    work[5] = type;
    PutU32(work + 6, command);
    PutU16(work + 10, result);
    PutU16(work + 12, static_cast<uint16_t>(size));
    if (size > 0) std::memcpy(work + kHeaderSize, data, size);
    SharedBuffer made = SharedBuffer::Create(work, kHeaderSize + size);
    // Without the buffer there is no request to send.
    if (made.Empty()) return false;
    *packet = std::move(made);
    return true;
}

// The outputs are written only after the last check, so a rejected datagram leaves them as they
// were. command serves the log alone; comparing it with the reply's is up to SendReceive.
bool CEthernetVesk::VeskExtract(uint32_t command, const SharedBuffer* packet, uint8_t* type, uint32_t* replyCommand,
                                uint32_t* result, uint32_t* length, const uint8_t** data) {
    if (!packet || !type || !replyCommand || !result || !length || !data) return false;
    const uint64_t size = packet->Length();
    if (size < kHeaderSize || size > kMaxDatagram) {
        CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetVesk::VeskExtract"), PLAT_W("Bad Format:size %08x %x"), command,
                              size);
        return false;
    }
    const uint8_t* p = packet->Data();
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0) {
        CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetVesk::VeskExtract"), PLAT_W("Bad Format:header %08x"), command);
        return false;
    }
    const uint32_t n = GetU16(p + 12);
    // The stated length may be less than what arrived, and the surplus is ignored, but not more:
    // with 20 bytes received, 6 passes and 7 is rejected.
    if (kHeaderSize + n > size || kHeaderSize + n > kMaxDatagram) {
        CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetVesk::VeskExtract"), PLAT_W("Bad Format:data Size %08x %x"),
                              command, kHeaderSize + n);
        return false;
    }
    *type = p[5];
    *replyCommand = GetU32(p + 6);
    *result = GetU16(p + 10);
    *length = n;
    *data = p + kHeaderSize;
    return true;
}

uint32_t CEthernetVesk::ApplyTimeoutRule(uint32_t r, uint32_t command) {
    if (r == MV_E_TIMEOUT) {
        // For the results time-out, time-out, cancelled, time-out, the first and the last are
        // logged.
        if (!timeoutReported_) {
            CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetVesk::SendReceive"), PLAT_W("Timeout:%08x"), command);
            timeoutReported_ = true;
        }
    } else {
        timeoutReported_ = false;
    }
    return r;
}

uint32_t CEthernetVesk::SendReceive(uint32_t timeout, uint32_t command, uint8_t type, const uint8_t* data,
                                    uint32_t size, SharedBuffer* reply) {
    SCOPED_LOCK(channelLock_);
    if (!settings_ || !settings_->ethernet) return MV_E_FAILED;
    timeout = EffectiveTimeout(timeout);
    SharedBuffer request;
    if (!BuildPacket(&request, type, command, 0, size, data)) return MV_E_FAILED;
    // Taken before Exchange so that its time counts too: with 3000 ms allowed and 1200 used, 1800
    // remain for further datagrams.
    const uint32_t t1 = plat::TickCount();
    SharedBuffer datagram;
    uint32_t r = Exchange(timeout, request.Data(), static_cast<uint32_t>(request.Length()),
                          reply ? &datagram : nullptr);
    if (r != MV_OK) return ApplyTimeoutRule(r, command);
    if (!reply) return MV_OK;

    // 'Q' (0x51) is answered by 'q' (0x71), 'C' (0x43) by 'c' (0x63).
    const uint8_t wanted = static_cast<uint8_t>(type + 0x20);
    uint8_t replyType = 0;
    uint32_t replyCommand = 0, result = 0, length = 0;
    const uint8_t* replyData = nullptr;
    for (;;) {
        if (VeskExtract(command, &datagram, &replyType, &replyCommand, &result, &length, &replyData)) {
            if (replyCommand == command && replyType == wanted) break;
            CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetVesk::SendReceive"), PLAT_W("Bad Format:%08x %08x %c"), command,
                                  replyCommand, static_cast<plat::wchar>(replyType));
        }
        // A stream of mismatching datagrams keeps the socket readable, so
        // the wait below would never reach a quiet slice that looks at the
        // cancel flag: it is looked at after every dropped datagram.
        if (Cancelled()) return ApplyTimeoutRule(MV_E_CANCELLED, command);
        // One time-out for the whole request: mismatching datagrams do not
        // extend it, and with no time left the request ends here instead of
        // looking at the same datagram again.
        const uint32_t remaining = plat::RemainingMs(timeout, plat::ElapsedMs(t1, plat::TickCount()));
        if (remaining == 0) return ApplyTimeoutRule(MV_E_TIMEOUT, command);
        r = ReceivePacket(remaining, &datagram);
        if (r != MV_OK) return ApplyTimeoutRule(r, command);
    }

    *reply = SharedBuffer::Create(replyData, length);
    // A matching answer ends the run of time-outs even when its result code is an error.
    timeoutReported_ = false;
    // For a query 0xEFFF still passes and 0xF000 is an error; for other types the border lies
    // between 0x0FFF and 0x1000.
    const uint32_t limit = type == 'Q' ? 0xF000u : 0x1000u;
    if (result >= limit) {
        CLogWrapper::InfoLog(id_, PLAT_W("CEthernetVesk::SendReceive"), PLAT_W("Result Error:%08x %x"), replyCommand,
                             result);
        return MV_E_NOT_OPEN;
    }
    return MV_OK;
}
