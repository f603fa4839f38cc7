// Text command lines driving the printers.
#include <gtest/gtest.h>

#include "command.h"
#include "sim_fixture.h"

namespace printersim {
namespace {

using namespace std::chrono_literals;

TEST_F(SimTest, CommandLinesDriveThePrinters) {
    StartPrinter();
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
    EXPECT_EQ(Bytes(s.begin() + 1, s.end()), (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9}));
    EXPECT_EQ(RunCommand(sim_, printer_->AddressText() + " drop 1", &quit), "ok");
    EXPECT_FALSE(client_.Control(TestAddress(), 'Q', veldo::kStatus, {}, &r, 200));
    EXPECT_EQ(RunCommand(sim_, "clear", &quit), "ok");
    EXPECT_EQ(Be32(Ask('Q', veldo::kLockOwner).data, 0), 0u);
    EXPECT_NE(RunCommand(sim_, "status", &quit).find(FormatAddress(TestAddress() + 1) + " rova owner 0.0.0.0"), std::string::npos);

    for (const char* bad : {"busy maybe", "drop x", "127.77.1.99 busy on", "words 1 2 3", "frobnicate", "send hi"})
        EXPECT_EQ(RunCommand(sim_, bad, &quit).rfind("error:", 0), 0u) << bad;
    EXPECT_FALSE(quit);
    EXPECT_EQ(RunCommand(sim_, "quit", &quit), "ok");
    EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace printersim
