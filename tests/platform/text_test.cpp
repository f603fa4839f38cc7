/*
 * Checks conversion between UTF-8 and 16-bit text, length counting, and the comparison that
 * ignores case for ASCII letters only. Broken input must turn into replacement characters without
 * losing the valid characters around it, and null is a defined input.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8RoundTripKeepsSurrogatePairs) {
    const plat::wchar text[] = {'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};  // A é € 😀
    const std::string utf8 = plat::WideToUtf8(text);
    EXPECT_EQ(utf8, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(plat::Utf8ToWide(utf8), plat::wstring(text));
    // The pair 0xD83D, 0xDE00 is one character, U+1F600, and four bytes in UTF-8, but the length
    // counts units, so four characters give 5.
    EXPECT_EQ(plat::WideLength(text), 5u);
    EXPECT_EQ(plat::WideLength(nullptr), 0u);
    EXPECT_EQ(plat::WideToUtf8(nullptr), "");
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
    const plat::wchar lone[] = {'a', 0xD800, 'b', 0xDC00, 0};
    // clang-format off
    EXPECT_EQ(plat::WideToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    const plat::wstring bad = plat::Utf8ToWide(std::string("x\xC0\xAF" "y\xE2\x82", 6));  // overlong, cut short
    // clang-format on
    ASSERT_GE(bad.size(), 3u);
    // The number of replacement characters for the overlong pair is left open; only x, y and the
    // final 0xFFFD are fixed.
    EXPECT_EQ(bad[0], 'x');
    EXPECT_EQ(bad.back(), 0xFFFD);
    EXPECT_NE(bad.find(static_cast<plat::wchar>('y')), plat::wstring::npos);
}

struct CaseCompare {
    const plat::wchar* a;
    const plat::wchar* b;
    bool equal;
};

class NoCaseAscii : public ::testing::TestWithParam<CaseCompare> {};

TEST_P(NoCaseAscii, ComparesOnlyAsciiLettersWithoutCase) {
    EXPECT_EQ(plat::WideEqualsNoCaseAscii(GetParam().a, GetParam().b), GetParam().equal);
}

const plat::wchar kUpperE[] = {0x00C9, 0};
const plat::wchar kLowerE[] = {0x00E9, 0};

// [ and { differ by 0x20 just as upper and lower case letters do, so setting that bit without
// checking for a letter would fail that row. Null equals only null, not an empty text.
INSTANTIATE_TEST_SUITE_P(Cases, NoCaseAscii,
                         ::testing::Values(CaseCompare{PLAT_W("192.168.0.5"), PLAT_W("192.168.0.5"), true},
                                           CaseCompare{PLAT_W("Printer"), PLAT_W("pRINTER"), true},
                                           CaseCompare{PLAT_W("abc"), PLAT_W("abcd"), false},
                                           CaseCompare{PLAT_W("["), PLAT_W("{"), false},
                                           CaseCompare{kUpperE, kLowerE, false},
                                           CaseCompare{nullptr, PLAT_W(""), false},
                                           CaseCompare{nullptr, nullptr, true}));

}  // namespace
