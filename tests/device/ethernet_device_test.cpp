/*
 * These tests drive the Ethernet device base through a stubbed subclass, and the two family models
 * through their base interface, with no printer or network peer involved. Each device is built
 * from a property store, a bundle, an open record, a number and a last pointer that is null
 * throughout; a test passes null for the parts whose absence it examines. The record supplies the
 * intervals and is copied during construction, while the printer status is read from the store at
 * each call. Addresses are in network order wherever they pass through the device, and are
 * converted to host order for sockets and printing.
 */
#include "device/ethernet_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_fixture.h"
#include "device/ijp_device.h"
#include "device/rova_device.h"
#include "net/net_peers.h"
#include "platform/socket.h"
#include "port/property.h"
#include "support/case_names.h"

namespace {

// The base with the family operations stubbed out.
class PlainDevice : public CEthernetDevice {
public:
    using CEthernetDevice::CEthernetDevice;
    uint32_t GetStatus() override { return 0; }
    uint32_t GetCapability() override { return 0; }
    uint32_t Lock() override { return 0; }
    uint32_t Unlock() override { return 0; }
    uint32_t GetLockState(uint32_t*) override { return 0; }
    uint32_t CheckFinishSending(uint32_t, uint32_t*) override { return 0; }
    bool ReadData(SharedBuffer*) override { return false; }
    uint32_t WriteData(uint32_t, const uint8_t*, uint32_t, uint32_t*) override { return 0; }
    uint32_t Reset(uint32_t) override { return 0; }
    uint32_t PrepareSend(uint32_t, uint32_t) override { return 0; }
};

// Packs the first octet into the top byte, then converts: Net(10, 77, 0, 3) builds 0x0A4D0003,
// which is stored in memory as 10, 77, 0, 3. The casts widen before shifting, because an octet of
// 128 or more shifted by 24 does not fit a signed int.
uint32_t Net(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return CEthernetDevice::ToNetworkOrder(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
}

struct LoopbackCase {
    const char* text;
    uint32_t address;
    bool loopback;
};

class IsLoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(IsLoopbackTest, AllOf127Slash8ButItsFirstAndLastAddress) {
    PlainDevice device(nullptr, nullptr, nullptr, 1, nullptr);
    EXPECT_EQ(device.IsLoopback(GetParam().address), GetParam().loopback) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Addresses, IsLoopbackTest,
                         ::testing::ValuesIn(std::vector<LoopbackCase>{
                             {"127.0.0.1", Net(127, 0, 0, 1), true},
                             {"127.1.2.3", Net(127, 1, 2, 3), true},
                             {"127.0.0.0", Net(127, 0, 0, 0), false},
                             {"127.255.255.255", Net(127, 255, 255, 255), false},
                             {"127.0.5.0", Net(127, 0, 5, 0), true},
                             {"127.255.255.0", Net(127, 255, 255, 0), true},
                             {"127.0.1.1", Net(127, 0, 1, 1), true},
                             {"10.0.0.1", Net(10, 0, 0, 1), false},
                             {"1.0.0.127", Net(1, 0, 0, 127), false},
                         }));

TEST(AddressOrder, NetworkOrderIsTheOrderOfTheOctetsInMemory) {
    const uint32_t n = Net(10, 77, 0, 3);
    const uint8_t* octet = reinterpret_cast<const uint8_t*>(&n);
    EXPECT_EQ(octet[0], 10u);
    EXPECT_EQ(octet[1], 77u);
    EXPECT_EQ(octet[2], 0u);
    EXPECT_EQ(octet[3], 3u);
    EXPECT_EQ(CEthernetDevice::ToHostOrder(n), 0x0A4D0003u);
}

class StatusIntervalTest : public ::testing::Test {
protected:
    // The two intervals differ from each other and from the fallback of 100, so a result shows
    // which path produced it. They must be set before a device is built, since later changes do
    // not reach its copy.
    StatusIntervalTest() {
        settings_.ethernet.statusInterval = 1500;
        settings_.ethernet.offlineStatusInterval = 7000;
    }
    devicetest::OpenRecord settings_{"10.77.0.2", MV_FAMILY_ZAZ};
    CPropertyEthernet store_;
};

TEST_F(StatusIntervalTest, FollowsTheStoredStatusAndUsesTheModelsOwnCopy) {
    PlainDevice device(&store_, nullptr, &settings_.record, 9, nullptr);
    ASSERT_NE(device.GetSettings(), nullptr);
    EXPECT_NE(device.GetSettings(), &settings_.record);
    // If the copy still shared the Ethernet part with this record, the online and busy cases below
    // would give 1 instead of 1500.
    settings_.ethernet.statusInterval = 1;  // the host's record no longer matters
    struct {
        uint32_t status, interval;
    } cases[] = {{MV_STATUS_OFFLINE, 7000}, {MV_STATUS_ONLINE, 1500}, {MV_STATUS_BUSY, 1500}};
    for (const auto& c : cases) {
        // The status changes after the device was built, so the interval has to be chosen afresh
        // at each call. Busy counts as reachable and uses the online interval.
        ASSERT_EQ(store_.SetValue(1, MV_PROP_PRINTER_STATUS, c.status, true), MV_OK);
        EXPECT_EQ(device.GetStatusInterval(), c.interval) << "status " << c.status;
    }
    EXPECT_EQ(device.GetReceiveInterval(), 10u);
}

TEST_F(StatusIntervalTest, WithoutSettingsOrStoreTheIntervalIs100) {
    PlainDevice noSettings(&store_, nullptr, nullptr, 9, nullptr);
    EXPECT_EQ(noSettings.GetSettings(), nullptr);
    EXPECT_EQ(noSettings.GetStatusInterval(), 100u);
    PlainDevice noStore(nullptr, nullptr, &settings_.record, 9, nullptr);
    EXPECT_EQ(noStore.GetStatusInterval(), 100u);
    // Changed last because the device above needs a record that copies. A failed copy does not
    // stop construction: the device ends up without settings, as if it had been given null.
    settings_.record.version = 2;  // a record that cannot be copied
    PlainDevice badRecord(&store_, nullptr, &settings_.record, 9, nullptr);
    EXPECT_EQ(badRecord.GetSettings(), nullptr);
    EXPECT_EQ(badRecord.GetStatusInterval(), 100u);
}

// What each family's model answers without its bundle (or without settings):
// what needs the printer is refused, and the printer counts as offline.
struct PartlessCase {
    const char* name;
    uint32_t family;
    uint32_t capability;
    uint32_t reset;        // without a bundle
    uint32_t prepareSend;  // without a bundle, before the printer has been asked
};

class ModelWithoutParts : public ::testing::TestWithParam<PartlessCase> {
protected:
    // Every family other than ROVA gets a CIJPDevice, so a case for a further family needs its own
    // branch here.
    std::unique_ptr<CEthernetDevice> Make(const PortOpenParams* settings) {
        if (GetParam().family == MV_FAMILY_ROVA)
            return std::make_unique<CRovaDevice>(&store_, nullptr, settings, 1, nullptr);
        return std::make_unique<CIJPDevice>(&store_, nullptr, settings, 1, nullptr);
    }
    CPropertyEthernet store_;
};

TEST_P(ModelWithoutParts, RefusesWhatNeedsThePrinterAndCountsItOffline) {
    const PartlessCase& c = GetParam();
    devicetest::OpenRecord settings("10.77.0.2", c.family);
    const std::unique_ptr<CEthernetDevice> device = Make(&settings.record);
    EXPECT_EQ(device->GetCapability(), c.capability);
    // The 9 is a marker: a refused GetLockState must leave the caller's variable untouched.
    uint32_t state = 9, written = 9;
    // A real one-byte buffer makes the missing bundle the reason for the refusal, as a null buffer
    // is refused with the same code.
    const uint8_t byte = 0;
    SharedBuffer data;
    EXPECT_EQ(device->Lock(), MV_E_FAILED);
    EXPECT_EQ(device->Unlock(), MV_E_FAILED);
    EXPECT_EQ(device->GetLockState(&state), MV_E_FAILED);
    EXPECT_EQ(state, 9u);
    EXPECT_EQ(device->WriteData(1000, &byte, 1, &written), MV_E_FAILED);
    EXPECT_FALSE(device->ReadData(&data));
    EXPECT_EQ(device->Reset(0xFFFFFFFFu), c.reset);
    EXPECT_EQ(device->PrepareSend(1, 0xFFFFFFFFu), c.prepareSend);

    const std::unique_ptr<CEthernetDevice> bare = Make(nullptr);
    EXPECT_EQ(bare->GetStatus(), MV_STATUS_OFFLINE);
    EXPECT_EQ(bare->GetStatusInterval(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Families, ModelWithoutParts,
                         ::testing::ValuesIn(std::vector<PartlessCase>{
                             {"Zaz", MV_FAMILY_ZAZ, 5, MV_E_NOT_SUPPORTED, MV_OK},
                             {"Rova", MV_FAMILY_ROVA, 7, MV_E_FAILED, MV_E_FAILED},
                         }),
                         testsupport::NameFromName());

TEST(LocalAddresses, ListsThisComputersAddressesWithoutLoopback) {
    PlainDevice device(nullptr, nullptr, nullptr, 1, nullptr);
    // The old entries must be gone after the call; if they stayed, the bind loop below would fail
    // on them. A computer with no address but loopback gives false and an empty list, which also
    // passes.
    std::vector<uint32_t> list = {1, 2, 3};
    const bool found = device.GetLocalAddresses(&list);
    EXPECT_EQ(found, !list.empty());
    for (uint32_t a : list)
        EXPECT_FALSE(device.IsLoopback(a)) << plat::FormatDottedAddress(CEthernetDevice::ToHostOrder(a));

    // Every address listed is one this computer can bind.
    for (uint32_t a : list) {
        const plat::Socket s = plat::SocketOpenUdp();
        // Port 0 lets the system pick a free port, so a failure points to the address and not to a
        // port in use. EXPECT rather than ASSERT lets the loop go on to close the socket.
        EXPECT_EQ(plat::SocketBind(s, {CEthernetDevice::ToHostOrder(a), 0}), 0)
            << plat::FormatDottedAddress(CEthernetDevice::ToHostOrder(a));
        plat::SocketClose(s);
    }
}

}  // namespace
