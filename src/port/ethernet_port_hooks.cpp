// The hooks through which the common port reaches the printer: status and
// receive polls, the pieces of a Send, and the property accesses that need
// the printer or the status thread.
#include "base/stop_scope.h"
#include "device/ethernet_device.h"
#include "log/log_wrapper.h"
#include "net/communicate_ethernet.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "port/ethernet_port.h"
#include "port/property.h"

namespace {

constexpr uint32_t kOwnCategory = 1;
// How long a read of the status waits for the poll it asks for.
constexpr uint32_t kRefreshWaitMs = 500;
// The Send's limit that stands for no limit.
constexpr uint32_t kNoProgressLimit = 0xFFFFFFFEu;
// Pause between looks at the printer's acknowledgements at the end of a Send.
constexpr uint32_t kDeliveryPollMs = 1;

}  // namespace

uint32_t CEthernetPort::Send(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* sent) {
    HostCall call(*this);
    // From inside this port's own event the common Send refuses at once;
    // the main lock must not be waited for here either.
    if (InsideOwnEvent()) return CCommonPort::Send(category, timeout, data, size, sent);
    // The main lock is re-entrant: the common Send takes it again. Holding
    // it here makes the connection noted below the one this Send starts on.
    SCOPED_LOCK(MainLock());
    sendWritten_ = 0;
    // A job held to a connection that is gone (property 7): nothing is written.
    const uint32_t expected = static_cast<uint32_t>(JobConnection());
    if (expected != 0 && bundle_ != nullptr && bundle_->ConnectionSerial() != expected) {
        if (sent != nullptr) *sent = 0;
        return JobConnectionGone(bundle_->ConnectionSerial(), expected);
    }
    // Close cuts the retries before the first byte; the data itself is waited for.
    StopScope scope(&closing_);
    return CCommonPort::Send(category, timeout, data, size, sent);
}

uint64_t CEthernetPort::JobConnection() {
    CProperty* store = Properties();
    uint64_t value = 0;
    if (store == nullptr || store->GetValue(kOwnCategory, MV_PROP_JOB_CONNECTION, &value, true) != MV_OK) return 0;
    return value;
}

uint32_t CEthernetPort::GetPropertyValue(uint32_t category, uint32_t id, uint64_t* value, bool internal) {
    if (id == MV_PROP_PRINTER_STATUS) {
        // Ask the status thread for a poll and take its result when it comes
        // in time. Not on the status thread itself (it would wait for
        // itself) nor without a running monitor (nobody would answer).
        if (!OnStatusThread() && MonitorRunning()) {
            StatusUpdated().Reset();
            RefreshRequest().Set();
            StatusUpdated().Wait(kRefreshWaitMs);
        }
    }
    if (value != nullptr) *value = 0;
    CProperty* store = Properties();
    if (!IsOpen() || store == nullptr) return MV_E_NOT_OPEN;
    const uint32_t r = store->GetValue(category, id, value, internal);
    // The connection serial is the TCP channel's own.
    if (r == MV_OK && id == MV_PROP_CONNECTION && value != nullptr) {
        *value = bundle_ != nullptr ? bundle_->ConnectionSerial() : 0;
    }
    return r;
}

uint32_t CEthernetPort::SetPropertyValue(uint32_t category, uint32_t id, uint64_t value, bool internal) {
    if (!IsOpen() || Properties() == nullptr) return MV_E_NOT_OPEN;
    if (id != MV_PROP_RECEIVE_OFF) return CCommonPort::SetPropertyValue(category, id, value, internal);

    // The receive switch also stops or starts the TCP receive thread, under
    // connectionLock_. Where waiting is not allowed (inside an event, on the
    // status thread) the switch is stored at once and the status thread
    // switches the receive thread at its next pass: connectionLock_'s holder
    // may be waiting for the very thread that delivers the event (a
    // disconnect waits for the receive thread).
    if (!MayWaitForPolls()) {
        const uint32_t r = CCommonPort::SetPropertyValue(category, id, value, internal);
        if (r == MV_OK) receiveSwitchPending_.store(true);
        return r;
    }
    SCOPED_LOCK(connectionLock_);
    const uint32_t r = CCommonPort::SetPropertyValue(category, id, value, internal);
    if (r != MV_OK) return r;
    ApplyReceiveSwitch(value);
    return MV_OK;
}

void CEthernetPort::ApplyReceiveSwitch(uint64_t value) {
    if (bundle_ == nullptr || !bundle_->IsConnected()) return;
    if (value == 1) {
        bundle_->StopReceive();
    } else {
        bundle_->StartReceive();
    }
}

void CEthernetPort::ApplyPendingSwitches() {
    if (!receiveSwitchPending_.exchange(false)) return;
    CProperty* store = Properties();
    SCOPED_LOCK(connectionLock_);
    uint64_t value = 0;
    if (store == nullptr || store->GetValue(kOwnCategory, MV_PROP_RECEIVE_OFF, &value, true) != MV_OK) return;
    ApplyReceiveSwitch(value);
}

void CEthernetPort::PollStatus(bool initial) {
    CCommonPort::PollStatus(initial);
    CProperty* store = Properties();
    if (store == nullptr || store->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) return;
    SuperviseLock();
}

uint32_t CEthernetPort::GetDeviceStatus() {
    if (device_ == nullptr) return MV_E_FAILED;
    const uint32_t status = device_->GetStatus();
    if (status == MV_STATUS_OFFLINE && bundle_ != nullptr) {
        // A printer gone offline loses its connection (the socket stays until
        // the next connect); the lock state stays 1 and AutoLock rebuilds the
        // connection when the printer is back.
        SCOPED_LOCK(connectionLock_);
        if (LockState() == MV_LOCK_OURS && bundle_->IsConnected()) {
            bundle_->DropConnection();
        }
    }
    return status;
}

uint32_t CEthernetPort::PrepareSend(uint32_t, uint32_t mode) {
    if (bundle_ == nullptr || device_ == nullptr) return MV_E_FAILED;
    return device_->PrepareSend(mode, 0xFFFFFFFFu);
}

uint32_t CEthernetPort::WriteData(uint32_t category, const uint8_t* data, uint32_t size, uint32_t* written) {
    if (written != nullptr) *written = 0;
    if (device_ == nullptr || bundle_ == nullptr) return MV_E_FAILED;
    // Before its first byte the job simply starts on the connection there
    // is; after it, every piece goes on the same one or not at all. A job
    // the host holds to one connection (property 7) goes on that one only.
    const uint32_t expected = static_cast<uint32_t>(JobConnection());
    const uint32_t connection = expected != 0      ? expected
                                : sendWritten_ > 0 ? sendConnection_
                                                   : bundle_->ConnectionSerial();
    if (expected != 0 && bundle_->ConnectionSerial() != expected) {
        return JobConnectionGone(bundle_->ConnectionSerial(), expected);
    }
    if (sendWritten_ > 0 && bundle_->ConnectionSerial() != connection) return ConnectionLost();
    CProperty* store = Properties();
    if (store != nullptr && store->IsValue(category, MV_PROP_PRINTER_STATUS, MV_STATUS_BUSY) &&
        store->IsValue(category, MV_PROP_BUSY_WRITE, 0)) {
        // Busy and data may not be written while busy: look again (a fresh
        // poll) before giving up this attempt.
        uint64_t status = MV_STATUS_BUSY;
        GetProperty(category, MV_PROP_PRINTER_STATUS, &status);
        if (status == MV_STATUS_BUSY) return MV_OK;
        if (status == MV_STATUS_OFFLINE) return MV_S_OFFLINE;
    }
    uint32_t done = 0;
    device_->SetSendConnection(connection);
    const uint32_t r = device_->WriteData(1000, data, size, &done);
    if (written != nullptr) *written = done;
    if (done > 0 && sendWritten_ == 0) sendConnection_ = connection;
    sendWritten_ += done;
    // The channel writes nothing on another connection than the one named.
    if (done == 0 && expected != 0 && bundle_->ConnectionSerial() != expected) {
        return JobConnectionGone(bundle_->ConnectionSerial(), expected);
    }
    if (done == 0 && sendWritten_ > 0 && bundle_->ConnectionSerial() != connection) return ConnectionLost();
    return r;
}

uint32_t CEthernetPort::ConnectionLost() {
    CLogWrapper::ErrorLog(Id(), PLAT_W("CEthernetPort::WriteData"), PLAT_W("Connection changed"));
    return MV_S_OFFLINE;
}

uint32_t CEthernetPort::JobConnectionGone(uint32_t current, uint32_t expected) {
    CLogWrapper::ErrorLog(Id(), PLAT_W("CEthernetPort::Send"), PLAT_W("Connection %x, job on %x"), current, expected);
    return MV_E_CONNECTION_CHANGED;
}

uint32_t CEthernetPort::WaitSendFinished(uint32_t limit, uint32_t* remaining) {
    if (device_ == nullptr) return MV_E_FAILED;
    // The Send's credit ends with its writes, also when the host defers the
    // wait for the printer.
    device_->EndWrites();
    // With the deferred-finish switch on, the host waits for the printer
    // only in the Send it makes after switching it off (its last one).
    CProperty* store = Properties();
    if (store != nullptr && store->IsValue(kOwnCategory, MV_PROP_DEFER_FINISH, 1)) return MV_OK;
    return device_->CheckFinishSending(limit, remaining);
}

uint32_t CEthernetPort::FinishDelivery(uint32_t category, bool complete, uint32_t limitMs, uint32_t written,
                                       uint32_t* undelivered) {
    *undelivered = 0;
    if (bundle_ == nullptr || written == 0 || !bundle_->CountsAcknowledged()) return MV_OK;
    // What the system accepted goes on to the printer whether or not the
    // Send ended early: it is waited for while the connection lives and the
    // printer keeps acknowledging, so that a live connection ends with the
    // count exact (a reset would make the printer drop what it has not
    // read yet, and split the job).
    CProperty* store = Properties();
    uint64_t left = bundle_->Unacknowledged(sendConnection_);
    if (left == 0) return complete && bundle_->ConnectionSerial() != sendConnection_ ? ConnectionLost() : MV_OK;
    uint32_t progress = plat::TickCount();
    uint32_t why = MV_OK;
    while (left > 0) {
        if (store != nullptr && store->IsValue(category, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) {
            why = MV_S_OFFLINE;
            break;
        }
        if (bundle_->ConnectionSerial() != sendConnection_ || !bundle_->IsConnected()) {
            why = MV_S_OFFLINE;
            break;
        }
        // A cancelled Send waits for progress no longer than a Send with
        // the default limit.
        uint32_t bound = limitMs;
        if (CancelFlag()->load() != 0 && (bound == kNoProgressLimit || bound > CCommonPort::kDefaultSendLimitMs))
            bound = CCommonPort::kDefaultSendLimitMs;
        if (bound != kNoProgressLimit && plat::ElapsedMs(progress, plat::TickCount()) >= bound) {
            why = CancelFlag()->load() != 0 ? MV_E_CANCELLED : MV_E_TIMEOUT;
            break;
        }
        plat::SleepMs(kDeliveryPollMs);
        const uint64_t now = bundle_->Unacknowledged(sendConnection_);
        if (now < left) progress = plat::TickCount();
        left = now;
    }
    // A cancel that came before the last acknowledgement ends the Send as
    // cancelled, whatever reached the printer meanwhile (*sent tells).
    const bool cancelled = complete && CancelFlag()->load() != 0;
    if (left == 0) {
        // The last acknowledgement seen only once the connection had been
        // replaced (a reconnect closes the old socket, and the wait reads its
        // count after the close): the printer ends a job with its connection,
        // so the Send did not end on a connection that lived.
        if (complete && !cancelled && bundle_->ConnectionSerial() != sendConnection_) return ConnectionLost();
        return cancelled ? MV_E_CANCELLED : MV_OK;
    }
    // The printer stopped acknowledging, or the connection is gone. A
    // graceful close would go on delivering what the count leaves out: the
    // connection goes with a reset (the lock supervision makes a new one).
    // What was on its way when it went may still arrive, so it stays
    // counted.
    {
        SCOPED_LOCK(connectionLock_);
        left = bundle_->AbortConnection(sendConnection_);
    }
    CLogWrapper::ErrorLog(Id(), PLAT_W("CEthernetPort::FinishDelivery"), PLAT_W("Undelivered %x of %x"), left, written);
    *undelivered = left < written ? static_cast<uint32_t>(left) : written;
    return complete ? (cancelled ? MV_E_CANCELLED : why) : MV_OK;
}

bool CEthernetPort::ReadData(SharedBuffer* data) {
    if (bundle_ == nullptr || device_ == nullptr) return false;
    return device_->ReadData(data);
}

uint32_t CEthernetPort::GetStatusInterval() { return device_ != nullptr ? device_->GetStatusInterval() : MV_E_FAILED; }

uint32_t CEthernetPort::GetReceiveInterval() {
    return device_ != nullptr ? device_->GetReceiveInterval() : MV_E_FAILED;
}

plat::EventHandle CEthernetPort::ReceiveSignal() { return bundle_ != nullptr ? bundle_->DataQueuedEvent() : nullptr; }
