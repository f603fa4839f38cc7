// The power listener on Linux: logind's PrepareForSleep on a system bus of
// the test's own, the delay inhibitor (the shared tests through
// LogindSystem), and a module that goes on without either.
#include "module/system_event_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "power_ports.h"
#include "power_system.h"
#include "power_test_bus.h"
#include "support/case_names.h"

namespace powertest {

// A bus of the test's own with a stand-in for logind on it: the system asks
// for a delay inhibitor while a port holds its printer and goes on when the
// inhibitor is closed.
class LogindSystem : public PowerSystem {
public:
    LogindSystem() {
        if (bus_.Running()) fake_ = std::make_unique<FakeLogind>();
    }
    std::string NotReady() override {
        if (!bus_.Running()) return "dbus-daemon did not start";
        if (!fake_->Ready()) return "the stand-in for logind could not own its name";
        return "";
    }
    bool SeesHold(bool held) override {
        if (!WaitUntil([&] { return fake_->Held() == (held ? 1 : 0); })) return false;
        if (held) EXPECT_EQ(fake_->LastRequest(), "sleep delay");
        return true;
    }
    int Suspend() override {
        Journal& journal = TheJournal();
        inhibitsBefore_ = fake_->Inhibits();
        fake_->Emit(true);
        if (!WaitUntil([&] { return journal.Count("inhibitor closed") == 1; })) return -1;
        return journal.IndexOf("inhibitor closed");
    }
    // Done when the inhibitor is taken again: the last entry.
    int Resume() override {
        fake_->Emit(false);
        if (!WaitUntil([&] { return fake_->Inhibits() == inhibitsBefore_ + 1 && fake_->Held() == 1; })) return -1;
        const std::vector<std::string> all = TheJournal().Entries();
        EXPECT_EQ(all.back(), "inhibitor taken");
        return static_cast<int>(all.size()) - 1;
    }
    bool ListenerGone() override { return true; }  // it leaves nothing on the bus to look for

    FakeLogind& Logind() { return *fake_; }

private:
    PrivateBus bus_;
    std::unique_ptr<FakeLogind> fake_;
    int inhibitsBefore_ = 0;
};

std::unique_ptr<PowerSystem> MakePowerSystem() { return std::make_unique<LogindSystem>(); }

namespace {

class Logind : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        system_ = std::make_unique<LogindSystem>();
        const std::string missing = system_->NotReady();
        ASSERT_TRUE(missing.empty()) << missing;
        fake_ = &system_->Logind();
        ASSERT_TRUE(capture_.Bound());
    }
    void TearDown() override {
        ModuleTest::TearDown();
        fake_ = nullptr;
        system_.reset();
    }

    std::unique_ptr<LogindSystem> system_;
    FakeLogind* fake_ = nullptr;
    RecordCapture capture_;
};

TEST_F(Logind, SignalsFromAnyoneButLogindAreIgnored) {
    Journal& journal = TheJournal();
    PoweredModule module(1);
    ASSERT_TRUE(module.Ready());
    Impostor impostor;
    ASSERT_TRUE(impostor.Emit(true, fake_->UniqueName()));
    ASSERT_TRUE(impostor.Emit(false, fake_->UniqueName()));

    // The genuine signal comes after the impostor's, which the listener has read.
    fake_->Emit(false);
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("port0 event1") >= 1; }));
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"port0 event1"}));
    EXPECT_EQ(RecordCapture::Count("WM_POWERBROADCAST"), 1u);
}

TEST_F(Logind, ARefusedInhibitorIsLoggedOnceAndEventsStillArrive) {
    fake_->RefuseInhibit(true);
    Journal& journal = TheJournal();
    PoweredModule module(1);
    ASSERT_TRUE(module.Ready());
    module.Port(0)->HoldPrinter(true);
    ASSERT_TRUE(WaitUntil([&] { return RecordCapture::Count("Inhibit") >= 1; }));

    fake_->Emit(true);
    fake_->Emit(false);
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("port0 event1") == 1; }));
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"port0 event0", "port0 event1"}));
    EXPECT_EQ(RecordCapture::Count("Inhibit"), 1u) << Dump(RecordCapture::Records());
    EXPECT_EQ(fake_->Held(), 0);
}

// Without the library or without a bus the module runs, without power events.
struct Missing {
    const char* name;
    const char* library;  // null: the system's
    const char* address;  // null: the private bus
    const char* api;      // the one API record
};

class PowerSourceMissing : public ModuleTest, public ::testing::WithParamInterface<Missing> {};

TEST_P(PowerSourceMissing, LeavesOneRecordAndTheModuleRuns) {
    const Missing& m = GetParam();
    PrivateBus bus;
    ASSERT_TRUE(bus.Running());
    if (m.address != nullptr) setenv("DBUS_SYSTEM_BUS_ADDRESS", m.address, 1);
    plat::SleepBus::SetLibraryName(m.library);
    RecordCapture capture;
    ASSERT_TRUE(capture.Bound());
    {
        PoweredModule module(1);
        EXPECT_TRUE(module.Ready());
        // Create returned after the thread had ended.
        EXPECT_EQ(RecordCapture::Count("CSystemEventManager::MsgThread,"), 2u) << Dump(RecordCapture::Records());
        EXPECT_EQ(RecordCapture::Count(m.api), 1u) << Dump(RecordCapture::Records());
        EXPECT_EQ(RecordCapture::Count("API"), 1u) << Dump(RecordCapture::Records());
    }
    plat::SleepBus::SetLibraryName(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Linux, PowerSourceMissing,
                         ::testing::Values(Missing{"NoLibrary", "libmarvane-absent.so.0", nullptr, "dlopen"},
                                           Missing{"NoBus", nullptr, "unix:path=/nonexistent/marvane-bus",
                                                   "sd_bus_open_system"}),
                         testsupport::NameFromName());

}  // namespace
}  // namespace powertest
