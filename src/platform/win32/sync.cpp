/*
 * Wraps the Win32 critical section and manual-reset events. The lock keeps its section on the heap
 * for the object's lifetime, while an event is the bare kernel handle, which its creator must pass
 * to EventClose. Operations on a null event report failure, but closing one does nothing.
 */
#include "platform/sync.h"

#include <windows.h>

#include <new>

#include "platform/win32/wait_handle.h"

namespace plat {

struct CriticalSection::Impl {
    CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : impl_(new Impl) { InitializeCriticalSection(&impl_->section); }
CriticalSection::~CriticalSection() {
    DeleteCriticalSection(&impl_->section);
    delete impl_;
}
void CriticalSection::Enter() { EnterCriticalSection(&impl_->section); }
// Also succeeds when this thread already owns the section; each success needs its own Leave.
bool CriticalSection::TryEnter() { return TryEnterCriticalSection(&impl_->section) != FALSE; }
void CriticalSection::Leave() { LeaveCriticalSection(&impl_->section); }

// The opaque handle is the system's event handle itself.
static HANDLE H(EventHandle e) { return reinterpret_cast<HANDLE>(e); }

EventHandle EventCreate(bool initiallySet) {
    // TRUE selects manual reset: a set event releases every waiter and stays set until EventReset.
    return reinterpret_cast<EventHandle>(CreateEventW(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr));
}

void EventClose(EventHandle event) {
    if (event != nullptr) CloseHandle(H(event));
}

bool EventSet(EventHandle event) { return event != nullptr && SetEvent(H(event)) != FALSE; }
bool EventReset(EventHandle event) { return event != nullptr && ResetEvent(H(event)) != FALSE; }
bool EventPulse(EventHandle event) { return event != nullptr && PulseEvent(H(event)) != FALSE; }

WaitResult EventWait(EventHandle event, uint32_t timeoutMs) {
    if (event == nullptr) return WaitResult::Failed;
    return WaitOnHandle(H(event), timeoutMs);
}

int EventWaitAny(const EventHandle* events, size_t count, uint32_t timeoutMs) {
    if (events == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return kWaitAnyFailed;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (size_t i = 0; i < count; ++i) {
        // One null entry fails the whole call before any waiting.
        if (events[i] == nullptr) return kWaitAnyFailed;
        handles[i] = H(events[i]);
    }
    const DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, timeoutMs);
    // With events 1 and 3 both set, the lowest index, 1, is returned; the timeout and failure
    // codes lie above this range.
    if (rc < WAIT_OBJECT_0 + count) return static_cast<int>(rc - WAIT_OBJECT_0);
    if (rc == WAIT_TIMEOUT) return kWaitAnyTimeout;
    return kWaitAnyFailed;
}

}  // namespace plat
