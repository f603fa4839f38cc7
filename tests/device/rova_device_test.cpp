#include "device/rova_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_scope.h"
#include "device/device_fixture.h"
#include "device/rova_fake.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "port/property.h"
#include "support/case_names.h"
#include "support/record_capture.h"

namespace {

using rovatest::Buffer;
using rovatest::Bytes;
using rovatest::BytesOf;
using rovatest::FakeBundle;
using rovatest::Reply;


const std::string kOwnerQuery = FakeBundle::Op('Q', CRovaDevice::kCmdLockOwner);
const std::string kStatusQuery = FakeBundle::Op('Q', CRovaDevice::kCmdStatus);
const std::string kInfoQuery = FakeBundle::Op('Q', CRovaDevice::kCmdDeviceInfo);
const std::string kIdQuery = FakeBundle::Op('Q', CRovaDevice::kCmdIdentification);
const std::string kBufferQuery = FakeBundle::Op('Q', CRovaDevice::kCmdBufferState);
const std::string kKeepAlive = FakeBundle::Op('C', CRovaDevice::kCmdKeepAlive);
const std::string kResetCommand = FakeBundle::Op('C', CRovaDevice::kCmdReset);
const std::string kSendMode = FakeBundle::Op('C', CRovaDevice::kCmdSendMode);

// The capture library stays bound for the whole run.
::testing::Environment* const g_capture =
    ::testing::AddGlobalTestEnvironment(new testsupport::RecordCaptureEnvironment);

// Records of a kind ("Power", "Info", "Error") whose text ends with tail.
size_t CountRecords(const std::string& kind, const std::string& tail) {
    size_t n = 0;
    for (const std::string& r : testsupport::RecordCapture::Records()) {
        if (r.compare(0, kind.size() + 1, kind + ",") == 0 && r.size() >= tail.size() &&
            r.compare(r.size() - tail.size(), tail.size(), tail) == 0)
            ++n;
    }
    return n;
}

// A Rova open record; the address is never used by the fake bundle.
struct RovaRecord : devicetest::OpenRecord {
    RovaRecord() : OpenRecord("10.0.0.2", MV_FAMILY_ROVA) {
        ethernet.statusInterval = 100;
        ethernet.offlineStatusInterval = 100;
        ethernet.requestTimeout = 100;
        ethernet.boardBusyFailures = 2;
        ethernet.boardOfflineFailures = 3;
        ethernet.busyFailures = 1;
        ethernet.offlineFailures = 1;
        ethernet.probeTimeout = 50;
        ethernet.probeCount = 1;
    }
};

// The model with the fields a test needs to reach.
class TestRova : public CRovaDevice {
public:
    using CRovaDevice::CRovaDevice;
    void SetLastKeepAlive(uint32_t tick) { lastKeepAlive_ = tick; }
    bool NotBoard() const { return notBoard_; }
};

class RovaFake : public devicetest::ModelTest<TestRova> {
protected:
    void SetUp() override {
        testsupport::RecordCapture::Clear();
        Make();
        Store(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
    }
    void Make() { device_.reset(new TestRova(&store_, &bundle_, &settings_.record, 1, &cancel_)); }

    RovaRecord settings_;
    FakeBundle bundle_;
};

// --- Without a bundle, store or settings ---------------------------------

// The rest of what the model answers without a bundle is in
// ethernet_device_test.cpp (ModelWithoutParts).
TEST(RovaWithoutParts, QueriesFailWithoutABundle) {
    RovaRecord settings;
    CPropertyEthernet store;
    CRovaDevice device(&store, nullptr, &settings.record, 1, nullptr);
    uint32_t capacity = 0, pending = 0;
    bool flag = false;
    EXPECT_EQ(device.QueryBufferState(&capacity, &pending, 100), MV_E_FAILED);
    EXPECT_EQ(device.QueryIdentification(&flag, 100), MV_E_FAILED);
}

// --- Reply sizes -----------------------------------------------------------

struct SizeCase {
    const char* name;
    uint32_t command;
    size_t size;
    uint32_t expected;
};

class RovaReplySize : public RovaFake, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RovaReplySize, OnlyTheExactSizeIsAccepted) {
    const SizeCase& c = GetParam();
    bundle_.hasSocket = true;
    bundle_.answer[c.command] = [&](int, const Bytes&) {
        Reply r;
        r.data.assign(c.size, 0x04);  // level 4, flags 0x04, lock owner 4.4.4.4
        return r;
    };
    uint32_t a = 0, b = 0, w3 = 0, state = 9;
    bool flag = false;
    uint32_t r = 0;
    switch (c.command) {
    case CRovaDevice::kCmdStatus: r = device_->RequestStatus(&a, &b, &w3, &flag, 100); break;
    case CRovaDevice::kCmdLockOwner: r = device_->QueryLockOwner(&state, 100, nullptr); break;
    case CRovaDevice::kCmdBufferState: r = device_->QueryBufferState(&a, &b, 100); break;
    case CRovaDevice::kCmdDeviceInfo: r = device_->QueryDeviceInfo(&flag, 100); break;
    case CRovaDevice::kCmdIdentification: r = device_->QueryIdentification(&flag, 100); break;
    default: FAIL();
    }
    EXPECT_EQ(r, c.expected) << c.name << " with " << c.size << " bytes";
    if (c.command == CRovaDevice::kCmdLockOwner && r != MV_OK) EXPECT_EQ(state, 9u);
}

INSTANTIATE_TEST_SUITE_P(Queries, RovaReplySize,
                         ::testing::ValuesIn(std::vector<SizeCase>{
                             {"status", CRovaDevice::kCmdStatus, 12, MV_E_FAILED},
                             {"status", CRovaDevice::kCmdStatus, 13, MV_OK},
                             {"status", CRovaDevice::kCmdStatus, 14, MV_E_FAILED},
                             {"lock owner", CRovaDevice::kCmdLockOwner, 3, MV_E_FAILED},
                             {"lock owner", CRovaDevice::kCmdLockOwner, 4, MV_OK},
                             {"lock owner", CRovaDevice::kCmdLockOwner, 5, MV_E_FAILED},
                             {"buffer state", CRovaDevice::kCmdBufferState, 7, MV_E_FAILED},
                             {"buffer state", CRovaDevice::kCmdBufferState, 8, MV_OK},
                             {"buffer state", CRovaDevice::kCmdBufferState, 9, MV_E_FAILED},
                             {"device info", CRovaDevice::kCmdDeviceInfo, 132, MV_E_FAILED},
                             {"device info", CRovaDevice::kCmdDeviceInfo, 133, MV_OK},
                             {"device info", CRovaDevice::kCmdDeviceInfo, 134, MV_E_FAILED},
                             {"identification", CRovaDevice::kCmdIdentification, 53, MV_E_FAILED},
                             {"identification", CRovaDevice::kCmdIdentification, 54, MV_OK},
                             {"identification", CRovaDevice::kCmdIdentification, 200, MV_OK},
                         }));

TEST_F(RovaFake, DeviceInformationLevelDecidesTheExtendedStatus) {
    struct Case {
        uint8_t level;
        uint32_t result;
        bool extended;
    };
    for (const Case& c : {Case{3, MV_OK, false}, Case{4, MV_OK, true}, Case{0xFF, MV_S_OFFLINE, true}}) {
        bundle_.level = c.level;
        bool extended = true;
        EXPECT_EQ(device_->QueryDeviceInfo(&extended, 100), c.result) << int(c.level);
        EXPECT_EQ(extended, c.extended) << int(c.level);
    }
    // A level the printer does not know makes the status query fail.
    uint32_t status = 9;
    EXPECT_FALSE(device_->QueryStatus(&status, false));
    EXPECT_EQ(bundle_.Count(kStatusQuery), 0u);
}

TEST_F(RovaFake, IdentificationTextNamesTheBoardOnlyWithinItsFirst32BytesAndBeforeAZero) {
    struct Case {
        std::string text;
        bool notBoard;
    };
    const std::vector<Case> cases = {
        {"NV-K100", false},
        {"printer with an NV-K board", false},
        {std::string("ABC\0NV-K", 8), true},
        {std::string(28, 'x') + "NV-K", false},  // ends at byte 31
        {std::string(29, 'x') + "NV-K", true},   // reaches byte 32
        {"NV-J200", true},
    };
    for (const Case& c : cases) {
        bundle_.board = c.text;
        bool notBoard = !c.notBoard;
        ASSERT_EQ(device_->QueryIdentification(&notBoard, 100), MV_OK);
        EXPECT_EQ(notBoard, c.notBoard) << c.text;
    }
}

// --- Lock owner ------------------------------------------------------------

struct OwnerCase {
    const char* name;
    Bytes owner;
    bool socket;
    uint32_t hostResult;
    uint32_t result;
    uint32_t state;  // 99: unchanged
};

class RovaLockOwner : public RovaFake, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(RovaLockOwner, ComparesTheOwnerWithTheLocalAddressOfTheModelsSocket) {
    const OwnerCase& c = GetParam();
    bundle_.hasSocket = c.socket;
    bundle_.hostAddressResult = c.hostResult;
    bundle_.answer[CRovaDevice::kCmdLockOwner] = [&](int, const Bytes&) { return Reply{MV_OK, c.owner}; };
    uint32_t state = 99;
    plat::wstring text;
    EXPECT_EQ(device_->QueryLockOwner(&state, 100, &text), c.result);
    EXPECT_EQ(state, c.state);
    const std::string dotted = std::to_string(c.owner[0]) + "." + std::to_string(c.owner[1]) + "." +
                               std::to_string(c.owner[2]) + "." + std::to_string(c.owner[3]);
    EXPECT_EQ(text, plat::wstring(dotted.begin(), dotted.end()));
}

INSTANTIATE_TEST_SUITE_P(States, RovaLockOwner,
                         ::testing::ValuesIn(std::vector<OwnerCase>{
                             {"nobody, no socket", {0, 0, 0, 0}, false, MV_OK, MV_OK, MV_LOCK_NONE},
                             {"nobody, socket", {0, 0, 0, 0}, true, MV_OK, MV_OK, MV_LOCK_NONE},
                             {"this address, no socket", {10, 0, 0, 7}, false, MV_OK, MV_OK, MV_LOCK_OTHER},
                             {"this address, socket", {10, 0, 0, 7}, true, MV_OK, MV_OK, MV_LOCK_OURS},
                             {"other address", {10, 0, 0, 8}, true, MV_OK, MV_OK, MV_LOCK_OTHER},
                             {"reversed bytes", {7, 0, 0, 10}, true, MV_OK, MV_OK, MV_LOCK_OTHER},
                             {"local address unreadable", {192, 168, 255, 1}, true, MV_E_FAILED, MV_E_FAILED, 99},
                         }));

// --- Lock ------------------------------------------------------------------

TEST_F(RovaFake, LockOnAConnectedModelOrAnOfflinePrinterAsksNothing) {
    bundle_.connected = true;
    EXPECT_EQ(device_->Lock(), MV_OK);
    EXPECT_TRUE(bundle_.ops.empty());
    bundle_.connected = false;
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    EXPECT_EQ(device_->Lock(), MV_S_OFFLINE);
    EXPECT_TRUE(bundle_.ops.empty());
}

TEST_F(RovaFake, AnOwnerNamedBeforeConnectingRefusesTheLockWithoutConnecting) {
    bundle_.ownerBefore = {10, 0, 0, 7};  // even this computer's address: the model has no socket
    EXPECT_EQ(device_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_EQ(bundle_.ops, std::vector<std::string>{kOwnerQuery});
    EXPECT_EQ(CountRecords("Info", "Lock Used1,10.0.0.7"), 1u);
}

TEST_F(RovaFake, ConfirmationAtTheThirdWaitStartsWithTheStatusAndThenReceives) {
    bundle_.ownerAfter = {{0, 0, 0, 0}, {0, 0, 0, 0}, {10, 0, 0, 7}};
    ASSERT_EQ(device_->Lock(), MV_OK);
    const std::vector<std::string> expected = {kOwnerQuery, "connect",    kOwnerQuery, kOwnerQuery,   kOwnerQuery,
                                               kInfoQuery,  kStatusQuery, "snmp",      "startReceive"};
    EXPECT_EQ(bundle_.ops, expected);
    // The status is taken over although connected: the host's data starts with it.
    Bytes first = bundle_.words;
    first.insert(first.end(), bundle_.oidValue.begin(), bundle_.oidValue.end());
    EXPECT_EQ(Take(), first);
}

TEST_F(RovaFake, NoConfirmationAfterTheFourWaitsDisconnectsAndRefuses) {
    bundle_.ownerAfter = {{0, 0, 0, 0}};
    EXPECT_EQ(device_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_EQ(bundle_.Count(kOwnerQuery), 5u);  // one before connecting, one after each wait
    EXPECT_FALSE(bundle_.connected);
    EXPECT_EQ(CountRecords("Error", "Lock Used2,0.0.0.0"), 1u);
}

TEST_F(RovaFake, AnotherOwnerAfterConnectingEndsTheWaitsAtOnce) {
    bundle_.ownerAfter = {{0, 0, 0, 0}, {10, 9, 9, 9}};
    EXPECT_EQ(device_->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_EQ(bundle_.Count(kOwnerQuery), 3u);
    EXPECT_FALSE(bundle_.connected);
    EXPECT_EQ(CountRecords("Error", "Lock Used2,10.9.9.9"), 1u);
}

TEST_F(RovaFake, FailuresDuringLockReturnTheFailedCallsCode) {
    struct Case {
        const char* name;
        std::function<void(FakeBundle&)> setUp;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        {"owner query before connecting times out",
         [](FakeBundle& b) { b.failCommand[CRovaDevice::kCmdLockOwner] = MV_E_TIMEOUT; }, MV_E_TIMEOUT},
        {"connect fails", [](FakeBundle& b) { b.connectResult = MV_S_OFFLINE; }, MV_S_OFFLINE},
        {"owner query after connecting times out",
         [](FakeBundle& b) {
             b.answer[CRovaDevice::kCmdLockOwner] = [](int n, const Bytes&) {
                 return n == 1 ? Reply{MV_OK, {0, 0, 0, 0}} : Reply{MV_E_TIMEOUT, {}};
             };
         },
         MV_E_TIMEOUT},
        {"receive thread does not start", [](FakeBundle& b) { b.startReceiveResult = MV_E_FAILED; }, MV_E_FAILED},
    };
    for (const Case& c : cases) {
        FakeBundle bundle;
        c.setUp(bundle);
        CRovaDevice device(&store_, &bundle, &settings_.record, 1, &cancel_);
        EXPECT_EQ(device.Lock(), c.result) << c.name;
        EXPECT_FALSE(bundle.connected) << c.name;  // a connection made on the way is closed again
    }
}

// --- Unlock and ReadData ---------------------------------------------------

TEST_F(RovaFake, UnlockKeepsEveryQueuedByteForTheHostAndSetsTheReceiveSignal) {
    LockNow();
    ASSERT_EQ(Take().size(), 16u);  // the status taken over at the lock
    bundle_.received.push_back(Buffer({'a', 'b'}));
    bundle_.received.push_back(Buffer({'c'}));
    const plat::EventHandle signal = bundle_.DataQueuedEvent();
    ASSERT_NE(signal, nullptr);
    plat::EventReset(signal);

    EXPECT_EQ(device_->Unlock(), MV_OK);
    EXPECT_EQ(bundle_.ops[bundle_.ops.size() - 2], "stopReceive");
    EXPECT_EQ(bundle_.ops.back(), "disconnect");
    EXPECT_EQ(plat::EventWait(signal, 0), plat::WaitResult::Signaled);
    EXPECT_EQ(Take(), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(Take(), Bytes{});
}

TEST_F(RovaFake, ReadDataWhileConnectedHandsThePendingPieceOutFirst) {
    LockNow();
    bundle_.received.push_back(Buffer({'x'}));
    EXPECT_EQ(Take().size(), 16u);
    EXPECT_EQ(Take(), Bytes{'x'});
    EXPECT_EQ(Take(), Bytes{});
}

TEST_F(RovaFake, KeepAliveGoesOutOnceThirtySecondsHavePassed) {
    LockNow();
    Take();
    EXPECT_EQ(bundle_.Count(kKeepAlive), 0u);
    Take();
    EXPECT_EQ(bundle_.Count(kKeepAlive), 0u);
    device_->SetLastKeepAlive(plat::TickCount() - CRovaDevice::kKeepAliveMs);
    Take();
    EXPECT_EQ(bundle_.Count(kKeepAlive), 1u);
    Take();
    EXPECT_EQ(bundle_.Count(kKeepAlive), 1u);
    // A failed keep-alive is not repeated at every read either.
    bundle_.failCommand[CRovaDevice::kCmdKeepAlive] = MV_E_TIMEOUT;
    device_->SetLastKeepAlive(plat::TickCount() - CRovaDevice::kKeepAliveMs - 5);
    Take();
    Take();
    EXPECT_EQ(bundle_.Count(kKeepAlive), 2u);
}

// --- Status words and SNMP value while disconnected ------------------------

TEST_F(RovaFake, ChangedStatusWordsAndValueBecomeDataOnlyWhileDisconnected) {
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    Bytes all = bundle_.words;
    all.insert(all.end(), bundle_.oidValue.begin(), bundle_.oidValue.end());
    EXPECT_EQ(Take(), all);
    EXPECT_EQ(CountRecords("ReadV", ""), 4u);  // one per piece taken over

    Poll();  // nothing changed
    EXPECT_EQ(Take(), Bytes{});

    const Bytes word3(bundle_.words.begin() + 8, bundle_.words.end());
    bundle_.words[5] = 0x66;                                          // word 2 changes
    std::fill(bundle_.words.begin() + 8, bundle_.words.end(), 0xFF);  // word 3 is no longer reported
    bundle_.oidValue = {'R', 'O', 'V', 'A', '2'};
    Poll();
    EXPECT_EQ(Take(), (Bytes{5, 0x66, 7, 8, 'R', 'O', 'V', 'A', '2'}));
    std::copy(word3.begin(), word3.end(), bundle_.words.begin() + 8);  // back as it was: no change

    // Connected, without force: nothing is taken over.
    bundle_.connected = true;
    bundle_.words[0] = 0x55;
    Poll();
    bundle_.connected = false;
    EXPECT_EQ(Take(), Bytes{});

    // After an unlock everything is reported again.
    device_->Unlock();
    Poll();
    Bytes again = bundle_.words;
    again.insert(again.end(), bundle_.oidValue.begin(), bundle_.oidValue.end());
    EXPECT_EQ(Take(), again);
}

TEST_F(RovaFake, UnavailableWordsAreNeverTakenOverAndAnAbsentObjectIsNotAskedAgain) {
    bundle_.words = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF};
    bundle_.oidResult = MV_E_NOT_OPEN;
    Poll();
    EXPECT_EQ(Take(), (Bytes{1, 2, 3, 4}));
    Poll();
    EXPECT_EQ(bundle_.Count("snmp"), 1u);
    // After a return from offline the object is asked for again.
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    bundle_.oidResult = MV_OK;
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    Poll();
    EXPECT_EQ(bundle_.Count("snmp"), 2u);
}

// --- Busy bit --------------------------------------------------------------

TEST_F(RovaFake, BusyBitFollowsTheDeviceInformationLevel) {
    struct Case {
        uint8_t level;
        uint8_t flags;
        Bytes word1;
        uint32_t status;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {4, 0x10, {0, 0, 0, 0}, MV_STATUS_BUSY},       {4, 0x00, {0x08, 0, 0, 0}, MV_STATUS_ONLINE},
        {3, 0x10, {0, 0, 0, 0}, MV_STATUS_ONLINE},     {3, 0x00, {0x08, 0, 0, 0}, MV_STATUS_BUSY},
        {3, 0x00, {0xFF, 0xFF, 0xFF, 0xFF}, MV_STATUS_ONLINE},
    };
    // clang-format on
    for (const Case& c : cases) {
        FakeBundle bundle;
        bundle.level = c.level;
        bundle.flags = c.flags;
        std::copy(c.word1.begin(), c.word1.end(), bundle.words.begin());
        CRovaDevice device(&store_, &bundle, &settings_.record, 1, &cancel_);
        uint32_t status = 9;
        ASSERT_TRUE(device.QueryStatus(&status, false));
        EXPECT_EQ(status, c.status) << "level " << int(c.level) << " flags " << int(c.flags);
    }
}

TEST_F(RovaFake, BusyRecordIsWrittenOncePerChange) {
    bundle_.flags = 0x10;
    Poll();
    Poll();
    bundle_.flags = 0;
    Poll();
    Poll();
    EXPECT_EQ(CountRecords("Power", "Busy 1"), 1u);
    EXPECT_EQ(CountRecords("Power", "Busy 0"), 1u);
    // A printer of level 3 reports busy in status word 1, without a record;
    // a return from offline reads the level anew.
    bundle_.level = 3;
    bundle_.words[0] = 0x08;
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    EXPECT_EQ(Poll(), MV_STATUS_BUSY);
    EXPECT_EQ(Poll(), MV_STATUS_BUSY);
    EXPECT_EQ(CountRecords("Power", "Busy 1"), 1u);
    EXPECT_EQ(CountRecords("Power", "Busy 0"), 1u);
}

// --- Thresholds and probes -------------------------------------------------

struct ThresholdCase {
    const char* name;
    uint32_t boardBusy, boardOffline, busy, offline;
    bool board;                      // the printer names an NV-K board
    std::vector<uint32_t> statuses;  // of consecutive failed polls from online
    size_t powerRecords;
};

class RovaThresholds : public RovaFake, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(RovaThresholds, FailedPollsTurnOnlineIntoBusyAndThenOffline) {
    const ThresholdCase& c = GetParam();
    settings_.ethernet.boardBusyFailures = c.boardBusy;
    settings_.ethernet.boardOfflineFailures = c.boardOffline;
    settings_.ethernet.busyFailures = c.busy;
    settings_.ethernet.offlineFailures = c.offline;
    Make();
    // Back from offline through the probe, which decides the board.
    bundle_.board = c.board ? "NV-K100" : "XR-1";
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    ASSERT_EQ(Poll(), MV_STATUS_ONLINE);
    EXPECT_EQ(device_->NotBoard(), !c.board);
    testsupport::RecordCapture::Clear();

    bundle_.failCommand[CRovaDevice::kCmdStatus] = MV_E_TIMEOUT;
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
        got.push_back(Poll());
        EXPECT_EQ(device_->GetQueryFailed(), got.back() != MV_STATUS_OFFLINE);
    }
    EXPECT_EQ(got, c.statuses);
    EXPECT_EQ(CountRecords("Power", ""), c.powerRecords);
    EXPECT_EQ(CountRecords("Power", ",2"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RovaThresholds,
                         ::testing::ValuesIn(std::vector<ThresholdCase>{
                             {"board, busy 2, offline 3", 2, 3, 9, 9, true, {0, 1, 1, 1, 2}, 2},
                             {"board, busy 0, offline 3", 0, 3, 9, 9, true, {0, 0, 2}, 1},
                             {"board, busy 1, offline 1", 1, 1, 9, 9, true, {1, 2}, 2},
                             {"other board, busy 1, offline 2", 9, 9, 1, 2, false, {1, 1, 2}, 2},
                         }));

// The port stores a busy only when it sees it again 50 ms later, and forgets
// the first sighting at a poll that still finds online: the model must not
// start counting from online again then, or a printer that has gone silent
// answers busy, online, busy, ... and is never found offline.
TEST_F(RovaFake, ASilentPrinterIsFoundOfflineWhileThePortHoldsBackItsBusy) {
    settings_.ethernet.boardBusyFailures = settings_.ethernet.busyFailures = 2;
    settings_.ethernet.boardOfflineFailures = settings_.ethernet.offlineFailures = 2;
    Make();
    bundle_.failCommand[CRovaDevice::kCmdStatus] = MV_E_TIMEOUT;
    std::vector<uint32_t> got;
    for (int i = 0; i < 8 && (got.empty() || got.back() != MV_STATUS_OFFLINE); ++i) {
        got.push_back(device_->GetStatus());
        if (got.back() != MV_STATUS_BUSY) Store(MV_PROP_PRINTER_STATUS, got.back());
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{MV_STATUS_ONLINE, MV_STATUS_BUSY, MV_STATUS_BUSY, MV_STATUS_OFFLINE}));
}

TEST_F(RovaFake, ASuccessfulPollClearsTheFailureCount) {
    bundle_.answer[CRovaDevice::kCmdStatus] = [&](int n, const Bytes&) {
        return n == 2 ? Reply{MV_OK, bundle_.StatusReply()} : Reply{MV_E_TIMEOUT, {}};
    };
    // busy threshold 2: fail, succeed, fail stays online; the next failure is the second in a row.
    // The port reads whether the last poll's query failed.
    EXPECT_FALSE(device_->GetQueryFailed());  // nothing asked yet
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    EXPECT_TRUE(device_->GetQueryFailed());
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    EXPECT_FALSE(device_->GetQueryFailed());
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    EXPECT_EQ(Poll(), MV_STATUS_BUSY);
}

TEST_F(RovaFake, OfflineProbes) {
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    // No probes: no request at all.
    settings_.ethernet.probeCount = 0;
    Make();
    EXPECT_EQ(Poll(), MV_STATUS_OFFLINE);
    EXPECT_TRUE(bundle_.ops.empty());

    // Three probes, the third answered; the busy printer comes back busy.
    settings_.ethernet.probeCount = 3;
    Make();
    bundle_.flags = 0x10;
    bundle_.answer[CRovaDevice::kCmdIdentification] = [](int n, const Bytes&) {
        Reply r;
        if (n < 3) r.result = MV_E_TIMEOUT;
        r.data.assign(64, 'x');
        return r;
    };
    EXPECT_EQ(Poll(), MV_STATUS_BUSY);
    EXPECT_EQ(bundle_.Count(kIdQuery), 3u);
    EXPECT_EQ(bundle_.Count(kInfoQuery), 1u);  // the device information is read anew
    EXPECT_EQ(CountRecords("Power", ",1"), 1u);

    // Answered identification but no status: still offline, and every probe failing too.
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    bundle_.failCommand[CRovaDevice::kCmdStatus] = MV_E_TIMEOUT;
    EXPECT_EQ(Poll(), MV_STATUS_OFFLINE);
    bundle_.failCommand[CRovaDevice::kCmdIdentification] = MV_E_TIMEOUT;
    const size_t before = bundle_.Count(kIdQuery);
    EXPECT_EQ(Poll(), MV_STATUS_OFFLINE);
    EXPECT_EQ(bundle_.Count(kIdQuery), before + 3);
}

// --- Lock supervision ------------------------------------------------------

TEST_F(RovaFake, LockHeldPollAsksTheOwnerOnceAndCachesItForTheSupervision) {
    LockNow();
    const size_t before = bundle_.Count(kOwnerQuery);
    EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    uint32_t state = 9;
    EXPECT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_OURS);
    EXPECT_EQ(bundle_.Count(kOwnerQuery), before + 1);
    // The next poll asks again; another owner reads as offline.
    bundle_.ownerAfter = {{10, 1, 1, 1}};
    EXPECT_EQ(Poll(), MV_STATUS_OFFLINE);
    EXPECT_EQ(device_->GetLockState(&state), MV_OK);
    EXPECT_EQ(state, MV_LOCK_OTHER);
    EXPECT_EQ(bundle_.Count(kOwnerQuery), before + 2);
}

// --- WriteData -------------------------------------------------------------

struct WriteCase {
    uint32_t size, capacity, pending, sent;
};

class RovaWrite : public RovaFake, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RovaWrite, WritesWithinThePrintersFreeBuffer) {
    const WriteCase& c = GetParam();
    bundle_.connected = true;
    bundle_.capacity = c.capacity;
    bundle_.pending = c.pending;
    const std::vector<uint8_t> job(c.size, 0x41);
    uint32_t written = 77;
    EXPECT_EQ(device_->WriteData(1000, job.data(), c.size, &written), MV_OK);
    EXPECT_EQ(written, c.sent);
    EXPECT_EQ(bundle_.bytesSent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(Buffers, RovaWrite,
                         ::testing::ValuesIn(std::vector<WriteCase>{
                             {10000, 8192, 8000, 192},
                             {10000, 8192, 8192, 0},
                             {10000, 8192, 8193, 4096},  // the difference wraps
                             {10000, 65536, 0, 4096},
                             {100, 65536, 0, 100},
                         }));

TEST_F(RovaFake, WriteDataSendsNothingWhenItCannotAndNeverWaitsPastItsTime) {
    const uint8_t byte = 1;
    uint32_t written = 9;
    EXPECT_EQ(device_->WriteData(1000, &byte, 1, &written), MV_OK);  // not connected
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(bundle_.ops.empty());
    bundle_.connected = true;
    bundle_.failCommand[CRovaDevice::kCmdBufferState] = MV_E_TIMEOUT;
    written = 9;
    EXPECT_EQ(device_->WriteData(1000, &byte, 1, &written), MV_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(bundle_.bytesSent, 0u);

    // A buffer query that uses up the time leaves 0 ms for the send, not a wrapped wait.
    bundle_.failCommand.clear();
    bundle_.answer[CRovaDevice::kCmdBufferState] = [](int, const Bytes&) {
        plat::SleepMs(30);
        return Reply{MV_OK, {0, 0, 0, 0, 0, 0, 0x10, 0}};
    };
    EXPECT_EQ(device_->WriteData(10, &byte, 1, &written), MV_OK);
    ASSERT_EQ(bundle_.sendTimeouts.size(), 1u);
    EXPECT_EQ(bundle_.sendTimeouts[0], 0u);
    EXPECT_EQ(device_->WriteData(1000, &byte, 1, &written), MV_OK);
    ASSERT_EQ(bundle_.sendTimeouts.size(), 2u);
    EXPECT_LE(bundle_.sendTimeouts[1], 1000u);
}

// Where the system counts unacknowledged bytes a buffer-state answer is a
// credit: capacity - pending - what was unacknowledged when the query went
// out - what was written since. The next query goes out once half of it is
// used, and only a write without credit waits for its answer.
TEST_F(RovaFake, WritesByCreditLeavingOutBytesOnTheirWayAndWrittenSince) {
    bundle_.connected = true;
    bundle_.countsAcknowledged = true;
    bundle_.capacity = 100000;
    bundle_.pending = 10000;
    bundle_.unacknowledged = 20000;
    const std::vector<uint8_t> job(400000, 0x41);
    const std::string query = FakeBundle::Op(CRovaDevice::kQuery, CRovaDevice::kCmdBufferState);
    uint32_t written = 0;
    ASSERT_EQ(device_->WriteData(1000, job.data(), 400000, &written), MV_OK);
    EXPECT_EQ(written, 70000u);
    // The credit is used up: this write asks again and waits. When it was
    // asked, 70000 bytes were written, 40000 of them unacknowledged, and
    // the printer held 50000: 10000 bytes more.
    bundle_.pending = 50000;
    bundle_.unacknowledged = 40000;
    ASSERT_EQ(device_->WriteData(1000, job.data(), 400000, &written), MV_OK);
    EXPECT_EQ(written, 10000u);
    EXPECT_EQ(bundle_.Count(query), 2u);
    // A printer that reports more pending than its capacity gives no credit.
    bundle_.pending = 200000;
    bundle_.unacknowledged = 0;
    ASSERT_EQ(device_->WriteData(1000, job.data(), 400000, &written), MV_OK);
    EXPECT_EQ(written, 0u);
    // The end of a Send ends its credit: the next one asks first.
    device_->EndWrites();
    bundle_.pending = 0;
    const size_t queries = bundle_.Count(query);
    ASSERT_EQ(device_->WriteData(1000, job.data(), 1000, &written), MV_OK);
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(bundle_.Count(query), queries + 1);
    device_->EndWrites();
}

// --- CheckFinishSending ----------------------------------------------------

TEST_F(RovaFake, FinishIsDoneWhenThePrinterHoldsNothingAndOfflineEndsTheWait) {
    uint32_t remaining = 9;
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_OK);
    EXPECT_EQ(bundle_.Count(kBufferQuery), 1u);
    EXPECT_EQ(remaining, 9u);
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_S_OFFLINE);
}

TEST_F(RovaFake, CancelledFinishReportsWhatThePrinterStillHeld) {
    cancel_ = 1;
    uint32_t remaining = 9;
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_E_CANCELLED);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(bundle_.Count(kBufferQuery), 0u);

    // Cancelled after the third query, which reported 500 bytes still held.
    cancel_ = 0;
    bundle_.answer[CRovaDevice::kCmdBufferState] = [&](int n, const Bytes&) {
        if (n == 3) cancel_ = 1;
        return Reply{MV_OK, {0, 0, 0x01, 0xF4, 0, 1, 0, 0}};
    };
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_E_CANCELLED);
    EXPECT_EQ(remaining, 500u);

    // The last query failed: nothing known to be held.
    cancel_ = 0;
    bundle_.answer[CRovaDevice::kCmdBufferState] = [&](int n, const Bytes&) {
        if (n == 5) cancel_ = 1;
        return n < 5 ? Reply{MV_OK, {0, 0, 0x01, 0xF4, 0, 1, 0, 0}} : Reply{MV_E_TIMEOUT, {}};
    };
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_E_CANCELLED);
    EXPECT_EQ(remaining, 0u);
}

TEST_F(RovaFake, PrinterStayingBusyEndsTheFinishAfterFiveSecondsWithATimeoutRecord) {
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_BUSY);
    bundle_.pending = 100;
    uint32_t remaining = 9;
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_OK);
    EXPECT_EQ(CountRecords("Info", "CRovaDevice::CheckFinishSending,Timeout"), 1u);
    // Polled every 100 ms for about 5 s.
    EXPECT_GE(bundle_.Count(kBufferQuery), 10u);
}

// The completion wait against a printer that drains at a given rate: the
// Send's limit bounds a wait in which the printer takes less than one piece;
// a printer that keeps taking its buffer is waited for; no limit waits as
// long as it takes (until a cancel).
struct DrainCase {
    const char* what;
    uint32_t pending;      // bytes the printer holds when the wait starts
    uint32_t bytesPerSec;  // how fast it takes them
    uint32_t limit;
    uint32_t result;
    uint32_t maxMs;  // the wait ends within this
};

class RovaDrainTest : public RovaFake, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(RovaDrainTest, EndsAsThePrintersProgressSays) {
    const DrainCase& c = GetParam();
    const auto t0 = std::chrono::steady_clock::now();
    bundle_.answer[CRovaDevice::kCmdBufferState] = [&](int, const Bytes&) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        const uint64_t taken = uint64_t(c.bytesPerSec) * static_cast<uint64_t>(ms.count()) / 1000;
        const uint32_t left = taken >= c.pending ? 0 : static_cast<uint32_t>(c.pending - taken);
        return Reply{MV_OK, {uint8_t(left >> 24), uint8_t(left >> 16), uint8_t(left >> 8), uint8_t(left), 0, 1, 0, 0}};
    };
    std::thread canceller([&] {
        if (c.limit != CEthernetDevice::kNoSendLimit) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.maxMs / 2));
        cancel_ = 1;
    });
    uint32_t remaining = 0xEEEE;
    EXPECT_EQ(device_->CheckFinishSending(c.limit, &remaining), c.result);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    canceller.join();
    EXPECT_LT(ms, c.maxMs);
    if (c.result != MV_OK) EXPECT_GT(remaining, 0u);
    if (c.result == MV_E_TIMEOUT) {
        EXPECT_GE(ms, c.limit);
        size_t records = 0;
        for (const std::string& r : testsupport::RecordCapture::Records())
            records += r.find("CRovaDevice::CheckFinishSending,No Progress:") != std::string::npos;
        EXPECT_EQ(records, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Printers, RovaDrainTest,
                         ::testing::Values(DrainCase{"stopped", 4096, 0, 500, MV_E_TIMEOUT, 1500},
                                           DrainCase{"one byte a second", 4096, 1, 500, MV_E_TIMEOUT, 1500},
                                           DrainCase{"less than a piece per limit", 20000, 4000, 500, MV_E_TIMEOUT,
                                                     1500},
                                           DrainCase{"a piece per limit and more", 12000, 12000, 500, MV_OK, 2500},
                                           DrainCase{"no limit waits until the cancel", 4096, 0,
                                                     CEthernetDevice::kNoSendLimit, MV_E_CANCELLED, 1600}),
                         testsupport::NameFromWhat());

// A printer that stops answering while it reports busy (the status thread's
// answer for a silent printer): the wait must not end with success.
TEST_F(RovaFake, FinishNeverSucceedsAfterTheBufferStateWentUnanswered) {
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_BUSY);
    bundle_.answer[CRovaDevice::kCmdBufferState] = [&](int n, const Bytes&) {
        return n == 1 ? Reply{MV_OK, {0, 0, 0x20, 0, 0, 1, 0, 0}} : Reply{MV_E_TIMEOUT, {}};
    };
    uint32_t remaining = 9;
    EXPECT_EQ(device_->CheckFinishSending(CEthernetDevice::kNoSendLimit, &remaining), MV_E_TIMEOUT);
    EXPECT_EQ(remaining, 0u);  // the last query told nothing
    // Not busy: the Send's limit ends it the same way.
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
    EXPECT_EQ(device_->CheckFinishSending(300, &remaining), MV_E_TIMEOUT);
}

// A small job's wait costs what the printer needs, not a 100 ms poll: a
// printer that empties its buffer in 30 ms is seen empty soon after.
TEST_F(RovaFake, FinishOfASmallJobEndsSoonAfterThePrinterHasTakenIt) {
    const auto t0 = std::chrono::steady_clock::now();
    bundle_.answer[CRovaDevice::kCmdBufferState] = [&](int, const Bytes&) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        const uint32_t left = ms.count() >= 30 ? 0 : static_cast<uint32_t>(3000 - 100 * ms.count());
        return Reply{MV_OK, {uint8_t(left >> 24), uint8_t(left >> 16), uint8_t(left >> 8), uint8_t(left), 0, 1, 0, 0}};
    };
    uint32_t remaining = 9;
    EXPECT_EQ(device_->CheckFinishSending(5000, &remaining), MV_OK);
    // With 100 ms gaps the printer would be asked twice (at 0 and 100 ms).
    EXPECT_GE(bundle_.Count(kBufferQuery), 3u);
}

// A silent SNMP agent: three time-outs of the Rova value, then no more
// requests for it until the next Lock.
TEST_F(RovaFake, ASilentAgentIsAskedThreeTimesUntilTheNextLock) {
    bundle_.oidResult = MV_E_TIMEOUT;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    EXPECT_EQ(bundle_.Count("snmp"), 3u);
    EXPECT_EQ(CountRecords("Info", "CRovaDevice::QueryStatus,SNMP Silent:3"), 1u);
    device_->Lock();
    device_->Unlock();
    const size_t before = bundle_.Count("snmp");
    bundle_.oidResult = MV_OK;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Poll(), MV_STATUS_ONLINE);
    EXPECT_EQ(bundle_.Count("snmp"), before + 3);
}

// --- Reset and PrepareSend -------------------------------------------------

TEST_F(RovaFake, ResetWaitsForThePrinterToGoDownOnlyWhileLocked) {
    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE);
    EXPECT_EQ(device_->Reset(0xFFFFFFFFu), MV_S_OFFLINE);
    EXPECT_TRUE(bundle_.ops.empty());

    Store(MV_PROP_PRINTER_STATUS, MV_STATUS_ONLINE);
    EXPECT_EQ(device_->Reset(0xFFFFFFFFu), MV_OK);
    EXPECT_EQ(bundle_.ops, std::vector<std::string>{kResetCommand});

    // Locked: keep-alives until the printer stops answering.
    bundle_.ops.clear();
    Store(MV_PROP_LOCK_STATE, MV_LOCK_OURS);
    bundle_.answer[CRovaDevice::kCmdKeepAlive] = [](int n, const Bytes&) {
        return Reply{n < 2 ? MV_OK : MV_E_TIMEOUT, {}};
    };
    EXPECT_EQ(device_->Reset(0xFFFFFFFFu), MV_OK);
    EXPECT_EQ(bundle_.ops, (std::vector<std::string>{kResetCommand, kKeepAlive, kKeepAlive}));

    bundle_.failCommand[CRovaDevice::kCmdReset] = MV_E_NOT_OPEN;
    EXPECT_EQ(device_->Reset(0xFFFFFFFFu), MV_E_NOT_OPEN);
}

// A printer that keeps answering would hold the reset for 5 s; a closing
// port's stop flag ends the wait within a slice.
TEST_F(RovaFake, ResetWaitEndsCancelledWhenTheCallersStopFlagIsSet) {
    Store(MV_PROP_LOCK_STATE, MV_LOCK_OURS);
    std::atomic<bool> closing{false};
    uint32_t result = 0;
    std::thread host([&] {
        StopScope scope(&closing);
        result = device_->Reset(0xFFFFFFFFu);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closing = true;
    host.join();
    EXPECT_EQ(result, MV_E_CANCELLED);
    EXPECT_LT(bundle_.Count(kKeepAlive), 5u);
}

TEST_F(RovaFake, SendModeIsPassedOnOnlyWithTheExtendedStatusAndMustBeEchoed) {
    struct Case {
        const char* name;
        uint32_t mode;
        Reply reply;  // data empty: echo what was sent
        bool echo;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        {"mode 1 echoed", 1, {}, true, MV_OK},
        {"mode 0 echoed", 0, {}, true, MV_OK},
        {"mode 2 sends 0", 2, {MV_OK, {0}}, false, MV_OK},
        {"wrong echo", 1, {MV_OK, {0}}, false, MV_E_FAILED},
        {"two bytes", 1, {MV_OK, {1, 1}}, false, MV_E_FAILED},
        {"error answer with echo", 1, {MV_E_NOT_OPEN, {1}}, false, MV_OK},
        {"time-out", 1, {MV_E_TIMEOUT, {}}, false, MV_E_FAILED},
    };
    for (const Case& c : cases) {
        FakeBundle bundle;
        Bytes sent;
        bundle.answer[CRovaDevice::kCmdSendMode] = [&](int, const Bytes& data) {
            sent = data;
            return c.echo ? Reply{MV_OK, data} : c.reply;
        };
        CRovaDevice device(&store_, &bundle, &settings_.record, 1, &cancel_);
        EXPECT_EQ(device.PrepareSend(c.mode, 0xFFFFFFFFu), c.result) << c.name;
        EXPECT_EQ(sent, Bytes{static_cast<uint8_t>(c.mode == 1 ? 1 : 0)}) << c.name;
    }
    // Level 3: no extended status, no request.
    bundle_.level = 3;
    uint32_t status = 0;
    ASSERT_TRUE(device_->QueryStatus(&status, false));
    bundle_.ops.clear();
    EXPECT_EQ(device_->PrepareSend(1, 0xFFFFFFFFu), MV_OK);
    EXPECT_TRUE(bundle_.ops.empty());
}

}  // namespace
