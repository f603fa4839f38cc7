// The power listener, the same tests on every backend: the system's suspend
// and resume reach every port, in the order that lets printers go before the
// system sleeps, and the listener's thread comes and goes with it.
#include "module/system_event_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "power_ports.h"
#include "power_system.h"

namespace powertest {
namespace {

class PowerListener : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        system_ = MakePowerSystem();
        const std::string missing = system_->NotReady();
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(capture_.Bound());
    }
    void TearDown() override {
        ModuleTest::TearDown();
        system_.reset();
    }

    std::unique_ptr<PowerSystem> system_;
    RecordCapture capture_;
};

TEST_F(PowerListener, SuspendReleasesEveryPrinterBeforeTheSystemGoesOnAndResumeReachesEveryPortAfter) {
    Journal& journal = TheJournal();
    PoweredModule module(3);
    ASSERT_TRUE(module.Ready());

    module.Port(1)->HoldPrinter(true);
    ASSERT_TRUE(system_->SeesHold(true)) << "the system is not asked to wait while a port holds its printer";

    const int wentOn = system_->Suspend();
    ASSERT_GE(wentOn, 0) << Dump(journal.Entries());
    for (int i = 0; i < 3; ++i) {
        const int released = journal.IndexOf("port" + std::to_string(i) + " event0");
        EXPECT_TRUE(released >= 0 && released < wentOn)
            << "port " << i << " was not released before the system went on\n"
            << Dump(journal.Entries());
    }
    EXPECT_EQ(RecordCapture::Count("WM_POWERBROADCAST:4"), 1u);

    const int resumed = system_->Resume();
    ASSERT_GE(resumed, 0) << Dump(journal.Entries());
    for (int i = 0; i < 3; ++i) {
        const int at = journal.IndexOf("port" + std::to_string(i) + " event1");
        EXPECT_TRUE(at > wentOn && at < resumed) << "port " << i << "\n" << Dump(journal.Entries());
    }
    EXPECT_EQ(RecordCapture::Count("WM_POWERBROADCAST:7"), 1u);

    // Once no port holds a printer, the system need not wait.
    module.Port(1)->HoldPrinter(false);
    EXPECT_TRUE(system_->SeesHold(false));
}

TEST_F(PowerListener, ASecondCreateStartsNoSecondThreadAndDestroyEndsAThreadJustStarted) {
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
    EXPECT_TRUE(system_->ListenerGone());
}

}  // namespace
}  // namespace powertest
