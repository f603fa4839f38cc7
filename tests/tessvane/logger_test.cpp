// The logging library's line format, settings, file handling and threads.
#include "logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system.h"
#include "tessvane.h"

namespace fs = std::filesystem;
using tessvane::Config;
using tessvane::FormatLine;
using tessvane::Logger;

namespace {

// Checks the logging library from the inside out: first the functions that format a line, a time
// and a default path, then the settings read from the environment, then Logger on real files, and
// last the exported Kvet_ functions. Logger tests fill a Config, open, log and read the file back,
// after Close except where the timed flush itself is tested. The environment belongs to the whole
// process, so fixtures that set variables clear or restore them in TearDown. W widens char by
// char, which is right for ASCII text.
std::basic_string<wchar16> W(const std::string& ascii) {
    return std::basic_string<wchar16>(ascii.begin(), ascii.end());
}

std::string ReadFile(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a search in it finds nothing.
    // Binary mode keeps the line ends as they are on disk.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at line feeds and leaves them out. After the loop start stands just behind the last line
// feed, so a text that ends in mid-line fails the test: "a\nb" gives the one line a, with start 2
// against size 3. An empty text gives no lines and passes.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "text after the last line feed";
    return out;
}

// A fresh folder per test, removed afterwards.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name tells whose folder it is; the clock ticks keep a later run from meeting
        // the leftovers of an earlier one.
        folder = fs::temp_directory_path() /
                 ("tessvane-" + std::string(info->name()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        // With an error code, a folder that cannot be removed does not throw out of TearDown.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string PathOf(const std::string& name) const { return (folder / name).u8string(); }
    fs::path folder;
};

TEST(FormatLineTest, WritesTimeThreadComponentAndRecordOnOneLine) {
    EXPECT_EQ(FormatLine(0, 42, W("PORT").c_str(), W("Thread,1,,X,Start").c_str(), false, 0, nullptr, false),
              "1970-01-01T00:00:00.000Z 42 PORT Thread,1,,X,Start\n");
}

// The flag after the record says that bytes are attached, and the last one asks for their content.
// The count is written whenever bytes are attached; the hex digits need the last flag, a length
// above 0 and a pointer that is not null.
TEST(FormatLineTest, AttachedBytesAreCountedAndShownOnlyWhenAsked) {
    const uint8_t bytes[] = {0x00, 0xff, 0x10};
    const auto record = W("Write,1,,3,3");
    EXPECT_EQ(FormatLine(0, 1, W("PORT").c_str(), record.c_str(), true, 3, bytes, false),
              "1970-01-01T00:00:00.000Z 1 PORT Write,1,,3,3 [3 bytes]\n");
    EXPECT_EQ(FormatLine(0, 1, W("PORT").c_str(), record.c_str(), true, 3, bytes, true),
              "1970-01-01T00:00:00.000Z 1 PORT Write,1,,3,3 [3 bytes] 00ff10\n");
    EXPECT_EQ(FormatLine(0, 1, W("PORT").c_str(), record.c_str(), true, 0, bytes, true),
              "1970-01-01T00:00:00.000Z 1 PORT Write,1,,3,3 [0 bytes]\n");
    // A null pointer with length 5 still reports 5 bytes, but must not be read for the hex digits.
    EXPECT_EQ(FormatLine(0, 1, W("PORT").c_str(), record.c_str(), true, 5, nullptr, true),
              "1970-01-01T00:00:00.000Z 1 PORT Write,1,,3,3 [5 bytes]\n");
}

TEST(FormatLineTest, TextIsUtf8AndControlCharactersCannotBreakTheLine) {
    // 0xD83D 0xDE00 is a surrogate pair, 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and becomes
    // four UTF-8 bytes. 0xD800 before c and 0xDC00 before the end have no partner, so each becomes
    // U+FFFD, EF BF BD.
    const wchar16 record[] = {'a', 0x0A, 'b', 0x0D, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xD800, 'c', 0xDC00, 0};
    // The expected text is split before c because c is a hex digit and would otherwise be read as
    // part of the escape \xBD. A null component is written as -.
    EXPECT_EQ(FormatLine(0, 7, nullptr, record, false, 0, nullptr, false),
              "1970-01-01T00:00:00.000Z 7 - a\\x0ab\\x0d\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\n");
    // An empty component also becomes -, and a null record leaves nothing after the space.
    EXPECT_EQ(FormatLine(0, 7, W("").c_str(), nullptr, false, 0, nullptr, false), "1970-01-01T00:00:00.000Z 7 - \n");
}

TEST(FormatUtcTimeTest, PrintsCalendarTimeWithMilliseconds) {
    // 3723004 ms is 1 h 2 min 3 s and 4 ms, added to midnight of a leap day in a century year. The
    // case -1 needs division that rounds down: rounding toward zero would put it on 1970-01-01
    // with a negative millisecond.
    const struct {
        int64_t millis;
        const char* text;
    } cases[] = {{0, "1970-01-01T00:00:00.000Z"},
                 {951782400000 + 3723004, "2000-02-29T01:02:03.004Z"},
                 {1700000000123, "2023-11-14T22:13:20.123Z"},
                 {4102444799999, "2099-12-31T23:59:59.999Z"},
                 {-1, "1969-12-31T23:59:59.999Z"}};
    for (const auto& c : cases) EXPECT_EQ(tessvane::FormatUtcTime(c.millis), c.text);
}

TEST(DefaultLogPathTest, ReplacesTheExtensionOfTheLibraryFile) {
    const std::string sep = (fs::path::preferred_separator == '\\') ? "\\" : "/";
    EXPECT_EQ(tessvane::DefaultLogPath(sep + "a" + sep + "libTessvane.so"), sep + "a" + sep + "libTessvane.log");
    // The dot belongs to the folder a.b, not to the file, so the extension is appended; cutting at
    // the last dot of the whole path would give a.log.
    EXPECT_EQ(tessvane::DefaultLogPath(sep + "a.b" + sep + "Tessvane"), sep + "a.b" + sep + "Tessvane.log");
    // An unknown library path stays empty instead of turning into a file named .log.
    EXPECT_EQ(tessvane::DefaultLogPath(""), "");
}

class EnvironmentTest : public ::testing::Test {
protected:
    // Variables left set would reach the tests that run later, such as the one below that expects
    // TESSVANE_LOG to be absent.
    void TearDown() override {
        for (const char* name : {"TESSVANE_LOG", "TESSVANE_LOG_MAX_BYTES", "TESSVANE_LOG_DATA"})
            tessvane::sys::SetEnv(name, nullptr);
    }
};

TEST_F(EnvironmentTest, SettingsComeFromTheEnvironment) {
    tessvane::sys::SetEnv("TESSVANE_LOG", "some.log");
    tessvane::sys::SetEnv("TESSVANE_LOG_MAX_BYTES", "4096");
    tessvane::sys::SetEnv("TESSVANE_LOG_DATA", "1");
    Config config = tessvane::ConfigFromEnvironment();
    EXPECT_EQ(config.path, "some.log");
    EXPECT_EQ(config.maxBytes, 4096u);
    EXPECT_TRUE(config.logData);

    // Empty, with a suffix, negative, zero and too large for 64 bits: each falls back to the
    // default of 16 MiB instead of being used in part, as 12 from 12k would be.
    for (const char* bad : {"", "12k", "-5", "0", "99999999999999999999"}) {
        tessvane::sys::SetEnv("TESSVANE_LOG_MAX_BYTES", bad);
        EXPECT_EQ(tessvane::ConfigFromEnvironment().maxBytes, 16u * 1024 * 1024) << bad;
    }
    tessvane::sys::SetEnv("TESSVANE_LOG_DATA", "yes");
    EXPECT_FALSE(tessvane::ConfigFromEnvironment().logData);
}

TEST_F(EnvironmentTest, WithoutTheVariableTheFileIsNamedAfterTheLibrary) {
    const Config config = tessvane::ConfigFromEnvironment();
    // This test program holds the code itself, so the file is named after it.
    EXPECT_EQ(config.path, tessvane::DefaultLogFilePath(tessvane::sys::OwnLibraryPath()));
    EXPECT_FALSE(config.logData);
}

#ifndef _WIN32
}  // namespace
#include <unistd.h>

#include <cstdlib>
namespace {
// Linux: the user's state folder, never the library's (a system folder
// once packaged); no file at all without a home that can be written.
class StateFolderTest : public EnvironmentTest {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
            const char* v = getenv(name);
            // The flag keeps a variable that was not set apart from one that was set to empty
            // text, so that TearDown can restore either.
            saved_.push_back(v != nullptr ? std::make_pair(true, std::string(v))
                                          : std::make_pair(false, std::string()));
        }
        // mkdtemp writes the final name over the X's, so this must be a writable array; scratch_
        // takes a copy before the array goes out of scope.
        char folder[] = "/tmp/tessvane-state-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        scratch_ = folder;
    }
    void TearDown() override {
        const char* names[] = {"HOME", "XDG_STATE_HOME"};
        for (size_t i = 0; i < 2; ++i)
            tessvane::sys::SetEnv(names[i], saved_[i].first ? saved_[i].second.c_str() : nullptr);
        std::error_code ignored;
        // Gives the owner write access again, without which entries inside the folder could not be
        // deleted. Where the folder does not exist, the error is ignored.
        fs::permissions(scratch_ + "/locked", fs::perms::owner_all, ignored);
        fs::remove_all(scratch_, ignored);
        EnvironmentTest::TearDown();
    }
    // Sets both variables every time, so that no value carries over from the case before; null
    // removes a variable.
    void Set(const char* home, const char* state) {
        tessvane::sys::SetEnv("HOME", home);
        tessvane::sys::SetEnv("XDG_STATE_HOME", state);
    }
    std::vector<std::pair<bool, std::string>> saved_;
    std::string scratch_;
};

TEST_F(StateFolderTest, DefaultFileIsInTheUsersStateFolderOrNowhere) {
    const std::string home = scratch_ + "/home", state = scratch_ + "/state";
    fs::create_directory(home);
    const std::string library = "/usr/lib/libTessvane.so";

    Set(home.c_str(), nullptr);
    // Without XDG_STATE_HOME the path falls back to .local/state under HOME. The call also creates
    // the missing folders, as the next check shows.
    EXPECT_EQ(tessvane::DefaultLogFilePath(library), home + "/.local/state/tessvane/libTessvane.log");
    EXPECT_TRUE(fs::is_directory(home + "/.local/state/tessvane"));
    // The mask leaves the nine permission bits, which must be 0700: access for the owner alone.
    EXPECT_EQ(fs::status(home + "/.local/state/tessvane").permissions() & fs::perms::all, fs::perms::owner_all);

    Set(home.c_str(), state.c_str());
    // An absolute XDG_STATE_HOME wins although HOME is still usable.
    EXPECT_EQ(tessvane::DefaultLogFilePath(library), state + "/tessvane/libTessvane.log");
    Set(home.c_str(), "relative/state");  // not absolute: ignored
    EXPECT_EQ(tessvane::DefaultLogFilePath(library), home + "/.local/state/tessvane/libTessvane.log");

    // An empty result means that there is no default log file. HOME set to / is refused as well,
    // whatever the user may write there.
    for (const char* none : {"", "/", "relative"}) {
        Set(none, nullptr);
        EXPECT_EQ(tessvane::DefaultLogFilePath(library), "") << "HOME=" << none;
    }
    Set(nullptr, nullptr);
    EXPECT_EQ(tessvane::DefaultLogFilePath(library), "");
    if (geteuid() != 0) {  // root writes anywhere
        const std::string locked = scratch_ + "/locked";
        fs::create_directory(locked);
        // Read and enter but not write, so .local cannot be created inside and the result is
        // empty.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        Set(locked.c_str(), nullptr);
        EXPECT_EQ(tessvane::DefaultLogFilePath(library), "");
    }
}
#endif

using LoggerTest = TempFolderTest;

TEST_F(LoggerTest, CreatesTheFileForItsOwnerOnly) {
    if (fs::path::preferred_separator == '\\') GTEST_SKIP() << "POSIX permissions";
    Config config;
    config.path = PathOf("t.log");
    Logger logger;
    ASSERT_TRUE(logger.Open(config));
    logger.Close();
    const fs::perms perms = fs::status(config.path).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LoggerTest, OpenFailsWhenTheFileCannotBeOpened) {
    Config config;
    config.path = PathOf("missing-folder/t.log");
    Logger logger;
    EXPECT_FALSE(logger.Open(config));
    // Log and Close must be harmless on a logger whose Open failed; the record is simply lost.
    logger.Log(W("PORT").c_str(), W("dropped").c_str(), false, 0, nullptr);
    logger.Close();
}

TEST_F(LoggerTest, AppendsToAnExistingFileAndFlushesOnClose) {
    Config config;
    config.path = PathOf("t.log");
    // A minute is far longer than the test runs, so the timed flush cannot be what writes r1.
    config.flushIntervalMs = 60000;
    { std::ofstream(config.path, std::ios::binary) << "old line\n"; }
    Logger logger;
    ASSERT_TRUE(logger.Open(config));
    logger.Log(W("PORT").c_str(), W("r1").c_str(), false, 0, nullptr);
    logger.Close();
    const auto lines = Lines(ReadFile(config.path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_NE(lines[1].find(" PORT r1"), std::string::npos);
}

TEST_F(LoggerTest, WritesOnItsOwnWithinTheFlushInterval) {
    Config config;
    config.path = PathOf("t.log");
    config.flushIntervalMs = 10;
    Logger logger;
    ASSERT_TRUE(logger.Open(config));
    logger.Log(W("PORT").c_str(), W("soon").c_str(), false, 0, nullptr);
    bool seen = false;
    // Polls for about five seconds at least, and before Close, because Close would write the line
    // too and hide a flush that does not run.
    for (int i = 0; i < 500 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = ReadFile(config.path).find("soon") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    logger.Close();
}

TEST_F(LoggerTest, RotatesAtTheLimitKeepingThreeOldFilesOfWholeLines) {
    Config config;
    config.path = PathOf("t.log");
    // A line here is at least 82 bytes, so at most 12 fit into a file. The 200 lines come to over
    // 16000 bytes and push the earliest ones out of the four files kept.
    config.maxBytes = 1000;
    Logger logger;
    ASSERT_TRUE(logger.Open(config));
    const int count = 200;
    for (int i = 0; i < count; ++i) {
        const auto record = W("record " + std::to_string(i) + " " + std::string(40, 'x'));
        logger.Log(W("PORT").c_str(), record.c_str(), false, 0, nullptr);
        // Flushing after every tenth record hands over several lines at a time, so a batch can
        // straddle the limit and has to be divided between two lines.
        if (i % 10 == 0) logger.Flush();
    }
    logger.Close();

    EXPECT_FALSE(fs::exists(config.path + ".4"));
    // Oldest file first: the numbers must run on without a gap up to the last record.
    std::vector<int> numbers;
    for (const std::string& name : {config.path + ".3", config.path + ".2", config.path + ".1", config.path}) {
        ASSERT_TRUE(fs::exists(name)) << name;
        const std::string text = ReadFile(name);
        EXPECT_LE(text.size(), 1000u) << name;
        for (const std::string& line : Lines(text)) {
            const size_t at = line.find(" PORT record ");
            ASSERT_NE(at, std::string::npos) << line;
            // 13 is the length of " PORT record "; stoi stops at the space behind the number.
            numbers.push_back(std::stoi(line.substr(at + 13)));
        }
    }
    ASSERT_FALSE(numbers.empty());
    // Together with the loop below this finds a lost, repeated or misplaced record, also across
    // the border of two files. The first number is not checked, since the oldest records are meant
    // to go.
    EXPECT_EQ(numbers.back(), count - 1);
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

TEST_F(LoggerTest, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
    Config config;
    config.path = PathOf("t.log");
    config.maxBytes = 100;
    Logger logger;
    ASSERT_TRUE(logger.Open(config));
    logger.Log(W("PORT").c_str(), W("short").c_str(), false, 0, nullptr);
    logger.Log(W("PORT").c_str(), W(std::string(300, 'y')).c_str(), false, 0, nullptr);
    logger.Log(W("PORT").c_str(), W("after").c_str(), false, 0, nullptr);
    logger.Close();
    // Each later line forces a rotation: the long one does not fit behind short, and after does
    // not fit behind the long one. So short has moved twice, to .2, and the long line once, to .1.
    EXPECT_NE(ReadFile(config.path + ".2").find("short"), std::string::npos);
    EXPECT_EQ(Lines(ReadFile(config.path + ".1")).size(), 1u);
    EXPECT_NE(ReadFile(config.path).find("after"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveOrLoseLines) {
    Config config;
    config.path = PathOf("t.log");
    // A low threshold makes the logger write to the file many times while the threads are still
    // adding lines.
    config.flushThreshold = 4096;
    Logger logger;
    ASSERT_TRUE(logger.Open(config));
    const int threads = 8, perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&logger, t] {
            for (int i = 0; i < perThread; ++i) {
                // The number of z's follows from the writer, 21 for T3, so a line mixed with
                // another writer's text shows up in the tail check below.
                const auto record = W("T" + std::to_string(t) + ",#" + std::to_string(i) + "," +
                                      std::string(t * 7, 'z'));
                const uint8_t bytes[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                // The bytes are passed every time, but flagged as attached for even numbers; odd
                // lines must show no byte count.
                logger.Log(W("PORT").c_str(), record.c_str(), i % 2 == 0, 2, bytes);
            }
        });
    }
    for (auto& w : workers) w.join();
    logger.Close();

    std::map<int, int> next;  // per writer, the next number expected
    for (const std::string& line : Lines(ReadFile(config.path))) {
        const size_t at = line.find(" PORT T");
        ASSERT_NE(at, std::string::npos) << line;
        // 7 is the length of " PORT T"; stoi stops at the comma.
        const int t = std::stoi(line.substr(at + 7));
        const int i = std::stoi(line.substr(line.find(",#") + 2));
        // Each writer's own records must keep their order, starting at 0, the value a new map
        // entry gets. The order between writers is left open.
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
        // The tail starts behind the comma that follows the number. For writer 2 and number 4 it
        // is 14 z's and " [2 bytes]".
        const std::string tail = line.substr(line.find(',', line.find(",#") + 2) + 1);
        EXPECT_EQ(tail, std::string(t * 7, 'z') + (i % 2 == 0 ? " [2 bytes]" : "")) << line;
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(threads));
    // Needed besides the order check, which cannot see that a writer's last records are missing.
    for (const auto& entry : next) EXPECT_EQ(entry.second, perThread);
}

TEST_F(LoggerTest, ABufferThatIsFullDropsLinesAndSaysSo) {
    Config config;
    config.path = PathOf("t.log");
    config.flushIntervalMs = 60000;
    // Neither the threshold nor the interval is reached during the loop, so nothing drains the
    // buffer. The 100 lines take at least 43 bytes each, 4300 in all, against a maxPending of
    // 1000.
    config.flushThreshold = 1 << 30;
    config.maxPending = 1000;
    Logger logger;
    ASSERT_TRUE(logger.Open(config));
    for (int i = 0; i < 100; ++i) logger.Log(W("PORT").c_str(), W("0123456789").c_str(), false, 0, nullptr);
    logger.Close();
    const auto lines = Lines(ReadFile(config.path));
    // At least one record that was kept, and the notice about the dropped ones, which comes last
    // under the library's own component name.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LT(lines.size(), 100u);
    EXPECT_NE(lines.back().find(" Tessvane "), std::string::npos);
    EXPECT_NE(lines.back().find(" records dropped"), std::string::npos);
}

// Through the exported functions, as the module calls them.
class ExportsTest : public TempFolderTest {
protected:
    void TearDown() override {
        for (const char* name : {"TESSVANE_LOG", "TESSVANE_LOG_MAX_BYTES", "TESSVANE_LOG_DATA"})
            tessvane::sys::SetEnv(name, nullptr);
        TempFolderTest::TearDown();
    }
};

TEST_F(ExportsTest, LogsToTheConfiguredFileUntilTheLastTerminate) {
    const std::string path = PathOf("k.log");
    tessvane::sys::SetEnv("TESSVANE_LOG", path.c_str());
    ASSERT_EQ(Kvet_Initialize(), 0u);
    // Initialize calls are counted: with two of them, the first Terminate leaves the file open and
    // the second closes it.
    ASSERT_EQ(Kvet_Initialize(), 0u);
    const uint8_t secret[] = {0x41, 0x42};
    Kvet_Log(W("PORT").c_str(), W("Thread,1,,X,Start").c_str());
    Kvet_LogData(W("PORT").c_str(), 2, secret, W("Write,1,,2,2").c_str());
    Kvet_Terminate();
    Kvet_Log(W("PORT").c_str(), W("still open").c_str());
    Kvet_Terminate();
    Kvet_Log(W("PORT").c_str(), W("after close").c_str());
    Kvet_Terminate();  // one more than needed: nothing happens

    const std::string text = ReadFile(path);
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" PORT Thread,1,,X,Start"), std::string::npos);
    // Compares to the end of the line, so hex digits behind the count would fail the test.
    EXPECT_EQ(lines[1].substr(lines[1].find(" PORT ")), " PORT Write,1,,2,2 [2 bytes]");
    EXPECT_NE(lines[2].find("still open"), std::string::npos);
}

TEST_F(ExportsTest, DataBytesAreWrittenOnlyWhenEnabled) {
    const std::string path = PathOf("k.log");
    tessvane::sys::SetEnv("TESSVANE_LOG", path.c_str());
    // Set before Kvet_Initialize, together with the path, so that the settings are in place when
    // the log is opened.
    tessvane::sys::SetEnv("TESSVANE_LOG_DATA", "1");
    ASSERT_EQ(Kvet_Initialize(), 0u);
    const uint8_t bytes[] = {0x41, 0x42};
    Kvet_LogData(W("PORT").c_str(), 2, bytes, W("Read,1,,2").c_str());
    Kvet_Terminate();
    EXPECT_NE(ReadFile(path).find(" PORT Read,1,,2 [2 bytes] 4142\n"), std::string::npos);
}

TEST_F(ExportsTest, InitializeFailsWhenTheFileCannotBeOpened) {
    tessvane::sys::SetEnv("TESSVANE_LOG", PathOf("no-such-folder/k.log").c_str());
    EXPECT_NE(Kvet_Initialize(), 0u);
    // After a failed Initialize the caller may still log and terminate; both calls must return
    // without effect.
    Kvet_Log(W("PORT").c_str(), W("dropped").c_str());
    Kvet_Terminate();
}

}  // namespace
