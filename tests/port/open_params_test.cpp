/*
 * Checks how open parameters are copied, freed and adjusted. Each test fills a source record,
 * copies it with CopyPortOpenParams and compares the copy with the source, which must stay as it
 * was. A copy owns its nested Ethernet part and address text, so a test that gets one hands it
 * back through FreePortOpenParams or ReleasePortOpenParams. RaiseStatusIntervals then edits such a
 * copy in place.
 */
#include "port/open_params.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const MvChar kAddress[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', 0};

struct Source {
    // The first nine numbers all differ, so a copy that swaps two fields fails the comparison.
    EthernetOpenParams ethernet{kAddress, 1000, 500, 1, 2, 3, 4, 5000, 600, 7, 0};
    // Points into this same object: a copied Source would still refer to the first one's ethernet,
    // so tests build each Source in place.
    PortOpenParams record{MV_OPEN_VERSION, MV_PORT_ETHERNET, MV_FAMILY_ROVA, 0, &ethernet};
};

TEST(OpenParams, RecordsOfAnotherVersionOrPortTypeAreNotCopied) {
    struct Case {
        uint32_t version, portType;
    };
    // Each case spoils one field and keeps the other valid, so a refusal can be traced to that
    // field.
    const std::vector<Case> cases = {
        {MV_OPEN_VERSION, 3}, {MV_OPEN_VERSION, 0}, {0x00010001, MV_PORT_ETHERNET}, {0, MV_PORT_ETHERNET}};
    for (const Case& c : cases) {
        Source s;
        s.record.version = c.version;
        s.record.portType = c.portType;
        EXPECT_EQ(CopyPortOpenParams(&s.record), nullptr) << c.version << " " << c.portType;
    }
    EXPECT_EQ(CopyPortOpenParams(nullptr), nullptr);
    FreePortOpenParams(nullptr);
}

TEST(OpenParams, CopyIsDeepAndOutlivesNothingOfTheSource) {
    Source s;
    PortOpenParams* copy = CopyPortOpenParams(&s.record);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->ethernet, nullptr);
    EXPECT_NE(copy->ethernet, &s.ethernet);
    ASSERT_NE(copy->ethernet->address, nullptr);
    EXPECT_NE(copy->ethernet->address, kAddress);
    // Building the strings reads up to the terminating 0, so the copied address must include it.
    EXPECT_EQ(std::basic_string<MvChar>(copy->ethernet->address), std::basic_string<MvChar>(kAddress));
    EXPECT_EQ(copy->deviceFamily, MV_FAMILY_ROVA);
    const EthernetOpenParams& e = *copy->ethernet;
    EXPECT_EQ((std::vector<uint32_t>{e.statusInterval, e.requestTimeout, e.boardBusyFailures, e.boardOfflineFailures,
                                     e.busyFailures, e.offlineFailures, e.offlineStatusInterval, e.probeTimeout,
                                     e.probeCount}),
              (std::vector<uint32_t>{1000, 500, 1, 2, 3, 4, 5000, 600, 7}));
    FreePortOpenParams(copy);
    EXPECT_EQ(s.ethernet.address, kAddress);  // the source is untouched
}

TEST(OpenParams, MissingEthernetPartOrAddressStaysMissing) {
    Source s;
    // Unlike a wrong version, an absent Ethernet part does not make the copy fail.
    s.record.ethernet = nullptr;
    PortOpenParams* copy = CopyPortOpenParams(&s.record);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ethernet, nullptr);
    FreePortOpenParams(copy);

    Source t;
    t.ethernet.address = nullptr;
    copy = CopyPortOpenParams(&t.record);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->ethernet, nullptr);
    EXPECT_EQ(copy->ethernet->address, nullptr);
    // Also sets the caller's pointer to null, which the next check relies on.
    ReleasePortOpenParams(copy);
    EXPECT_EQ(copy, nullptr);
}

TEST(OpenParams, StatusIntervalsNear3000AreRaisedIn3100OnlyInTheCopy) {
    struct Case {
        uint32_t given, expected;
    };
    // Values from 2900 to 3100 end up as 3100, while the neighbours 2899 and 3101 stay put.
    const std::vector<Case> cases = {
        {2899, 2899}, {2900, 3100}, {3000, 3100}, {3100, 3100}, {3101, 3101}, {0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        Source s;
        s.ethernet.statusInterval = c.given;
        s.ethernet.offlineStatusInterval = c.given;
        PortOpenParams* copy = CopyPortOpenParams(&s.record);
        ASSERT_NE(copy, nullptr);
        RaiseStatusIntervals(copy);
        EXPECT_EQ(copy->ethernet->statusInterval, c.expected) << c.given;
        EXPECT_EQ(copy->ethernet->offlineStatusInterval, c.expected) << c.given;
        EXPECT_EQ(copy->ethernet->requestTimeout, 500u);
        EXPECT_EQ(s.ethernet.statusInterval, c.given);
        FreePortOpenParams(copy);
    }
    // No expectations follow: the calls only have to return when the Ethernet part or the whole
    // record is null.
    PortOpenParams bare{MV_OPEN_VERSION, MV_PORT_ETHERNET, 0, 0, nullptr};
    RaiseStatusIntervals(&bare);
    RaiseStatusIntervals(nullptr);
}

}  // namespace
