/*
 * Keeps a counter, a length and the bytes together in one malloc block, which the buffer values
 * share. Create and Concat hand out a block with one reference, copying adds one, and Release
 * takes one away and frees the block at zero. A failed allocation gives the empty buffer.
 */
#include "base/shared_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

SharedBuffer SharedBuffer::Create(const uint8_t* bytes, uint64_t length) {
    if (bytes == nullptr || length == 0) return SharedBuffer();
    if (length > SIZE_MAX - sizeof(Block)) return SharedBuffer();
    // Not calloc: the header is constructed and every byte is copied over,
    // so the block is fully written without zeroing it first.
    void* memory = std::malloc(sizeof(Block) + static_cast<size_t>(length));
    if (memory == nullptr) return SharedBuffer();
    Block* block = new (memory) Block{{1}, length};
    std::memcpy(reinterpret_cast<uint8_t*>(block + 1), bytes, static_cast<size_t>(length));
    return SharedBuffer(block);
}

SharedBuffer SharedBuffer::Concat(const SharedBuffer& a, const SharedBuffer& b) {
    // With one side empty the result shares the other side's block; nothing is copied.
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    const uint64_t total = a.Length() + b.Length();
    // An unsigned sum that wraps comes out smaller than either operand, which the first test
    // catches; the second leaves room for the header.
    if (total < a.Length() || total > SIZE_MAX - sizeof(Block)) return SharedBuffer();
    void* memory = std::malloc(sizeof(Block) + static_cast<size_t>(total));
    if (memory == nullptr) return SharedBuffer();
    Block* block = new (memory) Block{{1}, total};
    uint8_t* out = reinterpret_cast<uint8_t*>(block + 1);
    std::memcpy(out, a.Data(), static_cast<size_t>(a.Length()));
    std::memcpy(out + a.Length(), b.Data(), static_cast<size_t>(b.Length()));
    return SharedBuffer(block);
}

SharedBuffer::SharedBuffer(const SharedBuffer& other) : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedBuffer& SharedBuffer::operator=(const SharedBuffer& other) {
    if (block_ == other.block_) return *this;
    if (other.block_) other.block_->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    block_ = other.block_;
    return *this;
}

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
    // Compares the values, not their blocks: if two values share a block with count 2, Release
    // drops it to 1 and the pointer taken over accounts for that one.
    if (this != &other) {
        Release();
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

void SharedBuffer::Release() {
    Block* block = block_;
    block_ = nullptr;
    // fetch_sub returns the old count, so the last holder sees 1 - 1 = 0 and frees. The
    // acquire-release order makes the other threads' earlier use of the block finish before that.
    if (block && block->refs.fetch_sub(1, std::memory_order_acq_rel) - 1 < 1) {
        block->~Block();
        std::free(block);
    }
}

const uint8_t* SharedBuffer::Data() const { return block_ ? reinterpret_cast<const uint8_t*>(block_ + 1) : nullptr; }

uint64_t SharedBuffer::Length() const { return block_ ? block_->length : 0; }

int64_t SharedBuffer::RefCount() const { return block_ ? block_->refs.load() : 0; }
