// What the reliability tests share: a host that drives ports only through the
// public interface (open records, an event receiver that records, job
// bytes with known hashes) and the test network's printers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/printer_host.h"
#include "marvane/marvane.h"
#include "support/job_bytes.h"
#include "support/test_network.h"

namespace rel {

using Bytes = std::vector<uint8_t>;

// 10.77.0.n in host order.
constexpr uint32_t TestAddress(uint32_t n) { return 0x0A4D0000u | n; }
std::string AddressText(uint32_t address);
using testsupport::InsideTestNetwork;

// An open record with intervals shorter still than the end-to-end tests',
// and two failures before a state counts, so that a fault shows within a
// second and one lost reply does not.
struct OpenRecord : e2e::OpenRecord {
    OpenRecord(uint32_t address, uint32_t family);
};

// Job bytes (testsupport::RandomJob): byte i of job seed is fixed, so a
// prefix can be hashed again.
std::string PrefixHash(const Bytes& job, size_t length);

struct Event {
    uint32_t code = 0;
    uint32_t info = 0;  // first word of info, when given
};

// The host's receiver. It records every event and appends received data to
// one stream. Optionally it is slow, calls back into its port from inside
// the event (the calls a host makes there: properties, capability, and the
// teardown calls that must be refused there), or pauses its port from
// inside channel-error and data events (switches 3 and 2 off and on again).
class Recorder : public IPortEventReceiver {
public:
    uint64_t OnEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) override;

    std::vector<Event> Events() const;
    Bytes Received() const;
    // Starts the received stream anew (for a printer's stream that starts again).
    void ForgetReceived();
    std::vector<uint32_t> LockEvents() const;
    bool WaitFor(uint32_t code, uint32_t info, uint32_t timeoutMs) const;
    size_t Count(uint32_t code) const;
    // Nested calls made so far, and those that got a wrong answer (a
    // property read that failed, a teardown call that was not refused).
    uint64_t NestedCalls() const { return nested_.load(); }
    uint64_t NestedWrong() const { return nestedWrong_.load(); }
    // Switch writes made from inside events, and those answered with
    // anything but 0 (or 0x80000005 once the port no longer holds the printer).
    uint64_t SwitchWrites() const { return switchWrites_.load(); }
    uint64_t SwitchRefused() const { return switchRefused_.load(); }
    uint32_t LastSwitchRefusal() const { return lastRefusal_.load(); }
    // Events the slow receiver held up.
    uint64_t SlowedEvents() const { return slowed_.load(); }

    std::atomic<uint32_t> slowMs{0};
    std::atomic<IPortControl*> callBack{nullptr};
    std::atomic<IPortControl*> switches{nullptr};

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    Bytes received_;
    std::atomic<uint64_t> nested_{0};
    std::atomic<uint64_t> nestedWrong_{0};
    std::atomic<uint64_t> switchWrites_{0};
    std::atomic<uint64_t> switchRefused_{0};
    std::atomic<uint32_t> lastRefusal_{0};
    std::atomic<uint64_t> slowed_{0};
};

// Resident memory of this process in KiB (0 when unknown).
uint64_t ResidentKiB();

// nftables in the test namespace: drops this share (percent) of UDP
// datagrams to and from address; 0 removes the rule. False when nft fails.
// What leaves this computer is dropped on output, so that at 100 percent a
// send to the printer fails at once.
bool DropUdp(uint32_t address, uint32_t percent);
// Datagrams the rule has dropped so far (0 without the rule).
uint64_t DroppedUdp();

}  // namespace rel
