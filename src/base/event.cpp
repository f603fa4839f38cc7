#include "base/event.h"

CEvent::CEvent(bool initiallySet) : event_(plat::EventCreate(initiallySet)) {}

CEvent::~CEvent() {
    // Waiters still inside a wait are released rather than left hanging.
    plat::EventSet(event_);
    plat::EventClose(event_);
}

void CEvent::Set(bool on) {
    if (on) {
        plat::EventSet(event_);
    } else {
        plat::EventReset(event_);
    }
}

void CEvent::Reset() { plat::EventReset(event_); }

void CEvent::Pulse() { plat::EventPulse(event_); }

bool CEvent::Wait(uint32_t timeoutMs) { return plat::EventWait(event_, timeoutMs) != plat::WaitResult::Timeout; }
