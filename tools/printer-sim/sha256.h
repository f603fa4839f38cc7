// SHA-256 for the simulator's per-job checksums. Uses the processor's SHA
// instructions when it has them, so that hashing keeps up with loopback TCP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace printersim {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256() { Reset(); }
    void Reset();
    void Update(const void* data, size_t length);
    Digest Final();  // the hash of everything since Reset; resets afterwards

    static Digest Of(const void* data, size_t length);
    static std::string Hex(const Digest& digest);
    // Selects the plain C++ rounds even where SHA instructions exist (tests).
    static void ForcePortable(bool on);
    static bool UsesShaInstructions();

private:
    uint32_t state_[8];
    uint8_t block_[64];
    size_t blockUsed_ = 0;
    uint64_t total_ = 0;
};

}  // namespace printersim
