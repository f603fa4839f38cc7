#include "base/usage_gate.h"

#include "platform/clock.h"

UsageGate::~UsageGate() {
    while (count_.load() > 0) plat::SleepMs(10);
}

void UsageGate::EnterShared() {
    // Passing through the lock is what makes shared holders wait behind an
    // exclusive holder; the lock is not kept.
    lock_.Enter();
    count_.fetch_add(1);
    lock_.Leave();
}

void UsageGate::LeaveShared() { count_.fetch_sub(1); }

void UsageGate::EnterExclusive() {
    lock_.Enter();
    while (count_.load() > 0) plat::SleepMs(10);
}

void UsageGate::LeaveExclusive() { lock_.Leave(); }
