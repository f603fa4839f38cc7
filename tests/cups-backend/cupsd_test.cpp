// A private cupsd prints a queue's job through the backend to a simulated
// printer: its own configuration, spool and ServerBin in a scratch folder,
// reached through a socket file. Needs root (cupsd starts as root and runs
// the backend as lp) and the test network namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "printer.h"
#include "support/job_bytes.h"
#include "support/test_network.h"

extern char** environ;

namespace {

// Not the simulator's default: the job prints only when the backend got it from cupsd.
const char kCommunity[] = "qu3ue-only";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class PrivateCupsd : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_TEST_NETWORK();
        if (getuid() != 0) GTEST_SKIP() << "cupsd needs root to run its backends as lp";
        if (!Exists("/usr/sbin/cupsd") || !Exists("/usr/sbin/lpadmin")) GTEST_SKIP() << "cups is not installed";
        char tmpl[] = "/tmp/marvane-cupsd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        for (const char* d : {"/conf", "/spool", "/spool/tmp", "/cache", "/state", "/log", "/serverbin",
                              "/serverbin/backend", "/modlog"})
            ASSERT_EQ(mkdir((dir_ + d).c_str(), 0755), 0) << d;
        chmod((dir_ + "/modlog").c_str(), 0777);  // the module's log, written as lp
        // ServerBin of the test's own: the stock programs, and this backend.
        for (const char* d : {"filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"})
            ASSERT_EQ(symlink((std::string("/usr/lib/cups/") + d).c_str(), (dir_ + "/serverbin/" + d).c_str()), 0);
        ASSERT_EQ(std::system(("cp " + std::string(BACKEND_EXE) + " " + dir_ + "/serverbin/backend/marvane").c_str()),
                  0);
        chmod((dir_ + "/serverbin/backend/marvane").c_str(), 0755);

        socket_ = dir_ + "/cups.sock";
        std::ofstream(dir_ + "/cupsd.conf") << "Listen " << socket_ << "\n"
                                            << "LogLevel debug\n"
                                            << "Browsing Off\n"
                                            // a failed job that its queue retries, retried soon
                                            << "JobRetryInterval 1\n"
                                            << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
        std::ofstream(dir_ + "/cups-files.conf") << "ServerRoot " << dir_ << "/conf\n"
                                                 << "RequestRoot " << dir_ << "/spool\n"
                                                 << "TempDir " << dir_ << "/spool/tmp\n"
                                                 << "CacheDir " << dir_ << "/cache\n"
                                                 << "StateDir " << dir_ << "/state\n"
                                                 << "ServerBin " << dir_ << "/serverbin\n"
                                                 << "AccessLog " << dir_ << "/log/access_log\n"
                                                 << "ErrorLog " << dir_ << "/log/error_log\n"
                                                 << "PageLog " << dir_ << "/log/page_log\n"
                                                 << "Printcap " << dir_ << "/printcap\n"
                                                 << "User lp\nGroup lp\nSystemGroup root\n"
                                                 // cupsd starts backends with a clean environment.
                                                 << "SetEnv MARVANE_MODULE " << MODULE_PATH << "\n"
                                                 << "SetEnv MARVANE_SNMP_COMMUNITY " << kCommunity << "\n"
                                                 << "SetEnv TESSVANE_LOG " << dir_
                                                 << "/modlog/module.log\n"
                                                 // The shortest search the backend takes when lpinfo runs it.
                                                 << "SetEnv MARVANE_DISCOVERY_TIMEOUT 1000\n";
        std::vector<std::string> args = {"cupsd", "-f", "-c", dir_ + "/cupsd.conf", "-s", dir_ + "/cups-files.conf"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/log/cupsd.out").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        ASSERT_EQ(posix_spawn(&cupsd_, "/usr/sbin/cupsd", &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        bool up = false;
        for (int i = 0; i < 3000 && !up; ++i) {
            up = Exists(socket_) && Run("lpstat -r") == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << ReadFile(dir_ + "/log/cupsd.out") << ReadFile(dir_ + "/log/error_log");
    }

    void TearDown() override {
        if (cupsd_ > 0) {
            kill(cupsd_, SIGTERM);
            int status = 0;
            waitpid(cupsd_, &status, 0);
        }
        if (HasFailure() && !dir_.empty()) {
            std::printf("--- cupsd error_log\n%s\n--- module log\n%s\n", ReadFile(dir_ + "/log/error_log").c_str(),
                        ReadFile(dir_ + "/modlog/module.log").substr(0, 20000).c_str());
        }
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }

    // A client command against this cupsd; its output lands in out_.
    int Run(const std::string& command) {
        const std::string cmd = "CUPS_SERVER=" + socket_ + " " + command + " >" + dir_ + "/cmd.out 2>&1";
        const int status = std::system(cmd.c_str());
        out_ = ReadFile(dir_ + "/cmd.out");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_, socket_, out_;
    pid_t cupsd_ = 0;
    printersim::Simulator sim_;
};

TEST_F(PrivateCupsd, PrintsAQueuesJobThroughTheBackendByteForByte) {
    ASSERT_EQ(Run("lpinfo -v"), 0) << out_;
    EXPECT_NE(out_.find("network marvane"), std::string::npos) << out_;

    printersim::PrinterConfig c;
    c.family = printersim::Family::Zaz;  // locks through SNMP: the community matters
    c.address = 0x0A4D000E;              // 10.77.0.14
    c.community = kCommunity;
    std::string error;
    printersim::Printer* p = sim_.AddPrinter(c, &error);
    ASSERT_NE(p, nullptr) << error;

    const std::string uri = "marvane://10.77.0.14?family=zaz&statusInterval=200&requestTimeout=300&retry=100";
    ASSERT_EQ(Run("lpadmin -p Q -E -v '" + uri + "' -m raw"), 0) << out_;
    ASSERT_EQ(Run("lpstat -v Q"), 0) << out_;
    EXPECT_NE(out_.find(uri), std::string::npos) << out_;

    const std::string data = testsupport::AsText(testsupport::RandomJob(123000, 7));
    const std::string file = dir_ + "/job.bin";
    std::ofstream(file, std::ios::binary) << data;
    chmod(file.c_str(), 0644);
    ASSERT_EQ(Run("lp -d Q -o raw " + file), 0) << out_;

    ASSERT_TRUE(p->WaitUntil([&] { return !p->Jobs().empty() && p->Jobs().back().finished; }, 60000));
    const auto jobs = p->Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].bytes, data.size());
    EXPECT_EQ(jobs[0].Hex(), printersim::Sha256::Hex(printersim::Sha256::Of(data.data(), data.size())));

    // cupsd saw the backend end well: the job is completed and the queue still accepts work.
    bool completed = false;
    for (int i = 0; i < 3000 && !completed; ++i) {
        completed = Run("lpstat -W completed -o Q") == 0 && out_.find("Q-") != std::string::npos;
        if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(completed) << out_;
    ASSERT_EQ(Run("lpstat -p Q"), 0);
    EXPECT_EQ(out_.find("disabled"), std::string::npos) << out_;
    EXPECT_NE(ReadFile(dir_ + "/log/error_log").find("Sent 123000 bytes to 10.77.0.14"), std::string::npos);
}

// lpinfo -v runs every backend without arguments: this one lists the
// printers it finds, with the community cupsd gives it.
TEST_F(PrivateCupsd, LpinfoListsThePrintersOnTheNetwork) {
    std::string error;
    for (auto [family, address] : {std::pair{printersim::Family::Rova, 0x0A4D000Bu},  // 10.77.0.11
                                   std::pair{printersim::Family::Zaz, 0x0A4D000Cu}}) {
        printersim::PrinterConfig c;
        c.family = family;
        c.address = address;
        c.community = kCommunity;
        c.sysDescr = "Label \"printer\"";
        ASSERT_NE(sim_.AddPrinter(c, &error), nullptr) << error;
    }
    ASSERT_EQ(Run("lpinfo --include-schemes marvane -v"), 0) << out_;
    EXPECT_NE(out_.find("network marvane\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("network marvane://10.77.0.11?family=rova\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("network marvane://10.77.0.12?family=zaz\n"), std::string::npos) << out_;
    ASSERT_EQ(Run("lpinfo --include-schemes marvane -l -v"), 0) << out_;
    EXPECT_NE(out_.find("make-and-model = NV-K100 printer-sim"), std::string::npos) << out_;
    EXPECT_NE(out_.find("make-and-model = Label  printer"), std::string::npos) << out_;
    EXPECT_NE(out_.find("info = ZAZ printer 10.77.0.12"), std::string::npos) << out_;
}

// The printer restarts once in the middle of a job of a queue whose error
// policy is retry-current-job: the backend fails the attempt instead of
// sending the rest on the new connection, cupsd prints the job again from
// its start, and the printer ends up with the whole job; every job it holds
// starts at the file's first byte.
TEST_F(PrivateCupsd, PrinterRestartingMidJobGetsTheWholeJobAgainAndNoPieceFromItsMiddle) {
    printersim::PrinterConfig c;
    c.family = printersim::Family::Rova;
    c.address = 0x0A4D000F;  // 10.77.0.15
    c.capacity = 262144;
    c.drainRate = 2000000;
    std::string error;
    printersim::Printer* p = sim_.AddPrinter(c, &error);
    ASSERT_NE(p, nullptr) << error;
    const std::string uri = "marvane://10.77.0.15?family=rova&statusInterval=200&requestTimeout=300&retry=100";
    ASSERT_EQ(Run("lpadmin -p R -E -v '" + uri + "' -m raw -o printer-error-policy=retry-current-job"), 0) << out_;

    const std::string data = testsupport::AsText(testsupport::RandomJob(3000000, 8));
    const std::string file = dir_ + "/job3m.bin";
    std::ofstream(file, std::ios::binary) << data;
    chmod(file.c_str(), 0644);
    ASSERT_EQ(Run("lp -d R -o raw " + file), 0) << out_;
    ASSERT_TRUE(p->WaitUntil([&] { return p->TotalBytes() > 600000; }, 60000));
    p->Reboot(400);

    const std::string whole = printersim::Sha256::Hex(printersim::Sha256::Of(data.data(), data.size()));
    ASSERT_TRUE(p->WaitUntil(
        [&] {
            for (const auto& j : p->Jobs())
                if (j.finished && j.bytes == data.size()) return true;
            return false;
        },
        90000))
        << ReadFile(dir_ + "/log/error_log").substr(0, 20000);
    for (const auto& j : p->Jobs()) {
        if (!j.finished) continue;
        EXPECT_EQ(j.Hex(), printersim::Sha256::Hex(printersim::Sha256::Of(data.data(), j.bytes)))
            << "a job of " << j.bytes << " bytes is not the start of the file";
    }
    EXPECT_NE(ReadFile(dir_ + "/log/error_log").find("restarted or dropped the connection after"), std::string::npos);
    bool completed = false;
    for (int i = 0; i < 3000 && !completed; ++i) {
        completed = Run("lpstat -W completed -o R") == 0 && out_.find("R-") != std::string::npos;
        if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(completed) << out_;
}

}  // namespace
