// A gate that many holders share and one holder takes exclusively.
#pragma once

#include <atomic>

#include "platform/sync.h"

class UsageGate {
public:
    UsageGate() = default;
    // Waits (10 ms steps) until no shared holder is left.
    ~UsageGate();
    UsageGate(const UsageGate&) = delete;
    UsageGate& operator=(const UsageGate&) = delete;

    void EnterShared();  // passes the lock, counts in, never keeps the lock
    void LeaveShared();
    void EnterExclusive();  // keeps the lock, waits until the count is 0
    void LeaveExclusive();
    int32_t SharedCount() const { return count_.load(); }

private:
    plat::CriticalSection lock_;
    std::atomic<int32_t> count_{0};
};

// Scope helpers.
class SharedUse {
public:
    explicit SharedUse(UsageGate& gate) : gate_(gate) { gate_.EnterShared(); }
    ~SharedUse() { gate_.LeaveShared(); }
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

private:
    UsageGate& gate_;
};

class ExclusiveUse {
public:
    explicit ExclusiveUse(UsageGate& gate) : gate_(gate) { gate_.EnterExclusive(); }
    ~ExclusiveUse() { gate_.LeaveExclusive(); }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    UsageGate& gate_;
};
