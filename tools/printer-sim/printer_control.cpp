// The control protocol's requests and their replies (Rova only).
#include "printer.h"

#include <algorithm>
#include <cstring>

#include "printer_parts.h"
#include "veldo.h"

namespace printersim {

namespace {

// Turns one control datagram into one reply: it is parsed, a result code and data are picked by
// type and command, and the reply is built, spoiled if a malformed-reply fault is armed, and sent.
// ServeControl uses up the counts that the fault setters store, and works on the same fields
// without taking the lock itself, so its caller has to hold it. The reply data has fixed offsets,
// with numbers stored most significant byte first.
constexpr size_t kIdentificationSize = 64;
constexpr size_t kDeviceInfoSize = 133;
constexpr uint16_t kUnknownQueryResult = 0xF001;
constexpr uint16_t kUnknownCommandResult = 0x1001;

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Byte 0 stays 0 unless busy sets a bit in it; the three words follow at offsets 1, 5 and 9, so
// none may be longer than four bytes.
Bytes Printer::StatusReply() const {
    Bytes r(13, 0);
    std::copy(config_.status.word1.begin(), config_.status.word1.end(), r.begin() + 1);
    std::copy(config_.status.word2.begin(), config_.status.word2.end(), r.begin() + 5);
    std::copy(config_.status.word3.begin(), config_.status.word3.end(), r.begin() + 9);
    // Busy is ORed into the copy, so config_.status keeps its words and they come back unchanged
    // when busy ends.
    if (busy_) {
        // Printers without the extended status report busy in status word 1.
        if (config_.deviceInfoLevel <= 3) r[1] |= 0x08;
        else r[0] |= 0x10;
    }
    return r;
}

void Printer::ServeControl(const uint8_t* bytes, size_t size, const plat::SocketAddress& from, Clock::time_point now) {
    veldo::Message req;
    const veldo::ParseResult pr = veldo::Parse(bytes, size, &req);
    // A datagram that fails to parse leaves before any fault count is touched, and no record of it
    // is kept.
    if (pr != veldo::ParseResult::Ok) {
        Log("control from " + FormatEndpoint(from) + ": ignored " + std::to_string(size) + "-byte datagram, " +
            veldo::ParseResultText(pr));
        return;
    }
    RequestRecord rec;
    rec.when = now;
    rec.proto = Proto::Control;
    rec.from = from;
    rec.type = req.type;
    rec.command = req.command;
    rec.data = req.data;

    Bytes data;
    uint16_t result = 0;
    const bool query = req.type == veldo::kQuery, command = req.type == veldo::kCommand;
    bool known = true;
    // An error answer set for this command: the reply carries it and the
    // command is not carried out.
    uint16_t forced = 0;
    // Looked up by number alone, so a query and a command with the same number share an entry. A
    // count of 0 never runs out; a count of 2 serves this request and the next, then the entry
    // goes.
    auto rf = resultFaults_.find(req.command);
    if (rf != resultFaults_.end()) {
        forced = rf->second.result;
        if (rf->second.count != 0 && --rf->second.count == 0) resultFaults_.erase(rf);
    }
    if (query && req.command == veldo::kIdentification) {
        data.assign(kIdentificationSize, 0);
        // Board text over 32 bytes is cut and shorter text leaves zeros. The 24 firmware
        // characters fill bytes 32 to 55, and the zeros after them end the text.
        std::memcpy(data.data(), config_.board.data(), std::min<size_t>(32, config_.board.size()));
        static const char kFirmware[] = "printer-sim firmware 1.0";
        std::memcpy(data.data() + 32, kFirmware, sizeof kFirmware - 1);
    } else if (query && req.command == veldo::kDeviceInfo) {
        data.assign(kDeviceInfoSize, 0);
        data[0] = 0x01;
        data[1] = config_.deviceInfoLevel;
    } else if (query && req.command == veldo::kStatus) {
        data = StatusReply();
    } else if (command && req.command == veldo::kReset) {
        // A repeated reset does not push resetAt_ back. Only the time is noted here, so this
        // request still goes on to its reply.
        if (forced == 0 && !resetPending_) {
            resetPending_ = true;
            resetAt_ = now + std::chrono::milliseconds(config_.resetDelayMs);
        }
    } else if (query && req.command == veldo::kBufferState) {
        if (config_.readPastCapacity) {
            if (takeIn_.empty()) takeIn_.resize(65536);
            std::vector<uint64_t> ids;
            // The ids are copied first because a connection removed during OnConnectionReadable
            // would break a loop running over connections_ itself.
            for (const Connection& c : connections_) ids.push_back(c.id);
            for (uint64_t connId : ids) OnConnectionReadable(connId, now, takeIn_.data(), takeIn_.size());
        }
        UpdateDrain(now);
        data.assign(8, 0);
        // pending_ has 64 bits and the field 32: without the limit, 0x100000005 would be reported
        // as 5.
        PutBe32(data.data(), static_cast<uint32_t>(std::min<uint64_t>(pending_, 0xFFFFFFFFu)));
        PutBe32(data.data() + 4, config_.capacity);
    } else if (command && req.command == veldo::kSendMode) {
        if (req.data.size() == 1) data = req.data;
        else result = kUnknownCommandResult;
    } else if (command && req.command == veldo::kKeepAlive) {
        // Refreshes every connection, not just those of the sender.
        if (forced == 0)
            for (Connection& c : connections_) c.keepAliveAt = now;
    } else if (query && req.command == veldo::kLockOwner) {
        data.assign(4, 0);
        PutBe32(data.data(), LockOwnerLocked());
    } else {
        known = false;
        result = query ? kUnknownQueryResult : kUnknownCommandResult;
    }
    // Only the code is replaced: a status query with a forced result still carries its 13 data
    // bytes.
    if (forced != 0) result = forced;

    // Adding 0x20 turns an upper-case ASCII letter into its lower-case form, as 'A' (0x41) into
    // 'a' (0x61).
    const char replyType = static_cast<char>(static_cast<uint8_t>(req.type) + 0x20);
    uint32_t replyCommand = req.command;
    std::string note;
    bool stray = false, otherSource = false;
    // Remembered before the count drops: on the last faulted reply malformedCount_ is already 0
    // when the checks after Build run.
    const bool malformedNow = malformedCount_ > 0;
    if (malformedNow) {
        --malformedCount_;
        ++faultedReplies_;
        switch (malformed_) {
        case Malformed::WrongSize:
            // Halves 13 bytes to 6; with 0 or 1 byte, halving would give an empty reply or no
            // change, so one byte is added instead.
            if (data.size() >= 2) data.resize(data.size() / 2);
            else data.push_back(0);
            note = " (wrong size)";
            break;
        case Malformed::WrongCommand:
            replyCommand = req.command + 1;
            note = " (wrong command)";
            break;
        case Malformed::Stray: stray = true; break;
        case Malformed::OtherSource: otherSource = true; break;
        default: break;
        }
    }
    Bytes reply = veldo::Build(replyType, replyCommand, result, data);
    // The remaining kinds patch the finished datagram, so they have to come after Build.
    if (malformedNow && malformed_ == Malformed::WrongMagic) {
        reply[4] = 'X';
        note = " (wrong magic)";
    } else if (malformedNow && malformed_ == Malformed::WrongType) {
        reply[5] = static_cast<uint8_t>(req.type);
        note = " (wrong type)";
    } else if (malformedNow && malformed_ == Malformed::Short) {
        reply.resize(veldo::kHeaderSize - 1);
        note = " (13-byte datagram)";
    } else if (malformedNow && malformed_ == Malformed::LengthBeyond) {
        // Claims 8 bytes more than are there: 13 data bytes are announced as 21, written as 00 15.
        const size_t claimed = data.size() + 8;
        reply[12] = static_cast<uint8_t>(claimed >> 8);
        reply[13] = static_cast<uint8_t>(claimed);
        note = " (length field beyond the datagram)";
    } else if (malformedNow && malformed_ == Malformed::Oversized) {
        // Build cuts data to what fits in 512 bytes; this reply is 600 bytes
        // long and its length field says so.
        const size_t length = 600 - veldo::kHeaderSize;
        // The added bytes are zeros, and the length 586 is written as 02 4A.
        reply.resize(600, 0);
        reply[12] = static_cast<uint8_t>(length >> 8);
        reply[13] = static_cast<uint8_t>(length);
        note = " (600-byte datagram)";
    }
    std::string line = "control from " + FormatEndpoint(from) + ": " + std::string(1, req.type) + " " +
                       Hex32(req.command) + " " + veldo::CommandName(req.command) + (known ? "" : " (unknown)") +
                       " -> result " + std::to_string(result) + ", " + std::to_string(data.size()) + " bytes" + note;
    if (stray) {
        // Flipping the low byte always gives another command number, for example 0x10 becomes
        // 0xEF. This datagram goes out ahead of the real reply.
        const Bytes extra = veldo::Build(replyType, req.command ^ 0x000000FFu, 0, Bytes{0xEE});
        SendNow(Proto::Control, from, extra);
        line += " (after a stray datagram)";
    }
    // This path bypasses SendReply, so it marks the record as answered itself.
    if (otherSource) {
        SendFromOtherSource(from, reply);
        rec.answered = true;
        Log(line + " (from " + FormatAddress(config_.otherSourceAddress) + ")");
        Record(std::move(rec));
        return;
    }
    Log(line);
    // SendReply gets a pointer to rec, so Record, which moves rec away, must come last.
    SendReply(Proto::Control, from, std::move(reply), &rec, now);
    Record(std::move(rec));
}

}  // namespace printersim
