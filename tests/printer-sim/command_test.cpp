// Text command lines driving the printers.
#include <gtest/gtest.h>

#include "command.h"
#include "sim_fixture.h"

namespace printersim {
namespace {

using namespace std::chrono_literals;

// Drives two printers through RunCommand and checks the effect over the control protocol. An
// address at the start of a line picks one printer; the steps build on each other, so their order
// matters.
TEST_F(SimTest, CommandLinesDriveThePrinters) {
    StartPrinter();
    // StartPrinter can leave printer_ null; the test stops here rather than use it below.
    if (!printer_) return;
    PrinterConfig other;
    other.address = TestAddress() + 1;
    ASSERT_NE(sim_.AddPrinter(other), nullptr);
    bool quit = false;
    EXPECT_EQ(RunCommand(sim_, printer_->AddressText() + " busy on", &quit), "ok");
    EXPECT_EQ(Ask('Q', veldo::kStatus).data[0], 0x10);
    veldo::Message r;
    ASSERT_TRUE(client_.Control(TestAddress() + 1, 'Q', veldo::kStatus, {}, &r));
    EXPECT_EQ(r.data[0], 0x00);  // the other printer is not busy

    EXPECT_EQ(RunCommand(sim_, "lock 10.9.8.7", &quit), "ok");  // every printer
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0x0A090807u);
    EXPECT_EQ(RunCommand(sim_, "words 01020304 ffffffff 00000009", &quit), "ok");
    const Bytes s = Ask('Q', veldo::kStatus).data;
    // The three words fill status bytes 1 to 12, high byte first; byte 0 is skipped, as it carries
    // the busy bit set above.
    EXPECT_EQ(Bytes(s.begin() + 1, s.end()), (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9}));
    EXPECT_EQ(RunCommand(sim_, printer_->AddressText() + " drop 1", &quit), "ok");
    // The one dropped reply is used up here, so later queries are answered.
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_EQ(RunCommand(sim_, "clear", &quit), "ok");
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    EXPECT_NE(RunCommand(sim_, "status", &quit).find(FormatAddress(TestAddress() + 1) + " rova owner 0.0.0.0"),
              std::string::npos);

    EXPECT_FALSE(quit);
    // The request to stop comes back through the flag, which the lines before must leave false.
    EXPECT_EQ(RunCommand(sim_, "quit", &quit), "ok");
    EXPECT_TRUE(quit);
}

// A line the simulator cannot run is answered with an error and changes
// nothing: the printer reports what it reported before, and the program
// goes on.
struct RejectedLine {
    const char* line;
    // The printer is started with this family before the line is run.
    Family family;
};

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test;
// TestWithParam would bring in that base a second time.
class RejectedCommandLine : public SimTest, public ::testing::WithParamInterface<RejectedLine> {};

TEST_P(RejectedCommandLine, GetsAnErrorAndChangesNothing) {
    PrinterConfig c;
    c.family = GetParam().family;
    StartPrinter(c);
    if (!printer_) return;
    bool quit = false;
    // The status text serves as the snapshot: it is taken before the line and must be equal after
    // it.
    const std::string before = RunCommand(sim_, "status", &quit);
    const std::string answer = RunCommand(sim_, GetParam().line, &quit);
    // rfind from position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(answer.rfind("error:", 0), 0u) << GetParam().line << ": " << answer;
    EXPECT_EQ(RunCommand(sim_, "status", &quit), before) << GetParam().line;
    EXPECT_FALSE(quit) << GetParam().line;
}

// The lines cover unknown words, bad or missing arguments and requests with nothing to act on.
// 0x10000 is one more than a 16-bit result can hold, and 0 is the result of a normal reply.
INSTANTIATE_TEST_SUITE_P(Lines, RejectedCommandLine,
                         ::testing::ValuesIn(std::vector<RejectedLine>{
                             {"frobnicate", Family::Rova},
                             {"busy maybe", Family::Rova},
                             {"drop x", Family::Rova},
                             {"127.77.1.99 busy on", Family::Rova},  // no printer there
                             {"words 1 2 3", Family::Rova},
                             {"send hi", Family::Rova},  // no connection to send on
                             {"result status", Family::Rova},
                             {"result status 0", Family::Rova},
                             {"result status 0x10000", Family::Rova},
                             {"result nosuch 0xf000", Family::Rova},
                             {"snmp", Family::Rova},
                             {"snmp conntable", Family::Rova},
                             {"snmp error 0", Family::Rova},
                             {"snmp drop 3", Family::Rova},
                             {"snmp 1..3 drop", Family::Rova},
                             {"snmp rova sometimes", Family::Rova},
                             {"row", Family::Zaz},
                             {"row 10.0.0.1:0", Family::Zaz},
                             {"row 10.0.0.1 waiting", Family::Zaz},
                             {"row 10.0.0.1 13", Family::Zaz},
                             {"linger time-wait", Family::Zaz},
                             {"lock 10.0.0.1 add more", Family::Zaz},
                         }));

}  // namespace
}  // namespace printersim
