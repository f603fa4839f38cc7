/*
 * Builds the query datagrams of a search and decodes their replies. The SNMP builders return the
 * bytes together with the request-id, which the caller must keep and pass to the matching reader;
 * a reply with another id counts as no answer. The readers report an answer separately from its
 * content, so a device that replies with an error still counts as present. The identification
 * query carries no such id and is matched by its type and command.
 */
#include "probes.h"

#include "net/ethernet_vesk.h"
#include "platform/text.h"
#include "snmp/snmp_codec.h"

namespace discovery {

namespace {

// These names stop short of the instance, so a GetNext on them yields the .0 instance that holds
// the value.
const char* const kSysDescr = "1.3.6.1.2.1.1.1";
const char* const kSysObjectId = "1.3.6.1.2.1.1.2";
const char* const kTcpConnState = "1.3.6.1.2.1.6.13.1.1";
constexpr uint32_t kIdentificationCommand = 0x00000000;
constexpr uint8_t kQuery = 'Q';

SharedBuffer Oid(const std::string& dotted) { return SnmpMakeOid(plat::Utf8ToWide(dotted).c_str()); }

std::string ListenerPrefix(uint32_t localAddress) {
    return std::string(kTcpConnState) + "." + std::to_string(localAddress >> 24) + "." +
           std::to_string((localAddress >> 16) & 255u) + "." + std::to_string((localAddress >> 8) & 255u) + "." +
           std::to_string(localAddress & 255u) + "." + std::to_string(kRawPort);
}

// An empty message gives a request with no bytes and id 0.
SnmpRequest Finish(SharedBuffer message) {
    SnmpRequest request;
    if (message.Empty()) return request;
    request.bytes.assign(message.Data(), message.Data() + message.Length());
    SnmpReadRequestId(message, &request.requestId);
    return request;
}

// The message, when it is a sound response carrying this request-id.
bool Response(const uint8_t* data, size_t size, int32_t requestId, SharedBuffer* message) {
    if (data == nullptr || size == 0) return false;
    *message = SharedBuffer::Create(data, size);
    int32_t id = 0;
    // Zero or more passes, so a response that reports an error is still an answer; the readers
    // then take values only when the check gives exactly 0.
    return !message->Empty() && SnmpCheckResponse(*message) >= 0 && SnmpReadRequestId(*message, &id) && id == requestId;
}

// The control protocol's codec of the module; it writes log records only
// when the module's logging is bound, which it never is in a tool.
CEthernetVesk& ControlCodec() {
    static CEthernetVesk codec(nullptr);
    return codec;
}

}  // namespace

bool LoadCommunity() { return SnmpLoadCommunitySetting(); }

SnmpRequest BuildSystemQuery() { return Finish(SnmpBuildRequest({Oid(kSysDescr), Oid(kSysObjectId)})); }

SnmpRequest BuildListenerQuery(uint32_t localAddress) {
    return Finish(SnmpBuildRequest(Oid(ListenerPrefix(localAddress))));
}

Bytes BuildIdentificationQuery() {
    SharedBuffer packet;
    if (!ControlCodec().BuildPacket(&packet, kQuery, kIdentificationCommand, 0, 0, nullptr) || packet.Empty())
        return Bytes();
    return Bytes(packet.Data(), packet.Data() + packet.Length());
}

SystemReply ReadSystemReply(const uint8_t* data, size_t size, int32_t requestId) {
    SystemReply reply;
    SharedBuffer message;
    if (!Response(data, size, requestId, &message)) return reply;
    reply.answered = true;
    if (SnmpCheckResponse(message) != 0) return reply;
    SharedBuffer value;
    if (SnmpFindValue(message, Oid(kSysDescr), &value, nullptr) && !value.Empty())
        reply.description.assign(reinterpret_cast<const char*>(value.Data()), value.Length());
    // Lets go of the description before the second lookup reuses the buffer.
    value.Release();
    if (SnmpFindValue(message, Oid(kSysObjectId), &value, nullptr) && !value.Empty())
        reply.objectId = OidElementText(value.Data(), value.Length());
    return reply;
}

ListenerReply ReadListenerReply(const uint8_t* data, size_t size, int32_t requestId, uint32_t localAddress) {
    ListenerReply reply;
    SharedBuffer message;
    if (!Response(data, size, requestId, &message)) return reply;
    reply.answered = true;
    if (SnmpCheckResponse(message) != 0) return reply;
    // GetNext just before the rows of address:9100 returns the first of
    // them, if there is one; a listener's row (remote 0.0.0.0:0) sorts first.
    SharedBuffer value;
    // If the agent has no such row, GetNext moves on to a later name; the prefix is then not found
    // and listener stays false.
    if (!SnmpFindValue(message, Oid(ListenerPrefix(localAddress)), &value, nullptr)) return reply;
    // One to four bytes fit the 32-bit state; 02 and 00 02 both read as 2.
    if (value.Length() == 0 || value.Length() > 4) return reply;
    uint32_t state = 0;
    for (uint64_t i = 0; i < value.Length(); ++i) state = (state << 8) | value.Data()[i];
    reply.listener = state == kTcpStateListen;
    return reply;
}

bool ReadIdentificationReply(const uint8_t* data, size_t size, std::string* text) {
    if (data == nullptr || size == 0) return false;
    const SharedBuffer packet = SharedBuffer::Create(data, size);
    uint8_t type = 0;
    uint32_t command = 0, result = 0, length = 0;
    const uint8_t* body = nullptr;
    if (!ControlCodec().VeskExtract(kIdentificationCommand, &packet, &type, &command, &result, &length, &body))
        return false;
    // A reply carries the query's letter in lower case: 'Q' is 0x51, and 0x51 + 0x20 is 'q'.
    if (type != kQuery + 0x20 || command != kIdentificationCommand) return false;
    text->clear();
    // The body need not end in a zero byte, so length bounds the read too. The text may stay empty
    // and the reply still counts.
    for (uint32_t i = 0; i < length && i < 32 && body[i] != 0; ++i) text->push_back(static_cast<char>(body[i]));
    return true;
}

std::string OidElementText(const uint8_t* element, size_t size) {
    SharedBuffer oid = SharedBuffer::Create(element, size);
    SharedBuffer content;
    if (oid.Empty() || !SnmpOidContent(oid, &content) || content.Empty()) return std::string();
    // Sub-identifiers in base 128, high bit set on all but the last byte of
    // each; the first one holds the first two arcs (40 * x + y).
    std::string text;
    uint64_t value = 0;
    bool first = true;
    const uint8_t* p = content.Data();
    for (uint64_t i = 0; i < content.Length(); ++i) {
        // The shift below needs the top seven bits free; a number too large for 64 bits makes the
        // whole identifier malformed.
        if (value > (~0ull >> 7)) return std::string();
        value = (value << 7) | (p[i] & 0x7Fu);
        if (p[i] & 0x80u) {
            // The last byte still announces another one, so the number is cut off.
            if (i + 1 == content.Length()) return std::string();
            continue;
        }
        if (first) {
            // The first arc is at most 2, and only under 2 can the second exceed 39: 43 gives 1.3,
            // while 120 gives 2.40, not 3.0.
            const uint64_t x = value < 80 ? value / 40 : 2;
            text = std::to_string(x) + "." + std::to_string(value - 40 * x);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
        value = 0;
    }
    return text;
}

}  // namespace discovery
