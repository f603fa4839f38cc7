// Reference-counted immutable byte buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A value is one pointer; null is the empty buffer. The block's bytes never
// change after creation; copies share the block, and the block is freed when
// the last copy is released. Copies may be made and released on different
// threads at once; a single value is not protected (its owner guards it).
class SharedBuffer {
public:
    SharedBuffer() = default;
    // Empty when bytes is null or length is 0, or when memory runs out.
    static SharedBuffer Create(const uint8_t* bytes, uint64_t length);
    // Joins two buffers into a new one.
    static SharedBuffer Concat(const SharedBuffer& a, const SharedBuffer& b);

    SharedBuffer(const SharedBuffer& other);
    SharedBuffer(SharedBuffer&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    SharedBuffer& operator=(const SharedBuffer& other);
    SharedBuffer& operator=(SharedBuffer&& other) noexcept;
    ~SharedBuffer() { Release(); }

    void Release();
    const uint8_t* Data() const;  // null for the empty buffer
    uint64_t Length() const;      // 0 for the empty buffer
    bool Empty() const { return block_ == nullptr; }
    // Number of values sharing the block (0 for the empty buffer); for tests.
    int64_t RefCount() const;

private:
    struct Block {
        std::atomic<int64_t> refs;
        uint64_t length;
        // bytes follow
    };
    explicit SharedBuffer(Block* block) : block_(block) {}
    Block* block_ = nullptr;
};
