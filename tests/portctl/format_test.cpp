/*
 * Checks the helpers that turn codes, sizes, times and bytes into output, and the one that reads
 * hex typed by a user. Fixed strings are compared whole where the layout is a promise, and by
 * search where only certain parts matter. ProgressLine takes bytes sent, total bytes, elapsed
 * milliseconds and terminal columns, in that order.
 */
#include "format.h"

#include <gtest/gtest.h>

#include "marvane/marvane.h"

namespace portctl {
namespace {

TEST(ResultText, NamesEveryCodeOfTheModuleWithItsNumber) {
    const uint32_t codes[] = {
        MV_OK,           MV_E_FAILED,          MV_E_NOT_INITIALIZED, MV_E_INVALID_ARG,   MV_E_NOT_OPEN,
        MV_E_NOT_LOCKED, MV_E_TIMEOUT,         MV_E_CANCELLED,       MV_E_NOT_SUPPORTED, MV_E_BUFFER_TOO_SMALL,
        MV_S_OFFLINE,    MV_S_LOCKED_BY_OTHER, MV_S_READ_ONLY,       MV_S_NO_LOG_LIBRARY};
    for (uint32_t code : codes) {
        // STRNE compares the characters; comparing the two pointers would prove nothing about the
        // name.
        EXPECT_STRNE(ResultName(code), "unknown") << Hex32(code);
    }
    EXPECT_EQ(ResultText(MV_E_NOT_LOCKED), "not-locked (0x80000005): the port does not hold the printer");
    // rfind from position 0 is a prefix test, so the wording after the number stays free to
    // change.
    EXPECT_EQ(ResultText(0x80001234u).rfind("unknown (0x80001234)", 0), 0u);
}

struct HexCase {
    const char* text;
    std::vector<uint8_t> bytes;  // empty: refused
};

class HexInput : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexInput, ParsesOrRefuses) {
    std::vector<uint8_t> bytes;
    std::string error;
    bool ok = ParseHexBytes(GetParam().text, &bytes, &error);
    // An empty list stands for refusal, which works because input that yields no bytes, such as a
    // bare 0x, is itself refused.
    if (GetParam().bytes.empty()) {
        EXPECT_FALSE(ok) << GetParam().text;
        EXPECT_FALSE(error.empty());
    } else {
        ASSERT_TRUE(ok) << GetParam().text << ": " << error;
        EXPECT_EQ(bytes, GetParam().bytes);
    }
}

// Separators may stand between whole bytes but not inside one: "de:AD-be ef" gives four bytes,
// while "12 3" leaves the 3 without a partner.
INSTANTIATE_TEST_SUITE_P(Cases, HexInput,
                         ::testing::ValuesIn(std::vector<HexCase>{
                             {"56454c444f", {0x56, 0x45, 0x4c, 0x44, 0x4f}},
                             {"0x00ff", {0x00, 0xff}},
                             {"de:AD-be ef", {0xde, 0xad, 0xbe, 0xef}},
                             {"7", {}},
                             {"1 23", {}},
                             {"12 3", {}},
                             {"zz", {}},
                             {"", {}},
                             {"0x", {}},
                             {" : ", {}},
                         }));

// Units step at 1024, so 1023 stays in bytes and 1536 / 1024 gives 1.5. For times, 3723 s is 3600
// + 2 * 60 + 3, and hours appear only when needed.
TEST(HumanUnits, BytesAndDurations) {
    EXPECT_EQ(HumanBytes(0), "0 B");
    EXPECT_EQ(HumanBytes(1023), "1023 B");
    EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
    EXPECT_EQ(HumanBytes(5u * 1024 * 1024), "5.0 MiB");
    EXPECT_EQ(HumanDuration(7), "0:07");
    EXPECT_EQ(HumanDuration(754), "12:34");
    EXPECT_EQ(HumanDuration(3723), "1:02:03");
}

TEST(ProgressLine, ShowsBarPercentageBytesRateAndTimeLeft) {
    // Half of 2 MiB in 2 s: 512 KiB/s, 2 s left.
    std::string line = ProgressLine(1024 * 1024, 2 * 1024 * 1024, 2000, 80);
    EXPECT_EQ(line.front(), '[');
    EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
    EXPECT_NE(line.find("1.0 MiB / 2.0 MiB"), std::string::npos) << line;
    EXPECT_NE(line.find("512.0 KiB/s"), std::string::npos) << line;
    EXPECT_NE(line.find("ETA 0:02"), std::string::npos) << line;
    EXPECT_LE(line.size(), 80u);
    // The bar opens the line and its empty cells are dots, so the first dot comes before the one
    // in "1.0 MiB". Subtracting 1 for the opening bracket turns each index into a count of cells.
    size_t filled = line.find('.') - 1;
    size_t bar = line.find(']') - 1;
    EXPECT_EQ(filled, bar / 2) << line;
}

TEST(ProgressLine, StaysWithinNarrowTerminalsAndHandlesEdges) {
    // With no time elapsed and nothing sent there is no rate to estimate from, so the time left
    // shows as dashes.
    EXPECT_NE(ProgressLine(0, 100, 0, 40).find("ETA --:--"), std::string::npos);
    // Small sizes are chosen so that no number has a decimal point, which lets any dot in the line
    // mean an unfilled cell.
    std::string done = ProgressLine(100, 100, 1000, 80);
    EXPECT_NE(done.find("100%"), std::string::npos);
    EXPECT_EQ(done.find('.'), std::string::npos) << done;  // the bar is full
    // More sent than the size first measured (a file that grew) is shown as 100%.
    EXPECT_NE(ProgressLine(150, 100, 1000, 80).find("100%"), std::string::npos);
    // Unknown size (a pipe): bytes and rate only.
    std::string piped = ProgressLine(4096, 0, 1000, 80);
    EXPECT_EQ(piped, "4.0 KiB sent  4.0 KiB/s");
    // Never longer than the terminal is wide, or the redrawn line stacks up.
    for (int columns : {20, 30, 40, 50, 60, 80, 132}) {
        // A third of 9 MiB in 2 s fills all parts of the line: a partial bar, 1.5 MiB/s and 4 s
        // left.
        const std::string line = ProgressLine(3 * 1024 * 1024, 9 * 1024 * 1024, 2000, columns);
        EXPECT_LT(static_cast<int>(line.size()), columns) << columns << ": " << line;
    }
}

TEST(Json, EscapesEverythingThatWouldBreakALine) {
    EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(JsonString(std::string("\n\r\t\x01", 4)), "\"\\n\\r\\t\\u0001\"");
    // The explicit length is needed because the NUL would otherwise end the string at once.
    EXPECT_EQ(JsonString(std::string("\0\xff", 2)), "\"\\u0000\\u00ff\"");
    JsonObject o;
    // The largest 64-bit value must print digit for digit, which a detour through double would
    // lose. A literal such as "x" must come out as a string although a pointer also converts to
    // bool.
    o.Add("s", "x").Add("n", uint64_t{18446744073709551615ull}).Add("b", true).AddRaw("a", "[1]");
    EXPECT_EQ(o.Text(), "{\"s\":\"x\",\"n\":18446744073709551615,\"b\":true,\"a\":[1]}");
}

}  // namespace
}  // namespace portctl
