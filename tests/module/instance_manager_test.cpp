#include "module/instance_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/event.h"
#include "platform/clock.h"
#include "port/ethernet_port.h"
#include "power_ports.h"
#include "support/wait_until.h"

namespace {

TEST(CInstanceManager, CountsCreationsAndDeletions) {
    CInstanceManager registry;
    EXPECT_EQ(registry.GetCount(), 0u);
    CEthernetPort* a = registry.CreateInstance(nullptr);
    CEthernetPort* b = registry.CreateInstance(nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(registry.GetCount(), 2u);
    EXPECT_TRUE(registry.DeleteInstance(a));
    EXPECT_EQ(registry.GetCount(), 1u);
    EXPECT_EQ(b->Registry(), &registry);
    // The destructor deletes b; ASan reports a leak otherwise.
}

TEST(CInstanceManager, ContainsAndDeleteOnlyKnowRegisteredPorts) {
    CInstanceManager registry;
    CEthernetPort outsider(nullptr);
    IPortControl* port = registry.CreateInstance(nullptr);
    EXPECT_TRUE(registry.Contains(port));
    EXPECT_FALSE(registry.Contains(nullptr));
    EXPECT_FALSE(registry.Contains(&outsider));
    EXPECT_FALSE(registry.DeleteInstance(&outsider));  // never deleted: it lives on the stack
    EXPECT_FALSE(registry.DeleteInstance(nullptr));
    EXPECT_TRUE(registry.DeleteInstance(port));
    EXPECT_FALSE(registry.Contains(port));
    EXPECT_FALSE(registry.DeleteInstance(port));
}

TEST(CInstanceManager, AddressClaimsAreExclusiveAndIgnoreLetterCase) {
    CInstanceManager registry;
    CEthernetPort* a = registry.CreateInstance(nullptr);
    CEthernetPort* b = registry.CreateInstance(nullptr);
    EXPECT_FALSE(registry.IsAddressInUse(PLAT_W("192.168.0.5"), 0));
    EXPECT_TRUE(registry.ClaimAddress(a, PLAT_W("Printer.local")));
    EXPECT_TRUE(registry.IsAddressInUse(PLAT_W("printer.LOCAL"), 0));
    EXPECT_FALSE(registry.ClaimAddress(b, PLAT_W("PRINTER.local")));
    EXPECT_TRUE(registry.ClaimAddress(b, PLAT_W("192.168.0.5")));
    EXPECT_TRUE(registry.IsAddressInUse(PLAT_W("192.168.0.5"), 0));
    EXPECT_FALSE(registry.IsAddressInUse(nullptr, 0));

    registry.ReleaseAddress(a);
    EXPECT_FALSE(registry.IsAddressInUse(PLAT_W("printer.local"), 0));
    EXPECT_TRUE(registry.ClaimAddress(b, PLAT_W("192.168.0.5"))) << "a port does not conflict with itself";
    // A deleted port's claim goes with it.
    EXPECT_TRUE(registry.DeleteInstance(b));
    EXPECT_FALSE(registry.IsAddressInUse(PLAT_W("192.168.0.5"), 0));
}

}  // namespace

namespace {

// Ports that record the power events they get (Recording); the first can be
// held inside OnPowerEvent until the test lets it go.
struct PowerLog {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> holdFirst{false};
    std::atomic<bool> inside{false};
    CEvent release{false};
};

powertest::PowerPort::Handler Recording(PowerLog* log) {
    return [log](powertest::PowerPort& port, uint32_t, uint64_t, uint64_t) {
        if (port.Index() == 0 && log->holdFirst.load()) {
            log->inside = true;
            log->release.Wait(plat::kInfinite);
        }
        std::lock_guard<std::mutex> lock(log->mutex);
        log->order.push_back(port.Index());
    };
}

// A suspend and a resume reach ports that were never opened (several, so
// the suspend calls them on threads of their own); each stays closed and
// can still be deleted.
TEST(CInstanceManager, PowerEventsReachClosedPortsHarmlessly) {
    // The ports count the power events they get and then handle them as
    // every port does.
    std::atomic<int> events{0};
    powertest::PowerRegistry registry([&events](powertest::PowerPort& port, uint32_t event, uint64_t a, uint64_t b) {
        ++events;
        port.HandleAsEveryPort(event, a, b);
    });
    std::vector<CEthernetPort*> ports;
    for (int i = 0; i < 3; ++i) ports.push_back(registry.CreateInstance(nullptr));
    for (CEthernetPort* port : ports) ASSERT_NE(port, nullptr);
    registry.NotifyPowerEvent(0, 0, 0);
    registry.NotifyPowerEvent(1, 0, 0);
    EXPECT_EQ(events.load(), 6);
    for (CEthernetPort* port : ports) {
        uint64_t value = 7;
        EXPECT_EQ(port->GetProperty(1, MV_PROP_LOCK_STATE, &value), MV_E_NOT_OPEN);
        EXPECT_EQ(port->Lock(), MV_E_NOT_OPEN);
        EXPECT_TRUE(registry.DeleteInstance(port));
    }
    EXPECT_EQ(registry.GetCount(), 0u);
}

TEST(CInstanceManager, PowerEventsReachThePortsInTheOrderOfCreation) {
    PowerLog log;
    powertest::PowerRegistry registry(Recording(&log));
    for (int i = 0; i < 4; ++i) ASSERT_NE(registry.CreateInstance(nullptr), nullptr);
    registry.NotifyPowerEvent(1, 0, 0);
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(CInstanceManager, DeleteWaitsForAPowerCallInsideThePortWithoutBlockingTheRegistry) {
    PowerLog log;
    log.holdFirst = true;
    powertest::PowerRegistry registry(Recording(&log));
    CEthernetPort* first = registry.CreateInstance(nullptr);
    ASSERT_NE(first, nullptr);
    std::thread power([&] { registry.NotifyPowerEvent(0, 0, 0); });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return log.inside.load(); }));

    // The registry lock is free while the port is being called.
    EXPECT_NE(registry.CreateInstance(nullptr), nullptr);
    EXPECT_FALSE(registry.IsAddressInUse(PLAT_W("127.0.0.1"), 0));

    std::atomic<bool> deleted{false};
    std::thread remover([&] {
        EXPECT_TRUE(registry.DeleteInstance(first));
        deleted = true;
    });
    plat::SleepMs(30);
    EXPECT_FALSE(deleted.load()) << "the port was deleted while a call was inside it";
    EXPECT_FALSE(registry.Contains(first)) << "it left the list at once";
    log.release.Set();
    remover.join();
    power.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(registry.GetCount(), 1u);
}

// A host thread still inside the port (a Send the deletion cancelled, on its
// way out) keeps the port alive until it has left; ASan sees the use after
// free otherwise.
TEST(CInstanceManager, DeleteWaitsForAHostCallStillInsideThePort) {
    CInstanceManager registry;
    CEthernetPort* port = registry.CreateInstance(nullptr);
    ASSERT_NE(port, nullptr);
    CEvent release(false);
    std::atomic<bool> inside{false};
    std::thread host([&] {
        CCommonPort::HostCall call(*port);
        inside = true;
        release.Wait(20000);
        uint64_t value = 1;
        EXPECT_EQ(port->GetProperty(1, MV_PROP_LOCK_STATE, &value), MV_E_NOT_OPEN);
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return inside.load(); }));
    std::atomic<bool> deleted{false};
    std::thread remover([&] {
        EXPECT_TRUE(registry.DeleteInstance(port));
        deleted = true;
    });
    plat::SleepMs(30);
    EXPECT_FALSE(deleted.load()) << "the port was deleted while a host call was inside it";
    release.Set();
    host.join();
    remover.join();
    EXPECT_TRUE(deleted.load());
}

}  // namespace

namespace {

// Port 0 lets its printer go only once the last port has begun with its own:
// a suspend that called the ports one by one would keep port 0 waiting.
struct SuspendLog {
    CEvent lastEntered{false};
    std::atomic<bool> firstSawLast{false};
    std::atomic<int> done{0};
};

powertest::PowerPort::Handler Waiting(SuspendLog* log, int count) {
    return [log, count](powertest::PowerPort& port, uint32_t event, uint64_t, uint64_t) {
        if (event != 0) return;
        if (port.Index() == count - 1) log->lastEntered.Set();
        if (port.Index() == 0) log->firstSawLast = log->lastEntered.Wait(20000);
        log->done.fetch_add(1);
    };
}

TEST(CInstanceManager, ASuspendReachesEveryPortWhileAnEarlierOneIsStillReleasing) {
    constexpr int kPorts = 4;
    SuspendLog log;
    powertest::PowerRegistry registry(Waiting(&log, kPorts));
    for (int i = 0; i < kPorts; ++i) ASSERT_NE(registry.CreateInstance(nullptr), nullptr);
    registry.NotifyPowerEvent(0, 0, 0);
    EXPECT_TRUE(log.firstSawLast.load());
    EXPECT_EQ(log.done.load(), kPorts) << "returned before every port had finished";
}

}  // namespace
