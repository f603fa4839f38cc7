// Hosts that call into their port from inside its events, and that close a
// port while a call is under way on another thread, against simulated
// printers of both families on the test network. Every case runs under a
// watchdog: a call that hangs ends the test process with a message instead
// of blocking the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/job_arrived.h"
#include "e2e/printer_host.h"
#include "marvane/marvane.h"
#include "port/test_port.h"
#include "printer.h"
#include "sha256.h"
#include "support/job_bytes.h"
#include "support/test_network.h"
#include "support/watchdog.h"

namespace {

using e2e::Codes;
using e2e::WaitUntil;
using porttest::Recorder;
using printersim::Family;
using testsupport::Watchdog;

constexpr uint32_t kPrinter = 0x0A4D0006u;  // 10.77.0.6
const char kPrinterText[] = "10.77.0.6";

// nftables rules of this test in the test namespace; empty rules remove them.
bool Filter(const std::string& rules) {
    std::string script = "add table ip marvane_host_calls\ndelete table ip marvane_host_calls\n";
    if (!rules.empty()) script += "table ip marvane_host_calls {\n" + rules + "}\n";
    FILE* nft = popen("nft -f - 2>&1", "w");
    if (nft == nullptr) return false;
    std::fputs(script.c_str(), nft);
    return pclose(nft) == 0;
}

// The host's datagrams to the printer fail in sendto (EPERM): the printer's
// control and SNMP ports are unreachable, and every poll raises a channel error.
const std::string kUdpUnreachable = std::string("  chain out { type filter hook output priority 0; ip daddr ") +
                                    kPrinterText + " meta l4proto udp drop; }\n";
// Connects to the printer's data port get no answer at all.
const std::string kTcpSilent = std::string("  chain in { type filter hook input priority 0; ip daddr ") + kPrinterText +
                               " tcp dport 9100 drop; }\n";

using testsupport::RandomJob;

class HostCalls : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_TEST_NETWORK();
        printersim::PrinterConfig c;
        c.family = GetParam();
        c.address = kPrinter;
        std::string error;
        printer_ = sim_.AddPrinter(c, &error);
        ASSERT_NE(printer_, nullptr) << error;
        // One receiver for the whole test: what it does inside an event is
        // chosen by mode_.
        events_.onEvent = [this](const Recorder::Event& e) { React(e); };
        ASSERT_EQ(Initialize(nullptr), MV_OK);
        ASSERT_EQ(CreateControl(&events_, &port_), MV_OK);
    }
    void TearDown() override {
        Filter("");
        mode_ = Mode::None;
        if (port_ != nullptr) {
            Watchdog watchdog("DeleteControl and Terminate", 30000);
            EXPECT_EQ(DeleteControl(port_), MV_OK);
            EXPECT_EQ(Terminate(), MV_OK);
        }
    }
    void OpenAndLock() {
        ASSERT_EQ(port_->Open(&open_.record, 0x21), MV_OK);
        ASSERT_EQ(port_->Lock(), MV_OK);
    }
    // Unlock, Close and DeleteControl, each answering 0, none hanging.
    void EndEverything() {
        Watchdog watchdog("Unlock, Close, DeleteControl and Terminate", 30000);
        EXPECT_EQ(port_->Unlock(), MV_OK);
        EXPECT_EQ(port_->Close(), MV_OK);
        EXPECT_EQ(DeleteControl(port_), MV_OK);
        port_ = nullptr;
        EXPECT_EQ(Terminate(), MV_OK);
    }
    bool JobArrived(const std::vector<uint8_t>& job) { return e2e::JobArrived(*printer_, job); }
    // A whole job on the locked port, then Unlock: the printer holds it.
    void PrintOneJob(size_t size) {
        const std::vector<uint8_t> job = RandomJob(size, 1);
        uint32_t sent = 0;
        ASSERT_EQ(port_->Send(1, 0xFFFFFFFFu, job.data(), static_cast<uint32_t>(job.size()), &sent), MV_OK);
        EXPECT_EQ(sent, job.size());
        ASSERT_EQ(port_->Unlock(), MV_OK);
        EXPECT_TRUE(JobArrived(job));
    }
    bool Rova() const { return GetParam() == Family::Rova; }
    void CutUnansweredRawRequest(bool deleteControl);

    enum class Mode {
        None,
        // Every channel-error event and the first data event write both switches to 1.
        SwitchesOnChannelError,
        // The first channel-error event waits 1.5 s, then writes the status switch.
        LateStatusSwitchOnChannelError,
        // The first status event is handed to another thread, which reads a
        // property; the event returns once it has.
        ForwardFirstStatus,
    };
    void React(const Recorder::Event& e) {
        switch (mode_.load()) {
        case Mode::None: return;
        case Mode::SwitchesOnChannelError:
            // Data: only the first event (the test switches back on after it).
            if (e.code != MV_EVENT_CHANNEL_ERROR && (e.code != MV_EVENT_DATA || dataNested_.load() > 0)) return;
            for (uint32_t id : {MV_PROP_STATUS_OFF, MV_PROP_RECEIVE_OFF}) {
                const uint32_t r = port_->SetProperty(1, id, 1);
                if (r != MV_OK) answer_ = r;
            }
            ++(e.code == MV_EVENT_DATA ? dataNested_ : nested_);
            return;
        case Mode::LateStatusSwitchOnChannelError:
            if (e.code != MV_EVENT_CHANNEL_ERROR || nested_.load() > 0) return;
            // Long enough for a status poll to find the printer offline
            // and drop the connection meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            answer_ = port_->SetProperty(1, MV_PROP_STATUS_OFF, 1);
            ++nested_;
            return;
        case Mode::ForwardFirstStatus:
            if (e.code != MV_EVENT_STATUS || nested_.load() > 0) return;
            std::thread([this] {
                uint64_t value = 0;
                answer_ = port_->GetProperty(1, MV_PROP_LOCK_STATE, &value);
            }).join();
            ++nested_;
            return;
        }
    }
    std::atomic<Mode> mode_{Mode::None};
    std::atomic<int> nested_{0};
    std::atomic<int> dataNested_{0};
    std::atomic<uint32_t> answer_{MV_OK};

    printersim::Simulator sim_;
    printersim::Printer* printer_ = nullptr;
    e2e::OpenRecord open_{kPrinterText, GetParam() == Family::Rova ? MV_FAMILY_ROVA : MV_FAMILY_ZAZ};
    Recorder events_;
    IPortControl* port_ = nullptr;
};

// The receiver switches the status polls and the receiving off from inside
// a data event and from inside the channel-error events of polls whose
// datagrams cannot be sent (the status thread delivers them, and a later
// poll would wait for the very thread that writes the switch).
TEST_P(HostCalls, SwitchesWrittenInsideChannelErrorEventsReturnAndTheHostCanStillEnd) {
    OpenAndLock();
    mode_ = Mode::SwitchesOnChannelError;
    {
        Watchdog watchdog("the data event", 30000);
        ASSERT_TRUE(printer_->SendData({'d', 'a', 't', 'a'}));
        EXPECT_TRUE(WaitUntil([&] { return dataNested_.load() > 0; }, std::chrono::seconds(10)))
            << "no data event came";
        EXPECT_EQ(answer_.load(), MV_OK);
        // Both switches back to 0 (outside events: the receive thread runs again).
        EXPECT_EQ(port_->SetProperty(1, MV_PROP_STATUS_OFF, 0), MV_OK);
        EXPECT_EQ(port_->SetProperty(1, MV_PROP_RECEIVE_OFF, 0), MV_OK);
    }
    {
        Watchdog watchdog("the status thread's event", 30000);
        ASSERT_TRUE(Filter(kUdpUnreachable)) << "nft failed";
        EXPECT_TRUE(WaitUntil([&] { return nested_.load() > 0; }, std::chrono::seconds(10)))
            << "no channel-error event came";
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // unreachable for 3 s
        ASSERT_TRUE(Filter(""));
    }
    EXPECT_EQ(answer_.load(), MV_OK);
    uint64_t value = 0;
    EXPECT_EQ(port_->GetProperty(1, MV_PROP_STATUS_OFF, &value), MV_OK);
    EXPECT_EQ(value, 1u);
    EndEverything();
}

// The printer resets the connection and stops answering its polls: the
// receive thread's channel-error event writes the status switch while the
// status thread, having found the printer offline, waits in dropping the
// connection for that receive thread to end.
TEST_P(HostCalls, StatusSwitchWrittenOnTheReceiveThreadWhileTheStatusThreadDropsTheConnection) {
    OpenAndLock();
    PrintOneJob(50000);
    ASSERT_EQ(port_->Lock(), MV_OK);
    answer_ = 0xDEADBEEFu;
    mode_ = Mode::LateStatusSwitchOnChannelError;
    {
        Watchdog watchdog("the receive thread's event", 30000);
        printer_->SetOffline(printersim::Offline::UdpOnly);
        printer_->ResetConnection();
        EXPECT_TRUE(WaitUntil([&] { return nested_.load() > 0; }, std::chrono::seconds(10)))
            << "no channel-error event came";
    }
    EXPECT_EQ(answer_.load(), MV_OK);
    printer_->SetOffline(printersim::Offline::None);
    EndEverything();
}

// Close or DeleteControl on one thread cuts a raw request that waits for
// an answer on another, with the host's time-out of 20 s; the status polls
// go on meanwhile through their own sockets.
void HostCalls::CutUnansweredRawRequest(bool deleteControl) {
    OpenAndLock();
    // Bytes that are neither a control request nor an SNMP message, to the
    // family's own status port: the printer never answers them.
    const uint16_t port = Rova() ? 3289 : 161;
    // clang-format off
    std::vector<uint8_t> request = {static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0x20, 0x4E, 0, 0,
                                    'n', 'o', 'i', 's', 'e'};  // 20000 ms
    // clang-format on
    std::atomic<uint32_t> raw{0xDEADBEEFu};
    std::thread host([&] {
        uint8_t reply[64];
        uint32_t length = 0;
        raw = port_->ExtendFunction(0, 1, request.data(), static_cast<uint32_t>(request.size()), reply, sizeof reply,
                                    &length);
    });
    // The printer stops answering: the polls see it while the request waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    printer_->SetOffline(printersim::Offline::UdpOnly);
    EXPECT_TRUE(WaitUntil([&] { return e2e::InOrder(Codes(events_, MV_EVENT_STATUS), {MV_STATUS_OFFLINE}); },
                          std::chrono::seconds(10)));
    EXPECT_EQ(raw.load(), 0xDEADBEEFu) << "the raw request ended before Close";
    {
        Watchdog watchdog("Close or DeleteControl during a raw request", 15000);
        if (deleteControl) {
            EXPECT_EQ(DeleteControl(port_), MV_OK);
            port_ = nullptr;
            EXPECT_EQ(Terminate(), MV_OK);
        } else {
            EXPECT_EQ(port_->Close(), MV_OK);
        }
        host.join();
    }
    EXPECT_EQ(raw.load(), MV_E_CANCELLED);
}

TEST_P(HostCalls, CloseCutsAnUnansweredRawRequestWhileTheStatusPollsGoOn) { CutUnansweredRawRequest(false); }

TEST_P(HostCalls, DeleteControlCutsAnUnansweredRawRequest) { CutUnansweredRawRequest(true); }

// A Lock whose connect gets no answer (the system's connect time-out is far
// longer than the watchdog) is cut by Close on another thread.
TEST_P(HostCalls, CloseCutsALockConnectingToASilentPrinter) {
    ASSERT_EQ(port_->Open(&open_.record, 0x21), MV_OK);
    ASSERT_TRUE(Filter(kTcpSilent)) << "nft failed";
    std::atomic<uint32_t> lock{0xDEADBEEFu};
    std::thread host([&] { lock = port_->Lock(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        Watchdog watchdog("Close during a Lock", 15000);
        EXPECT_EQ(port_->Close(), MV_OK);
        host.join();
    }
    EXPECT_EQ(lock.load(), MV_E_CANCELLED);
    EXPECT_EQ(printer_->ConnectionCount(), 0u);
    // The port opens again and locks once the printer answers.
    ASSERT_TRUE(Filter(""));
    OpenAndLock();
    PrintOneJob(20000);
}

// Open's first status event reaches a receiver that hands it to another
// thread and waits for it: that thread reads a property of the port.
TEST_P(HostCalls, OpenDeliversItsFirstEventWithTheLocksReleased) {
    answer_ = 0xDEADBEEFu;
    mode_ = Mode::ForwardFirstStatus;
    {
        Watchdog watchdog("Open", 15000);
        ASSERT_EQ(port_->Open(&open_.record, 0x21), MV_OK);
    }
    // Delivered before Open returned.
    EXPECT_EQ(nested_.load(), 1);
    EXPECT_EQ(answer_.load(), MV_OK);
    ASSERT_EQ(port_->Lock(), MV_OK);
    PrintOneJob(20000);
}

INSTANTIATE_TEST_SUITE_P(Families, HostCalls, ::testing::Values(Family::Rova, Family::Zaz),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return info.param == Family::Rova ? "Rova" : "Zaz";
                         });

}  // namespace
