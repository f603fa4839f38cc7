/*
 * Computes SHA-256 over data that arrives in pieces of any length. Update collects bytes in block_
 * until 64 are there and passes whole blocks to Compress, which chooses between the processor's
 * SHA instructions and plain C++ on each call. Both ways read and write the same eight state
 * words, so the choice may change in the middle of a hash. Final pads through Update, reads the
 * digest out of the state and resets the object. An object has no lock of its own; the instances
 * share just the constants, the processor check and the switch for tests.
 */
#include "sha256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
// Set for x86-64 with GNU-style compilers, as cpuid.h and the target attribute below belong to
// them.
#define PRINTERSIM_SHA_NI 1
#endif

namespace printersim {
namespace {

// The alignment is required: CompressShaNi reads the table with aligned loads, which fault on
// other addresses.
alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31; with 0 the left shift would be by 32, which is undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void CompressPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[64];
        // Words are read high byte first on any machine: 61 62 63 80 becomes 0x61626380. The casts
        // keep the shift by 24 out of the sign bit of int.
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 | uint32_t(data[4 * i + 2]) << 8 |
                   uint32_t(data[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // Sums wrap at 32 bits, as SHA-256 demands; unsigned types make that well defined.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
            const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the block's result to the old state chains the blocks, so they must be processed
        // in order.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef PRINTERSIM_SHA_NI
// The attribute permits these instructions in this function alone, so the rest of the file still
// runs on older processors. Call it only where CpuHasSha() is true.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(uint32_t* state, const uint8_t* data, size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The instructions keep the state as the pairs ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    // From high to low word, tmp is now CDAB and state1 EFGH; the next two lines join their halves
    // to ABEF and CDGH.
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abefSave = state0;
        const __m128i cdghSave = state1;
        __m128i q[16];
        // Each pass does four rounds, and q[k] holds the schedule words 4k to 4k+3.
        for (int k = 0; k < 16; ++k) {
            if (k < 4) {
                q[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), byteSwap);
            } else {
                // Four schedule words at once: msg1 adds s0 to the words 16 back, alignr picks
                // those 7 back, and msg2 adds s1, including the two that depend on words it has
                // just made.
                const __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(q[k - 4], q[k - 3]),
                                                _mm_alignr_epi8(q[k - 1], q[k - 2], 4));
                q[k] = _mm_sha256msg2_epu32(x, q[k - 1]);
            }
            __m128i msg = _mm_add_epi32(q[k], _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * k)));
            // Does two rounds with the low two words of msg. The result is the new ABEF, while the
            // old ABEF serves as the new CDGH; the second call swaps the roles back, so the names
            // are right again after four rounds.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Moves the upper two words down for the second pair of rounds.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
    }

    // Undoes the shuffles from the start, so that the state is stored in the order A to H that
    // CompressPortable uses.
    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

bool CpuHasSha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Saved now because the next query overwrites c. SSSE3 and SSE4.1 are checked as well, since
    // CompressShaNi uses them besides the SHA instructions.
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}
#else
bool CpuHasSha() { return false; }
#endif

// Determined once at program start. A hash computed before that, during static initialization,
// sees false and takes the portable way, with the same digest.
const bool g_cpuHasSha = CpuHasSha();
std::atomic<bool> g_forcePortable{false};

void Compress(uint32_t* state, const uint8_t* data, size_t blocks) {
#ifdef PRINTERSIM_SHA_NI
    // Relaxed order is enough: the flag guards no other data, and either way gives the same state.
    if (g_cpuHasSha && !g_forcePortable.load(std::memory_order_relaxed)) {
        CompressShaNi(state, data, blocks);
        return;
    }
#endif
    CompressPortable(state, data, blocks);
}

}  // namespace

void Sha256::ForcePortable(bool on) { g_forcePortable = on; }
bool Sha256::UsesShaInstructions() { return g_cpuHasSha && !g_forcePortable; }

void Sha256::Reset() {
    static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state_, kInit, sizeof state_);
    blockUsed_ = 0;
    total_ = 0;
}

void Sha256::Update(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    total_ += length;
    if (blockUsed_ > 0) {
        // Tops up a partly filled block first. With 60 bytes held and 10 new ones, 4 complete the
        // block and 6 go on below.
        const size_t take = length < 64 - blockUsed_ ? length : 64 - blockUsed_;
        std::memcpy(block_ + blockUsed_, p, take);
        blockUsed_ += take;
        p += take;
        length -= take;
        if (blockUsed_ < 64) return;
        Compress(state_, block_, 1);
        blockUsed_ = 0;
    }
    if (length >= 64) {
        // Whole blocks are hashed straight from the caller's memory without a copy. Of 200 bytes,
        // 192 are hashed here and 8 kept, so blockUsed_ stays below 64 between calls.
        Compress(state_, p, length / 64);
        p += length & ~size_t(63);
        length &= 63;
    }
    if (length > 0) {
        std::memcpy(block_, p, length);
        blockUsed_ = length;
    }
}

Sha256::Digest Sha256::Final() {
    // Taken before the padding, because Update adds the padding to total_ too.
    const uint64_t bits = total_ * 8;
    uint8_t pad[72] = {0x80};
    // Pads so that the 8 length bytes end a block. With 3 bytes held, 53 of padding and 8 of
    // length make 64. From 56 on the length no longer fits, so a further block is used; 56 held
    // needs 64 + 8 = 72 bytes, the size of pad.
    const size_t padLength = (blockUsed_ < 56 ? 56 : 120) - blockUsed_;
    for (int i = 0; i < 8; ++i) pad[padLength + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(pad, padLength + 8);
    Digest out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
    }
    // Makes the object ready for the next message; whoever still needs the running hash must call
    // Final on a copy.
    Reset();
    return out;
}

Sha256::Digest Sha256::Of(const void* data, size_t length) {
    Sha256 h;
    h.Update(data, length);
    return h.Final();
}

std::string Sha256::Hex(const Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : digest) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

}  // namespace printersim
