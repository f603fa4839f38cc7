// Thread ids in the records: kept per thread, and new in a forked child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "system.h"

namespace {

using tessvane::sys::CurrentThreadId;

TEST(ThreadIdTest, EachThreadKeepsItsOwnId) {
    const uint64_t mine = CurrentThreadId();
    uint64_t other = 0, otherAgain = 0;
    std::thread t([&] {
        other = CurrentThreadId();
        otherAgain = CurrentThreadId();
    });
    t.join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, mine);
    EXPECT_EQ(other, otherAgain);
    EXPECT_EQ(CurrentThreadId(), mine);
}

// A child's only thread has the child's process id as its thread id; an id
// remembered from the parent would make the child's records look like the
// parent's.
TEST(ThreadIdTest, ForkedChildHasItsOwnId) {
    const uint64_t parent = CurrentThreadId();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uint64_t id = CurrentThreadId();
        _exit(id != parent && id == static_cast<uint64_t>(getpid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(CurrentThreadId(), parent);
}

}  // namespace
