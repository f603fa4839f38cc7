// A simulator with one printer on a loopback address of its own, and the
// small clients that talk to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "client.h"
#include "printer.h"
#include "snmp.h"
#include "support/job_bytes.h"
#include "support/socket_guard.h"
#include "support/socket_send.h"

namespace printersim {

// The printer's address: 127.77.X.5 with X chosen at random per process,
// so that test runs of several build trees at once do not collide; a taken
// address makes StartPrinter choose another X.
inline uint32_t& TestAddressSlot() {
    static uint32_t address = [] {
        std::random_device rd;
        return 0x7F4D0005u | ((rd() % 250 + 2) << 8);
    }();
    return address;
}
inline uint32_t TestAddress() { return TestAddressSlot(); }

class SimTest : public ::testing::Test {
protected:
    void StartPrinter(PrinterConfig config) {
        const bool chosen = config.address == 0;
        std::string error;
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (chosen) config.address = TestAddress();
            printer_ = sim_.AddPrinter(config, &error);
            if (printer_ || !chosen || error.find(std::to_string(plat::sockerr::kAddressInUse)) == std::string::npos)
                break;
            std::random_device rd;
            TestAddressSlot() = 0x7F4D0005u | ((rd() % 250 + 2) << 8);
        }
        if (!printer_ && error.find(std::to_string(plat::sockerr::kAccess)) != std::string::npos)
            GTEST_SKIP() << "binding the printer's ports needs root or a network namespace: " << error;
        ASSERT_NE(printer_, nullptr) << error;
    }
    void StartPrinter() { StartPrinter(PrinterConfig()); }

    // Gets this end's address of a connection to the printer's data port and
    // waits until the printer counts it as its one connection.
    ::testing::AssertionResult CountedConnection(plat::Socket s, plat::SocketAddress* local) {
        if (plat::SocketGetName(s, local) != 0) return ::testing::AssertionFailure() << "no local address";
        if (!printer_->WaitUntil([&] { return printer_->ConnectionCount() == 1; }, 2000))
            return ::testing::AssertionFailure()
                   << "the printer counts " << printer_->ConnectionCount() << " connections";
        return ::testing::AssertionSuccess();
    }

    veldo::Message Ask(char type, uint32_t command, const Bytes& data = {}) {
        veldo::Message reply;
        EXPECT_TRUE(client_.Control(printer_->Address(), type, command, data, &reply)) << std::hex << command;
        return reply;
    }

    Simulator sim_;
    Printer* printer_ = nullptr;
    UdpClient client_;
};

inline uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

const snmp::Oid kSysDescrColumn = {1, 3, 6, 1, 2, 1, 1, 1};

// Reads what the printer sends within timeoutMs; -1 on error, 0 on end.
inline int64_t ReceiveSome(plat::Socket s, Bytes* out, uint32_t timeoutMs) {
    if (plat::SocketWaitReadable(s, timeoutMs) != 1) return -2;
    uint8_t buffer[4096];
    const int64_t n = plat::SocketReceive(s, buffer, sizeof buffer, false);
    if (n > 0) out->insert(out->end(), buffer, buffer + n);
    return n;
}

using testsupport::SendAll;

using testsupport::RandomJob;
using testsupport::SocketGuard;

}  // namespace printersim
