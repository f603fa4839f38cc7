// Tests that need the network namespace scripts/netns-run.sh makes: whether
// this run is inside it, and the skip of a test that is not.
#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

// True inside the namespace scripts/netns-run.sh makes.
inline bool InsideTestNetwork() {
    const char* inside = std::getenv("PRINTER_SIM_NETNS");
    return inside != nullptr && std::string(inside) == "1";
}

// The other computer of scripts/netns-run.sh --other-host: its namespace (a
// path to enter) and its address text, or nulls outside such a run.
struct OtherHost {
    const char* netns = std::getenv("PRINTER_SIM_OTHER_NETNS");
    const char* address = std::getenv("PRINTER_SIM_OTHER_ADDRESS");
    bool Present() const { return netns != nullptr && address != nullptr; }
};

}  // namespace testsupport

// Skips the running test (in a test body or SetUp) outside the test network.
// The macros use GoogleTest's GTEST_SKIP; the programs that use them include
// GoogleTest themselves.
#define SKIP_OUTSIDE_TEST_NETWORK()           \
    if (::testsupport::InsideTestNetwork()) { \
    } else GTEST_SKIP() << "runs only inside scripts/netns-run.sh"

// Skips the running test unless scripts/netns-run.sh --other-host made the
// other computer that host (an OtherHost) names.
#define SKIP_WITHOUT_OTHER_HOST(host) \
    if ((host).Present()) {           \
    } else GTEST_SKIP() << "needs scripts/netns-run.sh --other-host"
