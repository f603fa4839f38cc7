// A scripted channel bundle for the Rova model's tests: a printer that
// answers the control requests from a few fields, and a record of every call
// the model makes, so that exact reply sizes, results and call orders are
// easy to set up and check.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/shared_buffer.h"
#include "device/rova_device.h"
#include "marvane/marvane.h"
#include "net/communicate_ethernet.h"
#include "platform/types.h"

namespace rovatest {

using Bytes = std::vector<uint8_t>;

inline SharedBuffer Buffer(const Bytes& bytes) { return SharedBuffer::Create(bytes.data(), bytes.size()); }
inline Bytes BytesOf(const SharedBuffer& b) { return b.Empty() ? Bytes{} : Bytes(b.Data(), b.Data() + b.Length()); }

struct Reply {
    uint32_t result = MV_OK;
    Bytes data;
};

class FakeBundle : public CCommunicateEthernet {
public:
    FakeBundle() : CCommunicateEthernet(nullptr) {}

    // --- The scripted printer ---
    Bytes ownerBefore{0, 0, 0, 0};  // lock owner while this model has no socket
    // Lock owner replies after Connect, one per query; the last one repeats.
    std::vector<Bytes> ownerAfter{{10, 0, 0, 7}};
    Bytes local{10, 0, 0, 7};            // local address of the TCP socket
    uint32_t hostAddressResult = MV_OK;  // GetHostIPAddress while there is a socket
    uint8_t flags = 0;                   // byte 0 of the status reply
    Bytes words{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t level = 4;
    std::string board = "NV-K100";
    uint32_t pending = 0, capacity = 65536;
    Bytes oidValue{'R', 'O', 'V', 'A'};
    uint32_t oidResult = MV_OK;
    // A result (with no data) for every request of a command.
    std::map<uint32_t, uint32_t> failCommand;
    // Replaces the scripted answer of a command when set; n counts that
    // command's requests from 1.
    std::map<uint32_t, std::function<Reply(int n, const Bytes& data)>> answer;
    uint32_t connectResult = MV_OK, startReceiveResult = MV_OK, sendResult = MV_OK;
    std::atomic<bool> connected{false};
    bool hasSocket = false;
    std::deque<SharedBuffer> received;
    // The system's count of unacknowledged bytes: off (the one query per
    // piece), or on with the count the channel reports.
    bool countsAcknowledged = false;
    std::atomic<uint64_t> unacknowledged{0};

    // --- What the model did ---
    std::vector<std::string> ops;  // "Q03000010", "C03000016", "snmp", "connect", ...
    std::vector<uint32_t> sendTimeouts, sendSizes;
    std::atomic<uint64_t> bytesSent{0};  // what reached the printer

    size_t Count(const std::string& op) const {
        size_t n = 0;
        for (const std::string& o : ops) n += o == op ? 1 : 0;
        return n;
    }
    static std::string Op(uint8_t type, uint32_t command) {
        char text[16];
        std::snprintf(text, sizeof text, "%c%08X", static_cast<char>(type), static_cast<unsigned>(command));
        return text;
    }
    Bytes StatusReply() const {
        Bytes r{flags};
        r.insert(r.end(), words.begin(), words.end());
        return r;
    }

    uint32_t Connect() override {
        ops.push_back("connect");
        if (connectResult != MV_OK) return connectResult;
        connected = true;
        hasSocket = true;
        ownerQueriesAfterConnect = 0;
        return MV_OK;
    }
    uint32_t Disconnect() override {
        ops.push_back("disconnect");
        connected = false;
        hasSocket = false;
        return MV_OK;
    }
    uint32_t StartReceive() override {
        ops.push_back("startReceive");
        return startReceiveResult;
    }
    uint32_t StopReceive() override {
        ops.push_back("stopReceive");
        return MV_OK;
    }
    uint32_t SendOn(uint32_t, uint32_t timeout, const uint8_t*, uint32_t size, uint32_t* written) override {
        ops.push_back("send");
        sendTimeouts.push_back(timeout);
        sendSizes.push_back(size);
        *written = sendResult == MV_OK ? size : 0;
        bytesSent += *written;
        return sendResult;
    }
    bool IsConnected() override { return connected; }
    bool CountsAcknowledged() override { return countsAcknowledged; }
    uint32_t PieceLimit() override { return countsAcknowledged ? 256u * 1024 : 4096u; }
    uint64_t Unacknowledged() override { return unacknowledged; }
    bool GetReceivedData(SharedBuffer* data) override {
        if (received.empty()) return false;
        *data = received.front();
        received.pop_front();
        return true;
    }
    bool TakeReceivedData(SharedBuffer* all) override {
        if (received.empty()) return false;
        SharedBuffer joined;
        for (const SharedBuffer& piece : received) joined = SharedBuffer::Concat(joined, piece);
        received.clear();
        *all = std::move(joined);
        return true;
    }
    uint32_t GetHostIPAddress(uint32_t* address) override {
        if (!hasSocket) return MV_S_LOCKED_BY_OTHER;
        if (hostAddressResult != MV_OK) return hostAddressResult;
        std::memcpy(address, local.data(), 4);
        return MV_OK;
    }
    uint32_t SnmpRequest(uint32_t, const plat::wchar*, SharedBuffer* value, SharedBuffer*) override {
        ops.push_back("snmp");
        if (oidResult == MV_OK && value) *value = Buffer(oidValue);
        return oidResult;
    }
    uint32_t ControlRequest(uint32_t, uint32_t command, uint8_t type, const uint8_t* data, uint32_t size,
                            SharedBuffer* reply) override {
        ops.push_back(Op(type, command));
        const Bytes sent = size ? Bytes(data, data + size) : Bytes{};
        const int n = ++requestCount[command];
        Reply r;
        auto fail = failCommand.find(command);
        auto scripted = answer.find(command);
        if (fail != failCommand.end()) {
            r.result = fail->second;
        } else if (scripted != answer.end()) {
            r = scripted->second(n, sent);
        } else {
            r = Scripted(command, sent);
        }
        if (reply && (r.result == MV_OK || r.result == MV_E_NOT_OPEN)) *reply = Buffer(r.data);
        return r.result;
    }

private:
    Reply Scripted(uint32_t command, const Bytes& sent) {
        Reply r;
        switch (command) {
        case CRovaDevice::kCmdIdentification: {
            r.data.assign(64, 0);
            std::memcpy(r.data.data(), board.data(), board.size() < 64 ? board.size() : 64);
            break;
        }
        case CRovaDevice::kCmdDeviceInfo:
            r.data.assign(133, 0);
            r.data[1] = level;
            break;
        case CRovaDevice::kCmdStatus: r.data = StatusReply(); break;
        case CRovaDevice::kCmdBufferState:
            r.data = {static_cast<uint8_t>(pending >> 24),  static_cast<uint8_t>(pending >> 16),
                      static_cast<uint8_t>(pending >> 8),   static_cast<uint8_t>(pending),
                      static_cast<uint8_t>(capacity >> 24), static_cast<uint8_t>(capacity >> 16),
                      static_cast<uint8_t>(capacity >> 8),  static_cast<uint8_t>(capacity)};
            break;
        case CRovaDevice::kCmdSendMode: r.data = sent; break;
        case CRovaDevice::kCmdLockOwner:
            if (!hasSocket) {
                r.data = ownerBefore;
            } else {
                const size_t i = ownerQueriesAfterConnect++;
                r.data = ownerAfter[i < ownerAfter.size() ? i : ownerAfter.size() - 1];
            }
            break;
        default: break;
        }
        return r;
    }

    std::map<uint32_t, int> requestCount;
    size_t ownerQueriesAfterConnect = 0;
};

}  // namespace rovatest
