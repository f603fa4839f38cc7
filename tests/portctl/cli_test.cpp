// portctl run as a user runs it, against the real module where no printer
// is needed and against a stand-in module whose calls can be made to hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "json_lines.h"
#include "module_host.h"
#include "run_program.h"
#include "support/case_names.h"

namespace portctl_test {
namespace {

// Each test starts portctl or printer-sim as a fresh child process through RunProgram and judges
// it by its exit code, standard output and standard error. Tests share no program state; the files
// they need go into ScratchFolder. Where a port must open without a printer, the command line
// names the stall module by --module, and MV_STALL in the child's environment picks the call that
// hangs. The BadInput rows feed one parameterized test that runs each row twice, first in plain
// text and then with --json.
std::string Portctl() { return BinFolder() + ProgramFile("portctl"); }
std::string StallModule() { return BinFolder() + LibraryFile("portctl_stall_module"); }

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. A single
// complete message gives exactly 1.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Cli, VersionLoadsTheModuleNextToTheProgram) {
    RunResult run = RunProgram(Portctl(), {"version"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("module 3.12.0.0"), std::string::npos) << run.out;

    RunResult json = RunProgram(Portctl(), {"--json", "version"});
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(json.out, &objects, &bad)) << bad;
    // Stops the test here if there is no record, since objects[0] below would reach past the end
    // of an empty vector.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["version"], "3.12.0.0");
    // Values are compared as text, numbers included.
    EXPECT_EQ(objects[0]["result"], "0");
}

// Installed without the module beside it, portctl finds it in each library
// folder of its prefix; on Linux lib/<multiarch> is one of them.
TEST(Cli, VersionFindsTheModuleInEachInstalledLibraryFolder) {
    namespace fs = std::filesystem;
    // The list comes from portctl's own code, so the loop below covers each folder it names. The
    // two find checks keep the loop from passing on a list that has lost lib or the multiarch
    // folder.
    const std::vector<std::string> folders = portctl::InstalledLibraryFolders();
    EXPECT_NE(std::find(folders.begin(), folders.end(), "lib"), folders.end());
    const std::string multiarch = PORTCTL_TEST_MULTIARCH;
    // An empty macro means that the build has no multiarch folder, and the check is left out. With
    // x86_64-linux-gnu the entry looked for is lib/x86_64-linux-gnu.
    if (!multiarch.empty()) EXPECT_NE(std::find(folders.begin(), folders.end(), "lib/" + multiarch), folders.end());
    for (size_t i = 0; i < folders.size(); ++i) {
        // Each folder gets a prefix of its own (prefix0, prefix1 and so on), so a module copied
        // for one round cannot satisfy the lookup of the next.
        const fs::path prefix = fs::path(ScratchFolder()) / ("prefix" + std::to_string(i));
        const fs::path program = prefix / "bin" / ProgramFile("portctl");
        const fs::path lib = prefix / fs::path(folders[i]);
        fs::create_directories(program.parent_path());
        fs::create_directories(lib);
        // Without overwrite_existing, copy_file fails when the target is already there, as after
        // an earlier run in the same scratch folder.
        fs::copy_file(Portctl(), program, fs::copy_options::overwrite_existing);
        for (const char* stem : {"Marvane31", "Tessvane"})
            fs::copy_file(BinFolder() + LibraryFile(stem), lib / LibraryFile(stem),
                          fs::copy_options::overwrite_existing);
        // The copy in bin has no module beside it, and folders[i] is the one place under this
        // prefix that holds one.
        RunResult run = RunProgram(program.string(), {"version"});
        EXPECT_EQ(run.exitCode, 0) << folders[i] << ": " << run.err;
        EXPECT_NE(run.out.find("module 3.12.0.0"), std::string::npos) << folders[i] << ": " << run.out;
    }
}

TEST(Cli, HelpGoesToStandardOutputAndNoCommandIsAUsageError) {
    RunResult help = RunProgram(Portctl(), {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 can match only at the start, so this means "begins with": text ahead
    // of the usage line fails it.
    EXPECT_EQ(help.out.rfind("usage: portctl", 0), 0u) << help.out;
    RunResult raw = RunProgram(Portctl(), {"raw", "--help"});
    EXPECT_EQ(raw.exitCode, 0);
    EXPECT_NE(raw.out.find("raw PORT HEX"), std::string::npos);
    RunResult none = RunProgram(Portctl(), {});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_NE(none.err.find("usage: portctl"), std::string::npos);
}

// One refused command line. The message is a fragment that must occur in the error, not the whole
// line, and the exit code must be the same with and without --json.
struct BadInput {
    const char* name;
    // An argument that is exactly @stall, @notmodule, @missing or @folder is replaced by a path
    // when the test runs; the others, such as "-a", pass unchanged.
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

class CliBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(CliBadInput, GetsOneClearLineAndANonZeroExit) {
    const BadInput& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a == "@stall") args.push_back(StallModule());
        else if (a == "@notmodule") args.push_back(BinFolder() + LibraryFile("Tessvane"));
        else if (a == "@missing") args.push_back(ScratchFolder() + "no-such-file");
        else if (a == "@folder") args.push_back(ScratchFolder() + ".");  // no trailing separator before a quote
        else args.push_back(a);
    }
    RunResult run = RunProgram(Portctl(), args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Exactly one newline: usage text or a second message after the error would make the count 2
    // or more.
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("portctl: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;

    // With --json the same run ends with one record that names the error.
    args.insert(args.begin(), "--json");
    // args now begins with --json, so the UnknownCommand row runs as "--json frob".
    RunResult json = RunProgram(Portctl(), args);
    EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(json.out, &objects, &bad)) << bad << json.out;
    // back() on an empty vector is undefined, so a run without records must stop here.
    ASSERT_FALSE(objects.empty()) << json.err;
    EXPECT_NE(objects.back()["error"].find(c.message), std::string::npos) << json.out;
    // An event as the last record would mean that the output ended without a result.
    EXPECT_EQ(objects.back().count("event"), 0u) << json.out;
}

// Exit code 2 stands for arguments or input files that are refused, 3 for a module that cannot be
// used. A new row needs a name of its own, because it becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, CliBadInput,
                         ::testing::ValuesIn(std::vector<BadInput>{
                             {"UnknownCommand", {"frob"}, 2, "not a command"},
                             {"NoAddress", {"status"}, 2, "which printer"},
                             {"NameInsteadOfAddress", {"-a", "printer.local", "status"}, 2, "not an IPv4 address"},
                             {"BadHex", {"-a", "127.0.0.1", "raw", "3289", "5g"}, 2, "bad HEX"},
                             {"NoSuchFile", {"-a", "127.0.0.1", "print", "@missing"}, 2, "cannot read"},
                             {"FolderAsFile", {"-a", "127.0.0.1", "print", "@folder"}, 2, "it is a folder"},
                             {"AnyAddress", {"-a", "0.0.0.0", "status"}, 2, "names no printer"},
                             {"BroadcastAddress", {"-a", "255.255.255.255", "print", "-"}, 2, "names no printer"},
                             {"ChunkZero", {"-a", "127.0.0.1", "print", "--chunk", "0", "-"}, 2, "at least 1 byte"},
                             {"MissingValue", {"-a"}, 2, "needs a value"},
                             {"NoSuchModule", {"--module", "@missing", "version"}, 3, "cannot load the module"},
                             {"NotTheModule", {"--module", "@notmodule", "version"}, 3, "is not the port module"},
                         }),
                         testsupport::NameFromName());

TEST(Cli, WatchEndedByItsTimeoutStillGivesItsResultRecord) {
    // MV_STALL is not set and the watch has no --duration, so it is the 300 ms limit that ends it,
    // with exit code 4.
    RunResult run = RunProgram(Portctl(),
                               {"--module", StallModule(), "-a", "127.0.0.1", "--timeout", "300", "--json", "watch"});
    EXPECT_EQ(run.exitCode, 4) << run.err;
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(run.out, &objects, &bad)) << bad;
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["command"], "watch") << run.out;
    EXPECT_EQ(objects.back()["timedOut"], "true") << run.out;
}

// The module takes zero timings as they stand; the user hears what they do.
TEST(Cli, ZeroTimingsAreWarnedAbout) {
    RunResult run = RunProgram(Portctl(), {"--module", StallModule(), "-a", "127.0.0.1", "--request-timeout", "0",
                                           "--probe-count", "0", "status"});
    EXPECT_NE(run.err.find("warning: requestTimeout 0: every status query fails"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("warning: probeCount 0"), std::string::npos) << run.err;
    // The counterpart without the two options: the warnings must come from the zeros given, not
    // from the default timings.
    RunResult fine = RunProgram(Portctl(), {"--module", StallModule(), "-a", "127.0.0.1", "status"});
    EXPECT_EQ(fine.err.find("warning"), std::string::npos) << fine.err;
}

TEST(Cli, PrinterSimHelpIsAnAnswerNotAnError) {
#ifdef _WIN32
    GTEST_SKIP() << "printer-sim is a Linux program";
#else
    RunResult run = RunProgram(BinFolder() + "printer-sim", {"--help"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("usage: printer-sim", 0), 0u) << run.out;
    RunResult wrong = RunProgram(BinFolder() + "printer-sim", {"--frob"});
    EXPECT_EQ(wrong.exitCode, 2);
#endif
}

TEST(Cli, OverallTimeoutEndsACommandWhoseModuleCallDoesNotComeBack) {
    // With Open hanging, the module gives no result to act on, so portctl has to end by its own
    // clock.
    RunResult run = RunProgram(Portctl(), {"--module", StallModule(), "-a", "127.0.0.1", "--timeout", "300", "status"},
                               {{"MV_STALL", "open"}});
    EXPECT_EQ(run.exitCode, 4);
    // Compares the whole of standard error, so one more line of output would fail the test.
    EXPECT_EQ(run.err, "portctl: timed out after 300 ms while opening the port\n");
}

TEST(Cli, OverallTimeoutCancelsASendAndReportsWhatWasSent) {
    std::string job = ScratchFolder() + "job-1000";
    // 1000 bytes fit in one piece, so the half reported as sent is 500 of the whole job.
    WriteFile(job, std::string(1000, 'x'));
    RunResult run = RunProgram(Portctl(),
                               {"--module", StallModule(), "-a", "127.0.0.1", "--timeout", "300", "print", job},
                               {{"MV_STALL", "send"}});
    EXPECT_EQ(run.exitCode, 4);
    // The stand-in reports half of a cancelled Send as sent.
    EXPECT_NE(run.err.find("timed out after 300 ms while sending: sent 500 of 1000 bytes"), std::string::npos)
        << run.err;

    RunResult json =
        RunProgram(Portctl(),
                   {"--module", StallModule(), "-a", "127.0.0.1", "--timeout", "300", "--json", "print", job},
                   {{"MV_STALL", "send"}});
    EXPECT_EQ(json.exitCode, 4);
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(json.out, &objects, &bad)) << bad;
    ASSERT_FALSE(objects.empty());
    // Events come first and the result last, which is why front() and back() are looked at
    // separately.
    EXPECT_EQ(objects.front()["event"], "status");
    JsonFields result = objects.back();
    EXPECT_EQ(result["command"], "print");
    EXPECT_EQ(result["sent"], "500");
    EXPECT_EQ(result["size"], "1000");
    EXPECT_EQ(result["resultName"], "cancelled");
    EXPECT_EQ(result["timedOut"], "true");
}

TEST(Cli, PrintSendsTheFileInChunksAndPlainProgressLinesOffATerminal) {
    std::string job = ScratchFolder() + "job-10000";
    WriteFile(job, std::string(10000, 'y'));
    // The 10000 bytes do not divide evenly by 4096: the pieces are 4096, 4096 and 1808 bytes, so
    // the total is right only if the short last one is sent and counted too.
    RunResult run = RunProgram(Portctl(),
                               {"--module", StallModule(), "-a", "127.0.0.1", "print", "--chunk", "4096", job});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("event status: online (0)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("sent 10000 of 10000 bytes"), std::string::npos) << run.out;
    // No terminal: no carriage returns, the last progress line says 100%.
    EXPECT_EQ(run.err.find('\r' + std::string("[")), std::string::npos);
    EXPECT_NE(run.err.find("100%"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace portctl_test
