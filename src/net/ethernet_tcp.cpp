#include "net/ethernet_tcp.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/stop_scope.h"
#include "log/log_wrapper.h"
#include "net/printer_address.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "port/open_params.h"

namespace {

constexpr uint32_t kFailed = MV_E_FAILED;

uint32_t LastError() { return static_cast<uint32_t>(plat::SocketLastError()); }

}  // namespace

std::atomic<void (*)(const uint8_t*)> CEthernetTCP::testBeforeSend{nullptr};

CEthernetTCP::CEthernetTCP(ICommunicateEvent* sinkArg) : sink(sinkArg), stopEvent(false) {}

CEthernetTCP::~CEthernetTCP() {
    CEthernetTCP::StopReceive();
    {
        SCOPED_LOCK(socketLock);
        CloseSocketLocked();
    }
    CEthernetTCP::Close();
    {
        SCOPED_LOCK(queueLock);
        received.clear();
        queuedBytes = 0;
    }
    plat::WakerClose(waker.exchange(nullptr));
}

void CEthernetTCP::CloseSocketLocked() {
    const plat::Socket s = socket.load();
    if (s == plat::kInvalidSocket) return;
    // A socket that never got connected has no sending side to shut down
    // and nothing to drain.
    const bool shut = plat::SocketShutdown(s, plat::ShutdownHow::Send) == 0;
    if (shut) Drain(s);
    // What the drain could not deliver, read before the socket goes (a
    // caller asks after the close); the FIN of the shutdown counts as one.
    plat::SendQueue q;
    if (countsAcknowledged && plat::SocketSendQueue(s, &q) == 0) {
        if (shut && q.unacknowledged > 0) --q.unacknowledged;
        if (shut && q.unsent > 0) --q.unsent;
        // A close that left bytes undelivered resets the connection: the
        // system would otherwise go on sending them after the close, past
        // the count the caller was given.
        if (q.unacknowledged > 0) plat::SocketSetLinger(s, true, 0);
    } else {
        q = plat::SendQueue{};
    }
    closedUnacknowledged = q.unacknowledged;
    closedLost = q.unsent;
    closedSerial = socketConnection;
    plat::SocketClose(s);
    socket = plat::kInvalidSocket;
    connected = false;
    NextConnection();
}

void CEthernetTCP::Drain(plat::Socket s) {
    const uint32_t bound = DrainBoundMs();
    const uint32_t t0 = plat::TickCount();
    uint8_t buffer[kPieceSize];
    uint64_t dropped = 0;
    for (;;) {
        const uint32_t elapsed = plat::ElapsedMs(t0, plat::TickCount());
        if (elapsed >= bound) {
            // Closing now with bytes still arriving resets the connection:
            // what the printer has not taken yet may be lost.
            CLogWrapper::ErrorLog(id, PLAT_W("CEthernetTCP::Drain"), PLAT_W("Drain Timeout:%x"), bound);
            break;
        }
        const int w = plat::SocketWaitReadable(s, plat::RemainingMs(bound, elapsed));
        if (w < 0) break;
        if (w == 0) continue;
        const int64_t n = plat::SocketReceive(s, buffer, kPieceSize, true);
        // 0: the printer has read everything and closed its side.
        if (n == 0) break;
        if (n < 0) {
            if (plat::SocketLastError() == plat::sockerr::kWouldBlock) continue;
            // The printer reset the connection: nothing more will come.
            break;
        }
        SCOPED_LOCK(queueLock);
        if (queuedBytes < kQueueCap + kDrainAllowance) {
            AppendLocked(buffer, static_cast<uint32_t>(n));
        } else {
            dropped += static_cast<uint64_t>(n);
        }
    }
    if (dropped != 0) {
        CLogWrapper::ErrorLog(id, PLAT_W("CEthernetTCP::Drain"), PLAT_W("Drain Overflow:%x"), dropped);
    }
}

void CEthernetTCP::AppendLocked(const uint8_t* bytes, uint32_t n) {
    // An empty buffer stands in for a piece that found no memory.
    received.push_back(SharedBuffer::Create(bytes, n));
    queuedBytes += n;
    CLogWrapper::ReadLog(id, n, bytes);
    dataQueued.Set();
}

bool CEthernetTCP::WaitForQueueRoom() {
    bool reported = false;
    for (;;) {
        {
            SCOPED_LOCK(queueLock);
            if (queuedBytes < kQueueCap) return true;
            queueRoom.Reset();
            if (!reported) {
                reported = true;
                CLogWrapper::InfoLog(id, PLAT_W("CEthernetTCP::ReceiveThread"), PLAT_W("Queue Full:%x"), queuedBytes);
            }
        }
        const plat::EventHandle events[2] = {stopEvent.EventHandle(), queueRoom.EventHandle()};
        const int r = plat::EventWaitAny(events, 2, plat::kInfinite);
        if (r == 0 || stopEvent.Wait(0)) return false;
    }
}

uint32_t CEthernetTCP::SetSocketOption(plat::Socket s, int level, int name, int value) {
    return plat::SocketSetOptionInt(s, level, name, value) == 0 ? 0 : LastError();
}

int CEthernetTCP::WaitReadable(plat::Socket s, uint32_t timeoutMs, uint32_t* error) {
    plat::Waker w = waker.load();
    const int r = plat::SocketWaitReadableOrWoken(s, w, timeoutMs);
    *error = r < 0 ? LastError() : 0;
    if (r != 2) return r;
    // Woken: the caller looks at the stop event next. Cleared first, so a
    // wake-up without a stop does not make every later wait end at once.
    plat::WakerClear(w);
    return 0;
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
    if (!ParsePrinterAddress(text.c_str(), &address)) {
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
    socketConnection = 0;
    // The system counts what the printer has not acknowledged: the send
    // buffer may then be the system's own (it grows with the connection),
    // since a caller subtracts what is still unacknowledged.
    plat::SendQueue probe;
    countsAcknowledged = plat::SocketSendQueue(s, &probe) == 0;
    closedUnacknowledged = 0;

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
        if (o.name == plat::sockopt::kSendBuffer && countsAcknowledged) continue;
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

    // Sends wait for writability and then must not block: a printer that
    // stops reading would otherwise hold socketLock past the time-out. The
    // socket does not block from before the connect on (the receive side
    // only reads after a wait has found data), so that the connect is
    // waited for here, in slices that look at the caller's stop scope: a
    // closing port cuts a connect to a silent printer. The system's own
    // connect time-out still ends it otherwise.
    if (plat::SocketSetNonBlocking(s, true) != 0) {
        const uint32_t e = LastError();
        CLogWrapper::APILog(id, PLAT_W("ioctlsocket"), 0, e, PLAT_W("CEthernetTCP::Connect"), {LogArg(4, s)});
        ReportError(e);
        Disconnect();
        return kFailed;
    }
    const uint32_t connectResult = WaitConnected(s);
    if (connectResult != MV_OK) {
        Disconnect();
        return connectResult;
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
    // The new serial first: whoever sees the connection sees its serial.
    NextConnection();
    socketConnection = ConnectionSerial();
    connected = true;
    return MV_OK;
}

uint32_t CEthernetTCP::WaitConnected(plat::Socket s) {
    if (plat::SocketConnect(s, peer) == 0) return MV_OK;
    uint32_t e = LastError();
    const bool pending = e == static_cast<uint32_t>(plat::sockerr::kWouldBlock) ||
                         e == static_cast<uint32_t>(plat::sockerr::kInProgress);
    if (pending) {
        for (;;) {
            if (StopScope::Stopped()) {
                CLogWrapper::InfoLog(id, PLAT_W("CEthernetTCP::Connect"), PLAT_W("Cancelled"));
                return MV_E_CANCELLED;
            }
            const int w = plat::SocketWaitWritable(s, StopScope::kSliceMs);
            if (w == 0) continue;
            if (w < 0) {
                e = LastError();
                break;
            }
            const int outcome = plat::SocketPendingError(s);
            if (outcome == 0) return MV_OK;
            e = outcome < 0 ? LastError() : static_cast<uint32_t>(outcome);
            break;
        }
    }
    CLogWrapper::APILog(id, PLAT_W("connect"), 0, e, PLAT_W("CEthernetTCP::Connect"), {LogArg(4, s)});
    ReportError(e);
    return MV_S_OFFLINE;
}

void CEthernetTCP::NextConnection() {
    // The serial never takes the value that stands for any connection, nor
    // 0, which stands for none.
    uint32_t next = connectionSerial.fetch_add(1) + 1;
    while (next == kAnyConnection || next == 0) next = connectionSerial.fetch_add(1) + 1;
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
    if (waker.load() == nullptr) waker = plat::WakerCreate();
    stopEvent.Reset();
    plat::WakerClear(waker.load());
    receiveThreadId = 0;
    int error = 0;
    if (!receiveThread.Start(&CEthernetTCP::ThreadEntry, this, &error)) {
        CLogWrapper::APILog(id, PLAT_W("beginthreadex"), 0xFFFFFFFFu, static_cast<uint32_t>(error),
                            PLAT_W("CEthernetTCP::StartReceive"));
        return kFailed;
    }
    return MV_OK;
}

uint32_t CEthernetTCP::StopReceive() {
    // No lock: Send may hold socketLock for its whole wait. A thread is
    // joined whatever the connection's state: one that cleared `connected`
    // after a receive failure may still be on its way out, and a Connect
    // that went on without waiting for it would find it "running" in the
    // next StartReceive and start none for the new connection.
    if (receiveThread.HasThread()) {
        stopEvent.Set();
        plat::WakerSignal(waker.load());
        // An event handler on the receive thread itself (a channel error)
        // may end up here: it must not wait for its own thread.
        if (receiveThreadId.load() != plat::CurrentThreadId()) receiveThread.Wait(plat::kInfinite);
    }
    // settings is not read here; a socket with a connection exists only
    // while it is set.
    if (socket == plat::kInvalidSocket || !connected) return kFailed;
    return MV_OK;
}

unsigned CEthernetTCP::ThreadEntry(void* argument) {
    CEthernetTCP* self = static_cast<CEthernetTCP*>(argument);
    self->receiveThreadId = plat::CurrentThreadId();
    CLogWrapper::ThreadLog(self->id, PLAT_W("CEthernetTCP::ReceiveThread"), 0);
    self->ReceiveThread();
    CLogWrapper::ThreadLog(self->id, PLAT_W("CEthernetTCP::ReceiveThread"), 1);
    // Thread ids are reused: an ended thread's id must not stand for a
    // later caller of StopReceive.
    self->receiveThreadId = 0;
    return 0;
}

uint32_t CEthernetTCP::ReceiveThread() {
    if (socket == plat::kInvalidSocket || !connected) return kFailed;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPieceSize]);
    if (!buffer) return kFailed;
    if (stopEvent.Wait(0)) return MV_OK;

    // With a waker, StopReceive ends the wait at once and the time-out is
    // only a safety net; without one the thread looks at its stop event
    // in short slices.
    const uint32_t pollMs = waker.load() != nullptr ? 1000u : 100u;
    for (;;) {
        const plat::Socket s = socket.load();
        // Connect replaced the socket and failed: nothing is left to read.
        if (s == plat::kInvalidSocket) return MV_OK;
        // Above the cap nothing is read: the printer waits in TCP's flow
        // control until the queue has drained.
        if (!WaitForQueueRoom()) return MV_OK;
        bool pause = false;
        uint32_t e = 0;
        const int w = WaitReadable(s, pollMs, &e);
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
                AppendLocked(buffer.get(), static_cast<uint32_t>(n));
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
    return SendOn(kAnyConnection, timeout, data, size, written);
}

uint32_t CEthernetTCP::SendOn(uint32_t connection, uint32_t timeout, const uint8_t* data, uint32_t size,
                              uint32_t* written) {
    if (void (*hook)(const uint8_t*) = testBeforeSend.load()) hook(data);
    SCOPED_LOCK(socketLock);
    if (!data || !written) return kFailed;
    const plat::Socket s = socket.load();
    // Another connection than the caller's writes nothing: its bytes would
    // reach the printer as a job of their own.
    if (s == plat::kInvalidSocket || !connected || (connection != kAnyConnection && connection != ConnectionSerial())) {
        *written = 0;
        return MV_OK;
    }
    const uint32_t limit = PieceLimit();
    const uint32_t piece = size < limit ? size : limit;
    // The socket does not block: the piece is offered at once, and only when
    // the send buffer is full does the call wait for room and offer it again.
    int64_t n = plat::SocketSend(s, data, piece, true);
    if (n < 0 && plat::SocketLastError() == plat::sockerr::kWouldBlock) {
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
        n = plat::SocketSend(s, data, piece, true);
    }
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

uint32_t CEthernetTCP::SocketConnection() {
    SCOPED_LOCK(socketLock);
    return socketConnection;
}

uint64_t CEthernetTCP::Unacknowledged() { return Unacknowledged(SocketConnection()); }

uint64_t CEthernetTCP::Unacknowledged(uint32_t serial) {
    SCOPED_LOCK(socketLock);
    if (!countsAcknowledged) return 0;
    if (serial != socketConnection) return serial == closedSerial ? closedUnacknowledged : 0;
    const plat::Socket s = socket.load();
    if (s == plat::kInvalidSocket) return closedUnacknowledged;
    plat::SendQueue q;
    return plat::SocketSendQueue(s, &q) == 0 ? q.unacknowledged : 0;
}

uint64_t CEthernetTCP::AbortConnection() { return AbortConnection(SocketConnection()); }

uint64_t CEthernetTCP::AbortConnection(uint32_t serial) {
    {
        SCOPED_LOCK(socketLock);
        if (serial != socketConnection) return serial == closedSerial && countsAcknowledged ? closedLost : 0;
    }
    StopReceive();
    SCOPED_LOCK(socketLock);
    // A Connect in between has closed this socket already.
    if (serial != socketConnection) return serial == closedSerial && countsAcknowledged ? closedLost : 0;
    const plat::Socket s = socket.load();
    if (s == plat::kInvalidSocket) return countsAcknowledged ? closedLost : 0;
    plat::SendQueue q;
    if (!countsAcknowledged || plat::SocketSendQueue(s, &q) != 0) q = plat::SendQueue{};
    // A linger time of 0 makes the close send a reset and drop what was
    // never sent, instead of delivering it after the close. What was sent
    // may have reached the printer even unacknowledged (a printer that
    // resets does not acknowledge what it read last), so it stays counted.
    plat::SocketSetLinger(s, true, 0);
    plat::SocketClose(s);
    socket = plat::kInvalidSocket;
    connected = false;
    closedUnacknowledged = q.unacknowledged;
    closedLost = q.unsent;
    closedSerial = serial;
    NextConnection();
    CLogWrapper::InfoLog(id, PLAT_W("CEthernetTCP::AbortConnection"), PLAT_W("Unacknowledged:%x Lost:%x"),
                         q.unacknowledged, closedLost);
    return closedLost;
}

bool CEthernetTCP::GetReceivedData(SharedBuffer* data) {
    if (!data) return false;
    SCOPED_LOCK(queueLock);
    if (received.empty()) return false;
    const uint64_t before = queuedBytes;
    *data = std::move(received.front());
    received.pop_front();
    queuedBytes -= data->Length();
    // The receive thread waits at the cap until the queue is below it.
    if (before >= kQueueCap && queuedBytes < kQueueCap) queueRoom.Set();
    return true;
}

bool CEthernetTCP::TakeReceivedData(SharedBuffer* all) {
    if (!all) return false;
    SCOPED_LOCK(queueLock);
    if (received.empty()) return false;
    std::vector<uint8_t> joined;
    try {
        joined.reserve(static_cast<size_t>(queuedBytes));
    } catch (const std::exception&) {
        return false;
    }
    for (const SharedBuffer& piece : received) {
        if (!piece.Empty()) joined.insert(joined.end(), piece.Data(), piece.Data() + piece.Length());
    }
    SharedBuffer made = SharedBuffer::Create(joined.data(), joined.size());
    if (made.Empty() && !joined.empty()) return false;
    *all = std::move(made);
    received.clear();
    queuedBytes = 0;
    queueRoom.Set();
    return true;
}

uint64_t CEthernetTCP::DiscardReceivedData() {
    SCOPED_LOCK(queueLock);
    const uint64_t bytes = queuedBytes;
    received.clear();
    queuedBytes = 0;
    queueRoom.Set();
    if (bytes != 0) {
        CLogWrapper::InfoLog(id, PLAT_W("CEthernetTCP::DiscardReceivedData"), PLAT_W("Dropped:%x"), bytes);
    }
    return bytes;
}

uint64_t CEthernetTCP::QueuedBytes() {
    SCOPED_LOCK(queueLock);
    return queuedBytes;
}

// Neither takes socketLock: Send holds it for its whole wait and a host Send
// loop takes it again at once, so a status poll that asks about, or drops, the
// connection of a printer gone silent would wait behind the whole job. The
// port serialises connecting and dropping itself.
bool CEthernetTCP::IsConnected() { return connected.load(); }

void CEthernetTCP::DropConnection() {
    StopReceive();
    connected.store(false);
    NextConnection();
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
