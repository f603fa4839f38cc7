// What the tests that print to simulated printers on the test network share,
// on Linux and under Wine: the host's open record for one printer, and waits
// on what the host sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "marvane/marvane.h"
#include "platform/socket.h"
#include "port/test_port.h"
#include "support/wait_until.h"

namespace e2e {

// The record's timing values: short, so that a fault shows within a second.
struct Timings {
    uint32_t statusInterval = 200;
    uint32_t requestTimeout = 300;
    uint32_t failures = 1;  // each of the four busy and offline thresholds
    uint32_t probeTimeout = 200;
};

// The port tests' open record for a printer's address, with these timings.
struct OpenRecord : porttest::OpenRecord {
    OpenRecord(const std::string& addressText, uint32_t family, const Timings& t = Timings())
        : porttest::OpenRecord(addressText, family, t.statusInterval) {
        ethernet.requestTimeout = t.requestTimeout;
        SetFailures(t.failures);
        ethernet.probeTimeout = t.probeTimeout;
    }
};

using testsupport::WaitUntil;

// One line to a printer-sim control socket on 127.0.0.1:port, sent from s;
// the answer without its line end, or "" when none came within timeoutMs.
// An answer that came after its command had given up would be taken for
// this one's: what is queued is dropped first.
inline std::string SimulatorCommand(plat::Socket s, uint16_t port, const std::string& line, uint32_t timeoutMs) {
    const plat::SocketAddress to{0x7F000001u, port};
    std::vector<char> buffer(65536);
    plat::SocketAddress from;
    while (plat::SocketWaitReadable(s, 0) == 1) {
        if (plat::SocketReceiveFrom(s, buffer.data(), buffer.size(), &from) < 0) break;
    }
    if (plat::SocketSendTo(s, line.data(), line.size(), to) != static_cast<int64_t>(line.size())) return "";
    if (plat::SocketWaitReadable(s, timeoutMs) != 1) return "";
    const int64_t n = plat::SocketReceiveFrom(s, buffer.data(), buffer.size(), &from);
    if (n <= 0) return "";
    std::string answer(buffer.data(), static_cast<size_t>(n));
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
}

// The info words of the recorder's events with this code, in order.
template <typename Recorder>
std::vector<uint32_t> Codes(Recorder& r, uint32_t code) {
    std::vector<uint32_t> out;
    for (const auto& e : r.Events()) {
        if (e.code == code) out.push_back(e.info);
    }
    return out;
}

// True when wanted appears in seen in this order (other values may lie between).
inline bool InOrder(const std::vector<uint32_t>& seen, const std::vector<uint32_t>& wanted) {
    size_t i = 0;
    for (uint32_t v : seen) {
        if (i < wanted.size() && v == wanted[i]) ++i;
    }
    return i == wanted.size();
}

}  // namespace e2e
