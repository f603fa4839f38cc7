// A simulator with one printer on a loopback address of its own, and the
// small clients that talk to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client.h"
#include "printer.h"

namespace printersim {

// Addresses of 127.77.7.0/24 are used only by these tests.
constexpr uint32_t kTestAddress = 0x7F4D0705u;  // 127.77.7.5
constexpr uint32_t kLoopback = 0x7F000001u;

class SimTest : public ::testing::Test {
protected:
    void StartPrinter(PrinterConfig config) {
        if (config.address == 0) config.address = kTestAddress;
        std::string error;
        printer_ = sim_.AddPrinter(config, &error);
        if (!printer_ && error.find(std::to_string(plat::sockerr::kAccess)) != std::string::npos)
            GTEST_SKIP() << "binding the printer's ports needs root or a network namespace: " << error;
        ASSERT_NE(printer_, nullptr) << error;
    }
    void StartPrinter() { StartPrinter(PrinterConfig()); }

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

// Closes a socket at the end of a scope.
struct SocketGuard {
    plat::Socket s;
    explicit SocketGuard(plat::Socket socket) : s(socket) {}
    ~SocketGuard() {
        if (s != plat::kInvalidSocket) plat::SocketClose(s);
    }
};

}  // namespace printersim
