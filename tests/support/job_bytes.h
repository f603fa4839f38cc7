// Print data for tests: a seeded pseudo-random job, the same for the same
// seed (so that a prefix can be made again), and a counting pattern whose
// every byte tells its offset (so that a lost or repeated piece shows where).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> RandomJob(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> job(size);
    for (uint8_t& b : job) b = static_cast<uint8_t>(random());
    return job;
}

// The same bytes as text, for a file or a pipe.
inline std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Byte i is i * 7 + offset + i / 251 (mod 256): no period of 256, so a piece
// moved by a whole number of kilobytes does not match; another offset gives
// another job of the same size.
inline std::vector<uint8_t> CountingPattern(size_t size, uint8_t offset = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + offset + i / 251);
    return bytes;
}

}  // namespace testsupport
