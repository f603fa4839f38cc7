// The Rova model's data path: lock and connect, write within the printer's
// free buffer, wait for completion, read, keep-alive and reset.
#include "device/rova_device.h"

#include <cstring>

#include "base/stop_scope.h"
#include "log/log_wrapper.h"
#include "net/communicate_ethernet.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "port/property.h"
#include "snmp/snmp_codec.h"

namespace {

constexpr uint32_t kOwnCategory = 1;

uint32_t ReadBigEndian(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

CRovaDevice::CRovaDevice(CPropertyEthernet* properties, CCommunicateEthernet* channels, const PortOpenParams* settings,
                         uint64_t id, std::atomic<uint8_t>* cancelFlag)
    : CEthernetDevice(properties, channels, settings, id, cancelFlag) {}

CRovaDevice::~CRovaDevice() {
    StopCreditThread();
    SCOPED_LOCK(receiveLock_);
    pendingData_.Release();
    lastOidValue_.Release();
}

uint32_t CRovaDevice::GetCapability() { return kCapability; }

bool CRovaDevice::Cancelled() const { return cancelFlag_ != nullptr && cancelFlag_->load() == 1; }

void CRovaDevice::SignalReceive() {
    if (!channels_) return;
    const plat::EventHandle signal = channels_->DataQueuedEvent();
    if (signal) plat::EventSet(signal);
}

uint32_t CRovaDevice::Lock() {
    SCOPED_LOCK(deviceLock_);
    if (!properties_ || !channels_) return MV_E_FAILED;
    oidTimeouts_ = 0;  // the SNMP value is asked for again
    if (channels_->IsConnected()) return MV_OK;
    if (properties_->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) return MV_S_OFFLINE;

    uint32_t state = MV_LOCK_NONE;
    plat::wstring owner;
    uint32_t r = QueryLockOwner(&state, plat::kInfinite, &owner);
    if (r != MV_OK) return r;
    if (state != MV_LOCK_NONE) {
        CLogWrapper::InfoLog(id_, PLAT_W("Lock Used1"), PLAT_W("%s"), owner);
        return state == MV_LOCK_OURS ? kOwnerIsThisComputer : MV_S_LOCKED_BY_OTHER;
    }

    // What an earlier connection brought (the port drops a connection and
    // locks again) goes to the host before anything of the new one,
    // including the status piece below: Connect closes and drains its
    // socket into the queue before the new connection receives anything,
    // and that queue is taken over at once.
    r = channels_->Connect();
    KeepQueuedData();
    if (r != MV_OK) return r;

    // The printer takes its lock when the connection arrives and names the
    // new owner only after a delay of its own.
    for (uint32_t wait : kOwnerWaitsMs) {
        if (!StopScope::Sleep(wait)) {
            // The port is closing: its Close waits for this lock.
            channels_->Disconnect();
            return MV_E_CANCELLED;
        }
        r = QueryLockOwner(&state, plat::kInfinite, &owner);
        if (r != MV_OK) {
            channels_->Disconnect();
            return r;
        }
        if (state == MV_LOCK_NONE) continue;
        if (state != MV_LOCK_OURS) break;
        // The host's received data starts with the printer's current status.
        uint32_t status = 0;
        QueryStatus(&status, true);
        r = channels_->StartReceive();
        if (r == MV_OK) {
            lastKeepAlive_ = plat::TickCount();
            return MV_OK;
        }
        channels_->Disconnect();
        return r;
    }
    CLogWrapper::ErrorLog(id_, PLAT_W("Lock Used2"), PLAT_W("%s"), owner);
    channels_->Disconnect();
    return MV_S_LOCKED_BY_OTHER;
}

bool CRovaDevice::KeepQueuedData() {
    bool pending = false;
    {
        SCOPED_LOCK(receiveLock_);
        // What the receive thread queued before the disconnection is still
        // the host's: it goes out through ReadData like the status pieces.
        // The whole queue comes as one buffer, so keeping it costs one copy
        // however many pieces it holds.
        SharedBuffer queued;
        if (channels_->TakeReceivedData(&queued)) {
            SharedBuffer joined = ConcatBuffers(pendingData_, queued);
            if (joined.Empty()) {
                // Out of memory: the bytes cannot be kept; say so.
                CLogWrapper::ErrorLog(id_, PLAT_W("CRovaDevice::Unlock"), PLAT_W("Pending data %x lost"),
                                      static_cast<uint32_t>(queued.Length()));
            } else {
                pendingData_ = std::move(joined);
            }
        }
        pending = !pendingData_.Empty();
    }
    return pending;
}

uint32_t CRovaDevice::Unlock() {
    if (!properties_ || !channels_) return MV_E_FAILED;
    channels_->StopReceive();
    const uint32_t r = channels_->Disconnect();
    const bool pending = KeepQueuedData();
    {
        SCOPED_LOCK(receiveLock_);
        lastStatusWord1_ = kNotAvailable;
        lastStatusWord2_ = kNotAvailable;
        lastStatusWord3_ = kNotAvailable;
        lastOidValue_.Release();
    }
    if (pending) SignalReceive();
    return r;
}

bool CRovaDevice::ReadData(SharedBuffer* data) {
    SCOPED_LOCK(deviceLock_);
    if (!properties_ || !channels_ || !data) return false;
    const bool connected = channels_->IsConnected();
    // A connection that failed leaves its queue behind: it comes before any
    // status piece taken over from now on.
    if (!connected) KeepQueuedData();
    {
        SCOPED_LOCK(receiveLock_);
        if (!connected || !pendingData_.Empty()) {
            if (pendingData_.Empty()) return false;
            *data = std::move(pendingData_);
            pendingData_.Release();
            return true;
        }
    }
    const bool got = channels_->GetReceivedData(data);
    const uint32_t now = plat::TickCount();
    if (plat::ElapsedMs(lastKeepAlive_, now) >= kKeepAliveMs) {
        SendKeepAlive(plat::kInfinite);
        lastKeepAlive_ = plat::TickCount();
    }
    return got;
}

uint32_t CRovaDevice::WriteData(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) {
    if (!data || !written || !channels_) return MV_E_FAILED;
    *written = 0;
    if (!channels_->IsConnected()) return MV_OK;
    if (channels_->CountsAcknowledged()) return WriteByCredit(timeout, data, size, written);
    // Without the system's count of unacknowledged bytes nothing tells how
    // many written bytes are still on their way: one query per piece.
    const uint32_t t0 = plat::TickCount();
    uint32_t capacity = 0, pending = 0;
    if (QueryBufferState(&capacity, &pending, plat::kInfinite) != MV_OK) return MV_OK;
    // Unsigned on purpose: a printer reporting more pending than capacity
    // gets a full piece, and TCP holds the rest back.
    uint32_t n = capacity - pending;
    if (size < n) n = size;
    if (kMaxPiece < n) n = kMaxPiece;
    if (n == 0) return MV_OK;
    const uint32_t left = plat::RemainingMs(timeout, plat::ElapsedMs(t0, plat::TickCount()));
    return channels_->SendOn(SendConnection(), left, data, n, written);
}

void CRovaDevice::TakeAnswerLocked() {
    if (!answer_.fresh) return;
    answer_.fresh = false;
    if (answer_.epoch != creditEpoch_ || answer_.result != MV_OK) return;
    // Free space the answer leaves once the bytes on their way have landed;
    // a printer that reports more pending than capacity has none.
    const uint64_t used = uint64_t{answer_.pending} + answer_.unacknowledged;
    const uint64_t room = answer_.capacity > used ? answer_.capacity - used : 0;
    creditEnd_ = answer_.written + room;
    creditGrant_ = room;
    haveCredit_ = true;
}

bool CRovaDevice::AskLocked() {
    if (!creditThreadAlive_) {
        // An ended thread may still be on its way out.
        if (creditThread_.HasThread()) creditThread_.Wait(plat::kInfinite);
        if (!creditThread_.Start(&CRovaDevice::CreditThreadEntry, this)) return false;
        creditThreadAlive_ = true;
    }
    askedFor_.written = writtenTotal_;
    askedFor_.unacknowledged = channels_->Unacknowledged();
    askedFor_.epoch = creditEpoch_;
    creditAsked_ = true;
    creditAnswered_.Reset();
    creditWanted_.Set();
    return true;
}

unsigned CRovaDevice::CreditThreadEntry(void* device) {
    static_cast<CRovaDevice*>(device)->CreditThread();
    return 0;
}

void CRovaDevice::CreditThread() {
    // The events by the index EventWaitAny returns for them.
    constexpr int kStopEvent = 0, kWantedEvent = 1;
    const plat::EventHandle events[] = {creditThread_.StopEvent(), creditWanted_.EventHandle()};
    for (;;) {
        const int r = plat::EventWaitAny(events, 2, kCreditIdleMs);
        CreditAnswer request;
        {
            SCOPED_LOCK(creditLock_);
            if (r == kStopEvent || (!creditAsked_ && r != kWantedEvent)) {
                // Stopped, or idle (the wait timed out or failed) with no
                // request: a later request starts a new thread.
                creditThreadAlive_ = false;
                creditAsked_ = false;
                creditAnswered_.Set();
                return;
            }
            creditWanted_.Reset();
            if (!creditAsked_) continue;
            request = askedFor_;
        }
        uint32_t capacity = 0, pending = 0;
        const uint32_t result = QueryBufferState(&capacity, &pending, plat::kInfinite);
        SCOPED_LOCK(creditLock_);
        answer_ = request;
        answer_.fresh = true;
        answer_.result = result;
        answer_.capacity = capacity;
        answer_.pending = pending;
        creditAsked_ = false;
        creditAnswered_.Set();
    }
}

void CRovaDevice::StopCreditThread() {
    creditThread_.Set();
    if (creditThread_.HasThread()) creditThread_.Wait(plat::kInfinite);
}

uint32_t CRovaDevice::WriteByCredit(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) {
    const uint32_t t0 = plat::TickCount();
    uint64_t credit = 0;
    {
        SCOPED_LOCK(creditLock_);
        TakeAnswerLocked();
        credit = haveCredit_ && creditEnd_ > writtenTotal_ ? creditEnd_ - writtenTotal_ : 0;
        // Ask again while half of the credit is still there: the answer
        // comes back while the rest is written.
        if (!creditAsked_ && (!haveCredit_ || credit <= creditGrant_ / 2) && !AskLocked()) return MV_OK;
    }
    if (credit == 0) {
        // Nothing may be written before the answer: wait for it.
        creditAnswered_.Wait(plat::RemainingMs(timeout, plat::ElapsedMs(t0, plat::TickCount())));
        SCOPED_LOCK(creditLock_);
        TakeAnswerLocked();
        credit = haveCredit_ && creditEnd_ > writtenTotal_ ? creditEnd_ - writtenTotal_ : 0;
        if (credit == 0) return MV_OK;
    }
    uint64_t n = credit;
    if (size < n) n = size;
    const uint32_t limit = channels_->PieceLimit();
    if (limit < n) n = limit;
    const uint32_t left = plat::RemainingMs(timeout, plat::ElapsedMs(t0, plat::TickCount()));
    const uint32_t r = channels_->SendOn(SendConnection(), left, data, static_cast<uint32_t>(n), written);
    SCOPED_LOCK(creditLock_);
    writtenTotal_ += *written;
    return r;
}

void CRovaDevice::EndWrites() {
    // A query still under way would meet CheckFinishSending's own queries
    // and, at a close, a bundle going away.
    creditAnswered_.Wait(plat::kInfinite);
    SCOPED_LOCK(creditLock_);
    ++creditEpoch_;
    haveCredit_ = false;
    answer_.fresh = false;
}

// Waits until the printer's buffer is empty. The printer must keep taking
// it: when pending has fallen by less than one piece over the Send's limit
// (the printer prints nothing, or almost nothing), the wait ends with a
// time-out. A printer whose buffer state could not be read since the last
// answer did not say it has the data, so the busy rule does not end the
// wait with success then. The next query comes sooner while pending falls
// (at about the time it should reach 0), never later than 100 ms.
uint32_t CRovaDevice::CheckFinishSending(uint32_t limit, uint32_t* remaining) {
    const bool limited = limit != kNoSendLimit;
    bool busyStarted = false;
    uint32_t busySince = 0;
    uint32_t pending = 0;      // the last answer
    uint32_t held = 0;         // what the last query said is held (0 when it failed)
    bool known = false;        // pending holds an answer of the printer
    bool failedSince = false;  // a query failed since the last answer
    uint32_t mark = 0;         // pending when progress was last seen
    uint32_t markAt = plat::TickCount();
    uint32_t lastAt = markAt;
    uint32_t sleepMs = kFinishFirstPollMs;
    while (!Cancelled()) {
        uint64_t status = MV_STATUS_ONLINE;
        if (properties_ && properties_->GetValue(kOwnCategory, MV_PROP_PRINTER_STATUS, &status, true) != MV_OK)
            status = MV_STATUS_ONLINE;
        if (status == MV_STATUS_OFFLINE) return MV_S_OFFLINE;
        if (status == MV_STATUS_BUSY) {
            const uint32_t now = plat::TickCount();
            if (!busyStarted) {
                busyStarted = true;
                busySince = now;
            } else if (plat::ElapsedMs(busySince, now) > kFinishBusyLimitMs) {
                CLogWrapper::InfoLog(id_, PLAT_W("CRovaDevice::CheckFinishSending"), PLAT_W("Timeout"));
                if (!failedSince) return MV_OK;
                if (remaining) *remaining = held;
                return MV_E_TIMEOUT;
            }
        } else {
            busyStarted = false;
        }
        uint32_t capacity = 0, answer = 0;
        const uint32_t now = plat::TickCount();
        if (QueryBufferState(&capacity, &answer, plat::kInfinite) == MV_OK) {
            if (answer == 0) return MV_OK;
            const uint32_t previous = pending;
            const bool falling = known && answer < previous;
            if (!known || answer > mark || mark - answer >= kMaxPiece) {
                mark = answer;
                markAt = now;
            }
            if (falling) {
                // At the rate just seen, when the buffer should be empty.
                const uint64_t span = plat::ElapsedMs(lastAt, now) == 0 ? 1 : plat::ElapsedMs(lastAt, now);
                const uint64_t eta = uint64_t(answer) * span / (previous - answer);
                sleepMs = static_cast<uint32_t>(eta < kFinishMinPollMs ? kFinishMinPollMs
                                                : eta > kFinishPollMs  ? kFinishPollMs
                                                                       : eta);
            } else {
                sleepMs = sleepMs * 2 > kFinishPollMs ? kFinishPollMs : sleepMs * 2;
            }
            pending = answer;
            held = answer;
            known = true;
            failedSince = false;
            lastAt = now;
        } else {
            failedSince = true;
            held = 0;
            sleepMs = kFinishPollMs;
        }
        // A busy printer is judged by the busy rule above.
        if (limited && !busyStarted && plat::ElapsedMs(markAt, plat::TickCount()) >= limit) {
            CLogWrapper::InfoLog(id_, PLAT_W("CRovaDevice::CheckFinishSending"), PLAT_W("No Progress:%x"), pending);
            if (remaining) *remaining = held;
            return MV_E_TIMEOUT;
        }
        plat::SleepMs(sleepMs);
    }
    if (remaining) *remaining = held;
    return MV_E_CANCELLED;
}

uint32_t CRovaDevice::Reset(uint32_t timeout) {
    if (!channels_ || !properties_) return MV_E_FAILED;
    if (properties_->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) return MV_S_OFFLINE;
    const uint32_t r = SendResetRequest(timeout);
    if (r != MV_OK) return r;
    if (!properties_->IsValue(kOwnCategory, MV_PROP_LOCK_STATE, MV_LOCK_OURS)) return MV_OK;
    // While the port holds the lock, wait until the printer goes down for
    // its reset (it stops answering), for at most a few seconds.
    const uint32_t t0 = plat::TickCount();
    for (;;) {
        if (SendKeepAlive(plat::kInfinite) != MV_OK) break;
        if (!StopScope::Sleep(kResetKeepAliveMs)) break;
        if (plat::ElapsedMs(t0, plat::TickCount()) >= kResetWaitMs) break;
    }
    // A closing port cut the wait (or the keep-alive under it).
    return StopScope::Stopped() ? MV_E_CANCELLED : MV_OK;
}

uint32_t CRovaDevice::PrepareSend(uint32_t mode, uint32_t timeout) {
    if (!extendedStatus_) return MV_OK;
    if (!channels_) return MV_E_FAILED;
    const uint8_t byte = mode == 1 ? 1 : 0;
    SharedBuffer reply;
    const uint32_t r = channels_->ControlRequest(timeout, kCmdSendMode, kCommand, &byte, 1, &reply);
    if (r != MV_OK && r != MV_E_NOT_OPEN) return MV_E_FAILED;
    return reply.Length() == 1 && reply.Data()[0] == byte ? MV_OK : MV_E_FAILED;
}

uint32_t CRovaDevice::SendResetRequest(uint32_t timeout) {
    if (!channels_) return MV_E_FAILED;
    SharedBuffer reply;
    return channels_->ControlRequest(timeout, kCmdReset, kCommand, nullptr, 0, &reply);
}

uint32_t CRovaDevice::SendKeepAlive(uint32_t timeout) {
    if (!channels_) return MV_E_FAILED;
    SharedBuffer reply;
    return channels_->ControlRequest(timeout, kCmdKeepAlive, kCommand, nullptr, 0, &reply);
}

uint32_t CRovaDevice::QueryBufferState(uint32_t* capacity, uint32_t* pending, uint32_t timeout) {
    if (!channels_ || !capacity || !pending) return MV_E_FAILED;
    SharedBuffer reply;
    const uint32_t r = channels_->ControlRequest(timeout, kCmdBufferState, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() != kBufferStateSize) return MV_E_FAILED;
    *pending = ReadBigEndian(reply.Data());
    *capacity = ReadBigEndian(reply.Data() + 4);
    return MV_OK;
}
