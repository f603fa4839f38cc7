// Re-entrant critical sections and manual-reset events.
#pragma once

#include "platform/types.h"

namespace plat {

// A re-entrant lock: the holding thread may enter again; each Enter needs one Leave.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    bool TryEnter();
    void Leave();

private:
    struct Impl;
    Impl* impl_;
};

// Opaque handle of a manual-reset event. Null means "no event".
struct EventObject;
using EventHandle = EventObject*;

// Creates a manual-reset event; null when the system has no resources left.
EventHandle EventCreate(bool initiallySet);
void EventClose(EventHandle event);  // null is ignored
bool EventSet(EventHandle event);
bool EventReset(EventHandle event);
// Releases the threads waiting at this moment and leaves the event reset.
bool EventPulse(EventHandle event);
// Waits until the event is set or timeoutMs passes (kInfinite: no limit).
WaitResult EventWait(EventHandle event, uint32_t timeoutMs);
// Waits until any of the events is set. Returns the index of a set event
// (the lowest one), kWaitAnyTimeout or kWaitAnyFailed (bad arguments).
constexpr int kWaitAnyTimeout = -1;
constexpr int kWaitAnyFailed = -2;
int EventWaitAny(const EventHandle* events, size_t count, uint32_t timeoutMs);

}  // namespace plat
