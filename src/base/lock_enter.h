// Scope guards for critical sections: one that leaves a section the owner
// has entered, and one that leaves a held section for the length of a scope.
#pragma once

#include "platform/sync.h"

using CCriticalSection = plat::CriticalSection;

// The owner enters the section, then constructs the guard with it; the
// guard's destruction leaves it (nothing when the pointer is null).
class CLockEnter {
public:
    explicit CLockEnter(CCriticalSection* section) : section_(section) {}
    // Enters the section itself and leaves it on destruction.
    static CCriticalSection* Enter(CCriticalSection* section) {
        if (section) section->Enter();
        return section;
    }
    virtual ~CLockEnter() {
        if (section_) section_->Leave();
    }
    CLockEnter(const CLockEnter&) = delete;
    CLockEnter& operator=(const CLockEnter&) = delete;

private:
    CCriticalSection* section_;
};

// A gap in a section the owner holds: the guard leaves it at construction
// and enters it again at destruction, so that what runs in its scope (an
// event to the host) runs without it.
class CLockLeave {
public:
    explicit CLockLeave(CCriticalSection& section) : section_(section) { section_.Leave(); }
    ~CLockLeave() { section_.Enter(); }
    CLockLeave(const CLockLeave&) = delete;
    CLockLeave& operator=(const CLockLeave&) = delete;

private:
    CCriticalSection& section_;
};

// Usage: SCOPED_LOCK(lock); enters the section and leaves it at scope end.
#define MV_CONCAT2(a, b)     a##b
#define MV_CONCAT(a, b)      MV_CONCAT2(a, b)
#define SCOPED_LOCK(section) CLockEnter MV_CONCAT(scopedLock_, __LINE__)(CLockEnter::Enter(&(section)))
