#include "net/ethernet_tcp.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "log/log_wrapper.h"
#include "platform/text.h"
#include "port/open_params.h"

namespace {

constexpr uint32_t kFailed = MV_E_FAILED;

uint32_t LastError() { return static_cast<uint32_t>(plat::SocketLastError()); }

}  // namespace

CEthernetTCP::CEthernetTCP(ICommunicateEvent* sinkArg) : sink(sinkArg), stopEvent(false) {}

CEthernetTCP::~CEthernetTCP() {
    CEthernetTCP::StopReceive();
    // StopReceive refuses when the connection is already gone; a thread
    // that is still running must end all the same before the object goes.
    stopEvent.Set();
    if (receiveThread.HasThread()) receiveThread.Wait(plat::kInfinite);
    {
        SCOPED_LOCK(socketLock);
        CloseSocketLocked();
    }
    CEthernetTCP::Close();
    SCOPED_LOCK(queueLock);
    received.clear();
}

void CEthernetTCP::CloseSocketLocked() {
    const plat::Socket s = socket.load();
    if (s == plat::kInvalidSocket) return;
    plat::SocketShutdown(s, plat::ShutdownHow::Both);
    plat::SocketClose(s);
    socket = plat::kInvalidSocket;
    connected = false;
}

uint32_t CEthernetTCP::SetSocketOption(plat::Socket s, int level, int name, int value) {
    return plat::SocketSetOptionInt(s, level, name, value) == 0 ? 0 : LastError();
}

int CEthernetTCP::WaitReadable(plat::Socket s, uint32_t timeoutMs, uint32_t* error) {
    const int w = plat::SocketWaitReadable(s, timeoutMs);
    *error = w < 0 ? LastError() : 0;
    return w;
}

bool CEthernetTCP::ThreadRunning() { return receiveThread.HasThread() && receiveThread.IsRunning(); }

uint32_t CEthernetTCP::Open(const PortOpenParams* newSettings, uint64_t newId, uint16_t newPort) {
    SCOPED_LOCK(socketLock);
    if (!newSettings || !newSettings->ethernet || !newSettings->ethernet->address) return kFailed;
    if (socket != plat::kInvalidSocket || connected) return MV_E_NOT_OPEN;
    ReleasePortOpenParams(settings);
    settings = CopyPortOpenParams(newSettings);
    if (!settings || !settings->ethernet || !settings->ethernet->address) return kFailed;
    id = newId;
    peer.port = newPort;
    peer.address = 0;

    std::string text;
    try {
        text = plat::WideToAnsi(settings->ethernet->address);
    } catch (const std::bad_alloc&) {
        return kFailed;
    }
    uint32_t address = 0;
    if (!plat::ParseDottedAddress(text.c_str(), &address) || address == 0xFFFFFFFFu) {
        CLogWrapper::APILog(id, PLAT_W("inet_addr"), 0, LastError(), PLAT_W("CEthernetTCP::Open"),
                            {LogArg(5, settings->ethernet->address)});
        return MV_E_INVALID_ARG;
    }
    peer.address = address;
    return MV_OK;
}

uint32_t CEthernetTCP::Connect() {
    // A receive thread still running would wake on the old socket as it is
    // shut down and then receive on its descriptor number, which the new
    // socket is likely to reuse: it would report a false error and clear
    // `connected` behind the new connection. It ends first (outside
    // socketLock, as in Disconnect); the caller starts it again.
    StopReceive();
    SCOPED_LOCK(socketLock);
    if (!settings) return kFailed;
    CloseSocketLocked();

    const plat::Socket s = plat::SocketOpenTcp();
    if (s == plat::kInvalidSocket) {
        const uint32_t e = LastError();
        CLogWrapper::APILog(id, PLAT_W("socket"), 0, e, PLAT_W("CEthernetTCP::Connect"));
        ReportError(e);
        return kFailed;
    }
    socket = s;

    struct Option {
        int level, name, value;
    };
    static const Option kOptions[] = {
        {plat::sockopt::kSolSocket, plat::sockopt::kSendBuffer, static_cast<int>(kPieceSize)},
        {plat::sockopt::kSolSocket, plat::sockopt::kReceiveBuffer, 0},
        {plat::sockopt::kIpProtoTcp, plat::sockopt::kTcpNoDelay, 1},
        {plat::sockopt::kSolSocket, plat::sockopt::kKeepAlive, 0},
    };
    for (const Option& o : kOptions) {
        const uint32_t e = SetSocketOption(s, o.level, o.name, o.value);
        if (e != 0) {
            CLogWrapper::APILog(id, PLAT_W("setsockopt"), 0, e, PLAT_W("CEthernetTCP::Connect"),
                                {LogArg(4, s), LogArg(0, static_cast<uint32_t>(o.level)),
                                 LogArg(0, static_cast<uint32_t>(o.name))});
            ReportError(e);
            Disconnect();
            return kFailed;
        }
    }

    if (plat::SocketConnect(s, peer) != 0 && plat::SocketLastError() != plat::sockerr::kWouldBlock) {
        const uint32_t e = LastError();
        CLogWrapper::APILog(id, PLAT_W("connect"), 0, e, PLAT_W("CEthernetTCP::Connect"), {LogArg(4, s)});
        ReportError(e);
        Disconnect();
        return MV_S_OFFLINE;
    }

    // Sends wait for writability and then must not block: a printer that
    // stops reading would otherwise hold socketLock past the time-out. The
    // socket is switched to non-blocking mode once connected (the receive
    // side only reads after a wait has found data).
    if (plat::SocketSetNonBlocking(s, true) != 0) {
        const uint32_t e = LastError();
        CLogWrapper::APILog(id, PLAT_W("ioctlsocket"), 0, e, PLAT_W("CEthernetTCP::Connect"), {LogArg(4, s)});
        ReportError(e);
        Disconnect();
        return kFailed;
    }

    // Throw away whatever the printer sends at once.
    std::unique_ptr<uint8_t[]> drain(new (std::nothrow) uint8_t[kPieceSize]);
    if (!drain) {
        Disconnect();
        return kFailed;
    }
    for (int i = 0; i < 10; ++i) {
        if (plat::SocketWaitReadable(s, 0) != 1) break;
        if (plat::SocketReceive(s, drain.get(), kPieceSize, true) == 0) break;
    }
    connected = true;
    return MV_OK;
}

uint32_t CEthernetTCP::Disconnect() {
    StopReceive();
    SCOPED_LOCK(socketLock);
    CloseSocketLocked();
    return MV_OK;
}

uint32_t CEthernetTCP::Close() {
    Disconnect();
    SCOPED_LOCK(socketLock);
    ReleasePortOpenParams(settings);
    return MV_OK;
}

uint32_t CEthernetTCP::StartReceive() {
    SCOPED_LOCK(socketLock);
    if (!settings || socket == plat::kInvalidSocket || !connected) return kFailed;
    if (ThreadRunning()) return MV_OK;
    stopEvent.Reset();
    int error = 0;
    if (!receiveThread.Start(&CEthernetTCP::ThreadEntry, this, &error)) {
        CLogWrapper::APILog(id, PLAT_W("beginthreadex"), 0xFFFFFFFFu, static_cast<uint32_t>(error),
                            PLAT_W("CEthernetTCP::StartReceive"));
        return kFailed;
    }
    return MV_OK;
}

uint32_t CEthernetTCP::StopReceive() {
    // No lock: Send may hold socketLock for its whole wait. settings is not
    // read here; a socket with a connection exists only while it is set.
    if (socket == plat::kInvalidSocket || !connected) return kFailed;
    if (!ThreadRunning()) return MV_OK;
    stopEvent.Set();
    receiveThread.Wait(plat::kInfinite);
    return MV_OK;
}

unsigned CEthernetTCP::ThreadEntry(void* argument) {
    CEthernetTCP* self = static_cast<CEthernetTCP*>(argument);
    CLogWrapper::ThreadLog(self->id, PLAT_W("CEthernetTCP::ReceiveThread"), 0);
    self->ReceiveThread();
    CLogWrapper::ThreadLog(self->id, PLAT_W("CEthernetTCP::ReceiveThread"), 1);
    return 0;
}

uint32_t CEthernetTCP::ReceiveThread() {
    if (socket == plat::kInvalidSocket || !connected) return kFailed;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPieceSize]);
    if (!buffer) return kFailed;
    if (stopEvent.Wait(0)) return MV_OK;

    for (;;) {
        const plat::Socket s = socket.load();
        // Connect replaced the socket and failed: nothing is left to read.
        if (s == plat::kInvalidSocket) return MV_OK;
        bool pause = false;
        uint32_t e = 0;
        const int w = WaitReadable(s, 1000, &e);
        if (w < 0) {
            if (e != lastReceiveError) {
                lastReceiveError = e;
                CLogWrapper::APILog(id, PLAT_W("select"), 0, e, PLAT_W("CEthernetTCP::ReceiveThread"), {LogArg(4, s)});
                ReportError(e);
            }
            pause = true;
        } else if (w == 0) {
            lastReceiveError = 0;
        } else {
            const int64_t n = plat::SocketReceive(s, buffer.get(), kPieceSize, true);
            if (n > 0) {
                lastReceiveError = 0;
                SCOPED_LOCK(queueLock);
                // An empty buffer stands in for a piece that found no memory.
                received.push_back(SharedBuffer::Create(buffer.get(), static_cast<uint64_t>(n)));
                CLogWrapper::ReadLog(id, static_cast<uint32_t>(n), buffer.get());
                dataQueued.Set();
            } else if (n == 0) {
                // The printer has closed its side; readability is reported
                // at once on every pass from now on.
                lastReceiveError = 0;
                pause = true;
            } else if (plat::SocketLastError() == plat::sockerr::kWouldBlock) {
                lastReceiveError = 0;
            } else {
                e = LastError();
                if (e != lastReceiveError) {
                    lastReceiveError = e;
                    CLogWrapper::APILog(id, PLAT_W("recv"), 0, e, PLAT_W("CEthernetTCP::ReceiveThread"),
                                        {LogArg(4, s), LogArg(200, buffer.get()), LogArg(0, kPieceSize)});
                    ReportError(e);
                }
                connected = false;
                return MV_OK;
            }
        }
        if (stopEvent.Wait(pause ? kIdlePauseMs : 0)) return MV_OK;
    }
}

uint32_t CEthernetTCP::Send(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) {
    SCOPED_LOCK(socketLock);
    if (!data || !written) return kFailed;
    const plat::Socket s = socket.load();
    if (s == plat::kInvalidSocket || !connected) {
        *written = 0;
        return MV_OK;
    }
    const int w = plat::SocketWaitWritable(s, timeout);
    if (w < 0) {
        const uint32_t e = LastError();
        if (e != lastSendError) {
            lastSendError = e;
            CLogWrapper::APILog(id, PLAT_W("select"), 0, e, PLAT_W("CEthernetTCP::Send"), {LogArg(4, s)});
            ReportError(e);
        }
        return kFailed;
    }
    if (w == 0) {
        lastSendError = 0;
        return MV_E_TIMEOUT;
    }
    const uint32_t piece = size < kPieceSize ? size : kPieceSize;
    const int64_t n = plat::SocketSend(s, data, piece, true);
    if (n >= 0) {
        *written = static_cast<uint32_t>(n);
        if (n != 0 || lastWritten != 0) CLogWrapper::WriteLog(id, *written, size, data);
        lastWritten = *written;
        lastSendError = 0;
        return MV_OK;
    }
    if (plat::SocketLastError() == plat::sockerr::kWouldBlock) {
        lastSendError = 0;
        *written = 0;
        if (lastWritten != 0) CLogWrapper::WriteLog(id, 0, size, data);
        lastWritten = 0;
        return MV_OK;
    }
    const uint32_t e = LastError();
    if (e != lastSendError) {
        lastSendError = e;
        CLogWrapper::APILog(id, PLAT_W("send"), 0, e, PLAT_W("CEthernetTCP::Send"),
                            {LogArg(4, s), LogArg(200, data), LogArg(0, piece)});
        ReportError(e);
    }
    return MV_S_OFFLINE;
}

bool CEthernetTCP::GetReceivedData(SharedBuffer* data) {
    if (!data) return false;
    SCOPED_LOCK(queueLock);
    if (received.empty()) return false;
    *data = std::move(received.front());
    received.pop_front();
    return true;
}

// Neither takes socketLock: Send holds it for its whole wait and a host Send
// loop takes it again at once, so a status poll that asks about, or drops, the
// connection of a printer gone silent would wait behind the whole job. The
// port serialises connecting and dropping itself.
bool CEthernetTCP::IsConnected() { return connected.load(); }

void CEthernetTCP::DropConnection() {
    StopReceive();
    connected.store(false);
}

uint32_t CEthernetTCP::GetHostIPAddress(uint32_t* address) {
    if (!address) return kFailed;
    const plat::Socket s = socket.load();
    if (s == plat::kInvalidSocket) return MV_S_LOCKED_BY_OTHER;
    plat::SocketAddress local;
    if (plat::SocketGetName(s, &local) != 0) {
        CLogWrapper::APILog(id, PLAT_W("getsockname"), 0, LastError(), PLAT_W("CEthernetTCP::GetHostIPAddress"),
                            {LogArg(4, s)});
        return kFailed;
    }
    // Network byte order, as the address sits in a socket address.
    const uint8_t bytes[4] = {static_cast<uint8_t>(local.address >> 24), static_cast<uint8_t>(local.address >> 16),
                              static_cast<uint8_t>(local.address >> 8), static_cast<uint8_t>(local.address)};
    std::memcpy(address, bytes, sizeof bytes);
    return MV_OK;
}

uint32_t CEthernetTCP::GetHostEndpoint(plat::SocketAddress* local) {
    if (!local) return kFailed;
    const plat::Socket s = socket.load();
    if (s == plat::kInvalidSocket) return MV_S_LOCKED_BY_OTHER;
    if (plat::SocketGetName(s, local) != 0) {
        CLogWrapper::APILog(id, PLAT_W("getsockname"), 0, LastError(), PLAT_W("CEthernetTCP::GetHostEndpoint"),
                            {LogArg(4, s)});
        return kFailed;
    }
    return MV_OK;
}

void CEthernetTCP::ReportError(uint32_t error) {
    if (!sink) return;
    uint32_t info[2] = {0, error};
    sink->OnCommunicateEvent(MV_EVENT_CHANNEL_ERROR, 2, info, 0, nullptr);
}
