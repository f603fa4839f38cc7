#include "port/property.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct WriteCase {
    uint32_t id;
    uint64_t value;
    bool internal;
    uint32_t expected;
    uint64_t stored;  // value read back afterwards (a new store starts with 4 = 2, others 0)
};

std::string Name(const WriteCase& c) {
    return "id " + std::to_string(c.id) + " value " + std::to_string(c.value) + (c.internal ? " module" : " host");
}

class PropertyWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PropertyWrite, StoresOrRefusesAndLeavesTheOldValue) {
    const WriteCase& c = GetParam();
    CPropertyEthernet store;
    EXPECT_EQ(store.SetValue(1, c.id, c.value, c.internal), c.expected) << Name(c);
    uint64_t value = 0xDEAD;
    if (c.id < kPropertyCount) {
        ASSERT_EQ(store.GetValue(1, c.id, &value, true), MV_OK);
        EXPECT_EQ(value, c.stored) << Name(c);
    } else {
        EXPECT_EQ(store.GetValue(1, c.id, &value, true), MV_E_NOT_SUPPORTED);
        EXPECT_EQ(value, 0xDEADu);  // not written for an id that does not exist
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PropertyWrite,
                         ::testing::ValuesIn(std::vector<WriteCase>{
                             // lock state and printer status: read-only for the host, any value for the module
                             {0, 1, false, MV_S_READ_ONLY, 0},
                             {0, 2, true, MV_OK, 2},
                             {4, 0, false, MV_S_READ_ONLY, 2},
                             {4, 1, true, MV_OK, 1},
                             {4, 7, true, MV_OK, 7},
                             // switches: 0 or 1 only, compared as 64-bit numbers
                             {1, 1, false, MV_OK, 1},
                             {2, 1, true, MV_OK, 1},
                             {3, 1, false, MV_OK, 1},
                             {3, 2, false, MV_E_INVALID_ARG, 0},
                             {1, 2, true, MV_E_INVALID_ARG, 0},
                             {2, 0x100000001ull, false, MV_E_INVALID_ARG, 0},
                             // unsent byte count: anything, low 32 bits kept
                             {5, 0xFFFFFFFFull, false, MV_OK, 0xFFFFFFFFull},
                             {5, 0x700000001ull, true, MV_OK, 1},
                             // connection serial: read-only for the host; the job's connection: anything
                             {6, 3, false, MV_S_READ_ONLY, 0},
                             {6, 3, true, MV_OK, 3},
                             {7, 0x1234, false, MV_OK, 0x1234},
                             // deferred finish: a switch like 1 to 3
                             {8, 1, false, MV_OK, 1},
                             {8, 2, false, MV_E_INVALID_ARG, 0},
                             // ids above 8 do not exist
                             {9, 0, true, MV_E_NOT_SUPPORTED, 0},
                             {0xFFFFFFFF, 0, false, MV_E_NOT_SUPPORTED, 0},
                         }));

TEST(Property, NewStoreHoldsOfflineStatusAndZeroesAndIsValueReadsIt) {
    CPropertyEthernet store;
    const uint64_t initial[kPropertyCount] = {0, 0, 0, 0, 2, 0, 0, 0, 0};
    for (uint32_t id = 0; id < kPropertyCount; ++id) {
        uint64_t value = 99;
        EXPECT_EQ(store.GetValue(0, id, &value, false), MV_OK);
        EXPECT_EQ(value, initial[id]) << id;
    }
    EXPECT_TRUE(store.IsValue(1, 4, 2));
    EXPECT_FALSE(store.IsValue(1, 4, 0));
    EXPECT_FALSE(store.IsValue(1, 9, 0));  // a failed read is never the expected value
    EXPECT_EQ(store.GetValue(0, 0, nullptr, true), MV_E_FAILED);
}

TEST(Property, FamilyRulesDecideBeforeTheStoreAndStayForTheStoresLife) {
    PortOpenParams zaz{MV_OPEN_VERSION, MV_PORT_ETHERNET, MV_FAMILY_ZAZ, 0, nullptr};
    PortOpenParams rova{MV_OPEN_VERSION, MV_PORT_ETHERNET, 2, 0, nullptr};
    CPropertyEthernet store;
    EXPECT_EQ(store.SelectRules(nullptr), MV_E_FAILED);

    ASSERT_EQ(store.SetValue(0, 1, 1, true), MV_OK);
    ASSERT_EQ(store.SelectRules(&rova), MV_OK);
    uint64_t value = 99;
    EXPECT_EQ(store.GetValue(0, 1, &value, false), MV_OK);  // Rova allows everything
    EXPECT_EQ(value, 1u);

    CPropertyEthernet zazStore;
    ASSERT_EQ(zazStore.SelectRules(&zaz), MV_OK);
    for (bool internal : {false, true}) {
        value = 99;
        EXPECT_EQ(zazStore.GetValue(0, 1, &value, internal), MV_E_NOT_SUPPORTED);
        EXPECT_EQ(value, 0u);  // the rule's answer is written out
        EXPECT_EQ(zazStore.SetValue(0, 1, 0, internal), MV_E_NOT_SUPPORTED);
    }
    // The rule also answers before the store's own checks.
    EXPECT_EQ(zazStore.SetValue(0, 1, 5, false), MV_E_NOT_SUPPORTED);
    EXPECT_EQ(zazStore.SetValue(0, 2, 1, false), MV_OK);

    // A port first opened for ZAZ keeps refusing property 1 after a Rova open.
    ASSERT_EQ(zazStore.SelectRules(&rova), MV_OK);
    EXPECT_EQ(zazStore.GetValue(0, 1, &value, true), MV_E_NOT_SUPPORTED);
}

TEST(Property, FamilyIsRovaForEveryValueButZero) {
    for (uint32_t family : {1u, 2u, 0xFFFFFFFFu}) {
        PortOpenParams settings{MV_OPEN_VERSION, MV_PORT_ETHERNET, family, 0, nullptr};
        CPropertyEthernet store;
        ASSERT_EQ(store.SelectRules(&settings), MV_OK);
        EXPECT_EQ(store.SetValue(0, 1, 1, false), MV_OK) << family;
    }
}

}  // namespace
