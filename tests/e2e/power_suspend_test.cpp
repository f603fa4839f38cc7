// The computer suspends and resumes while the real module holds simulated
// printers of both families on the test network. logind is played on a
// system bus of the test's own: it hands the module a delay inhibitor and
// announces PrepareForSleep. A suspend must let every printer go before the
// inhibitor is closed (only then may the machine sleep) and keep the lock
// state 1; the resume must take each printer again, so that a job sent after
// it arrives whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/job_arrived.h"
#include "e2e/printer_host.h"
#include "marvane/marvane.h"
#include "module/power_test_bus.h"
#include "port/test_port.h"
#include "printer.h"
#include "sha256.h"
#include "support/job_bytes.h"
#include "support/test_network.h"

namespace {

using porttest::Recorder;
using powertest::FakeLogind;
using powertest::PrivateBus;
using powertest::TheJournal;
using powertest::WaitUntil;
using printersim::Family;

constexpr uint16_t kDataPort = 9100;

using testsupport::RandomJob;

std::string Dump(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out;
}

// Connections of this computer to address:9100 that are still established,
// as the kernel of the test namespace lists them. A socket the module has
// closed leaves this state inside the close call, so the count says whether
// the module has let the printer go, whenever the printer reads the end.
// A local port other than 0 picks one connection.
int EstablishedTo(uint32_t address, uint16_t localPort = 0) {
    char remote[32], localSuffix[8];
    // /proc/net/tcp prints the address as the u32 of its network-order bytes.
    std::snprintf(remote, sizeof remote, "%08X:%04X", htonl(address), kDataPort);
    std::snprintf(localSuffix, sizeof localSuffix, ":%04X", localPort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    int n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        const bool ours = localPort == 0 || (local.size() > 5 && local.substr(local.size() - 5) == localSuffix);
        if (rem == remote && state == "01" && ours) ++n;
    }
    return n;
}

std::vector<uint32_t> LockEvents(Recorder& r) {
    std::vector<uint32_t> out;
    for (const auto& e : r.Events()) {
        if (e.code == MV_EVENT_LOCK_STATE) out.push_back(e.info);
    }
    return out;
}

std::string EventList(Recorder& r) {
    std::string out;
    char line[48];
    for (const auto& e : r.Events()) {
        std::snprintf(line, sizeof line, "  %08X %u\n", e.code, e.info);
        out += line;
    }
    return out;
}

// One simulated printer and the port the host opened on it.
struct Station {
    printersim::Printer* printer = nullptr;
    std::unique_ptr<e2e::OpenRecord> open;
    Recorder events;
    IPortControl* port = nullptr;

    uint64_t LockState() {
        uint64_t value = 0xEEEE;
        EXPECT_EQ(port->GetProperty(1, MV_PROP_LOCK_STATE, &value), MV_OK);
        return value;
    }
    uint64_t Status() {
        uint64_t value = 0xEEEE;
        EXPECT_EQ(port->GetProperty(1, MV_PROP_PRINTER_STATUS, &value), MV_OK);
        return value;
    }
    bool JobArrived(const std::vector<uint8_t>& job) { return e2e::JobArrived(*printer, job); }
};

class SuspendResume : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_TEST_NETWORK();
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus_->Running()) << "dbus-daemon did not start";
        logind_ = std::make_unique<FakeLogind>();
        ASSERT_TRUE(logind_->Ready()) << "the stand-in for logind could not own its name";
        logind_->OnInhibitorClosed([this] {
            int held = 0;
            for (auto& s : stations_) held += EstablishedTo(s->printer->Address());
            heldAtClose_.store(held);
        });
        TheJournal().Clear();

        const std::array<Family, 2> families = {Family::Rova, Family::Zaz};
        for (size_t i = 0; i < families.size(); ++i) {
            auto s = std::make_unique<Station>();
            printersim::PrinterConfig c;
            c.family = families[i];
            c.address = 0x0A4D0005u + static_cast<uint32_t>(i);  // 10.77.0.5, 10.77.0.6
            std::string error;
            s->printer = sim_.AddPrinter(c, &error);
            ASSERT_NE(s->printer, nullptr) << error;
            // A request time-out long enough that one late reply on a
            // loaded machine does not make a printer offline in the middle
            // of a job.
            e2e::Timings timings;
            timings.requestTimeout = 1000;
            s->open = std::make_unique<e2e::OpenRecord>(s->printer->AddressText(),
                                                        families[i] == Family::Rova ? MV_FAMILY_ROVA : MV_FAMILY_ZAZ,
                                                        timings);
            stations_.push_back(std::move(s));
        }

        ASSERT_EQ(Initialize(nullptr), MV_OK);
        initialized_ = true;
        for (auto& s : stations_) {
            ASSERT_EQ(CreateControl(&s->events, &s->port), MV_OK);
            ASSERT_EQ(s->port->Open(&s->open->record, 0x50), MV_OK);
        }
    }
    void TearDown() override {
        for (auto& s : stations_) {
            if (s->port != nullptr) EXPECT_EQ(DeleteControl(s->port), MV_OK);
        }
        if (initialized_) EXPECT_EQ(Terminate(), MV_OK);
        logind_.reset();
        bus_.reset();
    }

    // Locks every port and waits until the module holds the inhibitor.
    void LockAll() {
        for (auto& s : stations_) {
            ASSERT_EQ(s->port->Lock(), MV_OK);
            ASSERT_EQ(s->printer->ConnectionCount(), 1u);
        }
        ASSERT_TRUE(WaitUntil([&] { return logind_->Held() == 1; })) << "no inhibitor while the printers are held";
        EXPECT_EQ(logind_->LastRequest(), "sleep delay");
        for (auto& s : stations_) s->events.Clear();
    }

    // Suspends, and waits until logind got the inhibitor back and every
    // printer has seen its connection end.
    void Suspend() {
        logind_->Emit(true);
        ASSERT_TRUE(WaitUntil([&] { return TheJournal().Count("inhibitor closed") == 1; }))
            << Dump(TheJournal().Entries());
        EXPECT_EQ(heldAtClose_.load(), 0) << "a printer was still held when the inhibitor was let go";
        for (auto& s : stations_) {
            EXPECT_TRUE(s->printer->WaitUntil([&] { return s->printer->ConnectionCount() == 0; }, 20000))
                << s->printer->AddressText() << " never saw its connection end";
        }
    }

    printersim::Simulator sim_;
    std::vector<std::unique_ptr<Station>> stations_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<FakeLogind> logind_;
    std::atomic<int> heldAtClose_{-1};
    bool initialized_ = false;
};

TEST_F(SuspendResume, PrintersAreReleasedBeforeTheInhibitorAndRelockedAfterTheResume) {
    ASSERT_NO_FATAL_FAILURE(LockAll());
    ASSERT_NO_FATAL_FAILURE(Suspend());
    for (auto& s : stations_) EXPECT_EQ(s->LockState(), MV_LOCK_OURS);

    // While the computer sleeps the status thread keeps polling but does not
    // take the printers again, and the host hears nothing of the lock.
    for (auto& s : stations_) {
        const size_t seen = s->printer->Requests().size();
        EXPECT_TRUE(s->printer->WaitUntil([&] { return s->printer->Requests().size() >= seen + 6; }, 20000));
        EXPECT_EQ(s->printer->ConnectionCount(), 0u) << s->printer->AddressText();
        EXPECT_EQ(s->printer->Jobs().size(), 1u) << s->printer->AddressText();
        EXPECT_EQ(s->LockState(), MV_LOCK_OURS);
    }

    logind_->Emit(false);
    for (auto& s : stations_) {
        EXPECT_TRUE(s->printer->WaitUntil(
            [&] { return s->printer->ConnectionCount() == 1 && s->printer->Jobs().size() >= 2; }, 20000))
            << s->printer->AddressText() << " was not taken again";
        EXPECT_EQ(s->LockState(), MV_LOCK_OURS);
        // While the printer was let go its status read offline (the port
        // holds the lock and the printer names no owner); the first polls
        // after the re-lock find it online again. A poll asked before the
        // new connection may still answer offline, hence two more.
        const size_t seen = s->printer->Requests().size();
        EXPECT_TRUE(s->printer->WaitUntil([&] { return s->printer->Requests().size() >= seen + 4; }, 20000));
        EXPECT_TRUE(WaitUntil([&] { return s->Status() == MV_STATUS_ONLINE; }))
            << s->printer->AddressText() << " stayed offline after the re-lock; events:\n"
            << EventList(s->events);
    }
    EXPECT_TRUE(WaitUntil([&] { return logind_->Inhibits() == 2 && logind_->Held() == 1; }))
        << "the inhibitor was not taken again\n"
        << Dump(TheJournal().Entries());

    uint32_t seed = 7;
    for (auto& s : stations_) {
        const std::vector<uint8_t> job = RandomJob(150000, seed++);
        uint32_t sent = 0;
        ASSERT_EQ(s->port->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK)
            << s->printer->AddressText() << " after " << sent << " bytes; events:\n"
            << EventList(s->events);
        EXPECT_EQ(sent, job.size());
        ASSERT_EQ(s->port->Unlock(), MV_OK);
        EXPECT_TRUE(s->JobArrived(job)) << s->printer->AddressText();
        // The job went over a connection made after the resume (on a
        // loaded machine the re-lock may need a second try); none went over
        // the one from before.
        const auto jobs = s->printer->Jobs();
        ASSERT_GE(jobs.size(), 2u);
        for (size_t i = 0; i + 1 < jobs.size(); ++i) EXPECT_EQ(jobs[i].bytes, 0u) << s->printer->AddressText();
        EXPECT_EQ(jobs.back().bytes, job.size()) << s->printer->AddressText();
        EXPECT_EQ(LockEvents(s->events), std::vector<uint32_t>{}) << "the lock was never lost";
    }
    // No printer is held any more: the inhibitor goes.
    EXPECT_TRUE(WaitUntil([&] { return logind_->Held() == 0; }));
}

TEST_F(SuspendResume, DeleteControlDuringAResumeWaitsOnlyForItsOwnPortAndLeavesNoPrinterHeld) {
    ASSERT_NO_FATAL_FAILURE(LockAll());
    ASSERT_NO_FATAL_FAILURE(Suspend());
    Station& rova = *stations_[0];
    Station& zaz = *stations_[1];
    // The ZAZ printer takes the new connection but never confirms it, so
    // the resume's re-lock of that port waits for the confirmation as long
    // as it may; the Rova port was called before it.
    zaz.printer->SetConfirmDelay(printersim::Printer::kNever);
    logind_->Emit(false);
    ASSERT_TRUE(WaitUntil([&] { return zaz.printer->Jobs().size() == 2; })) << "no re-lock began";
    const uint16_t relock = zaz.printer->Jobs()[1].peer.port;

    // Deleting the Rova port does not wait for the other port's re-lock:
    // that connection is still waiting when the call returns (the module
    // closes it when the re-lock gives up).
    EXPECT_EQ(DeleteControl(rova.port), MV_OK);
    rova.port = nullptr;
    EXPECT_EQ(EstablishedTo(zaz.printer->Address(), relock), 1) << "DeleteControl waited for another port's re-lock";

    // Deleting the port whose re-lock runs ends it without a printer held.
    EXPECT_EQ(DeleteControl(zaz.port), MV_OK);
    zaz.port = nullptr;
    EXPECT_EQ(Terminate(), MV_OK);
    initialized_ = false;
    // Nothing of the module runs any more: a printer held now would stay held.
    for (auto& s : stations_) {
        EXPECT_TRUE(s->printer->WaitUntil([&] { return s->printer->ConnectionCount() == 0; }, 20000))
            << s->printer->AddressText() << " is still held";
        EXPECT_EQ(EstablishedTo(s->printer->Address()), 0) << s->printer->AddressText();
    }
}

}  // namespace
