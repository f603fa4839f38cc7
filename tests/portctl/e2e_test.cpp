// portctl end to end: the real module, simulated printers on the test
// network (10.77.0.x in a namespace made for the run), and portctl run as
// a user runs it, on a pipe and on a pseudo-terminal.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "json_lines.h"
#include "printer.h"
#include "run_program.h"
#include "sha256.h"
#include "support/case_names.h"
#include "support/job_bytes.h"
#include "support/test_network.h"
#include "veldo.h"

namespace portctl_test {
namespace {

using printersim::Bytes;
using printersim::Printer;
using printersim::PrinterConfig;

// Runs portctl against simulated printers and checks both ends: its exit code and output, and the
// bytes the printer recorded. A test starts a printer through the fixture, writes a job file, and
// builds a command line from Base and With. It then lets RunProgram run portctl to its end, or
// forks it where the test must signal it, feed it or restart the printer meanwhile. Jobs are
// compared by SHA-256, with the whole file or with a prefix of the same length. A job's record
// counts only once it is finished, so the helpers wait for that before they read it.
constexpr uint32_t kPrinter = 0x0A4D0005;  // 10.77.0.5
// Must name the same address as kPrinter, since the simulator gets the number and portctl the
// text: 0x0A is 10, 0x4D is 77, 0x00 is 0 and 0x05 is 5.
const char* const kPrinterText = "10.77.0.5";
const char* const kSilentText = "10.77.0.9";  // an address of the namespace with no printer

std::string Portctl() { return BinFolder() + "portctl"; }

// The content depends on the size alone, as both arguments of RandomJob come from it; the name
// only picks the file. An existing file of that name is meant to be replaced.
std::string JobFile(size_t size, const std::string& name) {
    std::string path = ScratchFolder() + name;
    WriteFile(path, testsupport::AsText(testsupport::RandomJob(size, static_cast<uint32_t>(size))));
    return path;
}

// Gives the digest in the same text form as JobRecord::Hex, so the two can be compared directly.
std::string ShaOfFile(const std::string& path) {
    std::string bytes = ReadFile(path);
    return printersim::Sha256::Hex(printersim::Sha256::Of(bytes.data(), bytes.size()));
}

// Short timings, so that a silent printer is found out quickly.
std::vector<std::string> Base(const char* address) {
    // These options stand before the command; With puts the command and whatever belongs to it
    // behind them.
    return {"-a", address, "--status-interval", "200", "--request-timeout", "300", "--offline-status-interval", "500"};
}

// Takes args by value, so the caller's list stays as it was.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The command's result among the events (which may come before or after it).
JsonFields ResultOf(const std::vector<JsonFields>& objects, const std::string& command) {
    // Returns a copy of the first match. Records without a "command" field, such as events, are
    // passed over.
    for (const JsonFields& o : objects) {
        auto c = o.find("command");
        if (c != o.end() && c->second == command) return o;
    }
    // No match gives an empty record, so a caller's check for an expected value then fails rather
    // than the lookup itself.
    return JsonFields();
}

// Each test gets a new fixture and with it a new Simulator, so job and request counts start
// afresh.
class PortctlE2E : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so no printer is started outside
    // the test network.
    void SetUp() override { SKIP_OUTSIDE_TEST_NETWORK(); }
    // Works on its own copy of the config and overwrites the address, so tests set only the family
    // or the speed. The pointer is not the caller's to delete.
    Printer* Start(PrinterConfig config = PrinterConfig()) {
        config.address = kPrinter;
        std::string error;
        Printer* p = sim_.AddPrinter(config, &error);
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded
        // here and null is returned, so callers assert on the pointer before they use it.
        EXPECT_NE(p, nullptr) << error;
        return p;
    }
    // The last finished job, once the printer has it.
    printersim::JobRecord LastJob(Printer* p, size_t count) {
        p->WaitUntil(
            [&] {
                // count is one-based: 2 waits for the second job, j[1], to be finished.
                auto j = p->Jobs();
                return j.size() >= count && j[count - 1].finished;
            },
            20000);
        auto jobs = p->Jobs();
        // The wait may have run out, so the size is checked again. Too few jobs give a default
        // record; a job that is there but unfinished is returned as it stands.
        return jobs.size() >= count ? jobs[count - 1] : printersim::JobRecord();
    }
    printersim::Simulator sim_;
};

TEST_F(PortctlE2E, PrintDeliversTheFileByteForByteAndJsonReportsEveryByte) {
    Printer* p = Start();
    ASSERT_NE(p, nullptr);
    std::string job = JobFile(300000, "job-300k");
    RunResult run = RunProgram(Portctl(), With(Base(kPrinterText), {"print", job}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("sent 300000 of 300000 bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("event status: online (0)"), std::string::npos) << run.out;
    // The Rova port's data after Lock is labelled as the printer's status.
    EXPECT_NE(run.out.find("event data: 18 bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(status words and value"), std::string::npos) << run.out;
    // portctl can be gone before the printer has finished with the job, so the record is read
    // through the waiting helper.
    printersim::JobRecord first = LastJob(p, 1);
    EXPECT_EQ(first.bytes, 300000u);
    EXPECT_EQ(first.Hex(), ShaOfFile(job));

    RunResult json = RunProgram(Portctl(), With(Base(kPrinterText), {"--json", "print", job}));
    ASSERT_EQ(json.exitCode, 0) << json.err;
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(json.out, &objects, &bad)) << bad;
    // The result is searched for by its command, because an event may follow it and then back()
    // would be the wrong record.
    auto result = std::find_if(objects.begin(), objects.end(), [](JsonFields& o) { return o["command"] == "print"; });
    ASSERT_NE(result, objects.end()) << json.out;
    EXPECT_EQ((*result)["result"], "0");
    EXPECT_EQ((*result)["sent"], "300000");
    // The printer keeps the job of the first run as well, so this one is number 2.
    EXPECT_EQ(LastJob(p, 2).Hex(), ShaOfFile(job));
}

TEST_F(PortctlE2E, PrintReadsStandardInput) {
    Printer* p = Start();
    ASSERT_NE(p, nullptr);
    std::string job = JobFile(70000, "job-stdin");
    // The last argument is the file that becomes standard input. Its 70000 bytes are one full
    // piece of 65536 and a rest of 4464 that is sent only because the input ends.
    RunResult run = RunProgram(Portctl(), With(Base(kPrinterText), {"print", "-"}), {}, job);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The size of standard input is not known beforehand, so the line has no "of 70000".
    EXPECT_NE(run.out.find("sent 70000 bytes"), std::string::npos) << run.out;
    EXPECT_EQ(LastJob(p, 1).Hex(), ShaOfFile(job));
}

TEST_F(PortctlE2E, StatusOfAPrinterAndOfAnAddressWhereNoneAnswers) {
    ASSERT_NE(Start(), nullptr);
    RunResult online = RunProgram(Portctl(), With(Base(kPrinterText), {"--json", "status"}));
    EXPECT_EQ(online.exitCode, 0) << online.err;
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(online.out, &objects, &bad)) << bad;
    auto result = std::find_if(objects.begin(), objects.end(), [](JsonFields& o) { return o["command"] == "status"; });
    ASSERT_NE(result, objects.end()) << online.out;
    EXPECT_EQ((*result)["statusName"], "online");
    EXPECT_EQ((*result)["lockName"], "none");

    // The limit is far longer than the short query timings need, so exit code 5 comes from the
    // printer's silence; the overall limit would give 4.
    RunResult silent = RunProgram(Portctl(), With(Base(kSilentText), {"--timeout", "60000", "status"}));
    EXPECT_EQ(silent.exitCode, 5) << silent.out << silent.err;
    EXPECT_EQ(
        silent.err,
        "portctl: the printer 10.77.0.9 is offline or does not answer (or it is not a Rova printer: check --family)\n");
}

// A ZAZ printer asked as a Rova one (the default family) answers none of
// its queries: the user is pointed at --family, and with it all is well.
TEST_F(PortctlE2E, PrinterOfTheOtherFamilyIsOfflineWithAHintAboutTheFamily) {
    PrinterConfig zaz;
    zaz.family = printersim::Family::Zaz;
    ASSERT_NE(Start(zaz), nullptr);
    RunResult wrong = RunProgram(Portctl(), With(Base(kPrinterText), {"status"}));
    EXPECT_EQ(wrong.exitCode, 5) << wrong.err;
    EXPECT_NE(wrong.err.find("check --family"), std::string::npos) << wrong.err;
    // The printer is still the same one; only the family option differs.
    RunResult right = RunProgram(Portctl(), With(Base(kPrinterText), {"-f", "zaz", "status"}));
    EXPECT_EQ(right.exitCode, 0) << right.err;
}

TEST_F(PortctlE2E, PrintToAPrinterHeldByAnotherComputerSaysSoAndSendsNothing) {
    Printer* p = Start();
    ASSERT_NE(p, nullptr);
    p->SetLockHeldBy(0x0A4D00C8);  // 10.77.0.200
    std::string job = JobFile(1000, "job-held");
    // Code 6 has to come from the lock being held. A run that merely waited until the limit would
    // end with 4.
    RunResult run = RunProgram(Portctl(), With(Base(kPrinterText), {"--timeout", "60000", "print", job}));
    EXPECT_EQ(run.exitCode, 6) << run.out << run.err;
    EXPECT_NE(run.err.find("held by someone else"), std::string::npos) << run.err;
    // The exit code shows only what portctl reports; this shows that no job byte reached the
    // printer.
    EXPECT_EQ(p->TotalBytes(), 0u);
}

TEST_F(PortctlE2E, WatchWithLockShowsThePrintersDataAsHexAndText) {
    Printer* p = Start();
    ASSERT_NE(p, nullptr);
    RunResult run;
    // RunProgram blocks until portctl ends, so it runs on a second thread while this one plays the
    // printer. run is written there and read here only after the join.
    std::thread watcher([&] {
        run = RunProgram(Portctl(), With(Base(kPrinterText), {"watch", "--lock", "--duration", "3000"}));
    });
    bool connected = p->WaitUntil([&] { return p->ConnectionCount() > 0; }, 20000);
    if (connected) {
        // The count shows only that a connection exists; the pause sets the text apart from the
        // exchange at its start. The 3000 ms watch leaves room for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string hello = "hello from the printer";
        p->SendData(Bytes(hello.begin(), hello.end()));
    }
    // Joins before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    watcher.join();
    ASSERT_TRUE(connected);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("event data: 22 bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("68 65 6c 6c 6f"), std::string::npos) << run.out;
    // The dump has 16 bytes to a row, so the 22 bytes split into "hello from the p" and the 6
    // bytes "rinter".
    EXPECT_NE(run.out.find("|hello from the p|"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("|rinter|"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" bytes of data received"), std::string::npos) << run.out;
}

TEST_F(PortctlE2E, WatchWithoutLockLeavesThePrinterFree) {
    Printer* p = Start();
    ASSERT_NE(p, nullptr);
    RunResult run = RunProgram(Portctl(), With(Base(kPrinterText), {"--json", "watch", "--duration", "800"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(run.out, &objects, &bad)) << bad;
    // At least the first status event and the result of the watch.
    ASSERT_GE(objects.size(), 2u);
    EXPECT_EQ(objects.front()["event"], "status");
    EXPECT_EQ(ResultOf(objects, "watch")["result"], "0");
    // Taking the printer would have left a job on its list, even one without data.
    EXPECT_TRUE(p->Jobs().empty());
}

TEST_F(PortctlE2E, RawSendsADatagramToThePrinterAndShowsTheAnswer) {
    Printer* p = Start();
    ASSERT_NE(p, nullptr);
    // An identification query: "VELDO", 'Q', command 0, result 0, no data.
    RunResult run = RunProgram(Portctl(),
                               With(Base(kPrinterText), {"--json", "raw", "3289", "56454c444f 51 00000000 0000 0000"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(run.out, &objects, &bad)) << bad;
    JsonFields result = ResultOf(objects, "raw");
    EXPECT_EQ(result["command"], "raw");
    EXPECT_EQ(result["length"], "78");
    // The reply's type letter is the request's plus 0x20.
    EXPECT_EQ(result["hex"].substr(0, 12), "56454c444f71") << result["hex"];
    // The reply is reported as hex, so the text to look for is turned into hex too: 'N' becomes
    // 4e.
    std::string board = "NV-K100 printer-sim";
    std::string boardHex;
    for (char c : board) {
        // Two digits and the terminating zero that snprintf adds.
        char two[3];
        // The cast keeps a char with its top bit set from being widened as a negative number,
        // which would print eight digits instead of two.
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        boardHex += two;
    }
    EXPECT_NE(result["hex"].find(boardHex), std::string::npos);

    // The same 14 bytes with the spaces elsewhere: grouping in the HEX argument carries no meaning
    // as long as the digits are the same.
    RunResult text = RunProgram(Portctl(), With(Base(kPrinterText), {"raw", "3289", "56454c444f5100000000000000 00"}));
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("|VELDOq"), std::string::npos) << text.out;
}

TEST_F(PortctlE2E, RawWithoutAnAnswerEndsWithATimeout) {
    ASSERT_NE(Start(), nullptr);
    // Here --timeout stands after the command, and the run ends with 5, as for a printer that does
    // not answer, not with the 4 of an overall limit.
    RunResult run = RunProgram(Portctl(), With(Base(kPrinterText), {"raw", "3290", "00", "--timeout", "300"}));
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_NE(run.err.find("no answer from 10.77.0.5 port 3290: timeout (0x80000006)"), std::string::npos) << run.err;
}

TEST_F(PortctlE2E, ResetReachesThePrinter) {
    Printer* p = Start();
    ASSERT_NE(p, nullptr);
    RunResult run = RunProgram(Portctl(), With(Base(kPrinterText), {"reset"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "reset 10.77.0.5: ok\n");
    // Exactly one request: a reset that was repeated would show up here as 2.
    EXPECT_EQ(p->RequestCount(printersim::Proto::Control, printersim::veldo::kReset), 1u);
}

TEST_F(PortctlE2E, InfoShowsCapabilityAndEveryProperty) {
    ASSERT_NE(Start(), nullptr);
    RunResult run = RunProgram(Portctl(), With(Base(kPrinterText), {"--json", "info"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(run.out, &objects, &bad)) << bad;
    JsonFields info = ResultOf(objects, "info");
    EXPECT_EQ(info["version"], "3.12.0.0");
    EXPECT_EQ(info["capability"], "7");
    // All properties arrive as one text value, so each name is looked up inside it.
    for (const char* name :
         {"lock-state", "busy-write", "receive-off", "status-off", "printer-status", "unsent-bytes"}) {
        EXPECT_NE(info["properties"].find(name), std::string::npos) << name;
    }
}

// Starts portctl as a child whose output goes to files; the test signals it.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    pid_t child = fork();
    if (child == 0) {
        // The streams are redirected in the child before execv, because the descriptors 0 to 2
        // stay open across it.
        freopen("/dev/null", "rb", stdin);
        freopen(out.c_str(), "wb", stdout);
        freopen(err.c_str(), "wb", stderr);
        std::vector<char*> argv;
        std::string program = Portctl();
        // execv wants pointers to writable characters and a null at the end. They point into
        // program and args, which must therefore stay alive and unchanged until the call.
        argv.push_back(&program[0]);
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output that
        // the child copied from the test process; 127 tells the parent that nothing was started.
        _exit(127);
    }
    return child;
}

// Gives the exit code, or 128 plus the signal number for a child that a signal ended. Death by
// SIGINT (2) thus also reads as 130, so the Ctrl-C tests check portctl's own message or record as
// well.
int WaitExit(pid_t child) {
    int status = 0;
    // waitpid can return early when a signal arrives, so it is called again.
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PortctlE2E, CtrlCDuringPrintCancelsAndReportsExactlyWhatThePrinterGot) {
    PrinterConfig slow;
    // The small buffer and slow drain keep the 400000-byte job under way well past the point where
    // the test interrupts it.
    slow.capacity = 8192;
    slow.drainRate = 40000;
    Printer* p = Start(slow);
    ASSERT_NE(p, nullptr);
    std::string job = JobFile(400000, "job-interrupted");
    std::string out = ScratchFolder() + "ctrlc.out", err = ScratchFolder() + "ctrlc.err";
    pid_t child = Spawn(With(Base(kPrinterText), {"print", "--chunk", "16384", job}), out, err);
    // More than 30000 bytes means that the first chunk of 16384 is complete and the second has
    // begun, so the report has to count part of a chunk.
    bool started = p->WaitUntil([&] { return p->TotalBytes() > 30000; }, 20000);
    kill(child, SIGINT);
    // The child is signalled and collected before the assertion, so a failed test leaves no
    // portctl running.
    int code = WaitExit(child);
    ASSERT_TRUE(started);
    EXPECT_EQ(code, 130) << ReadFile(err);
    std::string message = ReadFile(err);
    size_t at = message.find("portctl: interrupted: sent ");
    ASSERT_NE(at, std::string::npos) << message;
    // 27 is the length of "portctl: interrupted: sent ", so the number is read right behind it.
    unsigned long long sent = std::strtoull(message.c_str() + at + 27, nullptr, 10);
    EXPECT_NE(message.find(" of 400000 bytes"), std::string::npos) << message;
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 400000u);
    // The count must match to the byte, not just be plausible.
    EXPECT_EQ(LastJob(p, 1).bytes, sent);
}

// Every job the printer holds starts at the file's byte 0 (a prefix of the
// file, or all of it).
void ExpectOnlyPrefixes(Printer* p, const std::string& bytes) {
    p->WaitUntil(
        [&] {
            auto j = p->Jobs();
            return !j.empty() && j.back().finished;
        },
        20000);
    for (const printersim::JobRecord& j : p->Jobs()) {
        // The hash below reads j.bytes bytes from the buffer, so a job longer than the file must
        // stop here.
        ASSERT_LE(j.bytes, bytes.size());
        // Hashes as much of the file as the job is long. A job that began at byte 196608 would
        // differ from the prefix of its length and fail; a job of 0 bytes passes.
        EXPECT_EQ(j.Hex(), printersim::Sha256::Hex(printersim::Sha256::Of(bytes.data(), j.bytes)))
            << "job " << j.id << " of " << j.bytes << " bytes is not the start of the file";
    }
}

// The printer restarts once while portctl sends a job in many pieces; the
// module takes the printer again on a new connection, where the rest of
// the job would print as a job of its own. portctl must not send it there
// and must fail.
void PrintWhileThePrinterRestarts(Printer* p, const char* family) {
    // 3000000 bytes are 45 pieces of 64 KiB and a shorter one. The restart after 600000 bytes
    // falls among them with most of the job still to come.
    const std::string job = JobFile(3000000, "job-restart");
    const std::string bytes = ReadFile(job);
    const std::string out = ScratchFolder() + "restart.out", err = ScratchFolder() + "restart.err";
    pid_t child = Spawn(With(Base(kPrinterText), {"-f", family, "print", job}), out, err);
    const bool started = p->WaitUntil([&] { return p->TotalBytes() > 600000; }, 20000);
    p->Reboot(400);
    const int code = WaitExit(child);
    ASSERT_TRUE(started);
    const std::string message = ReadFile(err);
    // Which code comes depends on what portctl notices first: 7 for the lost connection, 5 for a
    // printer that is offline at that moment. Only 7 brings the message checked next.
    EXPECT_TRUE(code == 7 || code == 5) << code << "\n" << message << ReadFile(out);
    if (code == 7) EXPECT_NE(message.find("restarted or dropped the connection"), std::string::npos) << message;
    ExpectOnlyPrefixes(p, bytes);
    // The printer, back, takes the next job whole.
    ASSERT_TRUE(p->WaitUntil([&] { return !p->IsDown(); }, 20000));
    // The whole file again on a new run: the failed job must not leave the printer unable to take
    // another.
    RunResult again = RunProgram(Portctl(), With(Base(kPrinterText), {"-f", family, "print", job}));
    EXPECT_EQ(again.exitCode, 0) << again.err;
    const auto jobs = p->Jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().Hex(), ShaOfFile(job));
}

// portctl reading a pipe whose writer pauses: the printer restarts and is
// taken again while no Send is under way, and the rest of the job arrives
// after that. It must not go out on the new connection.
int PrintFromAPipeThatPausesWhileThePrinterRestarts(Printer* p, const char* family, std::string* message) {
    const std::string job = JobFile(400000, "job-pipe");
    const std::string bytes = ReadFile(job);
    const std::string out = ScratchFolder() + "pipe.out", err = ScratchFolder() + "pipe.err";
    int in[2];
    // -1 is no exit code, so the caller's comparison with 7 fails.
    if (pipe(in) != 0) return -1;
    signal(SIGPIPE, SIG_IGN);  // portctl may end before it has read everything
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        close(in[0]);
        // The child must not keep the writing end: its own copy would hold the pipe open, and
        // reading would never come to an end.
        close(in[1]);
        freopen(out.c_str(), "wb", stdout);
        freopen(err.c_str(), "wb", stderr);
        std::vector<std::string> args = With(Base(kPrinterText), {"-f", family, "print", "-"});
        std::vector<char*> argv;
        std::string program = Portctl();
        argv.push_back(&program[0]);
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's reading end closed, a write after portctl has gone fails at once instead
    // of filling a pipe that nobody reads.
    close(in[0]);
    auto put = [&](size_t from, size_t to) {
        while (from < to) {
            // write may take less than it was given, so the loop goes on from where it stopped. An
            // error ends it quietly; the exit code and the printer's jobs decide the test.
            const ssize_t n = write(in[1], bytes.data() + from, to - from);
            if (n <= 0) return;
            from += static_cast<size_t>(n);
        }
    };
    // Three whole pieces of 64 KiB: portctl sends a piece once it is full.
    put(0, 196608);
    // 196608 is 3 times 65536. Once the printer has it all, no piece is half sent and portctl is
    // waiting for more input, which is the moment the restart is meant to hit.
    EXPECT_TRUE(p->WaitUntil([&] { return p->TotalBytes() >= 196608; }, 20000));
    p->Reboot(300);
    EXPECT_TRUE(p->WaitUntil([&] { return !p->IsDown(); }, 20000));
    // The rest may be written only after the module has connected again. Sent earlier, it would
    // meet a printer that is down, and the test would cover another case.
    EXPECT_TRUE(p->WaitUntil([&] { return p->ConnectionCount() == 1; }, 20000)) << "not taken again";
    put(196608, bytes.size());
    // Closing gives portctl its end of input. It has to come before the wait, as portctl might
    // otherwise go on reading while the test waits for it.
    close(in[1]);
    const int code = WaitExit(child);
    *message = ReadFile(err);
    ExpectOnlyPrefixes(p, bytes);
    return code;
}

// A printer restarting under a job, for both families.
struct FamilyCase {
    // Names the case in the test's name.
    const char* what;
    printersim::Family family;
    const char* option;  // portctl's --family
};

// Takes SetUp, Start and the simulator from PortctlE2E and only GetParam from the interface.
// TestWithParam would bring in a second ::testing::Test base.
class PortctlE2EFamily : public PortctlE2E, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(PortctlE2EFamily, PipedJobOfAPrinterThatRestartsBetweenSendsFailsWithSevenAndSendsNoRest) {
    PrinterConfig c;
    c.family = GetParam().family;
    Printer* p = Start(c);
    ASSERT_NE(p, nullptr);
    std::string message;
    // Only 7 will do here: the printer is back and connected before the rest is written, so
    // offline is no longer an acceptable answer.
    EXPECT_EQ(PrintFromAPipeThatPausesWhileThePrinterRestarts(p, GetParam().option, &message), 7) << message;
    EXPECT_NE(message.find("restarted or dropped the connection after 196608 bytes"), std::string::npos) << message;
}

TEST_P(PortctlE2EFamily, PrinterRestartingMidJobFailsThePrintAndGetsNoPieceOfIt) {
    PrinterConfig c;
    c.family = GetParam().family;
    // The buffer holds four pieces of 64 KiB, far less than the 3000000-byte job, so portctl
    // cannot hand over everything before the restart.
    c.capacity = 262144;
    c.drainRate = 2000000;
    Printer* p = Start(c);
    ASSERT_NE(p, nullptr);
    PrintWhileThePrinterRestarts(p, GetParam().option);
}

INSTANTIATE_TEST_SUITE_P(Families, PortctlE2EFamily,
                         ::testing::Values(FamilyCase{"Rova", printersim::Family::Rova, "rova"},
                                           FamilyCase{"Zaz", printersim::Family::Zaz, "zaz"}),
                         testsupport::NameFromWhat());

TEST_F(PortctlE2E, CtrlCEndsWatchWithOneHundredThirty) {
    ASSERT_NE(Start(), nullptr);
    std::string out = ScratchFolder() + "watch.out", err = ScratchFolder() + "watch.err";
    pid_t child = Spawn(With(Base(kPrinterText), {"--json", "watch"}), out, err);
    // Once the port is open, its first status event is on standard output.
    for (int i = 0; i < 200 && ReadFile(out).find("\"event\":\"status\"") == std::string::npos; ++i) usleep(20000);
    // The loop gives up after 200 looks, 20 ms apart, about 4 s. The signal is sent either way, so
    // the watch does not run on.
    kill(child, SIGINT);
    EXPECT_EQ(WaitExit(child), 130) << ReadFile(err);
    std::vector<JsonFields> objects;
    std::string bad;
    ASSERT_TRUE(ParseJsonLines(ReadFile(out), &objects, &bad)) << bad;
    JsonFields result = ResultOf(objects, "watch");
    // Shows that portctl handled the signal itself and still wrote its result.
    EXPECT_EQ(result["interrupted"], "true") << ReadFile(out);
}

TEST_F(PortctlE2E, ProgressBarIsDrawnInPlaceOnATerminal) {
    PrinterConfig slow;
    slow.capacity = 16384;
    slow.drainRate = 400000;
    Printer* p = Start(slow);
    ASSERT_NE(p, nullptr);
    std::string job = JobFile(300000, "job-pty");
    int master = -1;
    // The terminal becomes the child's standard input, output and error, so the progress bar and
    // the result line arrive in one stream.
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::string> args = With(Base(kPrinterText), {"print", job});
        std::vector<char*> argv;
        std::string program = Portctl();
        argv.push_back(&program[0]);
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    // Reads until the terminal closes, before the child is waited for: with nobody reading, its
    // buffer could fill up and portctl would block on output.
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        screen.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    EXPECT_EQ(WaitExit(child), 0) << screen;
    EXPECT_NE(screen.find("\r["), std::string::npos) << screen;
    // 300000 / 1024 is 292.97, shown with one decimal as 293.0.
    EXPECT_NE(screen.find("100%  293.0 KiB / 293.0 KiB"), std::string::npos) << screen;
    // The slow drain keeps the job going long enough for an estimate to be drawn before 100%.
    EXPECT_NE(screen.find("ETA"), std::string::npos) << screen;
    EXPECT_NE(screen.find("sent 300000 of 300000 bytes"), std::string::npos) << screen;
    EXPECT_EQ(LastJob(p, 1).Hex(), ShaOfFile(job));
}

}  // namespace
}  // namespace portctl_test
