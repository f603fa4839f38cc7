/*
 * Gives reliability tests a host that records what ports report, and the means to lose datagrams
 * under them. Recorder is the meeting point: OnEvent stores events and received bytes under one
 * mutex and wakes WaitFor, while the query methods hand out copies taken under that same mutex.
 * The atomics callBack, switches and slowMs add behaviour to each event after it has been stored.
 * DropUdp and DroppedUdp work on one nftables table, which holds both the loss rules and their
 * counters.
 */
#include "reliability/host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "sha256.h"

namespace rel {

std::string AddressText(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

OpenRecord::OpenRecord(uint32_t address, uint32_t family)
    : e2e::OpenRecord(AddressText(address), family, e2e::Timings{100, 150, 2, 150}) {}

// length must not exceed job.size(), since the hash reads that many bytes straight from the
// vector's storage.
std::string PrefixHash(const Bytes& job, size_t length) {
    return printersim::Sha256::Hex(printersim::Sha256::Of(job.data(), length));
}

uint64_t Recorder::OnEvent(uint32_t code, uint32_t, void* info, uint32_t size, void* data) {
    Event e;
    e.code = code;
    if (info != nullptr) e.info = *static_cast<const uint32_t*>(info);
    {
        // The lock ends before the port is called: mutex_ is not recursive, so an event delivered
        // on this thread during such a call would otherwise deadlock here.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        if (code == MV_EVENT_DATA && data != nullptr && size > 0) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            received_.insert(received_.end(), bytes, bytes + size);
        }
    }
    changed_.notify_all();
    IPortControl* port = callBack.load();
    if (port != nullptr) {
        // What a host does from inside its events; none of it may hang or
        // crash. Reads answer; a setting may be refused while a Send holds
        // the port; the teardown calls are refused inside the port's event.
        uint64_t value = 0;
        uint32_t wrong = 0;
        wrong += port->GetProperty(1, MV_PROP_LOCK_STATE, &value) != MV_OK;
        wrong += port->GetProperty(1, MV_PROP_UNSENT_BYTES, &value) != MV_OK;
        port->SetProperty(1, MV_PROP_BUSY_WRITE, 0);
        wrong += port->GetCapability(1, 0, &value) != MV_OK;
        wrong += port->Close() != MV_E_FAILED;
        wrong += port->Unlock() != MV_E_FAILED;
        wrong += DeleteControl(port) != MV_E_FAILED;
        // Seven calls were made, but at most six can count as wrong: the answer to SetProperty is
        // ignored because a refusal is allowed there.
        nested_.fetch_add(7);
        nestedWrong_.fetch_add(wrong);
    }
    port = switches.load();
    if (port != nullptr && (code == MV_EVENT_CHANNEL_ERROR || code == MV_EVENT_DATA)) {
        // A host that pauses its port while it looks at what happened:
        // status polls and receiving off, then on again.
        const uint32_t writes[4][2] = {
            {MV_PROP_STATUS_OFF, 1}, {MV_PROP_RECEIVE_OFF, 1}, {MV_PROP_RECEIVE_OFF, 0}, {MV_PROP_STATUS_OFF, 0}};
        // The switches are undone in reverse order, receiving before status polls. A refused write
        // does not end the loop, so the writes that switch things on again are still tried.
        for (const auto& w : writes) {
            const uint32_t r = port->SetProperty(1, w[0], w[1]);
            switchWrites_.fetch_add(1);
            if (r != MV_OK && r != MV_E_NOT_LOCKED) {
                switchRefused_.fetch_add(1);
                lastRefusal_.store(r);
            }
        }
    }
    const uint32_t slow = slowMs.load();
    if (slow > 0) {
        slowed_.fetch_add(1);
        // mutex_ is not held during the sleep, so tests can read the recorder while the event is
        // held up.
        std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    }
    return 0;
}

std::vector<Event> Recorder::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

Bytes Recorder::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void Recorder::ForgetReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

std::vector<uint32_t> Recorder::LockEvents() const {
    std::vector<uint32_t> out;
    // Events() takes mutex_ itself and returns a copy, so this method must not hold the lock.
    for (const Event& e : Events()) {
        if (e.code == MV_EVENT_LOCK_STATE) out.push_back(e.info);
    }
    return out;
}

size_t Recorder::Count(uint32_t code) const {
    size_t n = 0;
    for (const Event& e : Events()) n += e.code == code ? 1 : 0;
    return n;
}

bool Recorder::WaitFor(uint32_t code, uint32_t info, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The scan covers the whole history, so an event recorded before the call satisfies it at
    // once, and an earlier identical event cannot be told from a new one. A timeout gives false.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Event& e : events_) {
            if (e.code == code && e.info == info) return true;
        }
        return false;
    });
}

uint64_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // strtoull skips the blanks after the label and stops at the unit: "VmRSS:   5120 kB"
        // gives 5120.
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

bool DropUdp(uint32_t address, uint32_t percent) {
    const std::string a = AddressText(address);
    std::string script;
    if (percent == 0) {
        // Adding a table that already exists changes nothing, so the delete succeeds whether or
        // not rules were set.
        script = "add table ip marvane_loss\ndelete table ip marvane_loss\n";
    } else {
        // numgen's range ends at 99: all of them needs no draw.
        const std::string p = percent >= 100 ? "" : " numgen random mod 100 < " + std::to_string(percent);
        // clang-format off
        script = "add table ip marvane_loss\n"
                 "add chain ip marvane_loss out { type filter hook output priority 0; }\n"
                 "add rule ip marvane_loss out ip daddr " + a + " meta l4proto udp" + p + " counter drop\n"
                 "add rule ip marvane_loss out ip saddr " + a + " meta l4proto udp" + p + " counter drop\n";
        // clang-format on
    }
    FILE* nft = popen("nft -f - 2>&1", "w");
    if (nft == nullptr) return false;
    std::fputs(script.c_str(), nft);
    // pclose ends the script's input and waits for nft, so the rules are in force when this
    // returns true.
    return pclose(nft) == 0;
}

uint64_t DroppedUdp() {
    FILE* nft = popen("nft list table ip marvane_loss 2>/dev/null", "r");
    if (nft == nullptr) return 0;
    uint64_t dropped = 0;
    char line[512];
    while (std::fgets(line, sizeof line, nft) != nullptr) {
        const char* at = std::strstr(line, "counter packets ");
        // The sum covers both directions, as each rule has its own counter. 16 is the length of
        // the search text: "counter packets 12 bytes 840" adds 12.
        if (at != nullptr) dropped += std::strtoull(at + 16, nullptr, 10);
    }
    pclose(nft);
    return dropped;
}

}  // namespace rel
