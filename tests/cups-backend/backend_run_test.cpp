// The backend run the way cupsd runs it, against simulated printers on the
// test network: the job's bytes are checked at the printer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backend_process.h"
#include "printer.h"
#include "support/case_names.h"
#include "support/job_bytes.h"
#include "support/test_network.h"

namespace cupsbackend {
namespace {

using printersim::Bytes;

// The smallest settings, so that waits for the printer are short.
const char kFast[] = "&statusInterval=200&requestTimeout=300&boardBusyFailures=1&boardOfflineFailures=1"
                     "&busyFailures=1&offlineFailures=1&offlineStatusInterval=200&probeTimeout=200&probeCount=1"
                     "&retry=100";

using testsupport::AsText;
using testsupport::RandomJob;

// Gives each test a simulator, a printer address and a scratch folder of its own, and the helpers
// that start a backend and compare what the printer received.
class BackendRun : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_TEST_NETWORK();
        static uint32_t next = 2;
        // The counter is static and lives across tests: the first gets 0x0A4D0002, the next
        // 0x0A4D0003, so no test meets connections or state left at another's address.
        address_ = 0x0A4D0000u | next++;
        char tmpl[] = "/tmp/marvane-backend-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // dir_ is still empty when SetUp ended before the folder was made; there is nothing to
        // remove then.
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }

    // A failure is recorded here but does not end the test, so callers assert that the pointer is
    // not null before they use it.
    printersim::Printer* StartPrinter(printersim::Family family, uint32_t capacity = 65536, uint32_t drain = 0,
                                      const std::string& community = "vantor") {
        printersim::PrinterConfig c;
        c.family = family;
        c.address = address_;
        c.capacity = capacity;
        c.drainRate = drain;
        c.community = community;
        std::string error;
        printersim::Printer* p = sim_.AddPrinter(c, &error);
        EXPECT_NE(p, nullptr) << error;
        return p;
    }

    std::string Uri(const char* family) {
        // kFast begins with '&' and therefore has to follow the family parameter, which opens the
        // query.
        return "marvane://" + printersim::FormatAddress(address_) + "?family=" + family + kFast;
    }

    std::vector<std::string> Env(std::vector<std::string> extra = {}) {
        extra.push_back(std::string("MARVANE_MODULE=") + MODULE_PATH);
        // The log goes into the scratch folder and is removed with it.
        extra.push_back("TESSVANE_LOG=" + dir_ + "/module.log");
        return extra;
    }

    std::string WriteFile(const std::string& name, const std::string& data) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before a backend opens it.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    // Gives the same hex form as JobRecord::Hex, so the two can be compared directly.
    static std::string Hash(const std::string& data) {
        return printersim::Sha256::Hex(printersim::Sha256::Of(data.data(), data.size()));
    }

    // Waits for the printer's one job to end and returns it.
    static printersim::JobRecord OnlyJob(printersim::Printer* p) {
        // The result of the wait is not checked here: after a time-out the count below fails if no
        // job came, and the caller's checks of bytes or hash see an unfinished one.
        p->WaitUntil([&] { return p->Jobs().size() >= 1 && p->Jobs().back().finished; }, 30000);
        const auto jobs = p->Jobs();
        EXPECT_EQ(jobs.size(), 1u);
        // The EXPECT above does not stop the function, so an empty list must not reach back().
        return jobs.empty() ? printersim::JobRecord() : jobs.back();
    }

    printersim::Simulator sim_;
    uint32_t address_ = 0;
    std::string dir_;
};

TEST_F(BackendRun, PrintsEveryCopyOfAFileInOneJob) {
    printersim::Printer* p = StartPrinter(printersim::Family::Rova);
    ASSERT_NE(p, nullptr);
    const std::string data = AsText(RandomJob(150000, 1));
    BackendProcess b;
    ASSERT_TRUE(b.Start(Uri("rova"), {"11", "alice", "report", "2", "", WriteFile("job", data)}, Env()));
    EXPECT_EQ(b.Wait(), 0) << b.Output();
    const auto job = OnlyJob(p);
    EXPECT_EQ(job.bytes, 2 * data.size());
    // The hash of the doubled data shows that the copies came whole and one after the other, which
    // the byte count alone would not.
    EXPECT_EQ(job.Hex(), Hash(data + data));
    const std::string out = b.Output();
    // One PAGE line is expected for each copy, numbered from 1; the total below is 2 * 150000 =
    // 300000 bytes.
    EXPECT_NE(out.find("PAGE: 1 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PAGE: 2 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO: Sent 300000 bytes to "), std::string::npos) << out;
}

// The SNMP community comes from the environment cupsd gives the backend.
TEST_F(BackendRun, PrintsStandardInputToAZazPrinterWithTheCommunityOfTheEnvironment) {
    // Printer and environment get the same community, and one that differs from StartPrinter's
    // default.
    printersim::Printer* p = StartPrinter(printersim::Family::Zaz, 65536, 0, "pr1vate");
    ASSERT_NE(p, nullptr);
    const std::string data = AsText(RandomJob(70000, 2));
    BackendProcess b;
    // Without a sixth argument the backend reads the job from standard input, which Start feeds
    // with data.
    ASSERT_TRUE(b.Start(Uri("zaz"), {"12", "bob", "stdin job", "3", ""}, Env({"MARVANE_SNMP_COMMUNITY=pr1vate"}),
                        data));
    EXPECT_EQ(b.Wait(), 0) << b.Output();
    const auto job = OnlyJob(p);
    EXPECT_EQ(job.bytes, data.size());  // copies of standard input are cupsd's business
    EXPECT_EQ(job.Hex(), Hash(data));
}

TEST_F(BackendRun, WaitsForAPrinterHeldByAnotherComputerAndThenPrints) {
    printersim::Printer* p = StartPrinter(printersim::Family::Rova);
    ASSERT_NE(p, nullptr);
    // Set before the backend starts, so that its first attempt already finds the printer taken.
    p->SetLockHeldBy(0x0A4D00FE);
    const std::string data = AsText(RandomJob(20000, 3));
    BackendProcess b;
    ASSERT_TRUE(b.Start(Uri("rova"), {"13", "carol", "t", "1", "", WriteFile("job", data)}, Env()));
    // Asked more than once before it is free.
    ASSERT_TRUE(p->WaitUntil([&] { return p->RequestCount(printersim::Proto::Control, 0x03000017) >= 3; }, 30000));
    EXPECT_TRUE(b.WaitForOutput("is in use by another computer; trying again in")) << b.Output();
    // Nothing may have been printed while the other computer holds the lock.
    EXPECT_TRUE(p->Jobs().empty());
    // lpstat shows the last INFO: line: it must say who holds the printer.
    {
        const std::string out = b.Output();
        const size_t last = out.rfind("INFO: ");
        ASSERT_NE(last, std::string::npos);
        // Cuts out the last INFO line alone, so that an earlier one cannot satisfy the check. If
        // its newline has not arrived yet, find gives npos and substr takes the rest of the text.
        EXPECT_NE(out.substr(last, out.find('\n', last) - last).find("in use by another computer"), std::string::npos)
            << out;
        // A printer in use must not be reported as one that went away.
        EXPECT_EQ(out.find("dropped the connection"), std::string::npos) << out;
    }
    // Frees the printer; the backend, still running, has to notice this by its own retries.
    p->SetLockHeldBy(0);
    EXPECT_EQ(b.Wait(), 0) << b.Output();
    EXPECT_EQ(OnlyJob(p).Hex(), Hash(data));
    // Read after Wait, which joins the reader thread, so the output is complete.
    EXPECT_NE(b.Output().find("STATE: +connecting-to-device\n"), std::string::npos);
    EXPECT_NE(b.Output().find("STATE: -connecting-to-device\n"), std::string::npos);
}

TEST_F(BackendRun, ReportsAnOfflinePrinterAndPrintsWhenItIsBack) {
    printersim::Printer* p = StartPrinter(printersim::Family::Rova);
    ASSERT_NE(p, nullptr);
    p->SetOffline(printersim::Offline::All);
    const std::string data = AsText(RandomJob(30000, 4));
    BackendProcess b;
    ASSERT_TRUE(b.Start(Uri("rova"), {"14", "dave", "t", "1", "", WriteFile("job", data)}, Env()));
    // The printer comes back only after the report was seen; bringing it back sooner could let the
    // job print without the offline state ever being reported.
    ASSERT_TRUE(b.WaitForOutput("STATE: +offline-report\n")) << b.Output();
    p->SetOffline(printersim::Offline::None);
    EXPECT_EQ(b.Wait(), 0) << b.Output();
    EXPECT_EQ(OnlyJob(p).Hex(), Hash(data));
    const std::string out = b.Output();
    EXPECT_LT(out.find("STATE: +offline-report\n"), out.find("STATE: -offline-report\n")) << out;
}

// cupsd gives its backends a HOME of its own scratch folder: without
// TESSVANE_LOG the module writes no log there (nor anywhere).
TEST_F(BackendRun, WithoutALogSettingLeavesNoLogInItsHome) {
    printersim::Printer* p = StartPrinter(printersim::Family::Rova);
    ASSERT_NE(p, nullptr);
    const std::string data = AsText(RandomJob(1000, 5));
    const std::string home = dir_ + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    BackendProcess b;
    // The environment is written out here because Env() would add the log setting whose absence is
    // being tested.
    ASSERT_TRUE(b.Start(Uri("rova"), {"20", "frank", "t", "1", "", WriteFile("job", data)},
                        {std::string("MARVANE_MODULE=") + MODULE_PATH, "HOME=" + home}));
    EXPECT_EQ(b.Wait(), 0) << b.Output();
    EXPECT_EQ(OnlyJob(p).Hex(), Hash(data));
    // ls -A also lists hidden files but leaves out . and .., so its output is empty, and test -z
    // succeeds, only when the folder holds nothing at all.
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + home + ")\"").c_str()), 0) << "something was written in HOME";
}

// The printer restarts once during a job: the module takes it again on a
// new connection, where the rest of the job would print as a job of its
// own. The backend fails the job (the queue's error policy decides what
// follows), and every job at the printer starts at the file's byte 0.
class BackendRestart : public BackendRun, public ::testing::WithParamInterface<printersim::Family> {};

TEST_P(BackendRestart, FailsTheJobAndTheRestNeverArrivesAsAJobOfItsOwn) {
    const bool rova = GetParam() == printersim::Family::Rova;
    printersim::Printer* p = StartPrinter(GetParam(), 262144, 2000000);
    ASSERT_NE(p, nullptr);
    const std::string data = AsText(RandomJob(3000000, 9));
    BackendProcess b;
    ASSERT_TRUE(b.Start(Uri(rova ? "rova" : "zaz"), {"19", "erin", "t", "1", "", WriteFile("job", data)}, Env()));
    // Waits until more than 600000 of the 3000000 bytes have arrived, so that the restart falls
    // inside the job and not before its first byte.
    ASSERT_TRUE(p->WaitUntil([&] { return p->TotalBytes() > 600000; }, 30000));
    p->Reboot(400);
    EXPECT_EQ(b.Wait(), 1) << b.Output();  // CUPS_BACKEND_FAILED
    EXPECT_NE(b.Output().find("restarted or dropped the connection after"), std::string::npos) << b.Output();
    p->WaitUntil([&] { return !p->Jobs().empty() && p->Jobs().back().finished; }, 30000);
    for (const auto& job : p->Jobs()) {
        ASSERT_LE(job.bytes, data.size());
        // Each job must equal the start of the file up to its own length. After a cut at byte
        // 700000, a job holding the remainder would begin at that byte, and its hash would not
        // match the first bytes of the file. The length is asserted first because substr would
        // silently shorten a count beyond the end.
        EXPECT_EQ(job.Hex(), Hash(data.substr(0, job.bytes))) << "a job of " << job.bytes << " bytes";
    }
}

// Covers each TEST_P of BackendRestart, including the one defined below, since the tests are
// generated when the program starts. The function gives them readable names in place of an index.
INSTANTIATE_TEST_SUITE_P(Families, BackendRestart, ::testing::Values(printersim::Family::Rova, printersim::Family::Zaz),
                         [](const ::testing::TestParamInfo<printersim::Family>& info) {
                             return info.param == printersim::Family::Rova ? "Rova" : "Zaz";
                         });

// The same restart while the job's producer pauses, so that no Send is
// under way when the module takes the printer again: the rest of the job
// comes after the re-take and must not go out on the new connection.
TEST_P(BackendRestart, BetweenTwoSendsFailsTheJobAndSendsNothingOnTheNewConnection) {
    const bool rova = GetParam() == printersim::Family::Rova;
    printersim::Printer* p = StartPrinter(GetParam(), 262144, 0);
    ASSERT_NE(p, nullptr);
    const std::string data = AsText(RandomJob(400000, 10));
    bool retaken = false;
    BackendProcess b;
    // The writer stops after 200000 of the 400000 bytes and runs this function on its own thread.
    // It may set retaken without a lock because the test reads it only after Wait has joined that
    // thread.
    ASSERT_TRUE(b.Start(Uri(rova ? "rova" : "zaz"), {"21", "gina", "t", "1", ""}, Env(), data, true, 200000, [&] {
        // Lets the whole first half reach the printer, so that no byte of it is still on its way
        // at the restart.
        p->WaitUntil([&] { return p->TotalBytes() >= 200000; }, 30000);
        p->Reboot(300);
        // Holds back the second half until the printer is up and has a connection again; otherwise
        // the rest could meet a printer that is still down, which is a different case.
        retaken = p->WaitUntil([&] { return !p->IsDown(); }, 30000) &&
                  p->WaitUntil([&] { return p->ConnectionCount() == 1; }, 30000);
    }));
    EXPECT_EQ(b.Wait(), 1) << b.Output();
    EXPECT_TRUE(retaken);
    // The count is exactly the first half: no byte written after the pause may be counted as sent.
    EXPECT_NE(b.Output().find("restarted or dropped the connection after 200000 bytes"), std::string::npos)
        << b.Output();
    p->WaitUntil([&] { return !p->Jobs().empty() && p->Jobs().back().finished; }, 30000);
    for (const auto& job : p->Jobs()) {
        ASSERT_LE(job.bytes, data.size());
        EXPECT_EQ(job.Hex(), Hash(data.substr(0, job.bytes))) << "a job of " << job.bytes << " bytes";
    }
}

// SIGTERM ends the Send; the count the backend logs is what the printer got.
TEST_F(BackendRun, SigtermCancelsTheSendAndLogsWhatWasSent) {
    // The small capacity and drainRate keep most of the 2000000 bytes unsent when the signal
    // comes.
    printersim::Printer* p = StartPrinter(printersim::Family::Rova, 8192, 20000);
    ASSERT_NE(p, nullptr);
    const std::string data = AsText(RandomJob(2000000, 5));
    BackendProcess b;
    ASSERT_TRUE(b.Start(Uri("rova"), {"15", "erin", "t", "1", "", WriteFile("job", data)}, Env()));
    // More than 10000 bytes at the printer prove that the job's data is flowing before the signal
    // is sent.
    ASSERT_TRUE(p->WaitUntil([&] { return p->TotalBytes() > 10000; }, 60000)) << b.Output();
    b.Signal(SIGTERM);
    EXPECT_EQ(b.Wait(), 5) << b.Output();  // cancelled
    const std::string out = b.Output();
    const size_t at = out.find("INFO: Job cancelled after ");
    ASSERT_NE(at, std::string::npos) << out;
    // 26 is the length of the text searched for above, so the parse starts at the first digit;
    // stoull stops at the first character that is not one.
    const uint64_t logged = std::stoull(out.substr(at + 26));
    const auto job = OnlyJob(p);
    // The two counts must agree exactly. The hash below then shows that those bytes are the
    // unbroken start of the job.
    EXPECT_EQ(job.bytes, logged);
    EXPECT_LT(logged, data.size());
    EXPECT_EQ(job.Hex(), Hash(data.substr(0, logged)));
}

TEST_F(BackendRun, CancelledWhileWaitingForThePrinterSendsNothing) {
    printersim::Printer* p = StartPrinter(printersim::Family::Rova);
    ASSERT_NE(p, nullptr);
    p->SetLockHeldBy(0x0A4D00FE);
    BackendProcess b;
    ASSERT_TRUE(b.Start(Uri("rova"), {"16", "frank", "t", "1", "", WriteFile("job", "data")}, Env()));
    // The message shows that the backend has reached its waiting loop, so the signal meets it
    // there and not during start-up.
    ASSERT_TRUE(b.WaitForOutput("is in use by another computer")) << b.Output();
    b.Signal(SIGTERM);
    // The exit code is the same as for a job cancelled in the middle of sending.
    EXPECT_EQ(b.Wait(), 5) << b.Output();
    EXPECT_EQ(p->TotalBytes(), 0u);
}

// One run of the backend that ends without a printer: its arguments and environment, and the exit
// code and text expected. Discovery is among them and succeeds with 0.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* uri;
    const char* module;  // null: the built module
    // When false, DEVICE_URI is not set and the backend has only argv[0], which Start fills with
    // uri in both cases.
    bool withDeviceUri;
    int exitCode;
    // Only has to occur somewhere in the output.
    const char* message;
};

// Does not build on BackendRun: these runs need no simulated printer, so they are not skipped
// outside the test network.
class BackendRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(BackendRefuses, WithTheExitCodeAndMessageCupsExpects) {
    const Refusal& r = GetParam();
    BackendProcess b;
    std::vector<std::string> env = {std::string("MARVANE_MODULE=") + (r.module ? r.module : MODULE_PATH)};
    ASSERT_TRUE(b.Start(r.uri, r.args, env, std::string(), r.withDeviceUri));
    EXPECT_EQ(b.Wait(), r.exitCode) << b.Output();
    // Output holds standard output and standard error together, so one search serves both the
    // discovery line and the error messages.
    EXPECT_NE(b.Output().find(r.message), std::string::npos) << b.Output();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Runs, BackendRefuses,
    ::testing::ValuesIn(std::vector<Refusal>{
        {"Discovery", {}, "marvane", nullptr, false, 0,
         "network marvane \"Unknown\" \"Marvane network printer (Rova or ZAZ family)\"\n"},
        {"TooFewArguments", {"1", "u", "t"}, "marvane://10.77.0.2?family=rova", nullptr, true, 1, "Usage:"},
        {"BadUri", {"1", "u", "t", "1", ""}, "marvane://10.77.0.2", nullptr, true, 4,
         "ERROR: bad device URI: the device URI needs family=rova or family=zaz"},
        {"CommunityInUri", {"1", "u", "t", "1", ""}, "marvane://10.77.0.2?family=zaz&community=x", nullptr, true, 4,
         "MARVANE_SNMP_COMMUNITY"},
        {"UriFromArgv0", {"1", "u", "t", "1", ""}, "marvane://nowhere?family=rova", nullptr, false, 4,
         "'nowhere' is not a dotted IPv4 address"},
        {"MissingFile", {"1", "u", "t", "1", "", "/nonexistent/job"}, "marvane://10.77.0.2?family=rova", nullptr,
         true, 1, "ERROR: cannot open the print file"},
        {"MissingModule", {"1", "u", "t", "1", ""}, "marvane://10.77.0.2?family=rova", "/nonexistent/libMarvane31.so",
         true, 4, "ERROR: cannot load the module /nonexistent/libMarvane31.so"},
    }),
    testsupport::NameFromName());
// clang-format on

}  // namespace
}  // namespace cupsbackend
