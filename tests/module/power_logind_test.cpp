// The power listener on Linux: logind's PrepareForSleep on a system bus of
// the test's own, the delay inhibitor, and a module that goes on without
// either.
#include "module/system_event_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "power_ports.h"
#include "power_test_bus.h"
#include "support/record_capture.h"

namespace powertest {
namespace {

// The records of one test: bound while it exists.
using RecordCapture = testsupport::ScopedRecordCapture;

std::string Dump(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

class Logind : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_TRUE(bus_.Running()) << "dbus-daemon did not start";
        fake_ = std::make_unique<FakeLogind>();
        ASSERT_TRUE(fake_->Ready()) << "the stand-in for logind could not own its name";
        ASSERT_TRUE(capture_.Bound());
    }
    void TearDown() override {
        ModuleTest::TearDown();
        fake_.reset();
    }

    PrivateBus bus_;
    std::unique_ptr<FakeLogind> fake_;
    RecordCapture capture_;
};

TEST_F(Logind, SuspendReleasesEveryPrinterBeforeTheInhibitorAndTheResumeTakesItAgain) {
    Journal& journal = TheJournal();
    PoweredModule module(3);
    ASSERT_TRUE(module.Ready());

    module.Port(1)->HoldPrinter(true);
    ASSERT_TRUE(WaitUntil([&] { return fake_->Held() == 1; })) << "no inhibitor while a port holds its printer";
    EXPECT_EQ(fake_->LastRequest(), "sleep delay");

    fake_->Emit(true);
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("inhibitor closed") == 1; })) << Dump(journal.Entries());
    const int closed = journal.IndexOf("inhibitor closed");
    for (int i = 0; i < 3; ++i) {
        const int released = journal.IndexOf("port" + std::to_string(i) + " event0");
        EXPECT_TRUE(released >= 0 && released < closed)
            << "port " << i << " was not released before the inhibitor\n" << Dump(journal.Entries());
    }
    EXPECT_EQ(RecordCapture::Count("WM_POWERBROADCAST:4"), 1u);

    fake_->Emit(false);
    ASSERT_TRUE(WaitUntil([&] { return fake_->Inhibits() == 2 && fake_->Held() == 1; })) << Dump(journal.Entries());
    const std::vector<std::string> all = journal.Entries();
    const int retaken = static_cast<int>(all.size()) - 1;
    EXPECT_EQ(all.back(), "inhibitor taken");
    for (int i = 0; i < 3; ++i) {
        const int resumed = journal.IndexOf("port" + std::to_string(i) + " event1");
        EXPECT_TRUE(resumed > closed && resumed < retaken) << Dump(all);
    }
    EXPECT_EQ(RecordCapture::Count("WM_POWERBROADCAST:7"), 1u);

    // Once no port holds a printer, the inhibitor goes.
    module.Port(1)->HoldPrinter(false);
    EXPECT_TRUE(WaitUntil([&] { return fake_->Held() == 0; }));
}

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

TEST_F(Logind, ASecondCreateStartsNoSecondThreadAndDestroyEndsAThreadJustStarted) {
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
    EXPECT_EQ(RecordCapture::Count("CSystemEventManager::MsgThread,"), 2u * 11u) << Dump(RecordCapture::Records());
    EXPECT_EQ(RecordCapture::Count("API"), 0u) << Dump(RecordCapture::Records());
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

INSTANTIATE_TEST_SUITE_P(
    Linux, PowerSourceMissing,
    ::testing::Values(Missing{"NoLibrary", "libmarvane-absent.so.0", nullptr, "dlopen"},
                      Missing{"NoBus", nullptr, "unix:path=/nonexistent/marvane-bus", "sd_bus_open_system"}),
    [](const ::testing::TestParamInfo<Missing>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace powertest
