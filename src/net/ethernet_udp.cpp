#include "net/ethernet_udp.h"

#include <memory>
#include <new>
#include <string>

#include "base/stop_scope.h"
#include "log/log_wrapper.h"
#include "net/printer_address.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "port/open_params.h"

namespace {

constexpr uint32_t kFailed = MV_E_FAILED;
constexpr uint32_t kTimeout = MV_E_TIMEOUT;
constexpr uint32_t kCancelled = MV_E_CANCELLED;
constexpr uint32_t kOffline = MV_S_OFFLINE;
constexpr uint32_t kSliceMs = 100;

}  // namespace

CEthernetUDP::CEthernetUDP(ICommunicateEvent* sinkArg) : sink(sinkArg) {}

CEthernetUDP::~CEthernetUDP() { CEthernetUDP::Close(); }

uint32_t CEthernetUDP::EffectiveTimeout(uint32_t timeout) const {
    return timeout == plat::kInfinite ? settings->ethernet->requestTimeout : timeout;
}

bool CEthernetUDP::IsOpenLocked() const {
    return socket != plat::kInvalidSocket && settings != nullptr && settings->ethernet != nullptr;
}

uint32_t CEthernetUDP::Open(const PortOpenParams* newSettings, uint64_t newId, uint16_t newPort) {
    cancelled = false;
    SCOPED_LOCK(channelLock);
    if (!newSettings || !newSettings->ethernet || !newSettings->ethernet->address || socket != plat::kInvalidSocket)
        return kFailed;
    ReleasePortOpenParams(settings);
    settings = CopyPortOpenParams(newSettings);
    if (!settings) return kFailed;
    id = newId;
    peer.port = newPort;
    peer.address = 0;
    if (!settings->ethernet || !settings->ethernet->address) return kFailed;

    std::string text;
    try {
        text = plat::WideToAnsi(settings->ethernet->address);
    } catch (const std::bad_alloc&) {
        return kFailed;
    }
    uint32_t address = 0;
    if (!ParsePrinterAddress(text.c_str(), &address)) {
        CLogWrapper::APILog(id, PLAT_W("inet_addr"), 0, static_cast<uint32_t>(plat::SocketLastError()),
                            PLAT_W("CEthernetUDP::Open"), {LogArg(5, settings->ethernet->address)});
        return MV_E_INVALID_ARG;
    }
    peer.address = address;

    socket = plat::SocketOpenUdp();
    if (socket == plat::kInvalidSocket) {
        CLogWrapper::APILog(id, PLAT_W("socket"), 0, static_cast<uint32_t>(plat::SocketLastError()),
                            PLAT_W("CEthernetUDP::Open"));
        return kFailed;
    }
    port = newPort;
    strayReported = false;
    return MV_OK;
}

uint32_t CEthernetUDP::Close() {
    SCOPED_LOCK(channelLock);
    if (socket != plat::kInvalidSocket) {
        plat::SocketClose(socket);
        socket = plat::kInvalidSocket;
    }
    ReleasePortOpenParams(settings);
    port = 0;
    return MV_OK;
}

uint32_t CEthernetUDP::GetPort() {
    // Read without the lock: a request in progress must not delay the
    // bundle's choice of channel. settings and port change together under
    // the lock, and port is 0 whenever settings is null.
    return port.load();
}

uint32_t CEthernetUDP::Cancel() {
    cancelled = true;
    return MV_OK;
}

bool CEthernetUDP::Cancelled() const { return cancelled.load() || StopScope::Stopped(); }

uint32_t CEthernetUDP::SetSocketOption(int level, int name, int value) {
    if (plat::SocketSetOptionInt(socket, level, name, value) == 0) return 0;
    return static_cast<uint32_t>(plat::SocketLastError());
}

int64_t CEthernetUDP::ReceiveFrom(uint8_t* buffer, size_t length, plat::SocketAddress* from, uint32_t* error) {
    const int64_t n = plat::SocketReceiveFrom(socket, buffer, length, from);
    *error = n < 0 ? static_cast<uint32_t>(plat::SocketLastError()) : 0;
    return n;
}

uint32_t CEthernetUDP::SetBufferSizes(int size, const plat::wchar* caller) {
    SCOPED_LOCK(channelLock);
    int option = plat::sockopt::kSendBuffer;
    uint32_t e = SetSocketOption(plat::sockopt::kSolSocket, option, size);
    if (e == 0) {
        option = plat::sockopt::kReceiveBuffer;
        e = SetSocketOption(plat::sockopt::kSolSocket, option, size);
    }
    if (e == 0) return MV_OK;
    CLogWrapper::APILog(id, PLAT_W("setsockopt"), 0, e, caller,
                        {LogArg(4, socket), LogArg(0, 0xFFFFu), LogArg(0, static_cast<uint32_t>(option))});
    CEthernetUDP::Close();
    return kFailed;
}

void CEthernetUDP::DiscardStale() {
    uint8_t scratch[512];
    for (int i = 0; i < kMaxStaleDatagrams; ++i) {
        plat::SocketAddress from;
        // One call that does not wait both looks and takes: "would block"
        // means nothing is queued. Longer datagrams fail with "message size"
        // but are consumed all the same; any other failure is left for the
        // request to meet and report.
        if (plat::SocketReceiveFrom(socket, scratch, sizeof scratch, &from, true) < 0 &&
            plat::SocketLastError() != plat::sockerr::kMessageSize)
            return;
    }
}

uint32_t CEthernetUDP::Exchange(uint32_t timeout, const uint8_t* data, uint32_t size, SharedBuffer* reply) {
    SCOPED_LOCK(channelLock);
    if (!data) return MV_OK;
    if (!IsOpenLocked()) return kFailed;
    timeout = EffectiveTimeout(timeout);
    DiscardStale();
    const uint32_t t0 = plat::TickCount();
    const uint32_t r = SendPacket(timeout, data, size);
    if (r != MV_OK) return r;
    if (!reply) return MV_OK;
    const uint32_t remaining = plat::RemainingMs(timeout, plat::ElapsedMs(t0, plat::TickCount()));
    return ReceivePacket(remaining, reply);
}

uint32_t CEthernetUDP::SendPacket(uint32_t timeout, const uint8_t* data, uint32_t size) {
    SCOPED_LOCK(channelLock);
    if (!data || !IsOpenLocked()) return kFailed;
    timeout = EffectiveTimeout(timeout);
    // A datagram socket almost always has room: the send is tried at once
    // and waited for only when it would block.
    if (plat::SocketSendTo(socket, data, size, peer, true) >= 0) {
        lastSendError = 0;
        return MV_OK;
    }
    if (plat::SocketLastError() != plat::sockerr::kWouldBlock) return SendFailed(data, size);
    const int w = plat::SocketWaitWritable(socket, timeout);
    if (w < 0) {
        const uint32_t e = static_cast<uint32_t>(plat::SocketLastError());
        if (e != lastSendError) {
            lastSendError = e;
            CLogWrapper::APILog(id, PLAT_W("select"), 0, e, PLAT_W("CEthernetUDP::SendPacket"), {LogArg(4, socket)});
            ReportError(e);
        }
        return kFailed;
    }
    if (w == 0) {
        lastSendError = 0;
        return kTimeout;
    }
    if (plat::SocketSendTo(socket, data, size, peer) >= 0) {
        lastSendError = 0;
        return MV_OK;
    }
    return SendFailed(data, size);
}

uint32_t CEthernetUDP::SendFailed(const uint8_t* data, uint32_t size) {
    const uint32_t e = static_cast<uint32_t>(plat::SocketLastError());
    if (e != lastSendError) {
        lastSendError = e;
        CLogWrapper::APILog(id, PLAT_W("send"), 0, e, PLAT_W("CEthernetUDP::SendPacket"),
                            {LogArg(4, socket), LogArg(200, data), LogArg(0, size)});
        ReportError(e);
    }
    Reopen();
    return kOffline;
}

uint32_t CEthernetUDP::ReceivePacket(uint32_t timeout, SharedBuffer* reply) {
    SCOPED_LOCK(channelLock);
    if (!reply || !IsOpenLocked()) return kFailed;
    timeout = EffectiveTimeout(timeout);
    if (!receiveBuffer) receiveBuffer.reset(new (std::nothrow) uint8_t[kReceiveBufferSize]);
    if (!receiveBuffer) return kFailed;
    uint8_t* const buffer = receiveBuffer.get();
    const uint32_t t0 = plat::TickCount();
    if (timeout <= plat::ElapsedMs(t0, plat::TickCount())) return kTimeout;

    for (;;) {
        int w = 0;
        for (;;) {
            w = plat::SocketWaitReadable(socket, kSliceMs);
            if (w != 0) break;
            if (Cancelled()) return kCancelled;
            if (plat::ElapsedMs(t0, plat::TickCount()) >= timeout) return kTimeout;
        }
        if (w < 0) {
            const uint32_t e = static_cast<uint32_t>(plat::SocketLastError());
            if (e == lastReceiveError) return kFailed;
            lastReceiveError = e;
            CLogWrapper::APILog(id, PLAT_W("select"), 0, e, PLAT_W("CEthernetUDP::ReceivePacket"),
                                {LogArg(4, socket)});
            ReportError(e);
            return kFailed;
        }

        plat::SocketAddress from;
        uint32_t e = 0;
        const int64_t n = ReceiveFrom(buffer, kReceiveBufferSize, &from, &e);
        if (n < 0) {
            if (e != lastReceiveError) {
                lastReceiveError = e;
                CLogWrapper::APILog(id, PLAT_W("recv"), 0, e, PLAT_W("CEthernetUDP::ReceivePacket"),
                                    {LogArg(4, socket), LogArg(200, buffer), LogArg(0, kReceiveBufferSize)});
                ReportError(e);
            }
            Reopen();
            return kOffline;
        }
        if (from.address != peer.address) {
            // Not the printer: drop it and keep waiting within the same time.
            if (!strayReported) {
                strayReported = true;
                CLogWrapper::ErrorLog(id, PLAT_W("CEthernetUDP::ReceivePacket"), PLAT_W("Foreign Sender:%08x %x"),
                                      from.address, static_cast<uint32_t>(from.port));
            }
            // Strangers may keep the socket readable without a pause, so
            // the cancel flag is looked at after every dropped datagram too.
            if (Cancelled()) return kCancelled;
            if (plat::ElapsedMs(t0, plat::TickCount()) >= timeout) return kTimeout;
            continue;
        }
        strayReported = false;
        if (static_cast<uint64_t>(n) >= kReceiveBufferSize) return kFailed;
        *reply = SharedBuffer::Create(buffer, static_cast<uint64_t>(n));
        return MV_OK;
    }
}

void CEthernetUDP::ReportError(uint32_t error) {
    if (!sink) return;
    uint32_t info[2] = {0, error};
    sink->OnCommunicateEvent(MV_EVENT_CHANNEL_ERROR, 2, info, 0, nullptr);
}

uint32_t CEthernetUDP::Reopen() {
    SCOPED_LOCK(channelLock);
    PortOpenParams* copy = CopyPortOpenParams(settings);
    const uint16_t oldPort = static_cast<uint16_t>(port.load());
    // A new socket after a failure is no new start: a cancel stays.
    const bool wasCancelled = cancelled.load();
    Close();
    // The base open on purpose: subclass options are not set again.
    if (copy) CEthernetUDP::Open(copy, id, oldPort);
    if (wasCancelled) cancelled = true;
    FreePortOpenParams(copy);
    return MV_OK;
}
