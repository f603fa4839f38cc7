// The power listener on Windows: the test plays the system and sends the
// hidden window its power broadcasts.
#include "module/system_event_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "power_ports.h"
#include "support/record_capture.h"

namespace powertest {
namespace {

// The records of one test: bound while it exists.
using RecordCapture = testsupport::ScopedRecordCapture;

constexpr uint32_t kWmPowerBroadcast = 0x0218;

std::string Dump(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

std::string Hex(uintptr_t v) {
    char text[32];
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(v));
    return text;
}

struct Broadcast {
    uintptr_t code;
    int event;  // -1: only the record
};

class PowerWindow : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(plat::PowerSource(), plat::PowerSourceKind::Window);
        ASSERT_TRUE(capture_.Bound());
    }
    RecordCapture capture_;
};

TEST_F(PowerWindow, BroadcastsBecomeEventsForEveryPortAndOtherCodesOnlyARecord) {
    const std::vector<Broadcast> table = {
        {4, 0},  {7, 1},  {5, 0},     {0x12, 1},  // suspend, resume, standby, automatic resume
        {2, 1},  {3, 1},  {6, 1},     {8, 1},     // refused suspend or standby, other resumes
        {0, -1}, {9, -1}, {10, -1},               // suspend query, battery low, power status change
    };
    Journal& journal = TheJournal();
    PoweredModule module(2);
    ASSERT_TRUE(module.Ready());
    void* window = plat::WindowFind(CSystemEventManager::kClassName);
    ASSERT_NE(window, nullptr) << "no window of the class";

    for (const Broadcast& b : table) {
        journal.Clear();
        RecordCapture::Clear();
        // The answer is 0 for every code, so a suspend is never refused.
        EXPECT_EQ(plat::WindowSend(window, kWmPowerBroadcast, b.code, 0), 0) << "code " << b.code;
        std::vector<std::string> got = journal.Entries();
        std::sort(got.begin(), got.end());  // a suspend reaches the ports at once
        std::vector<std::string> want;
        if (b.event >= 0) {
            for (int i = 0; i < 2; ++i) want.push_back("port" + std::to_string(i) + " event" + std::to_string(b.event));
        }
        EXPECT_EQ(got, want) << "code " << b.code;
        EXPECT_EQ(RecordCapture::Count("WM_POWERBROADCAST:" + Hex(b.code)), 1u)
            << "code " << b.code << "\n" << Dump(RecordCapture::Records());
    }
}

TEST_F(PowerWindow, OtherMessagesGetTheDefaultProcessing) {
    PoweredModule module(1);
    ASSERT_TRUE(module.Ready());
    void* window = plat::WindowFind(CSystemEventManager::kClassName);
    ASSERT_NE(window, nullptr);
    // The default procedure answers WM_GETTEXTLENGTH of a window without a
    // title with 0, and WM_QUERYOPEN with TRUE.
    EXPECT_EQ(plat::WindowSend(window, 0x000E, 0, 0), 0);
    EXPECT_EQ(plat::WindowSend(window, 0x0013, 0, 0), 1);
    EXPECT_EQ(TheJournal().Entries(), std::vector<std::string>{});
}

TEST_F(PowerWindow, TerminateClosesTheWindowAndEndsTheThread) {
    {
        PoweredModule module(1);
        ASSERT_TRUE(module.Ready());
        ASSERT_NE(plat::WindowFind(CSystemEventManager::kClassName), nullptr);
    }
    EXPECT_EQ(plat::WindowFind(CSystemEventManager::kClassName), nullptr);
    const std::vector<std::string> records = RecordCapture::Records();
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    const int close = at("WM_CLOSE"), destroy = at("WM_DESTROY"), end = at("CSystemEventManager::MsgThread,End");
    EXPECT_TRUE(close >= 0 && close < destroy && destroy < end) << Dump(records);
}

TEST_F(PowerWindow, ASecondCreateStartsNoSecondThreadAndDestroyEndsAThreadJustStarted) {
    {
        CSystemEventManager listener;
        EXPECT_EQ(listener.Create(), MV_OK);
        EXPECT_EQ(listener.Create(), MV_OK);
        EXPECT_EQ(listener.Destroy(), MV_OK);
        EXPECT_EQ(listener.Destroy(), MV_OK);
    }
    for (int i = 0; i < 10; ++i) {
        CSystemEventManager listener;
        ASSERT_EQ(listener.Create(), MV_OK);
        // The destructor ends the thread.
    }
    EXPECT_EQ(RecordCapture::Count("CSystemEventManager::MsgThread,Start"), 11u) << Dump(RecordCapture::Records());
    EXPECT_EQ(RecordCapture::Count("CSystemEventManager::MsgThread,End"), 11u);
    EXPECT_EQ(RecordCapture::Count("API"), 0u) << Dump(RecordCapture::Records());
    EXPECT_EQ(plat::WindowFind(CSystemEventManager::kClassName), nullptr);
}

}  // namespace
}  // namespace powertest
