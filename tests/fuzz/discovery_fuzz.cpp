// Drives the readers of a search's answers with arbitrary datagrams, as
// any device on the network may send them. Besides the sanitizers' checks:
// a text made of an OBJECT IDENTIFIER is dotted decimal numbers or empty,
// and an identification text is at most 32 bytes without a zero byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/shared_buffer.h"
#include "probes.h"
#include "snmp/snmp_codec.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckDotted(const std::string& text) {
    if (text.empty()) return;
    Check(text.front() != '.' && text.back() != '.');
    bool dot = false;
    for (char c : text) {
        Check((c >= '0' && c <= '9') || (c == '.' && !dot));
        dot = c == '.';
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The request-id the message carries, so that the readers go past it.
    int32_t id = 0;
    if (size > 0) SnmpReadRequestId(SharedBuffer::Create(data, size), &id);
    const discovery::SystemReply system = discovery::ReadSystemReply(data, size, id);
    CheckDotted(system.objectId);
    Check(system.description.size() <= size);
    for (uint32_t local : {0u, 0x0A4D0004u}) {
        const discovery::ListenerReply listener = discovery::ReadListenerReply(data, size, id, local);
        Check(listener.answered || !listener.listener);
    }
    std::string text;
    if (discovery::ReadIdentificationReply(data, size, &text)) {
        Check(text.size() <= 32 && text.find('\0') == std::string::npos);
    }
    CheckDotted(discovery::OidElementText(data, size));
    return 0;
}
