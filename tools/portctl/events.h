// The port's events as portctl shows them: text lines and JSON objects.
#pragma once

#include <cstdint>
#include <string>

namespace portctl {

// One event as the module delivers it; info and data are valid only during
// the receiver's call, so formatting copies what it needs.
struct EventView {
    uint32_t code;
    uint32_t category;
    const void* info;
    uint32_t size;
    const void* data;
};

// Text form: one line, or for data a heading and a hex dump of 16 bytes a
// line (each line ends in '\n').
std::string EventText(const EventView& e);
std::string EventJson(const EventView& e);

// "0000  48 65 6c 6c 6f                                   |Hello|" lines.
std::string HexDump(const uint8_t* data, size_t size, const std::string& indent);

}  // namespace portctl
