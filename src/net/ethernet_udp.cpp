/*
 * Sends requests to one printer as UDP datagrams and waits for the reply. Open copies the
 * settings, parses the printer's address and makes the socket; Exchange then drops old datagrams,
 * sends, and receives within one time-out. Requests hold channelLock_ throughout, and nested calls
 * take it again on the same thread, so the lock has to be recursive. Cancel takes no lock and can
 * therefore reach a receive in progress, which waits in short slices and looks at the flag between
 * them. A failed send or receive replaces the socket through Reopen, but the request itself is not
 * repeated.
 */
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

// Longest single wait in ReceivePacket, and so roughly the delay before it notices a cancel. The
// time-out is tested between slices too: with 250 ms and nothing arriving, the wait ends after the
// third slice, at about 300 ms.
constexpr uint32_t kSliceMs = 100;

}  // namespace

CEthernetUDP::CEthernetUDP(ICommunicateEvent* sink) : sink_(sink) {}

CEthernetUDP::~CEthernetUDP() { CEthernetUDP::Close(); }

// Reads settings_ unchecked, so callers test IsOpenLocked first. With a requestTimeout of 3000, an
// infinite time-out becomes 3000 while 500 stays 500; applying it again in a nested call changes
// nothing.
uint32_t CEthernetUDP::EffectiveTimeout(uint32_t timeout) const {
    return timeout == plat::kInfinite ? settings_->ethernet->requestTimeout : timeout;
}

// The caller holds channelLock_. Besides the socket it checks the settings that EffectiveTimeout
// dereferences.
bool CEthernetUDP::IsOpenLocked() const {
    return socket_ != plat::kInvalidSocket && settings_ != nullptr && settings_->ethernet != nullptr;
}

uint32_t CEthernetUDP::Open(const PortOpenParams* settings, uint64_t id, uint16_t port) {
    cancelled_ = false;
    SCOPED_LOCK(channelLock_);
    // An open channel is refused here, before its settings are touched; it has to be closed first.
    if (!settings || !settings->ethernet || !settings->ethernet->address || socket_ != plat::kInvalidSocket)
        return MV_E_FAILED;
    ReleasePortOpenParams(settings_);
    settings_ = CopyPortOpenParams(settings);
    if (!settings_) return MV_E_FAILED;
    id_ = id;
    peer_.port = port;
    peer_.address = 0;
    // The caller's settings were checked above, but the copy is a separate object whose inner
    // pointers are used from here on.
    if (!settings_->ethernet || !settings_->ethernet->address) return MV_E_FAILED;

    std::string text;
    // The conversion allocates; running out of memory becomes an error code instead of an
    // exception leaving Open.
    try {
        text = plat::WideToAnsi(settings_->ethernet->address);
    } catch (const std::bad_alloc&) {
        return MV_E_FAILED;
    }
    uint32_t address = 0;
    if (!ParsePrinterAddress(text.c_str(), &address)) {
        CLogWrapper::APILog(id_, PLAT_W("inet_addr"), 0, static_cast<uint32_t>(plat::SocketLastError()),
                            PLAT_W("CEthernetUDP::Open"), {LogArg::Text(settings_->ethernet->address)});
        return MV_E_INVALID_ARG;
    }
    peer_.address = address;

    socket_ = plat::SocketOpenUdp();
    if (socket_ == plat::kInvalidSocket) {
        CLogWrapper::APILog(id_, PLAT_W("socket"), 0, static_cast<uint32_t>(plat::SocketLastError()),
                            PLAT_W("CEthernetUDP::Open"));
        return MV_E_FAILED;
    }
    // Stored last, once the socket exists, so that GetPort, which reads without the lock, never
    // sees the port of an attempt that failed.
    port_ = port;
    strayReported_ = false;
    return MV_OK;
}

uint32_t CEthernetUDP::Close() {
    // Waits for a request in progress to give up the lock; calling Cancel first shortens a pending
    // receive.
    SCOPED_LOCK(channelLock_);
    if (socket_ != plat::kInvalidSocket) {
        plat::SocketClose(socket_);
        socket_ = plat::kInvalidSocket;
    }
    ReleasePortOpenParams(settings_);
    port_ = 0;
    return MV_OK;
}

uint32_t CEthernetUDP::GetPort() {
    // Read without the lock: a request in progress must not delay the
    // bundle's choice of channel. settings_ and port_ change together under
    // the lock, and port_ is 0 whenever settings_ is null.
    return port_.load();
}

uint32_t CEthernetUDP::Cancel() {
    // The flag stays set until the next Open. Until then a receive that finds nothing in its first
    // slice ends with MV_E_CANCELLED, while a reply already waiting is still returned.
    cancelled_ = true;
    return MV_OK;
}

bool CEthernetUDP::Cancelled() const { return cancelled_.load() || StopScope::Stopped(); }

uint32_t CEthernetUDP::SetSocketOption(int level, int name, int value) {
    if (plat::SocketSetOptionInt(socket_, level, name, value) == 0) return 0;
    return static_cast<uint32_t>(plat::SocketLastError());
}

int64_t CEthernetUDP::ReceiveFrom(uint8_t* buffer, size_t length, plat::SocketAddress* from, uint32_t* error) {
    const int64_t n = plat::SocketReceiveFrom(socket_, buffer, length, from);
    *error = n < 0 ? static_cast<uint32_t>(plat::SocketLastError()) : 0;
    return n;
}

uint32_t CEthernetUDP::SetBufferSizes(int size, const plat::wchar* caller) {
    SCOPED_LOCK(channelLock_);
    // Remembers which of the two options was tried last, so that the log record names the one that
    // failed.
    int option = plat::sockopt::kSendBuffer;
    uint32_t e = SetSocketOption(plat::sockopt::kSolSocket, option, size);
    if (e == 0) {
        option = plat::sockopt::kReceiveBuffer;
        e = SetSocketOption(plat::sockopt::kSolSocket, option, size);
    }
    if (e == 0) return MV_OK;
    CLogWrapper::APILog(id_, PLAT_W("setsockopt"), 0, e, caller,
                        {LogArg::Socket(socket_), LogArg::Number(0xFFFFu),
                         LogArg::Number(static_cast<uint32_t>(option))});
    // Both sizes are set or the channel ends up closed. The record comes first because Close
    // clears socket_.
    CEthernetUDP::Close();
    return MV_E_FAILED;
}

void CEthernetUDP::DiscardStale() {
    uint8_t scratch[512];
    // The bound keeps a sender that never pauses from holding the request here.
    for (int i = 0; i < kMaxStaleDatagrams; ++i) {
        plat::SocketAddress from;
        // One call that does not wait both looks and takes: "would block"
        // means nothing is queued. Longer datagrams fail with "message size"
        // but are consumed all the same; any other failure is left for the
        // request to meet and report.
        if (plat::SocketReceiveFrom(socket_, scratch, sizeof scratch, &from, true) < 0 &&
            plat::SocketLastError() != plat::sockerr::kMessageSize)
            return;
    }
}

uint32_t CEthernetUDP::Exchange(uint32_t timeout, const uint8_t* data, uint32_t size, SharedBuffer* reply) {
    // Held over both send and receive, so that another thread's request cannot take this one's
    // reply.
    SCOPED_LOCK(channelLock_);
    if (!data) return MV_OK;
    if (!IsOpenLocked()) return MV_E_FAILED;
    // Resolved before the clock starts, because the remaining time below is worked out from a
    // finite number.
    timeout = EffectiveTimeout(timeout);
    // A late answer to an earlier request would otherwise be taken for the reply to this one.
    DiscardStale();
    const uint32_t t0 = plat::TickCount();
    const uint32_t r = SendPacket(timeout, data, size);
    // Compared with MV_OK itself, so MV_S_OFFLINE from a failed send also ends the exchange.
    if (r != MV_OK) return r;
    if (!reply) return MV_OK;
    // The reply gets what the send left over: of 1000 ms, a send that took 200 leaves 800.
    const uint32_t remaining = plat::RemainingMs(timeout, plat::ElapsedMs(t0, plat::TickCount()));
    return ReceivePacket(remaining, reply);
}

uint32_t CEthernetUDP::SendPacket(uint32_t timeout, const uint8_t* data, uint32_t size) {
    SCOPED_LOCK(channelLock_);
    if (!data || !IsOpenLocked()) return MV_E_FAILED;
    timeout = EffectiveTimeout(timeout);
    // A datagram socket almost always has room: the send is tried at once
    // and waited for only when it would block.
    if (plat::SocketSendTo(socket_, data, size, peer_, true) >= 0) {
        lastSendError_ = 0;
        return MV_OK;
    }
    if (plat::SocketLastError() != plat::sockerr::kWouldBlock) return SendFailed(data, size);
    const int w = plat::SocketWaitWritable(socket_, timeout);
    if (w < 0) {
        const uint32_t e = static_cast<uint32_t>(plat::SocketLastError());
        if (e != lastSendError_) {
            lastSendError_ = e;
            CLogWrapper::APILog(id_, PLAT_W("select"), 0, e, PLAT_W("CEthernetUDP::SendPacket"),
                                {LogArg::Socket(socket_)});
            ReportError(e);
        }
        return MV_E_FAILED;
    }
    if (w == 0) {
        // A time-out or a success ends a run of equal errors, so the same error is logged and
        // reported again if it returns later.
        lastSendError_ = 0;
        return MV_E_TIMEOUT;
    }
    if (plat::SocketSendTo(socket_, data, size, peer_) >= 0) {
        lastSendError_ = 0;
        return MV_OK;
    }
    return SendFailed(data, size);
}

uint32_t CEthernetUDP::SendFailed(const uint8_t* data, uint32_t size) {
    // Read before anything else, since logging, reporting and reopening may make calls that change
    // the last error.
    const uint32_t e = static_cast<uint32_t>(plat::SocketLastError());
    if (e != lastSendError_) {
        lastSendError_ = e;
        CLogWrapper::APILog(id_, PLAT_W("send"), 0, e, PLAT_W("CEthernetUDP::SendPacket"),
                            {LogArg::Socket(socket_), LogArg::Pointer(data), LogArg::Number(size)});
        ReportError(e);
    }
    Reopen();
    return MV_S_OFFLINE;
}

// Sets *reply on success alone; every other return leaves it as it was.
uint32_t CEthernetUDP::ReceivePacket(uint32_t timeout, SharedBuffer* reply) {
    SCOPED_LOCK(channelLock_);
    if (!reply || !IsOpenLocked()) return MV_E_FAILED;
    timeout = EffectiveTimeout(timeout);
    if (!receiveBuffer_) receiveBuffer_.reset(new (std::nothrow) uint8_t[kReceiveBufferSize]);
    if (!receiveBuffer_) return MV_E_FAILED;
    uint8_t* const buffer = receiveBuffer_.get();
    const uint32_t t0 = plat::TickCount();
    // A time-out of 0, as when the send used up the whole time, ends here without looking at the
    // socket.
    if (timeout <= plat::ElapsedMs(t0, plat::TickCount())) return MV_E_TIMEOUT;

    for (;;) {
        int w = 0;
        for (;;) {
            w = plat::SocketWaitReadable(socket_, kSliceMs);
            if (w != 0) break;
            if (Cancelled()) return MV_E_CANCELLED;
            if (plat::ElapsedMs(t0, plat::TickCount()) >= timeout) return MV_E_TIMEOUT;
        }
        if (w < 0) {
            const uint32_t e = static_cast<uint32_t>(plat::SocketLastError());
            if (e == lastReceiveError_) return MV_E_FAILED;
            lastReceiveError_ = e;
            CLogWrapper::APILog(id_, PLAT_W("select"), 0, e, PLAT_W("CEthernetUDP::ReceivePacket"),
                                {LogArg::Socket(socket_)});
            ReportError(e);
            return MV_E_FAILED;
        }

        plat::SocketAddress from;
        uint32_t e = 0;
        const int64_t n = ReceiveFrom(buffer, kReceiveBufferSize, &from, &e);
        // Zero is not a failure: an empty datagram from the printer counts as a reply.
        if (n < 0) {
            if (e != lastReceiveError_) {
                lastReceiveError_ = e;
                CLogWrapper::APILog(id_, PLAT_W("recv"), 0, e, PLAT_W("CEthernetUDP::ReceivePacket"),
                                    {LogArg::Socket(socket_), LogArg::Pointer(buffer),
                                     LogArg::Number(kReceiveBufferSize)});
                ReportError(e);
            }
            Reopen();
            return MV_S_OFFLINE;
        }
        // The address alone is compared, so the printer may answer from a different port.
        if (from.address != peer_.address) {
            // Not the printer: drop it and keep waiting within the same time.
            if (!strayReported_) {
                strayReported_ = true;
                CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetUDP::ReceivePacket"), PLAT_W("Foreign Sender:%08x %x"),
                                      from.address, static_cast<uint32_t>(from.port));
            }
            // Strangers may keep the socket readable without a pause, so
            // the cancel flag is looked at after every dropped datagram too.
            if (Cancelled()) return MV_E_CANCELLED;
            if (plat::ElapsedMs(t0, plat::TickCount()) >= timeout) return MV_E_TIMEOUT;
            continue;
        }
        strayReported_ = false;
        // A datagram that fills the buffer is refused, which makes kReceiveBufferSize - 1 bytes
        // the longest reply accepted.
        if (static_cast<uint64_t>(n) >= kReceiveBufferSize) return MV_E_FAILED;
        *reply = SharedBuffer::Create(buffer, static_cast<uint64_t>(n));
        return MV_OK;
    }
}

void CEthernetUDP::ReportError(uint32_t error) {
    if (!sink_) return;
    // Lives on the stack, so the sink may use it during the call but must not keep the pointer.
    uint32_t info[2] = {0, error};
    sink_->OnCommunicateEvent(MV_EVENT_CHANNEL_ERROR, 2, info, 0, nullptr);
}

uint32_t CEthernetUDP::Reopen() {
    SCOPED_LOCK(channelLock_);
    // Close releases settings_ and zeroes port_, so both are saved first. Without a copy the
    // channel stays closed.
    PortOpenParams* copy = CopyPortOpenParams(settings_);
    const uint16_t oldPort = static_cast<uint16_t>(port_.load());
    // A new socket after a failure is no new start: a cancel stays.
    const bool wasCancelled = cancelled_.load();
    Close();
    // The base open on purpose: subclass options are not set again.
    if (copy) CEthernetUDP::Open(copy, id_, oldPort);
    if (wasCancelled) cancelled_ = true;
    FreePortOpenParams(copy);
    return MV_OK;
}
