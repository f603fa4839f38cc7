// Runs under Wine inside the namespace of scripts/wine-netns-run.sh: the
// namespace's own addresses work for Winsock, which they only do when the
// wineserver is inside that namespace too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/socket.h"

namespace {

constexpr uint32_t kFirst = 0x0A4D0001u;   // 10.77.0.1
constexpr uint32_t kSecond = 0x0A4D0002u;  // 10.77.0.2

class WineNetns : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked first, so a run outside the script stops before it opens any socket.
        ASSERT_NE(std::getenv("PRINTER_SIM_NETNS"), nullptr) << "runs only inside scripts/wine-netns-run.sh";
        ASSERT_EQ(plat::SocketStartup(), 0);
    }
    void TearDown() override {
        for (plat::Socket s : sockets_) plat::SocketClose(s);
    }
    // Port 0 lets the system pick a free port. EXPECT is used here because ASSERT only compiles in
    // functions that return void.
    plat::Socket BoundUdp(uint32_t address) {
        const plat::Socket s = plat::SocketOpenUdp();
        EXPECT_NE(s, plat::kInvalidSocket);
        // Stored before the bind, so TearDown closes the socket even when the bind fails.
        sockets_.push_back(s);
        EXPECT_EQ(plat::SocketBind(s, {address, 0}), 0) << "error " << plat::SocketLastError();
        return s;
    }
    std::vector<plat::Socket> sockets_;
};

TEST_F(WineNetns, DatagramsTravelBetweenTheNamespaceAddresses) {
    const plat::Socket receiver = BoundUdp(kFirst);
    const plat::Socket sender = BoundUdp(kSecond);
    plat::SocketAddress local;
    // The port was picked at bind time, so the sender's target has to be read back from the
    // socket.
    ASSERT_EQ(plat::SocketGetName(receiver, &local), 0);
    ASSERT_EQ(local.address, kFirst);

    const char message[] = "inside";
    // sizeof counts the closing zero: 7 bytes travel, and the receiver can compare the buffer as a
    // C string.
    ASSERT_EQ(plat::SocketSendTo(sender, message, sizeof message, local), static_cast<int64_t>(sizeof message));
    ASSERT_EQ(plat::SocketWaitReadable(receiver, 30000), 1);
    char buffer[64] = {};
    plat::SocketAddress from;
    ASSERT_EQ(plat::SocketReceiveFrom(receiver, buffer, sizeof buffer, &from), static_cast<int64_t>(sizeof message));
    EXPECT_STREQ(buffer, message);
}

}  // namespace
