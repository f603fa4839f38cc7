#include "module/instance_manager.h"

#include <gtest/gtest.h>

#include "port/ethernet_port.h"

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

TEST(CInstanceManager, PowerEventsReachClosedPortsHarmlessly) {
    CInstanceManager registry;
    registry.CreateInstance(nullptr);
    registry.NotifyPowerEvent(0, 0, 0);
    registry.NotifyPowerEvent(1, 0, 0);
    EXPECT_EQ(registry.GetCount(), 1u);
}

}  // namespace
