#include "port/common_port.h"

#include "base/stop_scope.h"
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
// Less than this written over the Send's limit is no progress: a printer
// that takes a byte now and then cannot hold a Send for ever.
constexpr uint32_t kProgressBytes = 4096;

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
    std::vector<HeldEvent>* const heldEvents = held_.load();
    if (heldEvents != nullptr && heldThread_.load() == plat::CurrentThreadId()) {
        // Under the caller's locks: kept for DeliverHeldEvents.
        HeldEvent held;
        held.code = code;
        held.category = category;
        held.hasInfo = info != nullptr;
        if (info != nullptr) {
            const size_t words = code == MV_EVENT_CHANNEL_ERROR ? 2 : 1;
            for (size_t i = 0; i < words; ++i) held.info[i] = static_cast<const uint32_t*>(info)[i];
        }
        try {
            if (data != nullptr && size > 0) {
                const uint8_t* bytes = static_cast<const uint8_t*>(data);
                held.data.assign(bytes, bytes + size);
            }
            held.size = size;
            heldEvents->push_back(std::move(held));
        } catch (...) {
            CLogWrapper::ErrorLog(Id(), PLAT_W("CCommonPort::OnCommunicateEvent"), PLAT_W("Event %x lost"), code);
        }
        return 0;
    }
    EventScope scope{this, t_events};
    t_events = &scope;
    const uint64_t answer = receiver_->OnEvent(code, category, info, size, data);
    t_events = scope.outer;
    return answer;
}

void CCommonPort::HoldEvents(std::vector<HeldEvent>* events) {
    heldThread_ = plat::CurrentThreadId();
    held_ = events;
}

void CCommonPort::DeliverHeldEvents(std::vector<HeldEvent>* events) {
    held_ = nullptr;
    heldThread_ = 0;
    for (HeldEvent& e : *events) {
        OnCommunicateEvent(e.code, e.category, e.hasInfo ? e.info : nullptr, e.size,
                           e.data.empty() ? nullptr : e.data.data());
    }
    events->clear();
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
                       {LogArg::Number(category), LogArg::Number(timeout), LogArg::Pointer(data), LogArg::Number(size),
                        LogArg::OutNumber(sent)});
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
    // From here on every way out tells the host what this Send delivered:
    // *sent, and property 5 holds the rest until the next Send.
    *sent = 0;
    if (store->IsValue(category, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) {
        return Finish(size, 0, MV_S_OFFLINE, sent);
    }

    const uint32_t limit = timeout == kDefaultLimit ? kDefaultSendLimitMs : timeout;
    const bool limited = limit != kNoLimit;
    const uint32_t start = plat::TickCount();

    // Announce the send mode. A family without property 1 (ZAZ) announces none.
    uint64_t mode = 0;
    if (GetPropertyValue(category, MV_PROP_BUSY_WRITE, &mode, false) == MV_OK) {
        uint32_t r = PrepareSend(category, static_cast<uint32_t>(mode));
        while (r != MV_OK) {
            uint32_t stop = MV_OK;
            if (limited && plat::ElapsedMs(start, plat::TickCount()) >= limit) {
                stop = MV_E_TIMEOUT;
            } else if (cancelFlag_.load() != 0 || StopScope::Stopped()) {
                stop = MV_E_CANCELLED;
            } else if (store->IsValue(category, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) {
                stop = MV_S_OFFLINE;
            } else if (!store->IsValue(category, MV_PROP_LOCK_STATE, MV_LOCK_OURS)) {
                stop = MV_E_NOT_LOCKED;
            }
            if (stop != MV_OK) return Finish(size, 0, stop, sent);
            plat::SleepMs(kSendRetrySleepMs);
            r = PrepareSend(category, static_cast<uint32_t>(mode));
        }
    }

    // The data itself is not cut by a closing port: a Send under way is
    // waited for, and only CancelOperation ends it early.
    StopScope::Pause unstoppable;

    uint32_t written = 0;
    uint32_t result = MV_OK;
    uint32_t progress = plat::TickCount();
    uint32_t progressMark = 0;  // written when progress was last seen
    while (written < size) {
        uint32_t chunk = 0;
        uint32_t r = WriteData(category, data + written, size - written, &chunk);
        if (chunk > size - written) {
            // A transport that claims more than it was offered would make the
            // count wrong and the next piece start beyond the host's data.
            CLogWrapper::ErrorLog(Id(), PLAT_W("CCommonPort::Send"), PLAT_W("Written %x of %x"), chunk, size - written);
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
        if (written - progressMark >= kProgressBytes) {
            progress = plat::TickCount();
            progressMark = written;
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
    const uint32_t delivered = FinishDelivery(category, result == MV_OK && written == size, limited ? limit : kNoLimit,
                                              written, &undelivered);
    if (result == MV_OK && delivered != MV_OK) result = delivered;
    written -= undelivered < written ? undelivered : written;

    // Also after a failed loop: the printer may still be taking what it got.
    uint32_t remaining = 0;
    const uint32_t finished = WaitSendFinished(limit, &remaining);
    if (finished != MV_OK) result = finished;
    return Finish(size, written, result, sent);
}

uint32_t CCommonPort::Finish(uint32_t size, uint32_t written, uint32_t result, uint32_t* sent) {
    *sent = written;
    if (SetPropertyValue(kOwnCategory, MV_PROP_UNSENT_BYTES, static_cast<uint64_t>(size - written), true) != MV_OK) {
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
                       {LogArg::Number(category), LogArg::Number(id), LogArg::OutNumber64(value)});
    SharedUse use(usageGate_);
    return result = GetPropertyValue(category, id, value, false);
}

uint32_t CCommonPort::SetProperty(uint32_t category, uint32_t id, uint64_t value) {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CCommonPort::SetProperty"), &result,
                       {LogArg::Number(category), LogArg::Number(id), LogArg::Number64(value)});
    MainLockUse lock(*this);
    // The two switches need no main lock: from inside an event, while a
    // Send or a Lock holds it, they are stored and hold from the next poll.
    const bool isSwitch = id == MV_PROP_RECEIVE_OFF || id == MV_PROP_STATUS_OFF;
    if (!lock.Held() && !isSwitch) return result = MV_E_FAILED;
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
    if (r != MV_OK) return r;
    if (id == MV_PROP_RECEIVE_OFF && value == 0) receiveResume_.Set();
    // The status thread resets the idle event before it reads the switch, so
    // once the switch is stored and the event seen set, no poll of that kind
    // runs and none starts until the switch is 0 again. Only a thread that
    // no port thread can be waiting for waits so.
    if (value == 1 && MayWaitForPolls()) {
        if (id == MV_PROP_RECEIVE_OFF) receiveIdle_.Wait(plat::kInfinite);
        if (id == MV_PROP_STATUS_OFF) statusIdle_.Wait(plat::kInfinite);
    }
    return MV_OK;
}

bool CCommonPort::MayWaitForPolls() const { return !InsideAnyEvent() && !OnStatusThread(); }

void CCommonPort::OnIdleTick() {}

uint32_t CCommonPort::WaitSendFinished(uint32_t, uint32_t*) { return MV_OK; }

uint32_t CCommonPort::FinishDelivery(uint32_t, bool, uint32_t, uint32_t, uint32_t* undelivered) {
    if (undelivered != nullptr) *undelivered = 0;
    return MV_OK;
}

uint32_t CCommonPort::GetIdleInterval() { return 1000; }
