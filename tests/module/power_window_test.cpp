// The power listener on Windows: the test plays the system and sends the
// hidden window its power broadcasts (the shared tests through WindowSystem).
#include "module/system_event_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "power_ports.h"
#include "power_system.h"

namespace powertest {
namespace {

constexpr uint32_t kWmPowerBroadcast = 0x0218;

// The system sends the broadcast and goes on when the window has answered,
// which it does once every port has returned from the event.
class WindowSystem : public PowerSystem {
public:
    std::string NotReady() override {
        return plat::PowerSource() == plat::PowerSourceKind::Window ? "" : "the power source is not the window";
    }
    // Windows is never asked to wait: the answer itself waits for the ports.
    bool SeesHold(bool) override { return true; }
    int Suspend() override { return Broadcast(4, "system goes on"); }
    int Resume() override { return Broadcast(7, "system resumed"); }
    bool ListenerGone() override { return plat::WindowFind(CSystemEventManager::kClassName) == nullptr; }

private:
    static int Broadcast(uintptr_t code, const std::string& after) {
        void* window = plat::WindowFind(CSystemEventManager::kClassName);
        if (window == nullptr) return -1;
        // The answer is 0, so a suspend is never refused.
        if (plat::WindowSend(window, kWmPowerBroadcast, code, 0) != 0) return -1;
        TheJournal().Add(after);
        return TheJournal().IndexOf(after);
    }
};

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
        const std::string missing = WindowSystem().NotReady();
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(capture_.Bound());
    }
    RecordCapture capture_;
};

TEST_F(PowerWindow, BroadcastsBecomeEventsForEveryPortAndOtherCodesOnlyARecord) {
    const std::vector<Broadcast> table = {
        {4, 0},  {7, 1},  {5, 0},   {0x12, 1},  // suspend, resume, standby, automatic resume
        {2, 1},  {3, 1},  {6, 1},   {8, 1},     // refused suspend or standby, other resumes
        {0, -1}, {9, -1}, {10, -1},             // suspend query, battery low, power status change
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
        EXPECT_EQ(RecordCapture::Count("WM_POWERBROADCAST:" + Hex(b.code)), 1u) << "code " << b.code << "\n"
                                                                                << Dump(RecordCapture::Records());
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

}  // namespace

std::unique_ptr<PowerSystem> MakePowerSystem() { return std::make_unique<WindowSystem>(); }

}  // namespace powertest
