// The check a user makes at a printer simulated in this process: the whole
// job arrived, as one finished job of its size and hash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "printer.h"
#include "sha256.h"
#include "support/wait_until.h"

namespace e2e {

inline bool JobArrived(printersim::Printer& printer, const std::vector<uint8_t>& job) {
    const std::string want = printersim::Sha256::Hex(printersim::Sha256::Of(job.data(), job.size()));
    return testsupport::WaitUntil([&] {
        for (const auto& j : printer.Jobs()) {
            if (j.finished && j.bytes == job.size() && j.Hex() == want) return true;
        }
        return false;
    });
}

}  // namespace e2e
