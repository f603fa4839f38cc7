/*
 * Drives an Ethernet port through its public calls and checks both the codes it returns and what
 * reached the device and channel below it. A test sets the script's answers first, then opens and
 * locks the port, and afterwards compares the script's counters, the recorded events and the
 * port's properties. With the fake registry, polls come from Open and from the test's own
 * PollStatus calls unless the status thread is asked for, so results do not depend on timing. One
 * test uses the plain registry and the real models instead. The script has to outlive the
 * registry, because tearing a port down still writes to it.
 */
#include "port/ethernet_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/ethernet_port_fake.h"
#include "port/test_port.h"
#include "support/case_names.h"
#include "support/open_record.h"

namespace {

using porttest::FakePort;
using porttest::FakeRegistry;
using porttest::Recorder;
using porttest::Script;

// An open record for one address text.
struct Record : testsupport::OpenRecord {
    // The probe values 2000 and 3 differ from the 500 and 1 that the first poll is expected to
    // use, so a test can tell which set the model saw.
    explicit Record(const char* address = "10.77.0.2", uint32_t family = MV_FAMILY_ROVA, uint32_t interval = 1000)
        : testsupport::OpenRecord(address, family) {
        SetStatusIntervals(interval);
        ethernet.requestTimeout = 300;
        ethernet.probeTimeout = 2000;
        ethernet.probeCount = 3;
    }
};

// Keeps the order of arrival and drops the other event codes, so that status events in between do
// not disturb a comparison.
std::vector<uint32_t> LockEvents(Recorder& r) {
    std::vector<uint32_t> out;
    for (const auto& e : r.Events()) {
        if (e.code == MV_EVENT_LOCK_STATE) out.push_back(e.info);
    }
    return out;
}

uint64_t Prop(CEthernetPort* port, uint32_t id) {
    // No test expects this start value. The result of the read is not returned, so a read that
    // leaves the value alone shows up as a mismatch in the caller.
    uint64_t v = 0xEEEE;
    port->GetPropertyValue(1, id, &v, true);
    return v;
}

class EthernetPortTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the registry's ports count their teardown into the
    // script and may still reach the receiver.
    Script script;
    Recorder events;
    // No status thread here: after Open's own first poll, the status changes only when a test
    // calls PollStatus.
    FakeRegistry registry{&script};
    FakePort* port = registry.Create(&events);
    Record settings;

    // Brings the port to the state where it holds the lock and is connected. The events of Open
    // and Lock are cleared, so a test compares only what its own steps cause.
    void OpenLocked() {
        ASSERT_EQ(port->Open(&settings.record, 5), MV_OK);
        ASSERT_EQ(port->Lock(), MV_OK);
        ASSERT_TRUE(script.connected);
        events.Clear();
    }
};

// ---- Open and Close ----------------------------------------------------------

struct BadOpen {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they work on
    // the record they are given.
    void (*spoil)(PortOpenParams*);
    uint32_t expected;
};

class OpenRefusal : public ::testing::TestWithParam<BadOpen> {};

TEST_P(OpenRefusal, LeavesThePortClosedWithoutParts) {
    Script script;
    FakeRegistry registry(&script);
    FakePort* port = registry.Create(nullptr);
    Record settings;
    // The spoiled record is otherwise a good one, so the expected code can come only from the one
    // field that was changed.
    GetParam().spoil(&settings.record);
    EXPECT_EQ(port->Open(&settings.record, 9), GetParam().expected);
    EXPECT_FALSE(port->IsOpen());
    // The refusal comes before a device is built, so there is nothing to take down again.
    EXPECT_EQ(script.devicesMade, 0);
    // The address is free for another port.
    Record good;
    EXPECT_EQ(registry.Create(nullptr)->Open(&good.record, 1), MV_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, OpenRefusal,
    ::testing::Values(BadOpen{"Version", [](PortOpenParams* p) { p->version = 0x00020000; }, MV_E_NOT_SUPPORTED},
                      BadOpen{"PortType", [](PortOpenParams* p) { p->portType = 2; }, MV_E_INVALID_ARG},
                      BadOpen{"NoEthernet", [](PortOpenParams* p) { p->ethernet = nullptr; }, MV_E_INVALID_ARG},
                      BadOpen{"NoAddress", [](PortOpenParams* p) { p->ethernet->address = nullptr; },
                              MV_E_INVALID_ARG}),
    testsupport::NameFromName());

TEST_F(EthernetPortTest, OpenRefusesNullRecordAndAPortOutsideAnyRegistry) {
    EXPECT_EQ(port->Open(nullptr, 3), MV_E_INVALID_ARG);
    // A refused Open still takes the identifier.
    EXPECT_EQ(port->Id(), 3u);
    // With no registry there is nobody to claim the address from, and Open fails even with a good
    // record. The port is a local object, so it is gone before the fixture's script.
    FakePort lonely(nullptr, nullptr, &script, false);
    EXPECT_EQ(lonely.Open(&settings.record, 1), MV_E_FAILED);
    EXPECT_FALSE(lonely.IsOpen());
}

TEST_F(EthernetPortTest, AddressIsClaimedWithoutCaseAndGivenBackByClose) {
    // The first two differ only in case and count as one address. The fake bundle does not look at
    // the address, so a name that need not resolve will do.
    Record upper("ABC.example"), lower("abc.EXAMPLE"), zero("10.77.0.02");
    ASSERT_EQ(port->Open(&upper.record, 1), MV_OK);
    FakePort* other = registry.Create(nullptr);
    // The refusal leaves this port usable: it opens below with a different address.
    EXPECT_EQ(other->Open(&lower.record, 2), MV_E_NOT_OPEN);
    EXPECT_TRUE(port->IsSameAddress(reinterpret_cast<const plat::wchar*>(lower.address.data()), 0));
    EXPECT_EQ(port->Open(&upper.record, 1), MV_E_NOT_OPEN);  // already open
    EXPECT_TRUE(port->IsOpen());
    // A leading zero spells another address text.
    ASSERT_EQ(other->Open(&settings.record, 2), MV_OK);
    FakePort* third = registry.Create(nullptr);
    EXPECT_EQ(third->Open(&zero.record, 3), MV_OK);
    EXPECT_EQ(port->Close(), MV_OK);
    EXPECT_EQ(port->Id(), 0u);
    // The claim was made in the other spelling, so giving it back has to ignore case as well.
    EXPECT_EQ(registry.Create(nullptr)->Open(&lower.record, 4), MV_OK);
}

TEST_F(EthernetPortTest, FailedBundleOpenLeavesNothingAndThePortOpensLater) {
    // The bundle fails after the address was claimed and before a device exists, so Open has to
    // undo the claim. The identifier goes back to 0 too, unlike the null record above, after which
    // the port keeps 3.
    script.openResult = MV_E_INVALID_ARG;
    EXPECT_EQ(port->Open(&settings.record, 7), MV_E_INVALID_ARG);
    EXPECT_FALSE(port->IsOpen());
    EXPECT_EQ(port->Id(), 0u);
    EXPECT_EQ(script.devicesMade, 0);
    script.openResult = MV_OK;
    EXPECT_EQ(registry.Create(nullptr)->Open(&settings.record, 8), MV_OK);  // address given back
}

TEST_F(EthernetPortTest, FirstPollIsPublishedWithOneShortProbeAndTheHostRecordIsKept) {
    script.status = MV_STATUS_OFFLINE;
    ASSERT_EQ(port->Open(&settings.record, 5), MV_OK);
    EXPECT_EQ(events.Statuses(), std::vector<uint32_t>{MV_STATUS_OFFLINE});
    // The fake model notes the probe settings at the moment GetStatus is called. The record asks
    // for 2000 and 3, so 500 and 1 show that the port shortened them for this poll only.
    EXPECT_EQ(script.probeTimeoutAtPoll, 500u);
    EXPECT_EQ(script.probeCountAtPoll, 1u);
    // The model's settings are back to the host's values after the poll.
    script.status = MV_STATUS_ONLINE;
    port->PollStatus(false);
    EXPECT_EQ(script.probeTimeoutAtPoll, 2000u);
    EXPECT_EQ(script.probeCountAtPoll, 3u);
    EXPECT_EQ(settings.ethernet.probeTimeout, 2000u);
}

// The rule's edge values are open_params_test's table; here, that Open
// applies it to the port's own copy and leaves the host's record alone.
TEST_F(EthernetPortTest, ModelGetsRaisedIntervalsWhileTheHostRecordKeepsItsOwn) {
    Record near("10.77.0.2", MV_FAMILY_ROVA, 3000);
    ASSERT_EQ(port->Open(&near.record, 1), MV_OK);
    // The fake model's constructor took these down, so the intervals were raised from 3000 to 3100
    // before the model was built, not later on.
    EXPECT_EQ(script.statusIntervalSeen, 3100u);
    EXPECT_EQ(script.offlineIntervalSeen, 3100u);
    EXPECT_EQ(near.ethernet.statusInterval, 3000u);
    EXPECT_EQ(near.ethernet.offlineStatusInterval, 3000u);
}

TEST_F(EthernetPortTest, CloseTwiceAndReopenStartsFresh) {
    // Closing a port that was never opened is a success and does nothing, which the counts of 1
    // further down confirm.
    EXPECT_EQ(port->Close(), MV_OK);
    Record zaz("10.77.0.2", MV_FAMILY_ZAZ);
    ASSERT_EQ(port->Open(&zaz.record, 1), MV_OK);
    ASSERT_EQ(port->Lock(), MV_OK);
    // This property is refused for the ZAZ family even while the lock is held; the same call
    // succeeds after the reopen as Rova, so the family is not carried over.
    EXPECT_EQ(port->SetProperty(1, MV_PROP_BUSY_WRITE, 1), MV_E_NOT_SUPPORTED);
    EXPECT_EQ(port->Close(), MV_OK);
    EXPECT_EQ(port->Close(), MV_OK);
    // Still one each after two Close calls on the opened port: the second finds nothing left to
    // take down.
    EXPECT_EQ(script.devicesDeleted, 1);
    EXPECT_EQ(script.bundleCloses, 1);
    // Close releases the lock that was still held. Only a lower bound is checked, so the number of
    // Unlock calls during teardown is left open.
    EXPECT_GE(script.unlocks, 1);
    EXPECT_TRUE(port->Properties()->IsValue(1, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE));
    EXPECT_TRUE(port->Properties()->IsValue(1, MV_PROP_LOCK_STATE, MV_LOCK_NONE));
    // Rova after ZAZ: property 1 is writable, and the dead printer's last
    // status is not reported before the first poll says so.
    script.status = MV_STATUS_OFFLINE;
    ASSERT_EQ(port->Open(&settings.record, 2), MV_OK);
    EXPECT_EQ(Prop(port, MV_PROP_PRINTER_STATUS), MV_STATUS_OFFLINE);
    script.status = MV_STATUS_ONLINE;
    port->PollStatus(false);
    ASSERT_EQ(port->Lock(), MV_OK);
    EXPECT_EQ(port->SetProperty(1, MV_PROP_BUSY_WRITE, 1), MV_OK);
}

TEST(EthernetPortFamilies, RealModelsAnswerTheirCapability) {
    // Loopback printers that do not exist: the first poll finds them offline.
    struct Case {
        uint32_t family;
        uint64_t capability;
    };
    for (Case c : {Case{MV_FAMILY_ROVA, 7}, Case{MV_FAMILY_ZAZ, 5}}) {
        // The plain registry builds the real port, bundle and model, so nothing here is scripted.
        CInstanceManager registry;
        CEthernetPort* port = registry.CreateInstance(nullptr);
        Record settings("127.77.12.1", c.family);
        // Nobody answers at this address, so the first poll inside Open has to run into its
        // timeouts; a small value keeps the test short.
        settings.ethernet.requestTimeout = 50;
        ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
        uint64_t value = 9;
        EXPECT_EQ(port->GetCapability(0, 0, &value), MV_OK);
        EXPECT_EQ(value, c.capability);
        // An idle open port waits for the data channel's signal, not a timer.
        EXPECT_NE(port->ReceiveSignal(), nullptr);
        EXPECT_EQ(port->Close(), MV_OK);
    }
    CInstanceManager registry;
    // The last part, 300, is above the 255 an IPv4 octet can hold. Only the real bundle can show
    // this refusal, since the fake one ignores the address.
    Record bad("10.77.0.300");
    CEthernetPort* port = registry.CreateInstance(nullptr);
    EXPECT_EQ(port->Open(&bad.record, 1), MV_E_INVALID_ARG);
    EXPECT_FALSE(port->IsOpen());
}

// ---- Lock, Unlock, capability, reset ---------------------------------------

struct LockCase {
    uint32_t deviceResult;
    uint32_t expected;
    // The lock property expected after the call, which for a refused Lock is the value it had
    // before.
    uint64_t lockState;
};

class LockResult : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockResult, MapsTheModelsAnswer) {
    Script script;
    Recorder events;
    FakeRegistry registry(&script);
    FakePort* port = registry.Create(&events);
    Record settings;
    EXPECT_EQ(port->Lock(), MV_E_NOT_OPEN);
    // The script's default owner is this computer, which an unlocked port reports as state 2. The
    // first poll would then set 2, and the refused cases, which expect 0, would not match.
    script.owner = MV_LOCK_NONE;  // nobody holds the printer when the port opens
    ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
    script.lockResult = GetParam().deviceResult;
    EXPECT_EQ(port->Lock(), GetParam().expected);
    EXPECT_EQ(Prop(port, MV_PROP_LOCK_STATE), GetParam().lockState);
}

// Supervision told the host that someone else holds the printer (state 2,
// its event sent) before the host asked for it: the refused Lock keeps
// state 2, so the property and the host's last event agree.
TEST(LockRefused, KeepsTheStateTwoThatTheHostWasTold) {
    Script script;
    Recorder events;
    FakeRegistry registry(&script);
    FakePort* port = registry.Create(&events);
    Record settings;
    script.owner = MV_LOCK_OTHER;
    ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
    ASSERT_EQ(Prop(port, MV_PROP_LOCK_STATE), MV_LOCK_OTHER);
    // Set only now, after the poll in Open has already stored state 2. The refused Lock must not
    // put it back to 0, as a port that was never told of another owner shows.
    script.lockResult = MV_S_LOCKED_BY_OTHER;
    EXPECT_EQ(port->Lock(), MV_S_LOCKED_BY_OTHER);
    EXPECT_EQ(Prop(port, MV_PROP_LOCK_STATE), MV_LOCK_OTHER);
}

// Offline and timeout answers still count as a granted lock with state 1, although the fake
// connects only on MV_OK: the lock can be held without a connection. A printer held by this
// computer outside the port is reported like one held by another.
INSTANTIATE_TEST_SUITE_P(Answers, LockResult,
                         ::testing::Values(LockCase{MV_OK, MV_OK, 1}, LockCase{MV_S_OFFLINE, MV_OK, 1},
                                           LockCase{MV_E_TIMEOUT, MV_OK, 1},
                                           LockCase{MV_S_LOCKED_BY_OTHER, MV_S_LOCKED_BY_OTHER, 0},
                                           LockCase{kOwnerIsThisComputer, MV_S_LOCKED_BY_OTHER, 0},
                                           LockCase{MV_E_FAILED, MV_E_FAILED, 0}));

TEST_F(EthernetPortTest, UnlockClearsTheSwitchesEvenWhenTheModelFails) {
    OpenLocked();
    ASSERT_EQ(port->SetProperty(1, MV_PROP_BUSY_WRITE, 1), MV_OK);
    ASSERT_EQ(port->SetProperty(1, MV_PROP_STATUS_OFF, 1), MV_OK);
    // The model's failure is not passed on: Unlock answers MV_OK and the port's own state is
    // cleared all the same.
    script.unlockResult = MV_E_FAILED;
    EXPECT_EQ(port->Unlock(), MV_OK);
    for (uint32_t id = 0; id <= 3; ++id) EXPECT_EQ(Prop(port, id), 0u) << id;
}

TEST_F(EthernetPortTest, CapabilityAndReset) {
    uint64_t value = 9;
    EXPECT_EQ(port->GetCapability(0, 0, &value), MV_E_NOT_OPEN);
    // The output is set to 0 even when the call is refused, so a host never reads its old 9 as a
    // capability.
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(port->ResetDevice(), MV_E_NOT_OPEN);
    EXPECT_EQ(port->IsAlive(0), MV_E_NOT_SUPPORTED);
    ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
    value = 9;
    EXPECT_EQ(port->GetCapability(0, 1, &value), MV_E_NOT_SUPPORTED);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(port->GetCapability(0, 0, nullptr), MV_E_INVALID_ARG);
    EXPECT_EQ(port->GetCapability(0, 0, &value), MV_OK);
    EXPECT_EQ(value, 7u);
    script.resetResult = MV_E_NOT_SUPPORTED;
    EXPECT_EQ(port->ResetDevice(), MV_E_NOT_SUPPORTED);
    script.status = MV_STATUS_OFFLINE;
    port->PollStatus(false);
    EXPECT_EQ(port->ResetDevice(), MV_S_OFFLINE);
    // Of the three ResetDevice calls only the middle one reached the model. The port itself turned
    // down the one before Open and the one after the offline poll.
    EXPECT_EQ(script.resets, 1);
}

// ---- Raw UDP requests --------------------------------------------------------

TEST_F(EthernetPortTest, RawRequestChecksAndAnswerSizes) {
    // Both numbers are stored low byte first: 0x39 0x30 is 0x3039, or 12345, and 0x10 0x27 0 0 is
    // 0x2710, or 10000. The payload starts at the seventh byte.
    const uint8_t seven[7] = {0x39, 0x30, 0x10, 0x27, 0, 0, 0xAB};  // port 12345, 10000 ms, one byte
    uint8_t reply[8] = {};
    uint32_t length = 99;
    ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
    EXPECT_EQ(port->ExtendFunction(0, 2, seven, 7, reply, 8, &length), MV_E_NOT_SUPPORTED);
    EXPECT_EQ(port->ExtendFunction(0, 1, seven, 7, reply, 8, &length), MV_E_NOT_LOCKED);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(port->Lock(), MV_OK);
    // Six bytes are the header alone. At least one byte of payload is needed.
    EXPECT_EQ(port->ExtendFunction(0, 1, seven, 6, reply, 8, &length), MV_E_INVALID_ARG);
    EXPECT_EQ(port->ExtendFunction(0, 1, nullptr, 7, reply, 8, &length), MV_E_INVALID_ARG);
    EXPECT_EQ(port->ExtendFunction(0, 1, seven, 7, reply, 8, nullptr), MV_E_INVALID_ARG);

    // Only the datagram goes out without any answer wanted.
    EXPECT_EQ(port->ExtendFunction(0, 1, seven, 7, nullptr, 0, nullptr), MV_OK);
    EXPECT_EQ(script.udpPort, 12345);
    EXPECT_EQ(script.udpTimeout, 10000u);
    EXPECT_EQ(script.udpSent, std::vector<uint8_t>{0xAB});
    EXPECT_FALSE(script.udpWantedAnswer);

    script.udpAnswer = {1, 2, 3, 4, 5};
    // A length without a buffer asks for the size: the call fails, but the length tells that 5
    // bytes are needed. A buffer of 4 gives the same answer, and one of exactly 5 is enough.
    EXPECT_EQ(port->ExtendFunction(0, 1, seven, 7, nullptr, 0, &length), MV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(port->ExtendFunction(0, 1, seven, 7, reply, 4, &length), MV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(port->ExtendFunction(0, 1, seven, 7, reply, 5, &length), MV_OK);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 5), script.udpAnswer);

    struct Failure {
        uint32_t channel, expected;
    };
    // Timeout and offline reach the host unchanged. The channel's invalid argument becomes a plain
    // failure, so that code keeps meaning that the host's own arguments were wrong.
    for (Failure f : {Failure{MV_E_TIMEOUT, MV_E_TIMEOUT}, Failure{MV_S_OFFLINE, MV_S_OFFLINE},
                      Failure{MV_E_INVALID_ARG, MV_E_FAILED}}) {
        script.udpResult = f.channel;
        EXPECT_EQ(port->ExtendFunction(0, 1, seven, 7, reply, 8, &length), f.expected);
    }
    script.status = MV_STATUS_OFFLINE;
    port->PollStatus(false);
    // The channel would still answer with the last failure, which maps to MV_E_FAILED. Getting
    // offline instead shows that the polled status is checked before that result counts.
    EXPECT_EQ(port->ExtendFunction(0, 1, seven, 7, reply, 8, &length), MV_S_OFFLINE);
}

// ---- Supervision ----------------------------------------------------------------

TEST_F(EthernetPortTest, TakenOverByAnotherComputerSendsLostThenTheNewState) {
    OpenLocked();
    script.owner = MV_LOCK_OTHER;
    port->PollStatus(false);
    // The host first learns that its lock is gone and only then who holds the printer. The order
    // matters to a host that reacts to each event as it comes.
    EXPECT_EQ(LockEvents(events), (std::vector<uint32_t>{MV_LOCK_LOST, MV_LOCK_OTHER}));
    EXPECT_EQ(Prop(port, MV_PROP_LOCK_STATE), MV_LOCK_OTHER);
    EXPECT_FALSE(script.connected);
    // Printer free again: state 0; the unsent count still tells what the
    // last Send left.
    ASSERT_EQ(port->SetPropertyValue(1, MV_PROP_UNSENT_BYTES, 40, true), MV_OK);
    script.owner = MV_LOCK_NONE;
    port->PollStatus(false);
    EXPECT_EQ(LockEvents(events).back(), MV_LOCK_NONE);
    EXPECT_EQ(Prop(port, MV_PROP_UNSENT_BYTES), 40u);
}

TEST_F(EthernetPortTest, UnlockedPortReportsThisComputerAsSomeoneElse) {
    script.owner = MV_LOCK_NONE;
    ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
    events.Clear();
    // The printer names this computer, but this port holds no lock, so the holder must be someone
    // else on the same machine and the state is 2, not 1.
    script.owner = MV_LOCK_OURS;
    port->PollStatus(false);
    port->PollStatus(false);  // no change, no second event
    EXPECT_EQ(LockEvents(events), std::vector<uint32_t>{MV_LOCK_OTHER});
}

TEST_F(EthernetPortTest, BrokenConnectionIsRebuiltAndAFailedQueryReportsOfflineThenNow) {
    OpenLocked();
    script.connected = false;
    script.queryFailed = true;
    port->PollStatus(false);
    EXPECT_TRUE(script.connected);
    // The old connection is dropped before the new lock. The other way round, the drop would end
    // the connection just made and the check above would fail.
    EXPECT_EQ(script.drops, 1);
    // The status was online before and after, so the failed query would pass unseen without the
    // offline event in between. The flag is cleared with it, so that one failure is reported once.
    EXPECT_EQ(events.Statuses(), (std::vector<uint32_t>{MV_STATUS_OFFLINE, MV_STATUS_ONLINE}));
    EXPECT_FALSE(script.queryFailed);
    EXPECT_TRUE(LockEvents(events).empty());
    EXPECT_EQ(Prop(port, MV_PROP_LOCK_STATE), MV_LOCK_OURS);
}

TEST_F(EthernetPortTest, ReLockRefusedGivesTheLockUpOnceInThatPass) {
    OpenLocked();
    // OpenLocked has already locked once, so only the difference counts.
    const int locksBefore = script.locks;
    script.connected = false;
    script.lockResult = MV_S_LOCKED_BY_OTHER;
    script.owner = MV_LOCK_NONE;  // the printer names nobody: no second re-lock
    port->PollStatus(false);
    EXPECT_EQ(script.locks - locksBefore, 1);
    EXPECT_EQ(LockEvents(events), (std::vector<uint32_t>{MV_LOCK_LOST, MV_LOCK_NONE}));
    EXPECT_FALSE(script.connected);
}

TEST_F(EthernetPortTest, OfflinePrinterLosesItsConnectionButKeepsTheLockState) {
    OpenLocked();
    script.status = MV_STATUS_OFFLINE;
    script.owner = MV_LOCK_OTHER;  // not asked: no supervision while offline
    port->PollStatus(false);
    EXPECT_EQ(script.drops, 1);
    EXPECT_FALSE(script.connected);
    // The port goes on treating the lock as its own, and the host gets no lock event for a printer
    // that is merely offline.
    EXPECT_EQ(Prop(port, MV_PROP_LOCK_STATE), MV_LOCK_OURS);
    EXPECT_TRUE(LockEvents(events).empty());
}

TEST_F(EthernetPortTest, SuspendReleasesAndResumeRelocksBeforeAutoLockReturns) {
    OpenLocked();
    port->OnPowerEvent(0, 0, 0);
    EXPECT_FALSE(script.connected);
    EXPECT_FALSE(port->AutoLockEnabled());
    // The connection is gone but the host's lock stays on record, which is what tells the resume
    // to lock again.
    EXPECT_EQ(Prop(port, MV_PROP_LOCK_STATE), MV_LOCK_OURS);
    // No automatic re-lock while suspended.
    const int locks = script.locks;
    // The lock is on record and the connection is down, the same state in which a poll rebuilds
    // the connection elsewhere. Only the switched-off automatic lock prevents it here.
    port->PollStatus(false);
    EXPECT_EQ(script.locks, locks);
    port->OnPowerEvent(1, 0, 0);
    EXPECT_TRUE(script.connected);
    EXPECT_TRUE(port->AutoLockEnabled());
    port->OnPowerEvent(7, 0, 0);  // unknown: nothing
    EXPECT_TRUE(script.connected);
}

TEST_F(EthernetPortTest, ReceiveSwitchStopsAndStartsTheReceiveThreadOnlyWhileConnected) {
    OpenLocked();
    EXPECT_EQ(port->SetProperty(1, MV_PROP_RECEIVE_OFF, 1), MV_OK);
    EXPECT_EQ(script.stopReceives, 1);
    EXPECT_EQ(port->SetProperty(1, MV_PROP_RECEIVE_OFF, 0), MV_OK);
    EXPECT_EQ(script.startReceives, 1);
    // Without a connection there is no receive thread to stop, so the count stays at 1, yet the
    // switch itself is stored, as the last check shows.
    script.connected = false;
    EXPECT_EQ(port->SetProperty(1, MV_PROP_RECEIVE_OFF, 1), MV_OK);
    EXPECT_EQ(script.stopReceives, 1);
    EXPECT_EQ(Prop(port, MV_PROP_RECEIVE_OFF), 1u);
}

// ---- Send --------------------------------------------------------------------

TEST_F(EthernetPortTest, BusyPrinterHoldsDataBackUnlessPropertyOneAllowsIt) {
    OpenLocked();
    script.status = MV_STATUS_BUSY;
    port->PollStatus(true);
    const std::vector<uint8_t> job(100, 0x5A);
    // A value that cannot be right, so the 0 below proves that Send sets the count even when it
    // writes nothing.
    uint32_t sent = 77;
    EXPECT_EQ(port->Send(1, 30, job.data(), 100, &sent), MV_E_TIMEOUT);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(script.written.empty());
    ASSERT_EQ(port->SetProperty(1, MV_PROP_BUSY_WRITE, 1), MV_OK);
    EXPECT_EQ(port->Send(1, 1000, job.data(), 100, &sent), MV_OK);
    EXPECT_EQ(sent, 100u);
    EXPECT_EQ(script.written, job);
}

TEST_F(EthernetPortTest, SendEndsWhenTheConnectionIsReplacedUnderIt) {
    OpenLocked();
    int calls = 0;
    // Runs inside Send, on the same thread. After the suspend and resume the port is connected
    // again, so IsConnected alone would not show the change; the connection's serial does. The 10
    // bytes taken belong to the old connection, and the other 40 must not follow on the new one.
    script.writer = [&](const uint8_t*, uint32_t, uint32_t* written) {
        // The port's own suspend drops the connection after the first piece.
        if (++calls == 1) {
            *written = 10;
            port->OnPowerEvent(0, 0, 0);
            port->OnPowerEvent(1, 0, 0);
        } else {
            *written = 10;
        }
        return MV_OK;
    };
    const std::vector<uint8_t> job(50, 1);
    uint32_t sent = 0;
    EXPECT_EQ(port->Send(1, 1000, job.data(), 50, &sent), MV_S_OFFLINE);
    EXPECT_EQ(sent, 10u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Prop(port, MV_PROP_UNSENT_BYTES), 40u);
}

// A resume connects again and then waits for the printer's confirmation; a
// Send that writes on the new connection meanwhile keeps going on it.
TEST_F(EthernetPortTest, SendOnAResumedConnectionIsNotCutByTheConfirmation) {
    OpenLocked();
    port->OnPowerEvent(0, 0, 0);
    ASSERT_FALSE(script.connected);
    // Shared with the hooks, which outlive this body in the script.
    auto pieces = std::make_shared<std::atomic<int>>(0);
    Script* s = &script;
    script.writer = [s, pieces](const uint8_t* data, uint32_t, uint32_t* written) {
        *written = 0;
        // While suspended, the writer takes nothing but still answers MV_OK, so Send has to try
        // again without counting any progress.
        if (!s->connected) return MV_OK;
        std::lock_guard<std::mutex> guard(s->mutex);
        // Takes 10 bytes whatever size is offered, so the job of 100 bytes needs ten pieces and is
        // still under way when the hook below lets go after three.
        s->written.insert(s->written.end(), data, data + 10);
        *written = 10;
        ++*pieces;
        return MV_OK;
    };
    // Set after the first lock, so only the resume waits here. The fake's Lock has already counted
    // the serial on and shown the connection, so Send can write while Lock has not returned. The
    // wait ends after 2000 rounds in any case, so a Send that is held up fails the test and does
    // not hang it.
    script.afterConnect = [pieces] {
        for (int i = 0; i < 2000 && pieces->load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread resume([this] {
        // Gives Send time to start while the port is still suspended.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        port->OnPowerEvent(1, 0, 0);
    });
    std::vector<uint8_t> job(100);
    // Each byte has its own value, so a piece that is lost, repeated or out of order shows in the
    // final comparison.
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<uint8_t>(i);
    uint32_t sent = 0;
    EXPECT_EQ(port->Send(1, 5000, job.data(), 100, &sent), MV_OK);
    resume.join();
    EXPECT_GE(pieces->load(), 3);
    EXPECT_EQ(sent, 100u);
    std::lock_guard<std::mutex> guard(script.mutex);
    EXPECT_EQ(script.written, job);
}

// Close on another thread cuts the retries before a Send writes its first
// byte (a printer that refuses the send mode, a Send without time limit):
// the Send learns it was cancelled and that nothing went out.
TEST_F(EthernetPortTest, CloseCutsTheRetriesBeforeASendWrites) {
    OpenLocked();
    script.prepareResult = MV_E_FAILED;
    const std::vector<uint8_t> job(100, 1);
    uint32_t sent = 0xDEADBEEFu;
    uint32_t result = 0;
    // The thread writes result and sent, so both may be read only after the join.
    std::thread host([&] { result = port->Send(1, 0xFFFFFFFEu, job.data(), 100, &sent); });
    // Lets Send get into its retries; a Close that came first would test a port that is already
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(port->Close(), MV_OK);
    host.join();
    EXPECT_EQ(result, MV_E_CANCELLED);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(script.written.empty());
}

// ---- Hosts that call back ------------------------------------------------------

TEST_F(EthernetPortTest, CallsFromInsideTheOpenEventThatWouldTearDownAreRefused) {
    std::vector<uint32_t> answers;
    events.onEvent = [&](const Recorder::Event&) {
        uint64_t value = 0;
        uint32_t sent = 0;
        const uint8_t byte = 0;
        // The braced list runs its calls from left to right, so the answers stand in the order
        // written. An event that comes later would replace the whole list.
        answers = {port->Close(),
                   port->Unlock(),
                   port->Lock(),
                   port->Send(1, 10, &byte, 1, &sent),
                   DeleteControl(port),
                   port->GetProperty(1, MV_PROP_PRINTER_STATUS, &value),
                   port->CancelOperation(),
                   port->Open(&settings.record, 2)};
    };
    ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
    // Reading a property is allowed inside the callback. CancelOperation is not refused for the
    // callback either: it answers that the port is not locked, since Open has not returned yet.
    EXPECT_EQ(answers, (std::vector<uint32_t>{MV_E_FAILED, MV_E_FAILED, MV_E_FAILED, MV_E_FAILED, MV_E_FAILED, MV_OK,
                                              MV_E_NOT_LOCKED, MV_E_FAILED}));
    EXPECT_TRUE(port->IsOpen());
}

TEST(EthernetPortCallbacks, StatusThreadReceiverCallingBackDoesNotHoldUpClose) {
    Script script;
    Recorder events;
    FakeRegistry registry(&script, /*withMonitor=*/true);
    FakePort* port = registry.Create(&events);
    // The shortest interval makes the status thread poll often enough to gather the events
    // quickly.
    Record settings("10.77.0.2", MV_FAMILY_ROVA, 1);
    std::atomic<int> calls{0};
    std::atomic<uint32_t> closeAnswer{0};
    events.onEvent = [&](const Recorder::Event& e) {
        if (e.code != MV_EVENT_STATUS) return;
        uint64_t value = 0;
        port->GetProperty(1, MV_PROP_PRINTER_STATUS, &value);
        port->SetProperty(1, MV_PROP_RECEIVE_OFF, 0);
        port->CancelOperation();
        port->ResetDevice();
        uint32_t sent = 0;
        const uint8_t byte = 0;
        port->Send(1, 10, &byte, 1, &sent);
        // This runs on the status thread, which Close would have to wait for, so it must be
        // refused instead of waiting for itself.
        closeAnswer = port->Close();
        // Counted last, so a count means that all the calls above came back.
        ++calls;
    };
    // A status that changes at every poll makes an event of every poll.
    script.writer = nullptr;
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) {
            script.status = script.status == MV_STATUS_ONLINE ? MV_STATUS_OFFLINE : MV_STATUS_ONLINE;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
    ASSERT_EQ(port->Lock(), MV_OK);
    ASSERT_TRUE(events.WaitForCount(20));
    // Events may still be arriving and calling into the port while this Close ends the status
    // thread; the flipper is stopped only afterwards to keep it that way.
    EXPECT_EQ(port->Close(), MV_OK);
    stop = true;
    flipper.join();
    EXPECT_GT(calls.load(), 1);
    EXPECT_EQ(closeAnswer.load(), MV_E_FAILED);
    EXPECT_EQ(script.devicesDeleted, 1);
}

TEST(EthernetPortLifetime, PortDeletedWithoutCloseReleasesThePrinterAndItsParts) {
    Script script;
    {
        // The registry owns its ports, so the end of this block deletes an open, locked port with
        // a running status thread. The script stands outside the block so that its counters can be
        // read afterwards.
        FakeRegistry registry(&script, /*withMonitor=*/true);
        FakePort* port = registry.Create(nullptr);
        Record settings;
        ASSERT_EQ(port->Open(&settings.record, 1), MV_OK);
        ASSERT_EQ(port->Lock(), MV_OK);
        ASSERT_TRUE(script.connected);
    }
    EXPECT_FALSE(script.connected);
    EXPECT_GE(script.unlocks, 1);
    EXPECT_EQ(script.bundleCloses, 1);
    EXPECT_EQ(script.devicesDeleted, 1);
}

}  // namespace
