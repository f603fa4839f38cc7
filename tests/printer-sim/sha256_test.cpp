/*
 * Checks SHA-256 digests against fixed expected values and checks the two round implementations
 * against each other. The fixed vectors run once per setting of the switch that forces the
 * portable rounds, each hashed whole and again in uneven pieces. Pseudo-random buffers are then
 * hashed under both settings. That switch is shared static state, so each test sets it back to
 * false.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace printersim {
namespace {

struct Vector {
    std::string input;
    size_t repeat;
    const char* hex;
};

const Vector kVectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55, 56 and 64 bytes: the padding edges.
    {"a", 55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"a", 56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"a", 64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

class Sha256Vectors : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { Sha256::ForcePortable(GetParam()); }
    void TearDown() override { Sha256::ForcePortable(false); }
};

TEST_P(Sha256Vectors, KnownDigestsFedInOddPieces) {
    for (const Vector& v : kVectors) {
        std::string all;
        for (size_t i = 0; i < v.repeat; ++i) all += v.input;
        EXPECT_EQ(Sha256::Hex(Sha256::Of(all.data(), all.size())), v.hex) << v.input.substr(0, 8) << " x" << v.repeat;
        Sha256 h;
        // Steps run 1, 4, 13, 40, 24, 73 and so on; the + 1 keeps them from reaching 0, which
        // would loop for ever. Empty input skips the loop, so Final runs without an Update.
        for (size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 % 97 + 1)
            h.Update(all.data() + at, std::min(step, all.size() - at));
        EXPECT_EQ(Sha256::Hex(h.Final()), v.hex);
    }
}

INSTANTIATE_TEST_SUITE_P(BothRoundFunctions, Sha256Vectors, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Default"; });

TEST(Sha256, ProcessorInstructionsAgreeWithPortableRounds) {
    // The fixed seed gives the same bytes on each run, so a mismatch can be repeated.
    std::mt19937 rng(7);
    for (size_t size : {0u, 1u, 63u, 64u, 65u, 1000u, 4096u, 100003u}) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const auto fast = Sha256::Of(data.data(), data.size());
        Sha256::ForcePortable(true);
        const auto slow = Sha256::Of(data.data(), data.size());
        Sha256::ForcePortable(false);
        EXPECT_EQ(fast, slow) << size;
    }
}

}  // namespace
}  // namespace printersim
