// Lock and Unlock, reset, the extended function, the capability query, and
// how the port keeps its lock on its own (supervision after each reachable
// status poll, automatic re-locking, suspend and resume).
#include <cstring>

#include "base/stop_scope.h"
#include "device/ethernet_device.h"
#include "log/log_function.h"
#include "log/log_wrapper.h"
#include "net/communicate_ethernet.h"
#include "port/ethernet_port.h"
#include "port/property.h"

namespace {

constexpr uint32_t kOwnCategory = 1;
constexpr uint32_t kRawFunction = 1;
constexpr uint32_t kRawHeaderSize = 6;  // port (2) and time-out (4), little-endian

}  // namespace

uint64_t CEthernetPort::LockState() {
    CProperty* store = Properties();
    uint64_t value = 0;
    if (store == nullptr || store->GetValue(kOwnCategory, MV_PROP_LOCK_STATE, &value, true) != MV_OK) return 0;
    return value;
}

void CEthernetPort::Notify(uint32_t code, uint32_t value) {
    uint32_t info = value;
    OnCommunicateEvent(code, kOwnCategory, &info, 0, nullptr);
}

// ---- Host operations -------------------------------------------------------

uint32_t CEthernetPort::Lock() {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::Lock"), &result);
    if (InsideOwnEvent()) return result = MV_E_FAILED;
    SCOPED_LOCK(MainLock());
    // Close cuts the lock and its connect (MV_E_CANCELLED).
    StopScope scope(&closing_);
    SCOPED_LOCK(connectionLock_);
    if (!IsOpen() || device_ == nullptr) return result = MV_E_NOT_OPEN;
    hostLockGeneration_.fetch_add(1);
    const uint64_t before = LockState();
    const uint32_t r = device_->Lock();
    if (r == MV_OK || r == MV_S_OFFLINE || r == MV_E_TIMEOUT) {
        // Locked for the host even when the printer could not be taken yet:
        // supervision takes it as soon as it can be reached.
        return result = SetPropertyValue(kOwnCategory, MV_PROP_LOCK_STATE, MV_LOCK_OURS, true);
    }
    result = r == kOwnerIsThisComputer ? MV_S_LOCKED_BY_OTHER : r;
    Unlock();
    // Supervision already told the host that someone else holds the
    // printer (state 2, its event sent): the refusal keeps that state, or
    // the host's last event would say 2 while the property says 0 and no
    // later pass would tell it again.
    if (result == MV_S_LOCKED_BY_OTHER && before == MV_LOCK_OTHER) {
        SetPropertyValue(kOwnCategory, MV_PROP_LOCK_STATE, MV_LOCK_OTHER, true);
    }
    return result;
}

uint32_t CEthernetPort::Unlock() {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::Unlock"), &result);
    if (InsideOwnEvent()) return result = MV_E_FAILED;
    SCOPED_LOCK(MainLock());
    return result = UnlockBody();
}

uint32_t CEthernetPort::UnlockBody() {
    if (!IsOpen() || device_ == nullptr) return MV_E_NOT_OPEN;
    // The connection and the lock state change together, so that
    // supervision never finds the port connected with lock state 0.
    SCOPED_LOCK(connectionLock_);
    hostLockGeneration_.fetch_add(1);
    device_->Unlock();
    for (uint32_t id = MV_PROP_LOCK_STATE; id <= MV_PROP_STATUS_OFF; ++id) {
        SetPropertyValue(kOwnCategory, id, 0, true);
    }
    // A job's connection and its deferred finish end with the lock.
    SetPropertyValue(kOwnCategory, MV_PROP_JOB_CONNECTION, 0, true);
    SetPropertyValue(kOwnCategory, MV_PROP_DEFER_FINISH, 0, true);
    return MV_OK;
}

uint32_t CEthernetPort::ResetDevice() {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::ResetDevice"), &result);
    MainLockUse lock(*this);
    if (!lock.Held()) return result = MV_E_FAILED;
    if (!IsOpen()) return result = MV_E_NOT_OPEN;
    // Close cuts the request and the wait for the printer going down.
    StopScope scope(&closing_);
    CProperty* store = Properties();
    if (device_ == nullptr || store == nullptr ||
        store->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) {
        return result = MV_S_OFFLINE;
    }
    return result = device_->Reset(0xFFFFFFFFu);
}

uint32_t CEthernetPort::ExtendFunction(uint32_t category, uint32_t function, const uint8_t* request,
                                       uint32_t requestSize, uint8_t* reply, uint32_t replySize,
                                       uint32_t* replyLength) {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::ExtendFunction"), &result,
                       {LogArg::Number(category), LogArg::Number(function), LogArg::Pointer(request),
                        LogArg::Number(requestSize), LogArg::Pointer(reply), LogArg::Number(replySize),
                        LogArg::OutNumber(replyLength)});
    MainLockUse lock(*this);
    if (!lock.Held()) return result = MV_E_FAILED;
    if (function != kRawFunction) return result = MV_E_NOT_SUPPORTED;
    // Close cuts the wait for the answer, however long the host allowed.
    StopScope scope(&closing_);
    return result = RawUdpRequest(request, requestSize, reply, replySize, replyLength);
}

uint32_t CEthernetPort::RawUdpRequest(const uint8_t* request, uint32_t requestSize, uint8_t* reply, uint32_t replySize,
                                      uint32_t* replyLength) {
    if (replyLength != nullptr) *replyLength = 0;
    CProperty* store = Properties();
    if (!IsOpen() || bundle_ == nullptr || store == nullptr) return MV_E_NOT_OPEN;
    if (LockState() != MV_LOCK_OURS) return MV_E_NOT_LOCKED;
    if (request == nullptr || requestSize <= kRawHeaderSize) return MV_E_INVALID_ARG;
    if (reply != nullptr && replyLength == nullptr) return MV_E_INVALID_ARG;
    if (store->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) return MV_S_OFFLINE;

    const uint16_t port = static_cast<uint16_t>(request[0] | (request[1] << 8));
    const uint32_t timeout = static_cast<uint32_t>(request[2]) | (static_cast<uint32_t>(request[3]) << 8) |
                             (static_cast<uint32_t>(request[4]) << 16) | (static_cast<uint32_t>(request[5]) << 24);
    const bool wantAnswer = reply != nullptr || replyLength != nullptr;
    SharedBuffer answer;
    const uint32_t r = bundle_->UdpRequest(port, timeout, request + kRawHeaderSize, requestSize - kRawHeaderSize,
                                           wantAnswer ? &answer : nullptr);
    if (r != MV_OK) {
        answer.Release();
        return r == MV_S_OFFLINE || r == MV_E_TIMEOUT || r == MV_E_CANCELLED ? r : MV_E_FAILED;
    }
    if (!wantAnswer) return MV_OK;
    const uint64_t length = answer.Length();
    // A datagram is far below 4 GiB; the cut only guards the conversion.
    *replyLength = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
    uint32_t result = MV_E_BUFFER_TOO_SMALL;
    if (reply != nullptr && replySize >= length) {
        if (length > 0) std::memcpy(reply, answer.Data(), static_cast<size_t>(length));
        result = MV_OK;
    }
    answer.Release();
    return result;
}

uint32_t CEthernetPort::GetCapability(uint32_t category, uint32_t capability, uint64_t* value) {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::GetCapability"), &result,
                       {LogArg::Number(category), LogArg::Number(capability), LogArg::OutNumber64(value)});
    SharedUse use(Gate());
    if (value != nullptr) *value = 0;
    if (!IsOpen() || device_ == nullptr) return result = MV_E_NOT_OPEN;
    if (value == nullptr) return result = MV_E_INVALID_ARG;
    if (capability != 0) return result = MV_E_NOT_SUPPORTED;
    *value = device_->GetCapability();
    return result = MV_OK;
}

uint32_t CEthernetPort::IsAlive(uint64_t) { return MV_E_NOT_SUPPORTED; }

// ---- Lock supervision ------------------------------------------------------

// Runs on the status thread after a poll that found the printer reachable.
// connectionLock_ is left around OnLockLost and the host's event; after each
// such gap the pass ends when the host locked or unlocked meanwhile, so that
// supervision never undoes what the host has just done.
void CEthernetPort::SuperviseLock() {
    CProperty* store = Properties();
    if (store == nullptr || device_ == nullptr || bundle_ == nullptr) return;
    // A re-lock gives up when the port closes.
    StopScope scope(&closing_);
    uint32_t reported = 0;
    if (SuperviseUnderLock(&reported)) Notify(MV_EVENT_LOCK_STATE, reported);
}

bool CEthernetPort::SuperviseUnderLock(uint32_t* reported) {
    SCOPED_LOCK(connectionLock_);
    const uint32_t hostGeneration = hostLockGeneration_.load();
    bool lost = false;

    if (LockState() == MV_LOCK_OURS && !bundle_->IsConnected() && autoLockEnabled_.load() && !AutoLock()) {
        lost = true;
        if (GiveUpLock(hostGeneration)) return false;
    }

    uint32_t owner = 0;
    if (device_->GetLockState(&owner) != MV_OK) return false;

    // One decision per pass: a lock given up above is not re-taken here.
    if (LockState() == MV_LOCK_OURS && !lost) {
        bool give = false;
        if (owner == MV_LOCK_NONE) {
            give = autoLockEnabled_.load() && !AutoLock();
        } else if (owner == MV_LOCK_OTHER) {
            give = true;
        }
        if (give) {
            lost = true;
            if (GiveUpLock(hostGeneration)) return false;
        }
    }

    const uint64_t state = LockState();
    if (state == MV_LOCK_OURS && !lost) return false;
    // The printer naming this computer, but not through this port, is
    // someone else for the host.
    *reported = owner == MV_LOCK_OURS ? MV_LOCK_OTHER : owner;
    if (state == *reported) return false;
    return SetPropertyValue(kOwnCategory, MV_PROP_LOCK_STATE, *reported, true) == MV_OK;
}

bool CEthernetPort::GiveUpLock(uint32_t hostGeneration) {
    {
        CLockLeave gap(connectionLock_);
        OnLockLost();
    }
    return hostLockGeneration_.load() != hostGeneration;
}

// Called by SuperviseLock with connectionLock_ held once; leaves it around
// the host's events.
bool CEthernetPort::AutoLock() {
    bundle_->DropConnection();
    const uint32_t r = device_->Lock();
    if (r != MV_OK) {
        bundle_->Disconnect();
        return r != MV_S_LOCKED_BY_OTHER;
    }
    CLogWrapper::InfoLog(Id(), PLAT_W("AutoLock"), nullptr);
    if (device_->GetQueryFailed()) {
        // Status queries failed since the last good one: the printer may
        // have restarted, so the host hears offline and then the status now.
        CProperty* store = Properties();
        uint64_t status = MV_STATUS_OFFLINE;
        if (store == nullptr || store->GetValue(kOwnCategory, MV_PROP_PRINTER_STATUS, &status, true) != MV_OK) {
            status = MV_STATUS_OFFLINE;
        }
        {
            CLockLeave gap(connectionLock_);
            Notify(MV_EVENT_STATUS, MV_STATUS_OFFLINE);
            Notify(MV_EVENT_STATUS, static_cast<uint32_t>(status));
        }
        device_->SetQueryFailed(false);
    }
    return true;
}

void CEthernetPort::OnLockLost() {
    {
        SCOPED_LOCK(connectionLock_);
        if (device_ != nullptr) device_->Unlock();
    }
    Notify(MV_EVENT_LOCK_STATE, MV_LOCK_LOST);
}

void CEthernetPort::OnPowerEvent(uint32_t event, uint64_t, uint64_t) {
    SharedUse use(Gate());
    if (event == 0) {
        if (bundle_ == nullptr || device_ == nullptr) return;
        autoLockEnabled_.store(false);
        SCOPED_LOCK(connectionLock_);
        if (bundle_->IsConnected()) {
            device_->Unlock();
        }
    } else if (event == 1) {
        if (Properties() == nullptr || device_ == nullptr) return;
        {
            StopScope scope(&closing_);
            SCOPED_LOCK(connectionLock_);
            if (bundle_ != nullptr && LockState() == MV_LOCK_OURS && !bundle_->IsConnected()) {
                device_->Lock();
            }
        }
        autoLockEnabled_.store(true);
    }
}
