#include "base/shared_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(SharedBuffer, NoBytesGiveTheEmptyBuffer) {
    const uint8_t byte = 5;
    for (SharedBuffer b : {SharedBuffer::Create(&byte, 0), SharedBuffer::Create(nullptr, 4), SharedBuffer()}) {
        EXPECT_TRUE(b.Empty());
        EXPECT_EQ(b.Data(), nullptr);
        EXPECT_EQ(b.Length(), 0u);
    }
}

TEST(SharedBuffer, CopiesShareOneBlockThatLivesUntilTheLastRelease) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4};
    SharedBuffer first = SharedBuffer::Create(bytes.data(), bytes.size());
    ASSERT_EQ(first.Length(), 4u);
    EXPECT_NE(first.Data(), bytes.data());  // a copy of the bytes
    SharedBuffer second = first;
    EXPECT_EQ(second.Data(), first.Data());
    EXPECT_EQ(first.RefCount(), 2);
    first.Release();
    EXPECT_TRUE(first.Empty());
    EXPECT_EQ(second.RefCount(), 1);
    EXPECT_EQ(std::vector<uint8_t>(second.Data(), second.Data() + second.Length()), bytes);

    SharedBuffer other = SharedBuffer::Create(bytes.data(), 2);
    other = second;  // the old block of other goes, second's gains a reference
    EXPECT_EQ(second.RefCount(), 2);
    other = other;  // self-assignment changes nothing
    EXPECT_EQ(other.RefCount(), 2);
    SharedBuffer moved = std::move(other);
    EXPECT_TRUE(other.Empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.RefCount(), 2);
}

TEST(SharedBuffer, ConcatBuildsANewBuffer) {
    const uint8_t a[] = {1, 2};
    const uint8_t b[] = {3};
    SharedBuffer left = SharedBuffer::Create(a, 2);
    SharedBuffer joined = SharedBuffer::Concat(left, SharedBuffer::Create(b, 1));
    EXPECT_EQ(std::vector<uint8_t>(joined.Data(), joined.Data() + joined.Length()), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(left.RefCount(), 1);
    EXPECT_EQ(SharedBuffer::Concat(left, SharedBuffer()).Data(), left.Data());
}

// Copies made and released on many threads at once; ASan reports a double
// free or a leak, TSan a race on the count.
TEST(SharedBuffer, CopiesMadeAndReleasedAcrossThreadsFreeTheBlockOnce) {
    const std::vector<uint8_t> bytes(1000, 0x5A);
    SharedBuffer source = SharedBuffer::Create(bytes.data(), bytes.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([copy = source]() mutable {
            for (int i = 0; i < 10000; ++i) {
                SharedBuffer local = copy;
                SharedBuffer other;
                other = local;
                ASSERT_EQ(other.Data()[999], 0x5A);
            }
            copy.Release();
        });
    }
    // The creator lets go while the others still work; a thread holds the last reference.
    source.Release();
    for (std::thread& t : threads) t.join();
}

}  // namespace
