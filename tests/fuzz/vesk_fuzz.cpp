// Drives the control protocol's reply handling with arbitrary datagrams: the
// header check of every datagram, and a whole request whose replies are the
// fuzzer's datagrams in order. A model of the protocol written here decides
// which datagram is the reply (the first well-formed one with the request's
// command and the request's type plus 0x20); the channel must take exactly
// that one, hand back exactly its data and classify its result the same way.
//
// Input: command u32, type u8, then datagrams, each as length u16, flags u8
// and the bytes (flags bit 0 writes the protocol's magic over the first five
// bytes, bit 1 the request's reply type and command, bit 2 a data length that
// fits; they let the fuzzer reach the matching paths quickly).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "net/ethernet_vesk.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

uint32_t GetU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

struct Model {
    bool wellFormed = false;
    uint8_t type = 0;
    uint32_t command = 0;
    uint16_t result = 0;
    std::vector<uint8_t> data;
};

// The datagram as the protocol defines it: 14..512 bytes, "VELDO", and the
// data length within the datagram.
Model Read(const std::vector<uint8_t>& d) {
    Model m;
    if (d.size() < 14 || d.size() > 512 || std::memcmp(d.data(), "VELDO", 5) != 0) return m;
    const uint16_t length = GetU16(d.data() + 12);
    if (14u + length > d.size()) return m;
    m.wellFormed = true;
    m.type = d[5];
    m.command = GetU32(d.data() + 6);
    m.result = GetU16(d.data() + 10);
    m.data.assign(d.begin() + 14, d.begin() + 14 + length);
    return m;
}

// The channel with the network replaced by a queue of datagrams.
class ScriptedVesk : public CEthernetVesk {
public:
    explicit ScriptedVesk(std::deque<std::vector<uint8_t>> replies)
        : CEthernetVesk(nullptr), replies_(std::move(replies)) {
        ethernet_.requestTimeout = 1000;
        params_.ethernet = &ethernet_;
        settings_ = &params_;
    }
    ~ScriptedVesk() override { settings_ = nullptr; }

    uint32_t Exchange(uint32_t, const uint8_t* data, uint32_t size, SharedBuffer* reply) override {
        sent_.assign(data, data + size);
        return reply ? Next(reply) : MV_OK;
    }
    uint32_t ReceivePacket(uint32_t, SharedBuffer* reply) override { return Next(reply); }

    size_t Taken() const { return taken_; }
    const std::vector<uint8_t>& Sent() const { return sent_; }

private:
    uint32_t Next(SharedBuffer* reply) {
        if (replies_.empty()) return MV_E_TIMEOUT;
        *reply = SharedBuffer::Create(replies_.front().data(), replies_.front().size());
        replies_.pop_front();
        ++taken_;
        return MV_OK;
    }

    std::deque<std::vector<uint8_t>> replies_;
    size_t taken_ = 0;
    std::vector<uint8_t> sent_;
    EthernetOpenParams ethernet_{};
    PortOpenParams params_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 5) return 0;
    const uint32_t command = GetU32(input);
    const uint8_t type = input[4];
    const uint8_t wanted = static_cast<uint8_t>(type + 0x20);
    size_t at = 5;
    std::deque<std::vector<uint8_t>> datagrams;
    while (at + 3 <= size && datagrams.size() < 64) {
        size_t length = GetU16(input + at);
        const uint8_t flags = input[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        std::vector<uint8_t> d(input + at, input + at + length);
        at += length;
        if ((flags & 1) && d.size() >= 5) std::memcpy(d.data(), "VELDO", 5);
        if ((flags & 2) && d.size() >= 10) {
            d[5] = wanted;
            for (int i = 0; i < 4; ++i) d[6 + i] = static_cast<uint8_t>(command >> (24 - 8 * i));
        }
        if ((flags & 4) && d.size() >= 14) {
            const size_t fit = d.size() - 14;
            d[12] = static_cast<uint8_t>(fit >> 8);
            d[13] = static_cast<uint8_t>(fit);
        }
        datagrams.push_back(std::move(d));
    }

    // Every datagram's header check against the model.
    {
        ScriptedVesk channel({});
        for (const std::vector<uint8_t>& d : datagrams) {
            const SharedBuffer packet = SharedBuffer::Create(d.data(), d.size());
            if (!d.empty() && packet.Empty()) return 0;  // no memory for the copy
            uint8_t t = 0;
            uint32_t c = 0, r = 0, n = 0;
            const uint8_t* data = nullptr;
            const Model m = Read(d);
            const bool ok = channel.VeskExtract(command, &packet, &t, &c, &r, &n, &data);
            Check(ok == m.wellFormed);
            if (!ok) continue;
            Check(t == m.type && c == m.command && r == m.result && n == m.data.size());
            Check(data == packet.Data() + 14);
            Check(n == 0 || std::memcmp(data, m.data.data(), n) == 0);
        }
    }

    // A request whose replies are the datagrams, in order.
    size_t expected = datagrams.size();
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const Model m = Read(datagrams[i]);
        if (m.wellFormed && m.command == command && m.type == wanted) {
            expected = i;
            break;
        }
    }
    ScriptedVesk channel(datagrams);
    SharedBuffer reply;
    const uint8_t requestData[3] = {1, 2, 3};
    const uint32_t r = channel.SendReceive(60000, command, type, requestData, sizeof requestData, &reply);

    // The request itself: header, command, type, no result, the data.
    const std::vector<uint8_t>& sent = channel.Sent();
    Check(sent.size() == 14 + sizeof requestData);
    const Model request = Read(sent);
    Check(request.wellFormed && request.type == type && request.command == command && request.result == 0);
    Check(request.data == std::vector<uint8_t>(requestData, requestData + sizeof requestData));

    if (expected == datagrams.size()) {
        Check(r == MV_E_TIMEOUT);
        Check(channel.Taken() == datagrams.size());
        return 0;
    }
    const Model m = Read(datagrams[expected]);
    Check(channel.Taken() == expected + 1);
    const uint32_t limit = type == 'Q' ? 0xF000u : 0x1000u;
    Check(r == (m.result >= limit ? MV_E_NOT_OPEN : MV_OK));
    Check(reply.Length() == m.data.size());
    Check(m.data.empty() || std::memcmp(reply.Data(), m.data.data(), m.data.size()) == 0);
    return 0;
}
