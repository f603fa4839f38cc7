// Host threads creating and deleting ports while the registry passes power
// events and answers address questions: no deadlock, no lost port, no race
// (this test runs under TSan in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "marvane/marvane.h"
#include "module/instance_manager.h"
#include "module/module.h"
#include "module_fixture.h"
#include "platform/text.h"
#include "port/ethernet_port.h"

namespace {

using ModuleConcurrency = ModuleTest;

TEST_F(ModuleConcurrency, CreateDeletePowerAndAddressCallsAtOnceFinish) {
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    CInstanceManager* registry = ModuleRegistry();
    ASSERT_NE(registry, nullptr);
    constexpr int kRounds = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const plat::wstring address = plat::Utf8ToWide("127.0.0." + std::to_string(t + 1));
            for (int i = 0; i < kRounds; ++i) {
                IPortControl* port = nullptr;
                if (CreateControl(nullptr, &port) != MV_OK) {
                    ++failures;
                    continue;
                }
                // Stand in for an Open: claim and give back the address.
                auto* ethernet = static_cast<CEthernetPort*>(port);
                if (!registry->ClaimAddress(ethernet, address.c_str())) ++failures;
                if (!registry->IsAddressInUse(address.c_str(), 0)) ++failures;
                registry->ReleaseAddress(ethernet);
                if (DeleteControl(port) != MV_OK) ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) registry->NotifyPowerEvent(0, 0, 0);
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            registry->IsAddressInUse(PLAT_W("127.0.0.1"), 0);
            IsPortAlive(0);
        }
    });
    for (int t = 0; t < 3; ++t) threads[t].join();
    stop = true;
    for (size_t t = 3; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(registry->GetCount(), 0u);
    EXPECT_EQ(Terminate(), MV_OK);
}

}  // namespace
