// The search against simulated printers in this process, on the test
// network: what a device that answers late or loses an answer looks like.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "discovery.h"
#include "printer.h"
#include "support/case_names.h"
#include "support/test_network.h"

namespace discovery {
namespace {

constexpr uint32_t kZaz = 0x0A4D0004;  // 10.77.0.4
const std::vector<uint32_t> kConnTable = {1, 3, 6, 1, 2, 1, 6, 13};

class DiscoverSim : public ::testing::Test {
protected:
    void SetUp() override { SKIP_OUTSIDE_TEST_NETWORK(); }
    static Plan Sweep() {
        Plan plan;
        plan.scopes.push_back(Scope{NetworkOf(kZaz, 29), false, "veth-sim0"});
        return plan;
    }
    static size_t TableRequests(const printersim::Printer* p) {
        size_t n = 0;
        for (const printersim::RequestRecord& r : p->Requests())
            if (r.proto == printersim::Proto::Snmp && r.oid.rfind("1.3.6.1.2.1.6.13", 0) == 0) ++n;
        return n;
    }
    printersim::Simulator sim_;
};

// The answers to the listener queries are lost: the queries are asked once
// more (two queries, each twice, and no more), and the printer is listed
// when the second answers come, not listed when they never do.
struct LostTableCase {
    const char* what;
    bool answersTheSecondTime;
    uint32_t timeoutMs;
};

class DiscoverSimLostTable : public DiscoverSim, public ::testing::WithParamInterface<LostTableCase> {};

TEST_P(DiscoverSimLostTable, IsAskedOnceMoreAndListedOnlyWhenItAnswers) {
    printersim::PrinterConfig c;
    c.family = printersim::Family::Zaz;
    c.address = kZaz;
    std::string error;
    printersim::Printer* p = sim_.AddPrinter(c, &error);
    ASSERT_NE(p, nullptr) << error;
    ASSERT_TRUE(p->SetSnmpObjectFault(kConnTable, printersim::SnmpFault::Drop));
    std::thread clear([&] {
        if (!GetParam().answersTheSecondTime) return;
        p->WaitUntil([&] { return TableRequests(p) >= 2; }, 2000);
        p->SetSnmpObjectFault(kConnTable, printersim::SnmpFault::None);
    });
    Settings settings;
    settings.timeoutMs = GetParam().timeoutMs;
    const Result result = Discover(Sweep(), settings);
    clear.join();
    ASSERT_TRUE(result.ok) << result.error;
    if (GetParam().answersTheSecondTime) {
        ASSERT_EQ(result.printers.size(), 1u);
        EXPECT_EQ(result.printers[0].address, kZaz);
        EXPECT_EQ(result.printers[0].family, Family::Zaz);
    } else {
        EXPECT_TRUE(result.printers.empty());
    }
    EXPECT_EQ(TableRequests(p), 4u);
}

INSTANTIATE_TEST_SUITE_P(Answers, DiscoverSimLostTable,
                         ::testing::Values(LostTableCase{"FirstAnswersLost", true, 1500},
                                           LostTableCase{"EveryAnswerLost", false, 1200}),
                         testsupport::NameFromWhat());

}  // namespace
}  // namespace discovery
