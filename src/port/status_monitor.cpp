// The status monitor of CCommonPort: one thread per open port that polls the
// printer's status, collects received data and reports both to the host.
//
// Each pass makes the polls that are due, then sleeps in one wait until the
// next poll of any kind is due or a refresh or stop request arrives. Each
// kind keeps its Period; due tests and wait lengths use the same unsigned
// arithmetic (elapsed = now - start modulo 2^32, due when elapsed >=
// interval, left = interval - elapsed otherwise), so no interval, however
// large, turns the wait into a spin.
//
// Receive polls come at the transport's receive interval, or, when the
// transport gives a receive signal, when that signal is set: an idle port
// then wakes only for its status polls and idle ticks. The signal is left
// out of the wait while receive polls are suspended, so that a signal still
// set cannot end every wait at once.
//
// Stopping: a poll in progress is not cut short. Its hooks bound their own
// waits (and the Ethernet port's Close cancels the UDP requests under way
// before it stops the monitor); once a poll has returned, the thread looks
// at the stop request before it starts the next one, and leaves the loop.
#include <algorithm>

#include "log/log_wrapper.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "port/common_port.h"

namespace {

constexpr uint32_t kOwnCategory = 1;

// One kind of poll's period on the tick count: the tick it started at and
// its interval. A new period is due at once (interval 0).
class Period {
public:
    explicit Period(uint32_t start) : start_(start) {}
    // Starts again at the tick count now; the interval is read after the
    // tick, as the poll's own hook gives it.
    template <typename ReadInterval>
    void Restart(ReadInterval interval) {
        start_ = plat::TickCount();
        interval_ = interval();
    }
    bool Due(uint32_t now) const { return plat::ElapsedMs(start_, now) >= interval_; }
    // Milliseconds until due; 0 when due.
    uint32_t Left(uint32_t now) const { return plat::RemainingMs(interval_, plat::ElapsedMs(start_, now)); }

private:
    uint32_t start_;
    uint32_t interval_ = 0;
};

}  // namespace

unsigned CCommonPort::StatusThreadEntry(void* port) {
    static_cast<CCommonPort*>(port)->StatusThread();
    return 0;
}

bool CCommonPort::StopRequested() { return stopping_.load(); }

bool CCommonPort::StartMonitor() {
    stopping_.store(false);
    monitorThread_.Reset();
    if (monitorThread_.IsRunning()) return true;
    int error = 0;
    monitorEntered_.Reset();
    if (!monitorThread_.Start(&CCommonPort::StatusThreadEntry, this, &error)) {
        CLogWrapper::APILog(Id(), PLAT_W("beginthreadex"), 0xFFFFFFFFu, static_cast<uint32_t>(error),
                            PLAT_W("CCommonPort::StartMonitor"));
        return true;
    }
    // The thread calls its body through the object's table; a host that
    // deletes the port right after Open would otherwise rewrite the table
    // pointer (destructors do) while the new thread still reads it.
    monitorEntered_.Wait(kMonitorStartWaitMs);
    return true;
}

void CCommonPort::StopMonitor() {
    stopping_.store(true);
    monitorThread_.Set();
    monitorThread_.Wait(plat::kInfinite);  // returns at once when no thread was started
}

void CCommonPort::StatusThread() {
    monitorEntered_.Set();
    CLogWrapper::ThreadLog(Id(), PLAT_W("CCommonPort::StatusThread"), 0);
    statusThreadId_.store(plat::CurrentThreadId());
    const uint32_t start = plat::TickCount();
    Period status(start);
    Period receive(start);
    Period idle(start);
    busySince_.store(0);
    receiveResume_.Reset();
    // With a receive signal the receive poll is made when the signal is set
    // instead of at every receive interval (see ReceiveSignal).
    plat::EventHandle signal = ReceiveSignal();
    // The order gives the stop request precedence, then refresh requests.
    enum : int { kStop = 0, kRefresh = 1, kResume = 2, kSignal = 3 };
    const plat::EventHandle wakers[4] = {monitorThread_.StopEvent(), refreshRequest_.EventHandle(),
                                         receiveResume_.EventHandle(), signal};
    // Whether the last wait ended on a refresh request. It stands for a wait
    // of 0 ms on refreshRequest at the start of the pass: a request made
    // while a pass runs leaves the event set, so the wait at its end returns
    // at once. (Zero-time waits cost a system call each, on every pass.)
    bool refreshed = false;
    // Signal mode: a receive poll is wanted in this pass (first pass, the
    // signal or the resume event ended the wait, or the last poll found data).
    bool receiveWanted = true;

    for (;;) {
        monitorPasses_.fetch_add(1, std::memory_order_relaxed);
        CProperty* store = properties_;
        ApplyPendingSwitches();

        // Status poll: due at its interval, or at once on a refresh request.
        uint32_t now = plat::TickCount();
        bool statusPass = false;
        if (refreshed || status.Due(now)) {
            statusPass = true;
            // Reset before the switch is read: a writer that stores the
            // switch and then waits for statusIdle waits for this poll.
            statusIdle_.Reset();
            if (store != nullptr && store->IsValue(kOwnCategory, MV_PROP_STATUS_OFF, 0)) PollStatus(false);
            statusIdle_.Set();
            refreshRequest_.Reset();
            statusUpdated_.Set();
            status.Restart([this] { return GetStatusInterval(); });
            if (StopRequested()) break;
        }

        now = plat::TickCount();
        const bool idleDueNow = idle.Due(now);

        // Receive poll; one that found data is repeated at once. With a
        // signal it is also made at every status pass and idle tick, so that
        // data a transport queued without setting its signal (or that a
        // status poll produced) is still collected.
        const bool receiveDue = signal != nullptr ? receiveWanted || statusPass || idleDueNow : receive.Due(now);
        if (receiveDue) {
            receiveIdle_.Reset();
            bool got = false;
            if (ReceivingOn(store)) {
                // Reset before the read: data queued after this point either
                // is found by the read or sets the signal again.
                if (signal != nullptr) plat::EventReset(signal);
                got = PollReceive();
            }
            receiveIdle_.Set();
            receiveWanted = got;
            if (!got && signal == nullptr) {
                receive.Restart([this] { return GetReceiveInterval(); });
            }
            if (StopRequested()) break;
        }

        if (idleDueNow || idle.Due(plat::TickCount())) {
            OnIdleTick();
            idle.Restart([this] { return GetIdleInterval(); });
        }

        now = plat::TickCount();
        uint32_t wait = std::min(status.Left(now), idle.Left(now));
        size_t count = 2;
        if (signal == nullptr) {
            wait = std::min(wait, receive.Left(now));
        } else if (receiveWanted) {
            wait = 0;
        } else {
            // The signal takes part only while receive polls are made: while
            // they are suspended it may stay set, and would end every wait
            // at once. Switching receiving back on sets receiveResume.
            count = ReceivingOn(store) ? 4 : 3;
        }
        // A time-out, a refresh request or a failed wait starts the next pass.
        const int woken = plat::EventWaitAny(wakers, count, wait);
        if (woken == kStop || StopRequested()) break;
        refreshed = woken == kRefresh;
        if (woken == kResume) receiveResume_.Reset();
        if (woken == kResume || woken == kSignal) receiveWanted = true;
        // A signal the system cannot wait on would make every wait fail at
        // once: poll at the receive interval instead.
        if (woken == plat::kWaitAnyFailed && signal != nullptr) {
            signal = nullptr;
            receive = Period(plat::TickCount());
        }
    }
    statusThreadId_.store(0);
    CLogWrapper::ThreadLog(Id(), PLAT_W("CCommonPort::StatusThread"), 1);
}

bool CCommonPort::ReceivingOn(CProperty* store) {
    return store != nullptr && store->IsValue(kOwnCategory, MV_PROP_RECEIVE_OFF, 0) &&
           !store->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
}

plat::EventHandle CCommonPort::ReceiveSignal() { return nullptr; }

void CCommonPort::ApplyPendingSwitches() {}

void CCommonPort::PollStatus(bool initial) {
    uint32_t status = GetDeviceStatus();
    statusIdle_.Set();
    CProperty* store = properties_;
    if (store == nullptr) return;

    const bool busy = status == MV_STATUS_BUSY || status == 3;
    if (!initial) {
        if (store->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, status)) {
            // Unchanged. A busy spell that ended before it was reported must
            // not count for the next one, so its start is forgotten here.
            if (!busy) busySince_.store(0);
            return;
        }
        if (busy) {
            const uint32_t now = plat::TickCount();
            const uint32_t since = busySince_.load();
            if (since == 0) {
                busySince_.store(now != 0 ? now : 1);  // 0 means "none"
                return;
            }
            if (plat::ElapsedMs(since, now) < kBusyDebounceMs) return;
        } else {
            busySince_.store(0);
        }
    }
    if (SetPropertyValue(kOwnCategory, MV_PROP_PRINTER_STATUS, status, true) != MV_OK) return;
    OnCommunicateEvent(MV_EVENT_STATUS, 1, &status, 0, nullptr);
}

bool CCommonPort::PollReceive() {
    SharedBuffer data;
    const bool got = ReadData(&data);
    uint64_t length = data.Length();
    if (length > 0) {
        // Let a host that switches receiving off from inside the event go on.
        receiveIdle_.Set();
        // The event carries a 32-bit size: larger buffers go in pieces, in order.
        const uint8_t* bytes = data.Data();
        while (length > 0) {
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, 0xFFFFFFFFu));
            OnCommunicateEvent(MV_EVENT_DATA, 0, nullptr, piece, const_cast<uint8_t*>(bytes));
            bytes += piece;
            length -= piece;
        }
    }
    data.Release();
    return got;
}
