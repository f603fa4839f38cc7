/*
 * Checks which guards leave a critical section, by probing it from a second thread.
 */
#include "base/lock_enter.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool HeldByAnotherThread(CCriticalSection& cs) {
    bool got = false;
    std::thread([&] {
        // The probe leaves again at once, so it does not change the state it tests.
        got = cs.TryEnter();
        if (got) cs.Leave();
    }).join();
    return !got;
}

TEST(CLockEnter, LeavesTheSectionAtScopeEnd) {
    CCriticalSection cs;
    {
        SCOPED_LOCK(cs);
        EXPECT_TRUE(HeldByAnotherThread(cs));
    }
    EXPECT_FALSE(HeldByAnotherThread(cs));
    // The pointer form takes over this entry: had it entered again, one leave would not free the
    // section.
    cs.Enter();
    { CLockEnter guard(&cs); }
    EXPECT_FALSE(HeldByAnotherThread(cs));
    { CLockEnter nothing(nullptr); }
}

}  // namespace
