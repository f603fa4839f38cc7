/*
 * Exercises the module's exported calls on a single thread and compares their result codes with
 * the registry state that ModuleRegistry() reports, null meaning not initialised. The tests on the
 * shared fixture start from that null state and return to it, so the nesting count of Initialize
 * and Terminate never carries over from one test to the next. Ports come from CreateControl and go
 * through DeleteControl, or with the last Terminate. A counting fake port shows that unregistered
 * pointers are not called, and a failing listener, installed through a factory before Initialize,
 * shows how a half-finished start is undone. The version tests need no initialised module.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marvane/marvane.h"
#include "module/instance_manager.h"
#include "module/module.h"
#include "module/system_event_manager.h"
#include "module_fixture.h"
#include "support/case_names.h"

namespace {

// Records every call so that a test can tell that nothing was called on it.
class ForeignPort : public IPortControl {
public:
    // DestroySlot raises this too although it returns nothing, so zero rules out a destruction
    // through the interface as well as an ordinary call.
    int calls = 0;
    void DestroySlot(unsigned) override { ++calls; }
    uint32_t Open(const PortOpenParams*, uint64_t) override { return ++calls; }
    uint32_t Close() override { return ++calls; }
    uint32_t Lock() override { return ++calls; }
    uint32_t Unlock() override { return ++calls; }
    uint32_t Send(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t*) override { return ++calls; }
    uint32_t CancelOperation() override { return ++calls; }
    uint32_t ResetDevice() override { return ++calls; }
    uint32_t ExtendFunction(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*) override {
        return ++calls;
    }
    uint32_t GetProperty(uint32_t, uint32_t, uint64_t*) override { return ++calls; }
    uint32_t SetProperty(uint32_t, uint32_t, uint64_t) override { return ++calls; }
    uint32_t GetCapability(uint32_t, uint32_t, uint64_t*) override { return ++calls; }
    uint32_t IsAlive(uint64_t) override { return ++calls; }
};

enum class Call { Init, Term };
struct Step {
    Call call;
    uint32_t result;
    // Read from ModuleRegistry() after the step, because Terminate returns MV_OK both when it only
    // lowers the count and when it tears down.
    bool initialisedAfter;
};

using Module = ModuleTest;

TEST_F(Module, NestedInitializeAndTerminateFollowTheTable) {
    const std::vector<Step> table = {
        {Call::Term, MV_OK, false},  // before any Initialize
        {Call::Init, MV_OK, true},  {Call::Init, MV_OK, true},
        {Call::Term, MV_OK, true},  {Call::Term, MV_OK, false},  // the last matching call tears down
        {Call::Term, MV_OK, false},                              // one more does nothing
        {Call::Init, MV_OK, true},                               // a new start after the teardown
        {Call::Term, MV_OK, false},
    };
    // The steps share one module, so their order matters: the nesting depth runs 0, 1, 2, 1, 0, 0,
    // 1, 0. The sixth step must not push the depth below zero, or the Initialize after it would
    // not bring the registry back.
    for (size_t i = 0; i < table.size(); ++i) {
        const Step& s = table[i];
        const uint32_t got = s.call == Call::Init ? Initialize(nullptr) : Terminate();
        EXPECT_EQ(got, s.result) << "step " << i;
        EXPECT_EQ(ModuleRegistry() != nullptr, s.initialisedAfter) << "step " << i;
    }
}

TEST_F(Module, ExportsBeforeInitializeAnswerNotInitialised) {
    IPortControl* port = nullptr;
    ForeignPort foreign;
    EXPECT_EQ(CreateControl(nullptr, &port), MV_E_NOT_INITIALIZED);
    EXPECT_EQ(CreateControl(nullptr, nullptr), MV_E_NOT_INITIALIZED) << "the registry is tested first";
    EXPECT_EQ(DeleteControl(&foreign), MV_E_NOT_INITIALIZED);
    EXPECT_EQ(DeleteControl(nullptr), MV_E_NOT_INITIALIZED);
    EXPECT_EQ(IsPortAlive(1), MV_E_NOT_INITIALIZED);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(foreign.calls, 0);
}

TEST_F(Module, NullArgumentsAreRefusedWithoutMakingAPort) {
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    EXPECT_EQ(CreateControl(nullptr, nullptr), MV_E_INVALID_ARG);
    // The refusal must come before a port is registered, since the caller would have no pointer
    // with which to delete it.
    EXPECT_EQ(ModuleRegistry()->GetCount(), 0u);
    EXPECT_EQ(DeleteControl(nullptr), MV_E_INVALID_ARG);
}

TEST_F(Module, DeleteControlTwiceAndOfAForeignPointerTouchNothing) {
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    IPortControl* port = nullptr;
    ASSERT_EQ(CreateControl(nullptr, &port), MV_OK);
    ASSERT_NE(port, nullptr);
    ForeignPort foreign;
    EXPECT_EQ(DeleteControl(&foreign), MV_E_FAILED);
    EXPECT_EQ(foreign.calls, 0);
    EXPECT_EQ(DeleteControl(port), MV_OK);
    // The pointer dangles here, so the answer has to come from looking up its value in the
    // registry, not from reading the object.
    EXPECT_EQ(DeleteControl(port), MV_E_FAILED);  // ASan catches any use of the freed port
    EXPECT_EQ(ModuleRegistry()->GetCount(), 0u);
}

// A Terminate that is not the last refuses while ports are left; the last
// one ends the ports left as DeleteControl would, and then the module.
TEST_F(Module, LastTerminateEndsThePortsLeft) {
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    IPortControl* ports[2] = {};
    ASSERT_EQ(CreateControl(nullptr, &ports[0]), MV_OK);
    ASSERT_EQ(CreateControl(nullptr, &ports[1]), MV_OK);
    // This refused call must leave the count at two. Had it been counted, the next Terminate would
    // be the last one and the registry would already be gone at the check that follows it.
    EXPECT_EQ(Terminate(), MV_E_FAILED);
    EXPECT_EQ(ModuleRegistry()->GetCount(), 2u);
    ASSERT_EQ(DeleteControl(ports[0]), MV_OK);
    ASSERT_EQ(DeleteControl(ports[1]), MV_OK);
    EXPECT_EQ(Terminate(), MV_OK);  // the first of two
    ASSERT_NE(ModuleRegistry(), nullptr);
    ASSERT_EQ(CreateControl(nullptr, &ports[0]), MV_OK);
    ASSERT_EQ(CreateControl(nullptr, &ports[1]), MV_OK);
    ASSERT_EQ(DeleteControl(ports[0]), MV_OK);
    // One port, ports[1], is still registered. The count is one here, so the call ends that port
    // instead of refusing, and ports[1] must not be used afterwards.
    EXPECT_EQ(Terminate(), MV_OK);  // ASan catches a port left behind
    EXPECT_EQ(ModuleRegistry(), nullptr);
}

TEST_F(Module, IsPortAliveIsNotSupportedAndLeavesNoPort) {
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    for (uint64_t v : {0ull, 1ull, ~0ull}) EXPECT_EQ(IsPortAlive(v), MV_E_NOT_SUPPORTED);
    EXPECT_EQ(ModuleRegistry()->GetCount(), 0u);
}

TEST_F(Module, ClosedPortsAnswerAsClosed) {
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    IPortControl* port = nullptr;
    ASSERT_EQ(CreateControl(nullptr, &port), MV_OK);
    uint64_t value = 7;
    // Both outputs start at 7 to tell untouched from cleared: the refused Send leaves sent at 7,
    // while the refused GetProperty sets value to 0.
    uint32_t sent = 7;
    EXPECT_EQ(port->Close(), MV_OK);
    EXPECT_EQ(port->Lock(), MV_E_NOT_OPEN);
    EXPECT_EQ(port->Send(0, 100, nullptr, 0, &sent), MV_E_NOT_OPEN);
    EXPECT_EQ(port->GetProperty(0, 0, &value), MV_E_NOT_OPEN);
    // A write on a closed port reports the missing lock, unlike the read above, which reports that
    // the port is not open.
    EXPECT_EQ(port->SetProperty(0, 1, 1), MV_E_NOT_LOCKED);
    EXPECT_EQ(port->IsAlive(5), MV_E_NOT_SUPPORTED);
    EXPECT_EQ(value, 0u);  // a property read clears its output first
    EXPECT_EQ(sent, 7u);
    EXPECT_EQ(DeleteControl(port), MV_OK);
}

// A power listener whose thread cannot be started.
class FailingListener : public CSystemEventManager {
public:
    // Static because the module owns the listener and deletes it before Initialize returns,
    // leaving the test no object to ask. The counts outlive a test, so each run resets them first.
    static int destroyCalls;
    static int deleted;
    ~FailingListener() override { ++deleted; }
    uint32_t Create() override { return MV_E_FAILED; }
    // A Destroy made from the base destructor would not arrive here, as the derived part is gone
    // by then. A count of one therefore means the module called it on the whole object before
    // deleting it.
    uint32_t Destroy() override {
        ++destroyCalls;
        return CSystemEventManager::Destroy();
    }
};
int FailingListener::destroyCalls = 0;
int FailingListener::deleted = 0;

struct ListenerCase {
    const char* name;
    ListenerFactory factory;
    // Doubles as the expected number of deletions: 0 when the factory gives no object, 1 when it
    // gives one that fails to start.
    int destroyCalls;  // expected Destroy calls on the failed listener
};

// Takes its parameter through WithParamInterface because ModuleTest already derives from Test, and
// TestWithParam would add a second Test base.
class ListenerFailure : public ModuleTest, public ::testing::WithParamInterface<ListenerCase> {
protected:
    void TearDown() override {
        // Done here as well as in the test body, since a failed ASSERT leaves the body early and
        // the failing factory would then reach later tests.
        ModuleSetListenerFactory(nullptr);
        ModuleTest::TearDown();
    }
};

// Without a listener the call is not counted and the registry it made is
// taken back, so that the next Initialize starts afresh (with a listener)
// instead of counting itself as nested.
TEST_P(ListenerFailure, InitializeFailsAndTheNextOneStartsAfresh) {
    FailingListener::destroyCalls = 0;
    FailingListener::deleted = 0;
    ModuleSetListenerFactory(GetParam().factory);
    EXPECT_EQ(Initialize(nullptr), MV_E_FAILED);
    EXPECT_EQ(ModuleRegistry(), nullptr);
    EXPECT_EQ(FailingListener::destroyCalls, GetParam().destroyCalls);
    EXPECT_EQ(FailingListener::deleted, GetParam().destroyCalls);
    IPortControl* port = nullptr;
    EXPECT_EQ(CreateControl(nullptr, &port), MV_E_NOT_INITIALIZED);
    // Nothing is left to end after the failed start, so this answers MV_OK just as a Terminate
    // before any Initialize does.
    EXPECT_EQ(Terminate(), MV_OK);

    ModuleSetListenerFactory(nullptr);
    ASSERT_EQ(Initialize(nullptr), MV_OK);
    ASSERT_NE(ModuleRegistry(), nullptr);
    // A single Terminate has to be enough; a leftover count from the failed call would keep the
    // registry alive.
    EXPECT_EQ(Terminate(), MV_OK);
    EXPECT_EQ(ModuleRegistry(), nullptr) << "the failed call must not have been counted";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerFailure,
    ::testing::Values(ListenerCase{"CannotBeMade", [] { return static_cast<CSystemEventManager*>(nullptr); }, 0},
                      ListenerCase{"CannotStart", [] { return static_cast<CSystemEventManager*>(new FailingListener); },
                                   1}),
    testsupport::NameFromName());

struct VersionCase {
    uint32_t capacity;
    uint32_t result;
};

class Version : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Version, CapacityDecidesAndTooSmallLeavesTheBufferUntouched) {
    MvChar buffer[12];
    for (MvChar& c : buffer) c = '#';
    ASSERT_EQ(TAVO_GetVersion(buffer, GetParam().capacity), GetParam().result);
    if (GetParam().result == MV_OK) {
        // Eight characters and the terminator make nine elements, so capacity 9 is the smallest
        // that succeeds and 8 fails although the text alone would fit.
        const MvChar expected[] = {'3', '.', '1', '2', '.', '0', '.', '0', 0};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(buffer[i], expected[i]) << i;
        // With capacity 12 this element lies within the stated capacity, so the check also shows
        // that the rest of the buffer is not padded.
        EXPECT_EQ(buffer[9], '#');
    } else {
        for (MvChar c : buffer) EXPECT_EQ(c, '#');
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, Version,
                         ::testing::Values(VersionCase{0, MV_E_FAILED}, VersionCase{8, MV_E_FAILED},
                                           VersionCase{9, MV_OK}, VersionCase{12, MV_OK}));

// The capacity of 100 is ample, so only the null pointer can cause the failure.
TEST(VersionNull, NullBufferIsRefused) { EXPECT_EQ(TAVO_GetVersion(nullptr, 100), MV_E_FAILED); }

}  // namespace
