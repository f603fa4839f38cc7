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

uint32_t LastError() { return static_cast<uint32_t>(plat::SocketLastError()); }

}  // namespace

std::atomic<void (*)(const uint8_t*)> CEthernetTCP::testBeforeSend{nullptr};

CEthernetTCP::CEthernetTCP(ICommunicateEvent* sink) : sink_(sink), stopEvent_(false) {}

CEthernetTCP::~CEthernetTCP() {
    CEthernetTCP::StopReceive();
    {
        SCOPED_LOCK(socketLock_);
        CloseSocketLocked();
    }
    CEthernetTCP::Close();
    {
        SCOPED_LOCK(queueLock_);
        received_.clear();
        queuedBytes_ = 0;
    }
    plat::WakerClose(waker_.exchange(nullptr));
}

void CEthernetTCP::CloseSocketLocked() {
    const plat::Socket s = socket_.load();
    if (s == plat::kInvalidSocket) return;
    // A socket that never got connected has no sending side to shut down
    // and nothing to drain.
    const bool shut = plat::SocketShutdown(s, plat::ShutdownHow::Send) == 0;
    if (shut) Drain(s);
    // What the drain could not deliver, read before the socket goes (a
    // caller asks after the close); the FIN of the shutdown counts as one.
    plat::SendQueue q;
    if (countsAcknowledged_ && plat::SocketSendQueue(s, &q) == 0) {
        if (shut && q.unacknowledged > 0) --q.unacknowledged;
        if (shut && q.unsent > 0) --q.unsent;
        // A close that left bytes undelivered resets the connection: the
        // system would otherwise go on sending them after the close, past
        // the count the caller was given.
        if (q.unacknowledged > 0) plat::SocketSetLinger(s, true, 0);
    } else {
        q = plat::SendQueue{};
    }
    closedUnacknowledged_ = q.unacknowledged;
    closedLost_ = q.unsent;
    closedSerial_ = socketConnection_;
    plat::SocketClose(s);
    socket_ = plat::kInvalidSocket;
    connected_ = false;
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
            CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetTCP::Drain"), PLAT_W("Drain Timeout:%x"), bound);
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
        SCOPED_LOCK(queueLock_);
        if (queuedBytes_ < kQueueCap + kDrainAllowance) {
            AppendLocked(buffer, static_cast<uint32_t>(n));
        } else {
            dropped += static_cast<uint64_t>(n);
        }
    }
    if (dropped != 0) {
        CLogWrapper::ErrorLog(id_, PLAT_W("CEthernetTCP::Drain"), PLAT_W("Drain Overflow:%x"), dropped);
    }
}

void CEthernetTCP::AppendLocked(const uint8_t* bytes, uint32_t n) {
    // An empty buffer stands in for a piece that found no memory.
    received_.push_back(SharedBuffer::Create(bytes, n));
    queuedBytes_ += n;
    CLogWrapper::ReadLog(id_, n, bytes);
    dataQueued_.Set();
}

bool CEthernetTCP::WaitForQueueRoom() {
    bool reported = false;
    for (;;) {
        {
            SCOPED_LOCK(queueLock_);
            if (queuedBytes_ < kQueueCap) return true;
            queueRoom_.Reset();
            if (!reported) {
                reported = true;
                CLogWrapper::InfoLog(id_, PLAT_W("CEthernetTCP::ReceiveThread"), PLAT_W("Queue Full:%x"), queuedBytes_);
            }
        }
        // Either the stop or room in the queue ends the wait; the stop is
        // looked at again in case both were set.
        constexpr int kStopped = 0;
        constexpr int kRoom = 1;
        plat::EventHandle events[2];
        events[kStopped] = stopEvent_.EventHandle();
        events[kRoom] = queueRoom_.EventHandle();
        const int r = plat::EventWaitAny(events, 2, plat::kInfinite);
        if (r == kStopped || stopEvent_.Wait(0)) return false;
    }
}

uint32_t CEthernetTCP::SetSocketOption(plat::Socket s, int level, int name, int value) {
    return plat::SocketSetOptionInt(s, level, name, value) == 0 ? 0 : LastError();
}

int CEthernetTCP::WaitReadable(plat::Socket s, uint32_t timeoutMs, uint32_t* error) {
    plat::Waker w = waker_.load();
    const int r = plat::SocketWaitReadableOrWoken(s, w, timeoutMs);
    *error = r < 0 ? LastError() : 0;
    if (r != 2) return r;
    // Woken: the caller looks at the stop event next. Cleared first, so a
    // wake-up without a stop does not make every later wait end at once.
    plat::WakerClear(w);
    return 0;
}

bool CEthernetTCP::ThreadRunning() { return receiveThread_.HasThread() && receiveThread_.IsRunning(); }

uint32_t CEthernetTCP::Open(const PortOpenParams* settings, uint64_t id, uint16_t port) {
    SCOPED_LOCK(socketLock_);
    if (!settings || !settings->ethernet || !settings->ethernet->address) return MV_E_FAILED;
    if (socket_ != plat::kInvalidSocket || connected_) return MV_E_NOT_OPEN;
    ReleasePortOpenParams(settings_);
    settings_ = CopyPortOpenParams(settings);
    if (!settings_ || !settings_->ethernet || !settings_->ethernet->address) return MV_E_FAILED;
    id_ = id;
    peer_.port = port;
    peer_.address = 0;

    std::string text;
    try {
        text = plat::WideToAnsi(settings_->ethernet->address);
    } catch (const std::bad_alloc&) {
        return MV_E_FAILED;
    }
    uint32_t address = 0;
    if (!ParsePrinterAddress(text.c_str(), &address)) {
        CLogWrapper::APILog(id_, PLAT_W("inet_addr"), 0, LastError(), PLAT_W("CEthernetTCP::Open"),
                            {LogArg::Text(settings_->ethernet->address)});
        return MV_E_INVALID_ARG;
    }
    peer_.address = address;
    return MV_OK;
}

uint32_t CEthernetTCP::Connect() {
    // A receive thread still running would wake on the old socket as it is
    // shut down and then receive on its descriptor number, which the new
    // socket is likely to reuse: it would report a false error and clear
    // `connected_` behind the new connection. It ends first (outside
    // socketLock_, as in Disconnect); the caller starts it again.
    StopReceive();
    SCOPED_LOCK(socketLock_);
    if (!settings_) return MV_E_FAILED;
    CloseSocketLocked();

    const plat::Socket s = plat::SocketOpenTcp();
    if (s == plat::kInvalidSocket) {
        const uint32_t e = LastError();
        CLogWrapper::APILog(id_, PLAT_W("socket"), 0, e, PLAT_W("CEthernetTCP::Connect"));
        ReportError(e);
        return MV_E_FAILED;
    }
    socket_ = s;
    socketConnection_ = 0;
    // The system counts what the printer has not acknowledged: the send
    // buffer may then be the system's own (it grows with the connection),
    // since a caller subtracts what is still unacknowledged.
    plat::SendQueue probe;
    countsAcknowledged_ = plat::SocketSendQueue(s, &probe) == 0;
    closedUnacknowledged_ = 0;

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
        if (o.name == plat::sockopt::kSendBuffer && countsAcknowledged_) continue;
        const uint32_t e = SetSocketOption(s, o.level, o.name, o.value);
        if (e != 0) {
            CLogWrapper::APILog(id_, PLAT_W("setsockopt"), 0, e, PLAT_W("CEthernetTCP::Connect"),
                                {LogArg::Socket(s), LogArg::Number(static_cast<uint32_t>(o.level)),
                                 LogArg::Number(static_cast<uint32_t>(o.name))});
            ReportError(e);
            Disconnect();
            return MV_E_FAILED;
        }
    }

    // Sends wait for writability and then must not block: a printer that
    // stops reading would otherwise hold socketLock_ past the time-out. The
    // socket does not block from before the connect on (the receive side
    // only reads after a wait has found data), so that the connect is
    // waited for here, in slices that look at the caller's stop scope: a
    // closing port cuts a connect to a silent printer. The system's own
    // connect time-out still ends it otherwise.
    if (plat::SocketSetNonBlocking(s, true) != 0) {
        const uint32_t e = LastError();
        CLogWrapper::APILog(id_, PLAT_W("ioctlsocket"), 0, e, PLAT_W("CEthernetTCP::Connect"), {LogArg::Socket(s)});
        ReportError(e);
        Disconnect();
        return MV_E_FAILED;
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
        return MV_E_FAILED;
    }
    for (int i = 0; i < 10; ++i) {
        if (plat::SocketWaitReadable(s, 0) != 1) break;
        if (plat::SocketReceive(s, drain.get(), kPieceSize, true) == 0) break;
    }
    // The new serial first: whoever sees the connection sees its serial.
    NextConnection();
    socketConnection_ = ConnectionSerial();
    connected_ = true;
    return MV_OK;
}

uint32_t CEthernetTCP::WaitConnected(plat::Socket s) {
    if (plat::SocketConnect(s, peer_) == 0) return MV_OK;
    uint32_t e = LastError();
    const bool pending = e == static_cast<uint32_t>(plat::sockerr::kWouldBlock) ||
                         e == static_cast<uint32_t>(plat::sockerr::kInProgress);
    if (pending) {
        for (;;) {
            if (StopScope::Stopped()) {
                CLogWrapper::InfoLog(id_, PLAT_W("CEthernetTCP::Connect"), PLAT_W("Cancelled"));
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
    CLogWrapper::APILog(id_, PLAT_W("connect"), 0, e, PLAT_W("CEthernetTCP::Connect"), {LogArg::Socket(s)});
    ReportError(e);
    return MV_S_OFFLINE;
}

void CEthernetTCP::NextConnection() {
    // The serial never takes the value that stands for any connection, nor
    // 0, which stands for none.
    uint32_t next = connectionSerial_.fetch_add(1) + 1;
    while (next == kAnyConnection || next == 0) next = connectionSerial_.fetch_add(1) + 1;
}

uint32_t CEthernetTCP::Disconnect() {
    StopReceive();
    SCOPED_LOCK(socketLock_);
    CloseSocketLocked();
    return MV_OK;
}

uint32_t CEthernetTCP::Close() {
    Disconnect();
    SCOPED_LOCK(socketLock_);
    ReleasePortOpenParams(settings_);
    return MV_OK;
}

uint32_t CEthernetTCP::StartReceive() {
    SCOPED_LOCK(socketLock_);
    if (!settings_ || socket_ == plat::kInvalidSocket || !connected_) return MV_E_FAILED;
    if (ThreadRunning()) return MV_OK;
    if (waker_.load() == nullptr) waker_ = plat::WakerCreate();
    stopEvent_.Reset();
    plat::WakerClear(waker_.load());
    receiveThreadId_ = 0;
    int error = 0;
    if (!receiveThread_.Start(&CEthernetTCP::ThreadEntry, this, &error)) {
        CLogWrapper::APILog(id_, PLAT_W("beginthreadex"), 0xFFFFFFFFu, static_cast<uint32_t>(error),
                            PLAT_W("CEthernetTCP::StartReceive"));
        return MV_E_FAILED;
    }
    return MV_OK;
}

uint32_t CEthernetTCP::StopReceive() {
    // No lock: Send may hold socketLock_ for its whole wait. A thread is
    // joined whatever the connection's state: one that cleared `connected_`
    // after a receive failure may still be on its way out, and a Connect
    // that went on without waiting for it would find it "running" in the
    // next StartReceive and start none for the new connection.
    if (receiveThread_.HasThread()) {
        stopEvent_.Set();
        plat::WakerSignal(waker_.load());
        // An event handler on the receive thread itself (a channel error)
        // may end up here: it must not wait for its own thread.
        if (receiveThreadId_.load() != plat::CurrentThreadId()) receiveThread_.Wait(plat::kInfinite);
    }
    // settings_ is not read here; a socket with a connection exists only
    // while it is set.
    if (socket_ == plat::kInvalidSocket || !connected_) return MV_E_FAILED;
    return MV_OK;
}

unsigned CEthernetTCP::ThreadEntry(void* argument) {
    CEthernetTCP* self = static_cast<CEthernetTCP*>(argument);
    self->receiveThreadId_ = plat::CurrentThreadId();
    CLogWrapper::ThreadLog(self->id_, PLAT_W("CEthernetTCP::ReceiveThread"), 0);
    self->ReceiveThread();
    CLogWrapper::ThreadLog(self->id_, PLAT_W("CEthernetTCP::ReceiveThread"), 1);
    // Thread ids are reused: an ended thread's id must not stand for a
    // later caller of StopReceive.
    self->receiveThreadId_ = 0;
    return 0;
}

uint32_t CEthernetTCP::ReceiveThread() {
    if (socket_ == plat::kInvalidSocket || !connected_) return MV_E_FAILED;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPieceSize]);
    if (!buffer) return MV_E_FAILED;
    if (stopEvent_.Wait(0)) return MV_OK;

    // With a waker, StopReceive ends the wait at once and the time-out is
    // only a safety net; without one the thread looks at its stop event
    // in short slices.
    const uint32_t pollMs = waker_.load() != nullptr ? 1000u : 100u;
    for (;;) {
        const plat::Socket s = socket_.load();
        // Connect replaced the socket and failed: nothing is left to read.
        if (s == plat::kInvalidSocket) return MV_OK;
        // Above the cap nothing is read: the printer waits in TCP's flow
        // control until the queue has drained.
        if (!WaitForQueueRoom()) return MV_OK;
        bool pause = false;
        uint32_t e = 0;
        const int w = WaitReadable(s, pollMs, &e);
        if (w < 0) {
            if (e != lastReceiveError_) {
                lastReceiveError_ = e;
                CLogWrapper::APILog(id_, PLAT_W("select"), 0, e, PLAT_W("CEthernetTCP::ReceiveThread"),
                                    {LogArg::Socket(s)});
                ReportError(e);
            }
            pause = true;
        } else if (w == 0) {
            lastReceiveError_ = 0;
        } else {
            const int64_t n = plat::SocketReceive(s, buffer.get(), kPieceSize, true);
            if (n > 0) {
                lastReceiveError_ = 0;
                SCOPED_LOCK(queueLock_);
                AppendLocked(buffer.get(), static_cast<uint32_t>(n));
            } else if (n == 0) {
                // The printer has closed its side; readability is reported
                // at once on every pass from now on.
                lastReceiveError_ = 0;
                pause = true;
            } else if (plat::SocketLastError() == plat::sockerr::kWouldBlock) {
                lastReceiveError_ = 0;
            } else {
                e = LastError();
                if (e != lastReceiveError_) {
                    lastReceiveError_ = e;
                    CLogWrapper::APILog(id_, PLAT_W("recv"), 0, e, PLAT_W("CEthernetTCP::ReceiveThread"),
                                        {LogArg::Socket(s), LogArg::Pointer(buffer.get()), LogArg::Number(kPieceSize)});
                    ReportError(e);
                }
                connected_ = false;
                return MV_OK;
            }
        }
        if (stopEvent_.Wait(pause ? kIdlePauseMs : 0)) return MV_OK;
    }
}

uint32_t CEthernetTCP::Send(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) {
    return SendOn(kAnyConnection, timeout, data, size, written);
}

uint32_t CEthernetTCP::SendOn(uint32_t connection, uint32_t timeout, const uint8_t* data, uint32_t size,
                              uint32_t* written) {
    if (void (*hook)(const uint8_t*) = testBeforeSend.load()) hook(data);
    SCOPED_LOCK(socketLock_);
    if (!data || !written) return MV_E_FAILED;
    const plat::Socket s = socket_.load();
    // Another connection than the caller's writes nothing: its bytes would
    // reach the printer as a job of their own.
    if (s == plat::kInvalidSocket || !connected_ ||
        (connection != kAnyConnection && connection != ConnectionSerial())) {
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
            if (e != lastSendError_) {
                lastSendError_ = e;
                CLogWrapper::APILog(id_, PLAT_W("select"), 0, e, PLAT_W("CEthernetTCP::Send"), {LogArg::Socket(s)});
                ReportError(e);
            }
            return MV_E_FAILED;
        }
        if (w == 0) {
            lastSendError_ = 0;
            return MV_E_TIMEOUT;
        }
        n = plat::SocketSend(s, data, piece, true);
    }
    if (n >= 0) {
        *written = static_cast<uint32_t>(n);
        if (n != 0 || lastWritten_ != 0) CLogWrapper::WriteLog(id_, *written, size, data);
        lastWritten_ = *written;
        lastSendError_ = 0;
        return MV_OK;
    }
    if (plat::SocketLastError() == plat::sockerr::kWouldBlock) {
        lastSendError_ = 0;
        *written = 0;
        if (lastWritten_ != 0) CLogWrapper::WriteLog(id_, 0, size, data);
        lastWritten_ = 0;
        return MV_OK;
    }
    const uint32_t e = LastError();
    if (e != lastSendError_) {
        lastSendError_ = e;
        CLogWrapper::APILog(id_, PLAT_W("send"), 0, e, PLAT_W("CEthernetTCP::Send"),
                            {LogArg::Socket(s), LogArg::Pointer(data), LogArg::Number(piece)});
        ReportError(e);
    }
    return MV_S_OFFLINE;
}

uint32_t CEthernetTCP::SocketConnection() {
    SCOPED_LOCK(socketLock_);
    return socketConnection_;
}

uint64_t CEthernetTCP::Unacknowledged() { return Unacknowledged(SocketConnection()); }

uint64_t CEthernetTCP::Unacknowledged(uint32_t serial) {
    SCOPED_LOCK(socketLock_);
    if (!countsAcknowledged_) return 0;
    if (serial != socketConnection_) return serial == closedSerial_ ? closedUnacknowledged_ : 0;
    const plat::Socket s = socket_.load();
    if (s == plat::kInvalidSocket) return closedUnacknowledged_;
    plat::SendQueue q;
    return plat::SocketSendQueue(s, &q) == 0 ? q.unacknowledged : 0;
}

uint64_t CEthernetTCP::AbortConnection() { return AbortConnection(SocketConnection()); }

uint64_t CEthernetTCP::AbortConnection(uint32_t serial) {
    {
        SCOPED_LOCK(socketLock_);
        if (serial != socketConnection_) return serial == closedSerial_ && countsAcknowledged_ ? closedLost_ : 0;
    }
    StopReceive();
    SCOPED_LOCK(socketLock_);
    // A Connect in between has closed this socket already.
    if (serial != socketConnection_) return serial == closedSerial_ && countsAcknowledged_ ? closedLost_ : 0;
    const plat::Socket s = socket_.load();
    if (s == plat::kInvalidSocket) return countsAcknowledged_ ? closedLost_ : 0;
    plat::SendQueue q;
    if (!countsAcknowledged_ || plat::SocketSendQueue(s, &q) != 0) q = plat::SendQueue{};
    // A linger time of 0 makes the close send a reset and drop what was
    // never sent, instead of delivering it after the close. What was sent
    // may have reached the printer even unacknowledged (a printer that
    // resets does not acknowledge what it read last), so it stays counted.
    plat::SocketSetLinger(s, true, 0);
    plat::SocketClose(s);
    socket_ = plat::kInvalidSocket;
    connected_ = false;
    closedUnacknowledged_ = q.unacknowledged;
    closedLost_ = q.unsent;
    closedSerial_ = serial;
    NextConnection();
    CLogWrapper::InfoLog(id_, PLAT_W("CEthernetTCP::AbortConnection"), PLAT_W("Unacknowledged:%x Lost:%x"),
                         q.unacknowledged, closedLost_);
    return closedLost_;
}

bool CEthernetTCP::GetReceivedData(SharedBuffer* data) {
    if (!data) return false;
    SCOPED_LOCK(queueLock_);
    if (received_.empty()) return false;
    const uint64_t before = queuedBytes_;
    *data = std::move(received_.front());
    received_.pop_front();
    queuedBytes_ -= data->Length();
    // The receive thread waits at the cap until the queue is below it.
    if (before >= kQueueCap && queuedBytes_ < kQueueCap) queueRoom_.Set();
    return true;
}

bool CEthernetTCP::TakeReceivedData(SharedBuffer* all) {
    if (!all) return false;
    SCOPED_LOCK(queueLock_);
    if (received_.empty()) return false;
    std::vector<uint8_t> joined;
    try {
        joined.reserve(static_cast<size_t>(queuedBytes_));
    } catch (const std::exception&) {
        return false;
    }
    for (const SharedBuffer& piece : received_) {
        if (!piece.Empty()) joined.insert(joined.end(), piece.Data(), piece.Data() + piece.Length());
    }
    SharedBuffer made = SharedBuffer::Create(joined.data(), joined.size());
    if (made.Empty() && !joined.empty()) return false;
    *all = std::move(made);
    received_.clear();
    queuedBytes_ = 0;
    queueRoom_.Set();
    return true;
}

uint64_t CEthernetTCP::DiscardReceivedData() {
    SCOPED_LOCK(queueLock_);
    const uint64_t bytes = queuedBytes_;
    received_.clear();
    queuedBytes_ = 0;
    queueRoom_.Set();
    if (bytes != 0) {
        CLogWrapper::InfoLog(id_, PLAT_W("CEthernetTCP::DiscardReceivedData"), PLAT_W("Dropped:%x"), bytes);
    }
    return bytes;
}

uint64_t CEthernetTCP::QueuedBytes() {
    SCOPED_LOCK(queueLock_);
    return queuedBytes_;
}

// Neither takes socketLock_: Send holds it for its whole wait and a host Send
// loop takes it again at once, so a status poll that asks about, or drops, the
// connection of a printer gone silent would wait behind the whole job. The
// port serialises connecting and dropping itself.
bool CEthernetTCP::IsConnected() { return connected_.load(); }

void CEthernetTCP::DropConnection() {
    StopReceive();
    connected_.store(false);
    NextConnection();
}

uint32_t CEthernetTCP::GetHostIPAddress(uint32_t* address) {
    if (!address) return MV_E_FAILED;
    const plat::Socket s = socket_.load();
    if (s == plat::kInvalidSocket) return MV_S_LOCKED_BY_OTHER;
    plat::SocketAddress local;
    if (plat::SocketGetName(s, &local) != 0) {
        CLogWrapper::APILog(id_, PLAT_W("getsockname"), 0, LastError(), PLAT_W("CEthernetTCP::GetHostIPAddress"),
                            {LogArg::Socket(s)});
        return MV_E_FAILED;
    }
    // Network byte order, as the address sits in a socket address.
    const uint8_t bytes[4] = {static_cast<uint8_t>(local.address >> 24), static_cast<uint8_t>(local.address >> 16),
                              static_cast<uint8_t>(local.address >> 8), static_cast<uint8_t>(local.address)};
    std::memcpy(address, bytes, sizeof bytes);
    return MV_OK;
}

uint32_t CEthernetTCP::GetHostEndpoint(plat::SocketAddress* local) {
    if (!local) return MV_E_FAILED;
    const plat::Socket s = socket_.load();
    if (s == plat::kInvalidSocket) return MV_S_LOCKED_BY_OTHER;
    if (plat::SocketGetName(s, local) != 0) {
        CLogWrapper::APILog(id_, PLAT_W("getsockname"), 0, LastError(), PLAT_W("CEthernetTCP::GetHostEndpoint"),
                            {LogArg::Socket(s)});
        return MV_E_FAILED;
    }
    return MV_OK;
}

void CEthernetTCP::ReportError(uint32_t error) {
    if (!sink_) return;
    uint32_t info[2] = {0, error};
    sink_->OnCommunicateEvent(MV_EVENT_CHANNEL_ERROR, 2, info, 0, nullptr);
}
