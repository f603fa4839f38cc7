// Critical sections and manual-reset events on POSIX threads.
//
// An event keeps its state under its own mutex. Single waits use the event's
// condition variable; a wait for any of several events registers a waiter
// with each of them, and Set/Pulse wake the registered waiters. Lock order:
// event mutex, then waiter mutex; never the reverse.
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace plat {

struct CriticalSection::Impl {
    std::recursive_mutex mutex;
};

CriticalSection::CriticalSection() : impl_(new Impl) {}
CriticalSection::~CriticalSection() { delete impl_; }
void CriticalSection::Enter() { impl_->mutex.lock(); }
bool CriticalSection::TryEnter() { return impl_->mutex.try_lock(); }
void CriticalSection::Leave() { impl_->mutex.unlock(); }

namespace {

struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    int fired = kWaitAnyTimeout;  // lowest index of an event that woke this waiter
};

struct Registration {
    Waiter* waiter;
    int index;
};

using Clock = std::chrono::steady_clock;

}  // namespace

struct EventObject {
    std::mutex mutex;
    std::condition_variable cv;
    bool signaled = false;
    uint64_t pulses = 0;  // raised by every pulse, so that waiters see one that left the event reset
    std::vector<Registration> waiters;
    // One reference for the handle owner, one for each wait in progress:
    // closing the handle while a thread still waits (the CEvent destructor
    // sets the event and closes it at once) must not free the state under it.
    std::atomic<int> refs{1};
};

namespace {

void Release(EventObject* event) {
    if (event->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete event;
}

void WakeWaiters(EventObject* event) {
    for (const Registration& r : event->waiters) {
        std::lock_guard<std::mutex> lock(r.waiter->mutex);
        if (r.waiter->fired < 0 || r.index < r.waiter->fired) r.waiter->fired = r.index;
        r.waiter->cv.notify_all();
    }
}

}  // namespace

EventHandle EventCreate(bool initiallySet) {
    auto* event = new (std::nothrow) EventObject;
    if (event != nullptr) event->signaled = initiallySet;
    return event;
}

void EventClose(EventHandle event) {
    if (event != nullptr) Release(event);
}

bool EventSet(EventHandle event) {
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signaled = true;
    event->cv.notify_all();
    WakeWaiters(event);
    return true;
}

bool EventReset(EventHandle event) {
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signaled = false;
    return true;
}

bool EventPulse(EventHandle event) {
    if (event == nullptr) return false;
    std::lock_guard<std::mutex> lock(event->mutex);
    ++event->pulses;
    event->signaled = false;
    event->cv.notify_all();
    WakeWaiters(event);
    return true;
}

WaitResult EventWait(EventHandle event, uint32_t timeoutMs) {
    if (event == nullptr) return WaitResult::Failed;
    event->refs.fetch_add(1, std::memory_order_relaxed);
    WaitResult result = WaitResult::Signaled;
    {
        std::unique_lock<std::mutex> lock(event->mutex);
        const uint64_t pulses = event->pulses;
        auto done = [&] { return event->signaled || event->pulses != pulses; };
        if (timeoutMs == kInfinite) {
            event->cv.wait(lock, done);
        } else if (!event->cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeoutMs), done)) {
            result = WaitResult::Timeout;
        }
    }
    Release(event);
    return result;
}

int EventWaitAny(const EventHandle* events, size_t count, uint32_t timeoutMs) {
    if (events == nullptr || count == 0 || count > 64) return kWaitAnyFailed;
    for (size_t i = 0; i < count; ++i) {
        if (events[i] == nullptr) return kWaitAnyFailed;
    }
    for (size_t i = 0; i < count; ++i) events[i]->refs.fetch_add(1, std::memory_order_relaxed);

    Waiter waiter;
    int result = kWaitAnyTimeout;
    size_t registered = 0;
    for (; registered < count; ++registered) {
        EventObject* e = events[registered];
        std::lock_guard<std::mutex> lock(e->mutex);
        if (e->signaled) {
            result = static_cast<int>(registered);
            break;
        }
        e->waiters.push_back({&waiter, static_cast<int>(registered)});
    }
    if (result < 0) {
        std::unique_lock<std::mutex> lock(waiter.mutex);
        auto fired = [&] { return waiter.fired >= 0; };
        if (timeoutMs == kInfinite) {
            waiter.cv.wait(lock, fired);
        } else {
            waiter.cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeoutMs), fired);
        }
        result = waiter.fired;
    }
    for (size_t i = 0; i < registered; ++i) {
        EventObject* e = events[i];
        std::lock_guard<std::mutex> lock(e->mutex);
        auto& list = e->waiters;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Registration& r) { return r.waiter == &waiter; }),
                   list.end());
        // Report the lowest event that is set now, as a wait on all of them at once would.
        if (result >= 0 && e->signaled && static_cast<int>(i) < result) result = static_cast<int>(i);
    }
    for (size_t i = 0; i < count; ++i) Release(events[i]);
    return result;
}

}  // namespace plat
