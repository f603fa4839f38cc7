// The ZAZ model against real software on one address of the test network:
// net-snmp's snmpd, whose TCP connection table lists the real connections
// (after its cache delay, and its listener first), and p910nd as the raw
// port-9100 server bound to that address.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_fixture.h"
#include "device/ijp_device.h"
#include "net/communicate_ethernet.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "port/property.h"
#include "snmp/snmp_codec.h"
#include "support/job_bytes.h"
#include "support/other_host.h"
#include "support/socket_send.h"
#include "support/test_network.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

constexpr uint32_t kPrinter = 0x0A4D0009u;       // 10.77.0.9
constexpr uint32_t kThisComputer = 0x0A4D0001u;  // 10.77.0.1, the veth's first address

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

bool Alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// Whether a socket listens on 10.77.0.9:9100 (the kernel's table, host-endian hex).
bool Listening() {
    std::ifstream f("/proc/net/tcp");
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.find("09004D0A:238C 00000000:0000 0A") != std::string::npos;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

using testsupport::CountingPattern;

// A TCP connection from this computer to p910nd, from the given local port
// (0: the system's choice).
plat::Socket ConnectFromHere(uint16_t port) {
    const plat::Socket s = plat::SocketOpenTcp();
    if (s == plat::kInvalidSocket) return s;
    if (plat::SocketBind(s, {kThisComputer, port}) != 0 || plat::SocketConnect(s, {kPrinter, 9100}) != 0) {
        plat::SocketClose(s);
        return plat::kInvalidSocket;
    }
    return s;
}

using testsupport::SendAll;

size_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

class ZazRealPeers : public devicetest::ModelTest<CIJPDevice> {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_TEST_NETWORK();
        if (access("/usr/sbin/snmpd", X_OK) != 0 || access("/usr/sbin/p910nd", X_OK) != 0)
            GTEST_SKIP() << "snmpd or p910nd is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(plat::SocketStartup(), 0);
        char pattern[] = "/tmp/zaz-peers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/snmpd.conf") << "agentAddress udp:10.77.0.9:161\nrocommunity vantor\n";
        // p910nd keeps its lock file in this folder and refuses to start without it.
        mkdir("/var/lock/p910nd", 0755);
        out_ = dir_ + "/job.bin";
        std::ofstream(out_).close();  // p910nd writes into an existing file
        p910nd_ = Spawn({"/usr/sbin/p910nd", "-f", out_, "-i", "10.77.0.9", "-d", "0"});
        snmpd_ = Spawn({"/usr/sbin/snmpd", "-f", "-Lf", dir_ + "/snmpd.log", "-C", "-c", dir_ + "/snmpd.conf", "-p",
                        dir_ + "/snmpd.pid"});
        testsupport::WaitUntil([&] { return Listening(); });
        if (!Alive(p910nd_) || !Alive(snmpd_) || !Listening()) GTEST_SKIP() << "snmpd or p910nd did not start";

        settings_.ethernet.requestTimeout = 1000;
        settings_.ethernet.probeTimeout = 500;
        settings_.ethernet.probeCount = 1;
        bundle_ = std::make_unique<CCommunicateEthernet>(nullptr);
        ASSERT_EQ(bundle_->Open(&settings_.record, 1), MV_OK);
        device_ = std::make_unique<CIJPDevice>(&store_, bundle_.get(), &settings_.record, 1, &cancel_);
        Store(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
        // The agent answers before the test begins.
        bool up = false;
        for (int i = 0; i < 20 && !up; ++i) up = device_->QuerySystemDescription(500) == MV_OK;
        if (!up) GTEST_SKIP() << "snmpd does not answer on 10.77.0.9";
    }
    void TearDown() override {
        device_.reset();
        bundle_.reset();
        Stop(p910nd_);
        Stop(snmpd_);
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }

    // Whether the agent lists the connection of this computer's local port
    // (net-snmp's own client, a GetNext from just below its row).
    static bool AgentLists(uint32_t remote, uint16_t port) {
        const std::string row = ".1.3.6.1.2.1.6.13.1.1.10.77.0.9.9100." + plat::FormatDottedAddress(remote) + ".";
        const std::string command = "snmpgetnext -On -v1 -c vantor -t 1 -r 0 10.77.0.9 " + row.substr(1) +
                                    std::to_string(port - 1) + " 2>/dev/null";
        FILE* out = popen(command.c_str(), "r");
        if (!out) return false;
        char line[512] = {};
        const bool got = std::fgets(line, sizeof line, out) != nullptr;
        pclose(out);
        return got && std::string(line).rfind(row + std::to_string(port) + " ", 0) == 0;
    }
    bool WaitListed(uint32_t remote, uint16_t port, bool listed) {
        for (int i = 0; i < 160; ++i) {
            if (AgentLists(remote, port) == listed) return true;
            plat::SleepMs(50);
        }
        return false;
    }
    // The whole job through the model, as a port's Send writes it.
    bool WriteJob(const std::vector<uint8_t>& job) {
        size_t at = 0;
        for (int idle = 0; at < job.size() && idle < 5000;) {
            uint32_t written = 0;
            if (device_->WriteData(1000, job.data() + at, static_cast<uint32_t>(job.size() - at), &written) != MV_OK)
                return false;
            at += written;
            if (written == 0) {
                ++idle;
                plat::SleepMs(1);
            }
        }
        return at == job.size();
    }
    bool WaitFile(size_t size) {
        testsupport::WaitUntil([&] { return FileSize(out_) >= size; }, std::chrono::seconds(10));
        plat::SleepMs(100);
        return FileSize(out_) == size;
    }

    uint32_t TimedLock(const char* what) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t r = device_->Lock();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s: result %08x after %lld ms\n", what, r, static_cast<long long>(ms));
        return r;
    }

    std::string dir_, out_;
    pid_t p910nd_ = -1, snmpd_ = -1;
    devicetest::OpenRecord settings_{"10.77.0.9", MV_FAMILY_ZAZ};
    std::unique_ptr<CCommunicateEthernet> bundle_;
};

TEST_F(ZazRealPeers, LockWriteUnlockAndLockAgainAtOnce) {
    // The agent lists p910nd's listener (bound to the printer's address) first.
    uint32_t state = 99;
    ASSERT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_NONE);

    ASSERT_EQ(TimedLock("first lock"), MV_OK);
    ASSERT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_OURS);
    const std::vector<uint8_t> job = CountingPattern(3000);
    uint32_t written = 0;
    ASSERT_EQ(device_->WriteData(2000, job.data(), static_cast<uint32_t>(job.size()), &written), MV_OK);
    EXPECT_EQ(written, job.size());
    EXPECT_EQ(device_->Unlock(), MV_OK);
    testsupport::WaitUntil([&] { return FileSize(out_) >= job.size(); }, std::chrono::seconds(5));
    std::ifstream f(out_, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, job);

    // The agent still lists the connection just closed: it is no holder.
    ASSERT_EQ(TimedLock("lock right after unlock"), MV_OK);
    EXPECT_EQ(device_->Unlock(), MV_OK);
}

TEST_F(ZazRealPeers, AnotherProgramOnThisComputerHoldsThePrinter) {
    // A port below the system's range for chosen ports, so that its row
    // comes first in the table.
    const plat::Socket other = plat::SocketOpenTcp();
    const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 5000);
    ASSERT_EQ(plat::SocketBind(other, {kThisComputer, port}), 0);
    ASSERT_EQ(plat::SocketConnect(other, {kPrinter, 9100}), 0);
    uint32_t state = 0;
    for (int i = 0; i < 200 && state == 0; ++i) {
        ASSERT_EQ(device_->GetLockState(&state), MV_OK);
        if (state == 0) plat::SleepMs(50);
    }
    // Held from this computer, but not by this model: never this model's lock.
    EXPECT_EQ(state, MV_LOCK_OURS);
    EXPECT_EQ(TimedLock("lock while another program holds it"), kOwnerIsThisComputer);
    EXPECT_FALSE(bundle_->IsConnected());
    plat::SocketClose(other);
}

// Another program of this computer finished its job a moment ago: the agent
// still lists that connection from its cache, but this computer's table has
// it in time-wait, so it holds nothing and the lock is taken.
TEST_F(ZazRealPeers, LockJustAfterAnotherLocalProgramsJob) {
    const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 5000 + 1);
    const std::vector<uint8_t> first = CountingPattern(20000, 1), ours = CountingPattern(50000, 2);
    {
        const plat::Socket other = ConnectFromHere(port);
        ASSERT_NE(other, plat::kInvalidSocket);
        ASSERT_TRUE(WaitListed(kThisComputer, port, true)) << "the agent never listed the other program";
        ASSERT_TRUE(SendAll(other, first));
        plat::SocketShutdown(other, plat::ShutdownHow::Send);
        uint8_t b;
        plat::SocketWaitReadable(other, 2000);
        plat::SocketReceive(other, &b, 1, false);
        plat::SocketClose(other);
    }
    ASSERT_TRUE(WaitFile(first.size()));
    plat::SleepMs(300);
    ASSERT_TRUE(AgentLists(kThisComputer, port)) << "the agent's cache no longer lists it: the case is not met";
    ASSERT_EQ(TimedLock("lock 0.3 s after another local job"), MV_OK);
    ASSERT_TRUE(WriteJob(ours));
    EXPECT_EQ(device_->Unlock(), MV_OK);
    // p910nd writes each job over the file from its start.
    ASSERT_TRUE(WaitFile(ours.size()));
    EXPECT_EQ(FileBytes(out_), ours);
}

// While the model holds the printer, another program of this computer
// connects and waits in p910nd's backlog; its row sorts first. The lock and
// the job survive, and the other program's data follows ours.
TEST_F(ZazRealPeers, LocalProgramInTheBacklogLeavesOurLockAndJob) {
    ASSERT_EQ(TimedLock("lock"), MV_OK);
    plat::SocketAddress mine;
    ASSERT_EQ(bundle_->GetHostEndpoint(&mine), MV_OK);
    const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 5000 + 2);
    ASSERT_LT(port, mine.port);
    const plat::Socket waiting = ConnectFromHere(port);
    ASSERT_NE(waiting, plat::kInvalidSocket);
    const std::vector<uint8_t> ours = CountingPattern(300000, 3), theirs = CountingPattern(1000, 4);
    ASSERT_TRUE(SendAll(waiting, theirs));
    ASSERT_TRUE(WaitListed(kThisComputer, port, true)) << "the agent never listed the waiting program";
    uint32_t state = 99;
    ASSERT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_OURS);
    ASSERT_TRUE(WriteJob(ours));
    ASSERT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_OURS);
    EXPECT_EQ(device_->Unlock(), MV_OK);
    plat::SocketShutdown(waiting, plat::ShutdownHow::Send);
    // p910nd writes each job over the file from its start: theirs, served
    // after ours, covers the first bytes of ours.
    ASSERT_TRUE(WaitFile(ours.size()));
    plat::SocketClose(waiting);
    plat::SleepMs(300);
    std::vector<uint8_t> both = theirs;
    both.insert(both.end(), ours.begin() + theirs.size(), ours.end());
    EXPECT_EQ(FileBytes(out_), both);
}

// Another computer takes the printer just after the agent cached its table:
// our connection waits in the backlog, and the lock is refused once the
// agent lists both; nothing of ours is printed.
TEST_F(ZazRealPeers, AnotherComputerTakingThePrinterRefusesTheLock) {
    const testsupport::OtherHost otherHost;
    SKIP_WITHOUT_OTHER_HOST(otherHost);
    // The agent refreshes its table now, before the other computer connects.
    uint32_t state = 99;
    ASSERT_EQ(device_->GetLockState(&state), MV_OK);
    ASSERT_EQ(state, MV_LOCK_NONE);
    std::string error;
    const plat::Socket other = testsupport::ConnectFromOtherHost(otherHost.netns, {kPrinter, 9100}, &error);
    ASSERT_NE(other, plat::kInvalidSocket) << error;
    const std::vector<uint8_t> theirs = CountingPattern(5000, 5);
    ASSERT_TRUE(SendAll(other, theirs));
    EXPECT_EQ(TimedLock("lock while another computer is served"), MV_S_LOCKED_BY_OTHER);
    EXPECT_FALSE(bundle_->IsConnected());
    plat::SocketShutdown(other, plat::ShutdownHow::Send);
    ASSERT_TRUE(WaitFile(theirs.size()));
    plat::SocketClose(other);
    plat::SleepMs(300);
    EXPECT_EQ(FileBytes(out_), theirs);
}

}  // namespace
