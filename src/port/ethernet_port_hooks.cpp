// The hooks through which the common port reaches the printer: status and
// receive polls, the pieces of a Send, and the property accesses that need
// the printer or the status thread.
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

uint32_t CEthernetPort::Send(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size,
                             uint32_t* sent) {
    HostCall call(*this);
    // From inside this port's own event the common Send refuses at once;
    // the main lock must not be waited for here either.
    if (InsideOwnEvent()) return CCommonPort::Send(category, timeout, data, size, sent);
    // The main lock is re-entrant: the common Send takes it again. Holding
    // it here makes the connection noted below the one this Send starts on.
    SCOPED_LOCK(MainLock());
    sendGeneration_ = connectionGeneration_.load();
    sendWritten_ = 0;
    return CCommonPort::Send(category, timeout, data, size, sent);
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
    return store->GetValue(category, id, value, internal);
}

uint32_t CEthernetPort::SetPropertyValue(uint32_t category, uint32_t id, uint64_t value, bool internal) {
    if (!IsOpen() || Properties() == nullptr) return MV_E_NOT_OPEN;
    if (id != MV_PROP_RECEIVE_OFF) return CCommonPort::SetPropertyValue(category, id, value, internal);

    // The receive switch. From inside this port's own event connectionLock
    // is taken only when free at once: its holder may be waiting for the
    // thread that delivers the event (a disconnect waits for the receive
    // thread). Nothing is stored then.
    if (InsideOwnEvent()) {
        if (!connectionLock_.TryEnter()) return MV_E_FAILED;
    } else {
        connectionLock_.Enter();
    }
    CLockEnter leave(&connectionLock_);
    const uint32_t r = CCommonPort::SetPropertyValue(category, id, value, internal);
    if (r != MV_OK) return r;
    if (bundle_ != nullptr && bundle_->IsConnected()) {
        if (value == 1) {
            bundle_->StopReceive();
        } else {
            bundle_->StartReceive();
        }
    }
    return MV_OK;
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
            ConnectionChanged();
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
    if (device_ == nullptr) return MV_E_FAILED;
    if (connectionGeneration_.load() != sendGeneration_) {
        // The connection changed under this Send. Before its first byte the
        // job simply starts on the new one; after it, the rest must not go
        // out as a job of its own.
        if (sendWritten_ > 0) {
            CLogWrapper::ErrorLog(Id(), PLAT_W("CEthernetPort::WriteData"), PLAT_W("Connection changed"));
            return MV_S_OFFLINE;
        }
        sendGeneration_ = connectionGeneration_.load();
    }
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
    // The socket that carries the Send's first byte is the one whose
    // acknowledgements count at its end.
    if (sendWritten_ == 0 && bundle_ != nullptr) sendSerial_ = bundle_->SocketSerial();
    uint32_t done = 0;
    const uint32_t r = device_->WriteData(1000, data, size, &done);
    if (written != nullptr) *written = done;
    sendWritten_ += done;
    return r;
}

uint32_t CEthernetPort::WaitSendFinished(uint32_t* remaining) {
    if (device_ == nullptr) return MV_E_FAILED;
    device_->EndWrites();
    return device_->CheckFinishSending(remaining);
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
    uint64_t left = bundle_->Unacknowledged(sendSerial_);
    if (left == 0) return MV_OK;
    uint32_t progress = plat::TickCount();
    uint32_t why = MV_OK;
    while (left > 0) {
        if (store != nullptr && store->IsValue(category, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) {
            why = MV_S_OFFLINE;
            break;
        }
        if (connectionGeneration_.load() != sendGeneration_ || !bundle_->IsConnected()) {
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
        const uint64_t now = bundle_->Unacknowledged(sendSerial_);
        if (now < left) progress = plat::TickCount();
        left = now;
    }
    // A cancel that came before the last acknowledgement ends the Send as
    // cancelled, whatever reached the printer meanwhile (*sent tells).
    const bool cancelled = complete && CancelFlag()->load() != 0;
    if (left == 0) return cancelled ? MV_E_CANCELLED : MV_OK;
    // The printer stopped acknowledging, or the connection is gone. A
    // graceful close would go on delivering what the count leaves out: the
    // connection goes with a reset (the lock supervision makes a new one).
    // What was on its way when it went may still arrive, so it stays
    // counted.
    {
        SCOPED_LOCK(connectionLock_);
        left = bundle_->AbortConnection(sendSerial_);
        ConnectionChanged();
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
