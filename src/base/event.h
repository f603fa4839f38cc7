// Manual-reset event.
#pragma once

#include "platform/sync.h"

class CEvent {
public:
    explicit CEvent(bool initiallySet = false);
    // Sets the event (releasing any waiter), then closes the handle.
    virtual ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    virtual void Set(bool on = true);  // set when on, reset when off
    virtual void Reset();
    virtual void Pulse();  // release current waiters, leave it reset
    // False only when the time-out passed; true when signalled (a failed wait also gives true).
    virtual bool Wait(uint32_t timeoutMs);
    virtual bool WaitFor(uint32_t timeoutMs) { return Wait(timeoutMs); }
    virtual plat::EventHandle Handle() const { return event_; }
    // The event itself, also for subclasses that reinterpret Handle().
    plat::EventHandle EventHandle() const { return event_; }

private:
    plat::EventHandle event_;
};
