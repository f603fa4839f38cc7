#include "port/common_port.h"

#include "log/log_function.h"
#include "log/log_wrapper.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "port/open_params.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFEu;
constexpr uint32_t kDefaultLimit = 0xFFFFFFFFu;
// The module's own property accesses pass category 1.
constexpr uint32_t kOwnCategory = 1;

}  // namespace

namespace {

// The events this thread is delivering, innermost first.
struct EventScope {
    const IPortControl* port;
    EventScope* outer;
};
thread_local EventScope* t_events = nullptr;

}  // namespace

CCommonPort::CCommonPort(IPortEventReceiver* receiver) : receiver_(receiver) {}

bool CCommonPort::InsideEventOf(const IPortControl* port) {
    for (const EventScope* scope = t_events; scope != nullptr; scope = scope->outer) {
        if (scope->port == port) return true;
    }
    return false;
}

bool CCommonPort::InsideAnyEvent() { return t_events != nullptr; }

bool CCommonPort::OnStatusThread() const {
    const uint64_t thread = statusThreadId_.load();
    return thread != 0 && thread == plat::CurrentThreadId();
}

CCommonPort::MainLockUse::MainLockUse(CCommonPort& port) : port_(port) {
    if (port_.InsideOwnEvent()) {
        held_ = port_.mainLock_.TryEnter();
    } else {
        port_.mainLock_.Enter();
        held_ = true;
    }
}

CCommonPort::MainLockUse::~MainLockUse() {
    if (held_) port_.mainLock_.Leave();
}

CCommonPort::~CCommonPort() {
    // The thread uses everything below. A transport stops it in its own
    // destructor already, because the thread calls the transport's hooks.
    if (monitorThread_.IsRunning()) StopMonitor();
    PortOpenParams* settings = settings_.exchange(nullptr);
    FreePortOpenParams(settings);
    delete properties_;
    properties_ = nullptr;
    // The events, the thread object, the usage gate (which waits for its
    // shared holders) and the main lock go in this order as members.
}

void CCommonPort::DestroySlot(unsigned int) {}

void CCommonPort::WaitForHostCalls() const {
    while (hostCalls_.load() > 0) plat::SleepMs(1);
}

uint64_t CCommonPort::OnCommunicateEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) {
    if (receiver_ == nullptr) return 0;
    EventScope scope{this, t_events};
    t_events = &scope;
    const uint64_t answer = receiver_->OnEvent(code, category, info, size, data);
    t_events = scope.outer;
    return answer;
}

// ---- Host operations -------------------------------------------------------

uint32_t CCommonPort::Lock() {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CCommonPort::Lock"), &result);
    SCOPED_LOCK(mainLock_);
    if (!IsOpen()) return result = MV_E_NOT_OPEN;
    return result = SetPropertyValue(kOwnCategory, MV_PROP_LOCK_STATE, MV_LOCK_OURS, true);
}

uint32_t CCommonPort::Unlock() {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CCommonPort::Unlock"), &result);
    SCOPED_LOCK(mainLock_);
    if (!IsOpen()) return result = MV_E_NOT_OPEN;
    for (uint32_t id = MV_PROP_LOCK_STATE; id <= MV_PROP_STATUS_OFF; ++id) {
        SetPropertyValue(kOwnCategory, id, 0, true);
    }
    return result = MV_OK;
}

uint32_t CCommonPort::Send(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* sent) {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CCommonPort::Send"), &result,
                       {LogArg(0, category), LogArg(0, timeout), LogArg(200, data), LogArg(0, size),
                        LogArg(100, sent)});
    // From inside this port's own event a Send would write under the call
    // that raised the event (and wait for the thread that delivers it).
    if (InsideOwnEvent()) return result = MV_E_FAILED;
    SCOPED_LOCK(mainLock_);
    result = SendBody(category, timeout, data, size, sent);
    return result;
}

// Runs under mainLock_. The status and lock checks read the property store
// only: the transport's refreshing status read would wait for a status poll
// at every piece.
uint32_t CCommonPort::SendBody(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size,
                               uint32_t* sent) {
    cancelFlag_.store(0);
    CProperty* store = properties_;
    if (!IsOpen() || store == nullptr) return MV_E_NOT_OPEN;
    if (!store->IsValue(category, MV_PROP_LOCK_STATE, MV_LOCK_OURS)) return MV_E_NOT_LOCKED;
    if (data == nullptr || sent == nullptr) return MV_E_INVALID_ARG;
    if (store->IsValue(category, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) {
        *sent = 0;
        return MV_S_OFFLINE;
    }

    const uint32_t limit = timeout == kDefaultLimit ? kDefaultSendLimitMs : timeout;
    const bool limited = limit != kNoLimit;
    const uint32_t start = plat::TickCount();

    // Announce the send mode. A family without property 1 (ZAZ) announces none.
    uint64_t mode = 0;
    if (GetPropertyValue(category, MV_PROP_BUSY_WRITE, &mode, false) == MV_OK) {
        uint32_t r = PrepareSend(category, static_cast<uint32_t>(mode));
        while (r != MV_OK) {
            if (limited && plat::ElapsedMs(start, plat::TickCount()) >= limit) return MV_E_TIMEOUT;
            if (cancelFlag_.load() != 0) return MV_E_CANCELLED;
            if (store->IsValue(category, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) return MV_S_OFFLINE;
            if (!store->IsValue(category, MV_PROP_LOCK_STATE, MV_LOCK_OURS)) return MV_E_NOT_LOCKED;
            plat::SleepMs(kSendRetrySleepMs);
            r = PrepareSend(category, static_cast<uint32_t>(mode));
        }
    }

    uint32_t written = 0;
    uint32_t result = MV_OK;
    uint32_t progress = plat::TickCount();
    while (written < size) {
        uint32_t chunk = 0;
        uint32_t r = WriteData(category, data + written, size - written, &chunk);
        if (chunk > size - written) {
            // A transport that claims more than it was offered would make the
            // count wrong and the next piece start beyond the host's data.
            CLogWrapper::ErrorLog(Id(), PLAT_W("CCommonPort::Send"), PLAT_W("Written %x of %x"), chunk,
                                  size - written);
            chunk = size - written;
        }
        written += chunk;
        if (r == MV_E_TIMEOUT) r = MV_OK;  // one write may time out; the wait for progress decides
        if (r != MV_OK) {
            result = r;
            break;
        }
        if (written == size) break;
        if (store->IsValue(category, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) {
            result = MV_S_OFFLINE;
            break;
        }
        if (!store->IsValue(category, MV_PROP_LOCK_STATE, MV_LOCK_OURS)) {
            result = MV_E_NOT_LOCKED;
            break;
        }
        if (chunk > 0) {
            progress = plat::TickCount();
        } else if (limited && plat::ElapsedMs(progress, plat::TickCount()) >= limit) {
            result = MV_E_TIMEOUT;
            break;
        }
        if (cancelFlag_.load() != 0) {
            result = MV_E_CANCELLED;
            break;
        }
        if (chunk == 0) plat::SleepMs(kSendRetrySleepMs);
    }

    // Bytes the system accepted are counted only once the printer has them.
    uint32_t undelivered = 0;
    const uint32_t delivered =
        FinishDelivery(category, result == MV_OK && written == size, limited ? limit : kNoLimit, written, &undelivered);
    if (result == MV_OK && delivered != MV_OK) result = delivered;
    written -= undelivered < written ? undelivered : written;

    // Also after a failed loop: the printer may still be taking what it got.
    uint32_t remaining = 0;
    const uint32_t finished = WaitSendFinished(&remaining);
    if (finished != MV_OK) result = finished;
    *sent = written;
    if (written > 0 &&
        SetPropertyValue(kOwnCategory, MV_PROP_UNSENT_BYTES, static_cast<uint64_t>(size - written), true) != MV_OK) {
        return MV_E_FAILED;
    }
    return result;
}

uint32_t CCommonPort::CancelOperation() {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CCommonPort::CancelOperation"), &result);
    // Shared use only: a running Send holds the main lock.
    SharedUse use(usageGate_);
    CProperty* store = properties_;
    if (!IsOpen() || store == nullptr) return result = MV_E_NOT_OPEN;
    if (!store->IsValue(kOwnCategory, MV_PROP_LOCK_STATE, MV_LOCK_OURS)) return result = MV_E_NOT_LOCKED;
    cancelFlag_.store(1);
    return result = MV_OK;
}

uint32_t CCommonPort::GetProperty(uint32_t category, uint32_t id, uint64_t* value) {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CCommonPort::GetProperty"), &result,
                       {LogArg(0, category), LogArg(0, id), LogArg(101, value)});
    SharedUse use(usageGate_);
    return result = GetPropertyValue(category, id, value, false);
}

uint32_t CCommonPort::SetProperty(uint32_t category, uint32_t id, uint64_t value) {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CCommonPort::SetProperty"), &result,
                       {LogArg(0, category), LogArg(0, id), LogArg(1, value)});
    MainLockUse lock(*this);
    if (!lock.Held()) return result = MV_E_FAILED;
    CProperty* store = properties_;
    if (store == nullptr) return result = MV_E_NOT_OPEN;
    // The host changes the switches only while its port holds the printer.
    if (!store->IsValue(category, MV_PROP_LOCK_STATE, MV_LOCK_OURS)) return result = MV_E_NOT_LOCKED;
    return result = SetPropertyValue(category, id, value, false);
}

// ---- Hooks -------------------------------------------------------------------

void CCommonPort::OnPowerEvent(uint32_t, uint64_t, uint64_t) {}

uint32_t CCommonPort::GetPropertyValue(uint32_t category, uint32_t id, uint64_t* value, bool internal) {
    if (value != nullptr) *value = 0;
    CProperty* store = properties_;
    if (!IsOpen() || store == nullptr) return MV_E_NOT_OPEN;
    return store->GetValue(category, id, value, internal);
}

uint32_t CCommonPort::SetPropertyValue(uint32_t category, uint32_t id, uint64_t value, bool internal) {
    CProperty* store = properties_;
    if (!IsOpen() || store == nullptr) return MV_E_NOT_OPEN;
    const uint32_t r = store->SetValue(category, id, value, internal);
    // The status thread resets the idle event before it reads the switch, so
    // once the switch is stored and the event seen set, no poll of that kind
    // runs and none starts until the switch is 0 again.
    if (id == MV_PROP_RECEIVE_OFF && value == 1) receiveIdle_.Wait(plat::kInfinite);
    if (id == MV_PROP_STATUS_OFF && value == 1) statusIdle_.Wait(plat::kInfinite);
    if (id == MV_PROP_RECEIVE_OFF && value == 0 && r == MV_OK) receiveResume_.Set();
    return r;
}

void CCommonPort::OnIdleTick() {}

uint32_t CCommonPort::WaitSendFinished(uint32_t*) { return MV_OK; }

uint32_t CCommonPort::FinishDelivery(uint32_t, bool, uint32_t, uint32_t, uint32_t* undelivered) {
    if (undelivered != nullptr) *undelivered = 0;
    return MV_OK;
}

uint32_t CCommonPort::GetIdleInterval() { return 1000; }
