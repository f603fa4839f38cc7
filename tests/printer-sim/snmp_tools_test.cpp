// The agent against net-snmp's command-line tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "sim_fixture.h"

namespace printersim {
namespace {

// A scratch file of this process: test runs of other build trees share the
// temporary folder.
std::string ScratchFile(const std::string& name) {
    return ::testing::TempDir() + "printer_sim_" + std::to_string(::getpid()) + "_" + name;
}

std::string ReadAndRemove(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    in.close();
    std::remove(path.c_str());
    return s.str();
}

// net-snmp's tools keep state in a folder of their own (by default one of the
// machine's), which they create on their first run. A folder of this process
// keeps the tests from depending on what earlier runs left there.
std::string SnmpToolEnvironment() {
    static const std::string folder = [] {
        const std::string path = ScratchFile("snmp-state");
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        std::filesystem::create_directories(path, ec);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchFile("snmp-state"), ignored);
        });
        return path;
    }();
    return "SNMP_PERSISTENT_DIR='" + folder + "' ";
}

class NetSnmpTools : public SimTest {
protected:
    void SetUp() override {
        if (std::system("command -v snmpwalk >/dev/null 2>&1 && command -v snmpgetnext >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "net-snmp's snmpwalk/snmpgetnext are not installed";
    }

    // Runs a tool with numeric output, a short time-out and no retries, and
    // returns what it answered on standard output; its messages (time-outs,
    // and the "Created directory" notice of a first run) go to *messages.
    std::string Run(const std::string& tool, const std::string& community, const std::string& oid,
                    std::string* messages = nullptr) {
        const std::string out = ScratchFile("snmp.txt");
        const std::string err = ScratchFile("snmp.err");
        const std::string cmd = SnmpToolEnvironment() + tool + " -v1 -c " + community + " -On -t 0.5 -r 0 " +
                                printer_->AddressText() + " " + oid + " >" + out + " 2>" + err;
        std::system(cmd.c_str());
        if (messages) *messages = ReadAndRemove(err);
        std::remove(err.c_str());
        return ReadAndRemove(out);
    }
};

TEST_F(NetSnmpTools, SnmpGetNextReadsTheSystemDescriptionAndTheRovaObject) {
    PrinterConfig c;
    c.sysDescr = "desk printer 7";
    c.rovaObject = {'a', 'b', 'c'};
    StartPrinter(c);
    if (!printer_) return;
    EXPECT_EQ(Run("snmpgetnext", "vantor", "1.3.6.1.2.1.1.1"), ".1.3.6.1.2.1.1.1.0 = STRING: \"desk printer 7\"\n");
    EXPECT_EQ(Run("snmpgetnext", "vantor", "1.3.6.1.4.1.9473.3.1.3.1.7.21"),
              ".1.3.6.1.4.1.9473.3.1.3.1.7.21.0 = STRING: \"abc\"\n");
}

TEST_F(NetSnmpTools, SnmpWalkListsTheConnectionTableInIndexOrder) {
    StartPrinter();
    if (!printer_) return;
    SocketGuard t(ConnectTcp(TestAddress()));
    plat::SocketAddress local;
    ASSERT_TRUE(CountedConnection(t.s, &local));
    const std::string row = printer_->AddressText() + ".9100." + FormatAddress(local.address) + "." +
                            std::to_string(local.port);
    const std::string expected = ".1.3.6.1.2.1.6.13.1.1.0.0.0.0.9100.0.0.0.0.0 = INTEGER: 2\n"
                                 ".1.3.6.1.2.1.6.13.1.1." +
                                 row +
                                 " = INTEGER: 5\n"
                                 ".1.3.6.1.2.1.6.13.1.2.0.0.0.0.9100.0.0.0.0.0 = IpAddress: 0.0.0.0\n"
                                 ".1.3.6.1.2.1.6.13.1.2." +
                                 row + " = IpAddress: " + printer_->AddressText() +
                                 "\n"
                                 ".1.3.6.1.2.1.6.13.1.3.0.0.0.0.9100.0.0.0.0.0 = INTEGER: 9100\n"
                                 ".1.3.6.1.2.1.6.13.1.3." +
                                 row +
                                 " = INTEGER: 9100\n"
                                 ".1.3.6.1.2.1.6.13.1.4.0.0.0.0.9100.0.0.0.0.0 = IpAddress: 0.0.0.0\n"
                                 ".1.3.6.1.2.1.6.13.1.4." +
                                 row + " = IpAddress: " + FormatAddress(local.address) +
                                 "\n"
                                 ".1.3.6.1.2.1.6.13.1.5.0.0.0.0.9100.0.0.0.0.0 = INTEGER: 0\n"
                                 ".1.3.6.1.2.1.6.13.1.5." +
                                 row + " = INTEGER: " + std::to_string(local.port) + "\n";
    EXPECT_EQ(Run("snmpwalk", "vantor", "1.3.6.1.2.1.6.13"), expected);
    // A walk of everything ends cleanly at the end of the tree.
    std::string messages;
    const std::string all = Run("snmpwalk", "vantor", "1.3", &messages);
    EXPECT_NE(all.find(".1.3.6.1.4.1.9473.3.1.3.1.7.21.0 = "), std::string::npos) << all;
    EXPECT_EQ(messages.find("Timeout"), std::string::npos) << messages;
}

TEST_F(NetSnmpTools, WrongCommunityGetsNoAnswer) {
    StartPrinter();
    if (!printer_) return;
    std::string messages;
    EXPECT_EQ(Run("snmpgetnext", "public", "1.3.6.1.2.1.1.1", &messages), "");
    EXPECT_NE(messages.find("Timeout"), std::string::npos) << messages;
}

// The command-line program: faults from standard input, one line per request.
TEST(CommandLineProgram, ServesAndTakesCommandsFromStandardInput) {
    const std::string address = FormatAddress(TestAddress() + 3);
    const std::string out = ScratchFile("cli.txt");
    std::remove(out.c_str());
    // The query runs once the program has logged that it is up; the fault
    // commands and "quit" follow on its standard input.
    const std::string cmd = "(i=0; while [ $i -lt 400 ] && ! grep -q ' zaz printer up' " + out +
                            " 2>/dev/null; do sleep 0.05; i=$((i+1)); done; " + SnmpToolEnvironment() +
                            "snmpgetnext -v1 -c vantor -t 1 -r 2 " + address +
                            " 1.3.6.1.2.1.1.1 >/dev/null 2>&1; "
                            "echo 'busy on'; echo status; echo quit) | " PRINTER_SIM_EXE " --family zaz --address " +
                            address + " --board 'NV-K9' >" + out + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::remove(out.c_str());
    EXPECT_NE(log.find(address + " zaz printer up"), std::string::npos) << log;
    EXPECT_NE(log.find(address + " snmp from "), std::string::npos) << log;
    EXPECT_NE(log.find("fault: busy on"), std::string::npos) << log;
    EXPECT_NE(log.find(address + " zaz owner 0.0.0.0"), std::string::npos) << log;
    EXPECT_EQ(std::system((PRINTER_SIM_EXE " --family laser --address 127.0.0.1 >/dev/null 2>&1")), 2 << 8);
}

}  // namespace
}  // namespace printersim
