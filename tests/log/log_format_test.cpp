// Field formatters and message formatting of the log records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log/log_wrapper.h"
#include "log_test_util.h"
#include "support/case_names.h"

using logtest::Narrow;

namespace {

// Makes a pointer with a chosen value and no storage behind it, so a formatter may print it but
// must not read through it.
const void* FakeAddress(uintptr_t value) { return reinterpret_cast<const void*>(value); }

struct StrCase {
    const plat::wchar* text;
    bool quoted;
    const char* expected;
};

class MakeStrTest : public ::testing::TestWithParam<StrCase> {};

TEST_P(MakeStrTest, QuotesLikeCommaSeparatedValues) {
    const StrCase& c = GetParam();
    EXPECT_EQ(Narrow(CLogWrapper::MakeStr(c.text, c.quoted)), c.expected);
}

// Quoting has two stages. The flag first puts quotes around the text; then a field holding a
// comma, quote, CR or LF is enclosed in quotes with its inner quotes doubled. So abc with the flag
// becomes "abc" and then """abc""", and empty text becomes six quotes. Semicolons and spaces
// trigger nothing, and a null pointer stays a bare NULL even with the flag.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeStrTest,
    ::testing::Values(StrCase{nullptr, false, "NULL"}, StrCase{nullptr, true, "NULL"}, StrCase{PLAT_W(""), false, ""},
                      StrCase{PLAT_W(""), true, "\"\"\"\"\"\""}, StrCase{PLAT_W("abc"), false, "abc"},
                      StrCase{PLAT_W("abc"), true, "\"\"\"abc\"\"\""}, StrCase{PLAT_W("a,b"), false, "\"a,b\""},
                      StrCase{PLAT_W("a,b"), true, "\"\"\"a,b\"\"\""}, StrCase{PLAT_W("a\"b"), false, "\"a\"\"b\""},
                      StrCase{PLAT_W("\"\""), false, "\"\"\"\"\"\""}, StrCase{PLAT_W("a\nb"), false, "\"a\nb\""},
                      StrCase{PLAT_W("a\rb"), false, "\"a\rb\""}, StrCase{PLAT_W("a;b c"), false, "a;b c"}));

TEST(MakeNumTest, PrintsHexWithoutPrefixOrLeadingZeros) {
    // The formatter takes a pointer to the value, which is how an absent value can print NULL
    // while a stored zero prints 0.
    const uint32_t values[] = {0, 0xa, 0x80000004, 0xffffffff};
    const char* expected[] = {"0", "a", "80000004", "ffffffff"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Narrow(CLogWrapper::MakeNum(&values[i])), expected[i]);
    EXPECT_EQ(Narrow(CLogWrapper::MakeNum(nullptr)), "NULL");
}

TEST(MakeNum64Test, PadsTheLowHalfOnlyWhenTheHighHalfIsSet) {
    // With 0x1200000abc the high half prints as 12 and the low half as 00000abc, giving
    // 1200000abc; without the padding it would read 12abc. A zero high half is left out
    // altogether.
    struct {
        uint64_t value;
        const char* expected;
    } cases[] = {{0, "0"},
                 {0xabc, "abc"},
                 {0xffffffffull, "ffffffff"},
                 {0x100000000ull, "100000000"},
                 {0x1200000abcull, "1200000abc"},
                 {~0ull, "ffffffffffffffff"}};
    for (const auto& c : cases) EXPECT_EQ(Narrow(CLogWrapper::MakeNum64(&c.value)), c.expected) << c.expected;
    EXPECT_EQ(Narrow(CLogWrapper::MakeNum64(nullptr)), "NULL");
}

TEST(MakeIdTest, AllOnesIsEmptyAndEverythingElseIsHex) {
    // ~1 differs from the empty id in its lowest bit only, so the match must cover all 64 bits.
    const uint64_t all = ~0ull, other = ~1ull, one = 1;
    EXPECT_EQ(Narrow(CLogWrapper::MakeId(&all)), "");
    EXPECT_EQ(Narrow(CLogWrapper::MakeId(&other)), "fffffffffffffffe");
    EXPECT_EQ(Narrow(CLogWrapper::MakeId(&one)), "1");
    EXPECT_EQ(Narrow(CLogWrapper::MakeId(nullptr)), "NULL");
}

TEST(MakeBinTest, PrintsTheAddressNeverTheBytes) {
    EXPECT_EQ(Narrow(CLogWrapper::MakeBin(FakeAddress(0x2f0a8))), "2f0a8");
    EXPECT_EQ(Narrow(CLogWrapper::MakeBin(nullptr)), "NULL");
}

// Storage that the output codes point at.
const uint32_t kOut32 = 0x10;
// Only the high half is set, so a formatter that read the low 32 bits alone would print 0 instead
// of 100000000.
const uint64_t kOut64 = 0x100000000ull;
const uint64_t kOutId = ~0ull;
// Code 105 gets the address of this pointer, one level further from the text than code 5, which
// gets the text itself.
const plat::wchar* const kOutText = PLAT_W("x,y");

struct ArgsCase {
    const char* name;
    std::vector<LogArg> args;
    // False makes codes 100 to 105 read the storage they point at; true makes them print the
    // pointer itself, so rows with fake addresses for these codes must set it. Code 200 prints the
    // address in either case.
    bool addresses;
    const char* expected;
};

class MakeArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(MakeArgsTest, FormatsEachCodeInItsColumn) {
    const ArgsCase& c = GetParam();
    EXPECT_EQ(Narrow(CLogWrapper::MakeArgs(c.args.data(), c.args.size(), c.addresses)), c.expected);
}

// Code 0 keeps the low half, so 0x700000005 prints 5. All ones prints in full under code 1 but
// leaves an empty column under code 3, hence the two commas in a row. Null outputs print NULL in
// both modes. A code outside the table stops the list just as the end code does: after 1, the code
// 7 also hides the valid 3 behind it, and no comma trails.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeArgsTest,
    ::testing::Values(
        ArgsCase{"Empty", {}, false, ""},
        ArgsCase{"Code0TakesTheLow32Bits", {LogArg(0, 0x700000005ull), LogArg(0, -1)}, false, "5,ffffffff"},
        ArgsCase{"Codes1To4",
                 {LogArg(1, ~0ull), LogArg(2, 0x100000000ull), LogArg(3, ~0ull), LogArg(4, 0x1a4)},
                 false,
                 "ffffffffffffffff,100000000,,1a4"},
        ArgsCase{"Code3NotAllOnes", {LogArg(3, 7)}, false, "7"},
        ArgsCase{"Code5QuotesTheText", {LogArg(5, PLAT_W("abc")), LogArg(5, nullptr)}, false, "\"\"\"abc\"\"\",NULL"},
        ArgsCase{"OutputValues",
                 {LogArg(100, &kOut32), LogArg(101, &kOut64), LogArg(102, &kOut64), LogArg(103, &kOutId),
                  LogArg(104, &kOut64), LogArg(105, &kOutText)},
                 false,
                 "10,100000000,100000000,,100000000,\"\"\"x,y\"\"\""},
        ArgsCase{"OutputAddresses",
                 {LogArg(100, FakeAddress(0x1000)), LogArg(101, FakeAddress(0x1008)), LogArg(102, FakeAddress(0x1010)),
                  LogArg(103, FakeAddress(0x1018)), LogArg(104, FakeAddress(0x1020)),
                  LogArg(105, FakeAddress(0x123456789abcull))},
                 true,
                 "1000,1008,1010,1018,1020,123456789abc"},
        ArgsCase{"NullOutputsInBothColumns", {LogArg(100, nullptr), LogArg(105, nullptr)}, false, "NULL,NULL"},
        ArgsCase{"NullOutputsWithAddresses", {LogArg(100, nullptr), LogArg(103, nullptr)}, true, "NULL,NULL"},
        ArgsCase{"Code200IsAlwaysTheAddress",
                 {LogArg(200, FakeAddress(0x2f0a8)), LogArg(200, nullptr)},
                 false,
                 "2f0a8,NULL"},
        ArgsCase{"UnknownCodeEndsTheList", {LogArg(0, 1), LogArg(7, 2), LogArg(0, 3)}, false, "1"},
        ArgsCase{"EndCodeEndsTheList", {LogArg(0, 1), LogArg(kLogArgEnd, 0), LogArg(0, 3)}, false, "1"},
        ArgsCase{"LeadingEndCodeGivesNothing", {LogArg(kLogArgEnd, 0), LogArg(0, 3)}, false, ""}),
    testsupport::NameFromName());

struct MessageCase {
    const char* name;
    const plat::wchar* format;
    std::vector<LogFmtArg> args;
    const char* expected;
};

class MakeMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MakeMessageTest, FormatsLikePrintf) {
    const MessageCase& c = GetParam();
    // MakeMessage takes an initializer list; rebuild one of the same length.
    plat::wstring text;
    // A table row can carry at most three arguments, because the default branch passes on just the
    // first three.
    switch (c.args.size()) {
    case 0: text = CLogWrapper::MakeMessage(c.format, {}); break;
    case 1: text = CLogWrapper::MakeMessage(c.format, {c.args[0]}); break;
    case 2: text = CLogWrapper::MakeMessage(c.format, {c.args[0], c.args[1]}); break;
    default: text = CLogWrapper::MakeMessage(c.format, {c.args[0], c.args[1], c.args[2]}); break;
    }
    EXPECT_EQ(Narrow(text), c.expected);
}

// The argument's own type sets the width of %x: int -1 gives ffffffff, while a 64-bit 0x100000000
// keeps all nine digits. %d reads 0xffffffff as -1. A conversion that is unknown or has no
// argument is copied as written. Field quoting looks at the finished message, so "a,%s" with b is
// formatted to a,b and then enclosed as a whole.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeMessageTest,
    ::testing::Values(
        MessageCase{"PlainText", PLAT_W("Timeout"), {}, "Timeout"},
        MessageCase{"Hex", PLAT_W("Busy %x"), {LogFmtArg(0x1fu)}, "Busy 1f"},
        MessageCase{"HexOfNegativeInt", PLAT_W("%x"), {LogFmtArg(-1)}, "ffffffff"},
        MessageCase{"HexOf64BitValue", PLAT_W("%x"), {LogFmtArg(0x100000000ull)}, "100000000"},
        MessageCase{"ZeroPadded",
                    PLAT_W("Bad Format:%08x %08x %c"),
                    {LogFmtArg(1u), LogFmtArg(0xdeadbeefu), LogFmtArg(plat::wchar('Z'))},
                    "Bad Format:00000001 deadbeef Z"},
        MessageCase{"WideText", PLAT_W("ErrorIndex : %s"), {LogFmtArg(PLAT_W("tooBig"))}, "ErrorIndex : tooBig"},
        MessageCase{"NullText", PLAT_W("%s"), {LogFmtArg(static_cast<const plat::wchar*>(nullptr))}, "(null)"},
        MessageCase{"Decimal", PLAT_W("%d %d %u"), {LogFmtArg(-5), LogFmtArg(0xffffffffu), LogFmtArg(7u)}, "-5 -1 7"},
        MessageCase{"WidthAndAlignment",
                    PLAT_W("[%5d][%-4x][%3s]"),
                    {LogFmtArg(42), LogFmtArg(10), LogFmtArg(PLAT_W("ab"))},
                    "[   42][a   ][ ab]"},
        MessageCase{"Percent", PLAT_W("100%%"), {}, "100%"},
        MessageCase{"MissingArgumentStaysAsWritten", PLAT_W("a %x b"), {}, "a %x b"},
        MessageCase{"UnknownConversionStaysAsWritten", PLAT_W("%q"), {LogFmtArg(1)}, "%q"},
        MessageCase{"TrailingPercent", PLAT_W("50%"), {}, "50%"},
        MessageCase{"CommaIsQuoted", PLAT_W("a,%s"), {LogFmtArg(PLAT_W("b"))}, "\"a,b\""},
        MessageCase{"LineFeedIsQuoted", PLAT_W("a\n"), {}, "\"a\n\""}),
    testsupport::NameFromName());

TEST(MakeMessageCutTest, CutsTextAt1023Characters) {
    const plat::wstring longFormat(3000, PLAT_W('a'));
    EXPECT_EQ(CLogWrapper::MakeMessage(longFormat.c_str(), {}), plat::wstring(1023, PLAT_W('a')));

    // The limit counts the whole message, not each argument: x takes one place, so 1022 of the
    // 5000 b's remain.
    const plat::wstring longArg(5000, PLAT_W('b'));
    EXPECT_EQ(CLogWrapper::MakeMessage(PLAT_W("x%s"), {longArg}), PLAT_W("x") + plat::wstring(1022, PLAT_W('b')));

    // A width beyond the buffer is filled up to the buffer and no further.
    EXPECT_EQ(CLogWrapper::MakeMessage(PLAT_W("%99999d"), {1}).size(), 1023u);
}

TEST(MakeMessageCutTest, NeverLeavesHalfASurrogatePair) {
    // The high surrogate lands at place 1023, the last that fits, and its low half at 1024. A
    // plain cut would keep the lone high half, so the result must stop at 1022.
    plat::wstring format(1022, PLAT_W('a'));
    format.push_back(static_cast<plat::wchar>(0xD83D));
    format.push_back(static_cast<plat::wchar>(0xDE00));
    EXPECT_EQ(CLogWrapper::MakeMessage(format.c_str(), {}), plat::wstring(1022, PLAT_W('a')));
}

}  // namespace
