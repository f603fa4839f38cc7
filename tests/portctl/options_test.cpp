/*
 * Feeds command lines to ParseCommandLine and checks either the filled Options or the one-line
 * error. Split stands in for the shell, so each case reads as it would be typed. Refusals are
 * listed in a table with a fragment of the expected message, and accepted lines have tests of
 * their own for defaults, option placement and special values. The help texts and the address
 * check are tested directly at the end.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace portctl {
namespace {

// Splits at spaces only and drops empty words, so runs of spaces count as one. There is no
// quoting, which means a case cannot pass an argument that is empty or contains a space.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    for (char c : line) {
        if (c == ' ') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no space after it to push it out.
    if (!word.empty()) out.push_back(word);
    return out;
}

struct Refused {
    const char* line;
    // Matched as a substring, so the rest of the message can change freely.
    const char* reason;  // a part of the one-line message
};

class RefusedCommandLine : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedCommandLine, GivesOneLineThatNamesTheProblem) {
    Options o;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(Split(GetParam().line), &o, &error)) << GetParam().line;
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
    // A newline inside the message would break the promise of one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Several cases depend on position. --lock is refused before the command even when that command is
// watch, and after any other command. In "--status-interval -1" the -1 is taken as the value and
// refused as a number, not reported as an unknown option. Port 0 and port 65536 lie just outside
// the valid range. A send timeout of 4294967295 is refused because that is what sendTimeout holds
// when the option is absent.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedCommandLine,
                         ::testing::ValuesIn(std::vector<Refused>{
                             {"frobnicate", "'frobnicate' is not a command"},
                             {"status", "which printer"},
                             {"-a printer.local status", "not an IPv4 address"},
                             {"-a 10.77.0.256 status", "not an IPv4 address"},
                             {"-a 10.77.0.5 print", "which file"},
                             {"-a 10.77.0.5 print a b", "unexpected argument 'b'"},
                             {"-a 10.77.0.5 status extra", "unexpected argument 'extra'"},
                             {"-a 10.77.0.5 raw 3289", "needs PORT and HEX"},
                             {"-a 10.77.0.5 raw 0 00", "not a UDP port"},
                             {"-a 10.77.0.5 raw 65536 00", "not a UDP port"},
                             {"-a 10.77.0.5 raw 3289 0g", "bad HEX"},
                             {"-a 10.77.0.5 --family hp status", "not a family"},
                             {"-a 10.77.0.5 --status-interval 4294967296 status", "not a number"},
                             {"-a 10.77.0.5 --status-interval -1 status", "'-1' is not a number"},
                             {"-a 10.77.0.5 --status-interval 10ms status", "not a number"},
                             {"-a 10.77.0.5 --timeout", "needs a value"},
                             {"-a 10.77.0.5 --bogus status", "unknown option '--bogus'"},
                             {"-a 10.77.0.5 --lock watch", "is an option of 'watch'"},
                             {"-a 10.77.0.5 status --lock", "is an option of 'watch'"},
                             {"-a 10.77.0.5 print --chunk 0 f", "at least 1 byte"},
                             {"-a 10.77.0.5 print --send-timeout 4294967295 f", "too large"},
                             {"-a 10.77.0.5 --json=1 status", "takes no value"},
                         }));

TEST(CommandLine, TakesDefaultsThatMakeAUsableOpenRecord) {
    Options o;
    std::string error;
    // ASSERT ends the test here, since the fields mean little after a failed parse.
    ASSERT_TRUE(ParseCommandLine(Split("-a 10.77.0.5 status"), &o, &error)) << error;
    EXPECT_EQ(o.command, "status");
    EXPECT_EQ(o.family, MV_FAMILY_ROVA);
    EXPECT_GT(o.timing.statusInterval, 0u);
    EXPECT_GT(o.timing.requestTimeout, 0u);
    EXPECT_GT(o.timing.offlineFailures, 0u);
    // Zero is what the overall limit holds when no --timeout was given.
    EXPECT_EQ(o.overallTimeoutMs, 0u);
    EXPECT_EQ(o.sendTimeout, 0xFFFFFFFFu);
}

TEST(CommandLine, AcceptsOptionsOnEitherSideOfTheCommandAndInEqualsForm) {
    Options o;
    std::string error;
    // Options come only after the command here, some with an equals sign and some with a space.
    // The identifier also accepts hex, so 0x10 is stored as 16.
    ASSERT_TRUE(ParseCommandLine(Split("status --address=10.77.0.5 -f zaz --request-timeout=250 --json --id 0x10"), &o,
                                 &error))
        << error;
    EXPECT_EQ(o.address, "10.77.0.5");
    EXPECT_EQ(o.family, MV_FAMILY_ZAZ);
    EXPECT_EQ(o.timing.requestTimeout, 250u);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.identifier, 16u);
}

TEST(CommandLine, TimeoutBeforeRawIsTheOverallLimitAndAfterItTheAnswersTimeout) {
    Options o;
    std::string error;
    // The same option appears twice and must land in two fields: 9000 before the command and 300
    // after it. Neither may overwrite the other.
    ASSERT_TRUE(ParseCommandLine(Split("-a 10.77.0.5 --timeout 9000 raw 3289 56:45:4c --timeout 300"), &o, &error))
        << error;
    EXPECT_EQ(o.overallTimeoutMs, 9000u);
    EXPECT_EQ(o.rawTimeout, 300u);
    EXPECT_EQ(o.rawPort, 3289);
    EXPECT_EQ(o.rawBytes, (std::vector<uint8_t>{0x56, 0x45, 0x4c}));

    // A new Options keeps the first parse from supplying the result. After a command other than
    // raw, --timeout still sets the overall limit.
    Options other;
    ASSERT_TRUE(ParseCommandLine(Split("-a 10.77.0.5 status --timeout 700"), &other, &error)) << error;
    EXPECT_EQ(other.overallTimeoutMs, 700u);
}

TEST(CommandLine, SendTimeoutZeroMeansNoLimitAndDashIsStandardInput) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(Split("-a 10.77.0.5 print --send-timeout 0 --chunk 4096 -"), &o, &error)) << error;
    // Zero is stored as 0xFFFFFFFE, one below the default 0xFFFFFFFF, so an explicit "no limit"
    // stays distinct from an option that was not given.
    EXPECT_EQ(o.sendTimeout, 0xFFFFFFFEu);
    EXPECT_EQ(o.chunk, 4096u);
    // Must hold before args[0] is read, and shows that a lone dash counts as an argument, not as
    // an option.
    ASSERT_EQ(o.args.size(), 1u);
    EXPECT_EQ(o.args[0], "-");
}

TEST(CommandLine, HelpAndVersionNeedNoPrinter) {
    // None of these lines gives an address, and "print --help" also lacks its file, yet all must
    // parse.
    for (const char* line : {"--help", "print --help", "version", "-h"}) {
        Options o;
        std::string error;
        EXPECT_TRUE(ParseCommandLine(Split(line), &o, &error)) << line << ": " << error;
    }
}

TEST(CommandLine, EveryCommandHasItsOwnHelp) {
    for (const char* c : {"status", "print", "watch", "reset", "raw", "info", "version"}) {
        // A prefix test: each help text has to begin with its usage line.
        EXPECT_EQ(CommandHelp(c).rfind("usage: portctl", 0), 0u) << c;
    }
    // An unknown command yields an empty text instead of some general help.
    EXPECT_TRUE(CommandHelp("frob").empty());
    EXPECT_NE(GeneralHelp().find("Exit status"), std::string::npos);
}

struct AddressCase {
    const char* text;
    bool dotted;
};

class DottedAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(DottedAddress, IsRecognised) {
    EXPECT_EQ(IsDottedAddress(GetParam().text), GetParam().dotted) << GetParam().text;
}

// Exactly four parts are needed, each of one to three digits and at most 255. A part such as 0005
// is refused for its length although its value would fit, and a trailing space or a sign is not
// skipped.
INSTANTIATE_TEST_SUITE_P(Cases, DottedAddress,
                         ::testing::ValuesIn(std::vector<AddressCase>{
                             {"10.77.0.5", true},
                             {"0.0.0.0", true},
                             {"255.255.255.255", true},
                             {"10.77.0", false},
                             {"10.77.0.5.1", false},
                             {"10.77.0.256", false},
                             {"10.77..5", false},
                             {"10.77.0.5 ", false},
                             {"10.77.0.0005", false},
                             {"", false},
                             {"printer", false},
                             {"1.2.3.-4", false},
                         }));

}  // namespace
}  // namespace portctl
