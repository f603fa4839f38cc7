// Channels whose system calls a test can make fail.
// They reach the failure paths that a loopback peer cannot bring about.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "net/ethernet_tcp.h"
#include "net/ethernet_udp.h"
#include "net/ethernet_vesk.h"
#include "platform/socket.h"

namespace nettest {

// Counts the receive thread's waits and can make them fail.
class CountingTcp : public CEthernetTCP {
public:
    using CEthernetTCP::CEthernetTCP;
    // The receive thread calls into this object: it ends before the object.
    ~CountingTcp() override { Disconnect(); }
    std::atomic<uint32_t> waits{0};
    std::atomic<bool> failWaits{false};

protected:
    int WaitReadable(plat::Socket s, uint32_t timeoutMs, uint32_t* error) override {
        ++waits;
        if (failWaits) {
            *error = plat::sockerr::kNotSocket;
            return -1;
        }
        return CEthernetTCP::WaitReadable(s, timeoutMs, error);
    }
};

// A closing drain with a short bound, for a printer that never closes.
class ShortDrainTcp : public CEthernetTCP {
public:
    using CEthernetTCP::CEthernetTCP;

protected:
    uint32_t DrainBoundMs() const override { return 200; }
};

// The receive thread waits on the socket without a time limit: only the
// wake-up of StopReceive can end such a wait.
class UnboundedWaitTcp : public CEthernetTCP {
public:
    using CEthernetTCP::CEthernetTCP;
    ~UnboundedWaitTcp() override { Disconnect(); }

protected:
    int WaitReadable(plat::Socket s, uint32_t, uint32_t* error) override {
        return CEthernetTCP::WaitReadable(s, plat::kInfinite, error);
    }
};

// The receive thread stays a while after its body has ended (after a
// receive failure cleared `connected`), as a thread may that is still
// writing its end record.
class LingeringTcp : public CEthernetTCP {
public:
    using CEthernetTCP::CEthernetTCP;
    ~LingeringTcp() override { Disconnect(); }
    uint32_t ReceiveThread() override {
        const uint32_t r = CEthernetTCP::ReceiveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return r;
    }
};

// Fails one of the socket options of Connect.
class FailingOptionTcp : public CEthernetTCP {
public:
    using CEthernetTCP::CEthernetTCP;
    int failing = 0;

protected:
    uint32_t SetSocketOption(plat::Socket s, int level, int name, int value) override {
        if (name == failing) return plat::sockerr::kNoBuffers;
        return CEthernetTCP::SetSocketOption(s, level, name, value);
    }
};

// Fails one of the buffer options of a request channel's Open and keeps
// the size each option was set to.
template <class Channel>
class FailingOption : public Channel {
public:
    using Channel::Channel;
    int failing = 0;
    std::map<int, int> sizes;

protected:
    uint32_t SetSocketOption(int level, int name, int value) override {
        EXPECT_EQ(level, plat::sockopt::kSolSocket);
        if (name == failing) return plat::sockerr::kNoBuffers;
        sizes[name] = value;
        return Channel::SetSocketOption(level, name, value);
    }
};

// Makes the next receives fail with a chosen error and counts reopens.
class FailingReceiveUdp : public CEthernetUDP {
public:
    using CEthernetUDP::CEthernetUDP;
    int failures = 0;  // the next this many receives fail
    uint32_t error = plat::sockerr::kConnectionReset;
    int reopens = 0;
    uint32_t Reopen() override {
        ++reopens;
        return CEthernetUDP::Reopen();
    }

protected:
    int64_t ReceiveFrom(uint8_t* buffer, size_t length, plat::SocketAddress* from, uint32_t* e) override {
        if (failures > 0) {
            --failures;
            *e = error;
            return -1;
        }
        return CEthernetUDP::ReceiveFrom(buffer, length, from, e);
    }
};

}  // namespace nettest
