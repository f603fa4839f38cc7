/*
 * Tests the number parser and the table of timing settings built on it. ParseNumber is driven by a
 * table of texts, each with its accepted form and upper limit. The timing test then walks
 * kTimingSettings itself, so each entry is looked up, set and checked through its own member
 * pointer.
 */
#include "open_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace hostcommon {
namespace {

// How portctl (decimal or hex) and a device URI (decimal) read a number.
struct NumberCase {
    const char* text;
    NumberText form;
    uint64_t max;
    bool taken;
    // Not used when the text is refused.
    uint64_t value;
};

class NumberTextCase : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTextCase, IsTakenOrRefused) {
    const NumberCase& c = GetParam();
    // A start value that no case expects shows that a refused text leaves the output untouched.
    uint64_t value = 12345;
    EXPECT_EQ(ParseNumber(c.text, c.form, c.max, &value), c.taken) << c.text;
    EXPECT_EQ(value, c.taken ? c.value : 12345u) << c.text;
}

constexpr NumberText kDec = NumberText::Decimal;
constexpr NumberText kHex = NumberText::DecimalOrHex;
constexpr uint64_t kU32 = 0xFFFFFFFFu;

// Both the count of digits and the value are limited. Leading zeros count: DecimalOrHex takes
// twenty digits, the length of the largest 64-bit number, and refuses twenty-one. Raising that
// number by one must be caught as overflow instead of wrapping to 0. Hex needs its prefix, so "ff"
// is refused.
INSTANTIATE_TEST_SUITE_P(Cases, NumberTextCase,
                         ::testing::ValuesIn(std::vector<NumberCase>{
                             {"0", kDec, kU32, true, 0},
                             {"250", kDec, kU32, true, 250},
                             {"4294967295", kDec, kU32, true, 4294967295u},
                             {"4294967296", kDec, kU32, false, 0},
                             {"0000000007", kDec, kU32, true, 7},
                             {"00000000007", kDec, kU32, false, 0},  // a URI value has at most ten digits
                             {"0x10", kDec, kU32, false, 0},
                             {"", kDec, kU32, false, 0},
                             {"-1", kDec, kU32, false, 0},
                             {"+1", kDec, kU32, false, 0},
                             {"1e3", kDec, kU32, false, 0},
                             {"10ms", kDec, kU32, false, 0},
                             {" 1", kDec, kU32, false, 0},
                             {"0x10", kHex, kU32, true, 16},
                             {"0XfF", kHex, kU32, true, 255},
                             {"0xFFFFFFFF", kHex, kU32, true, 0xFFFFFFFFu},
                             {"0x100000000", kHex, kU32, false, 0},
                             {"0x", kHex, kU32, false, 0},
                             {"0xg", kHex, kU32, false, 0},
                             {"ff", kHex, kU32, false, 0},
                             {"00000000000000000007", kHex, kU32, true, 7},
                             {"000000000000000000007", kHex, kU32, false, 0},
                             {"18446744073709551615", kHex, ~0ull, true, ~0ull},
                             {"18446744073709551616", kHex, ~0ull, false, 0},
                             {"0xFFFFFFFFFFFFFFFF", kHex, ~0ull, true, ~0ull},
                             {"65535", kHex, 65535, true, 65535},
                             {"65536", kHex, 65535, false, 0},
                         }));

TEST(TimingSettings, EachNameAndOptionSetsItsOwnFieldOnly) {
    // Adding or removing a setting means changing this count too.
    ASSERT_EQ(sizeof kTimingSettings / sizeof kTimingSettings[0], 9u);
    // The loop must bind by reference, because the lookups are compared by address with the
    // table's own entries. Two entries sharing a name or option would fail here, since a lookup
    // can return only one of them.
    for (const TimingSetting& s : kTimingSettings) {
        EXPECT_EQ(FindTimingSettingByName(s.name), &s);
        EXPECT_EQ(FindTimingSettingByOption(s.option), &s);
        for (NumberText form : {kDec, kHex}) {
            // A fresh Timing for each form keeps an earlier value from hiding a failed set.
            Timing t;
            ASSERT_TRUE(SetTiming(s, "4294967295", form, &t)) << s.name;
            EXPECT_EQ(t.*s.field, 4294967295u) << s.name;
            for (const TimingSetting& other : kTimingSettings) {
                // Every other field must still equal its default, which catches two entries that
                // point at the same member.
                if (&other != &s) EXPECT_EQ(t.*other.field, Timing().*other.field) << s.name << " set " << other.name;
            }
            // One above the 32-bit maximum is refused, and the value set before survives.
            EXPECT_FALSE(SetTiming(s, "4294967296", form, &t)) << s.name;
            EXPECT_EQ(t.*s.field, 4294967295u) << s.name;
        }
    }
    // Names and options are separate keys: the dashed spelling is no name, and the bare name is no
    // option.
    EXPECT_EQ(FindTimingSettingByName("--status-interval"), nullptr);
    EXPECT_EQ(FindTimingSettingByOption("statusInterval"), nullptr);
    EXPECT_EQ(FindTimingSettingByName("retry"), nullptr);
}

}  // namespace
}  // namespace hostcommon
