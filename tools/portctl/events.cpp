/*
 * Turns one port event into console text or into a single JSON object. EventText and EventJson
 * switch on the same event codes and read the same payload: 32-bit values in info for status, lock
 * and channel errors, and data with size for received bytes. A null info or data pointer is
 * tolerated in both forms, so such an event still produces output. Names and hex text come from
 * the functions of format.h, and nothing is kept between calls.
 */
#include "events.h"

#include <cstdio>
#include <cstring>

#include "format.h"
#include "marvane/marvane.h"

namespace portctl {

namespace {
// The index counts whole 32-bit values, so index 1 reads bytes 4 to 7. memcpy puts no alignment
// demand on info. Only null is detected here: the length of info is not known, so the caller must
// ask for a value the event really carries.
bool ReadU32(const void* info, size_t index, uint32_t* value) {
    if (info == nullptr) return false;
    std::memcpy(value, static_cast<const uint8_t*>(info) + index * sizeof(uint32_t), sizeof(uint32_t));
    return true;
}
}  // namespace

std::string HexDump(const uint8_t* data, size_t size, const std::string& indent) {
    std::string out;
    for (size_t offset = 0; offset < size; offset += 16) {
        size_t n = size - offset < 16 ? size - offset : 16;
        char where[32];
        std::snprintf(where, sizeof where, "%04zx  ", offset);
        std::string hex = HexBytes(data + offset, n);
        // A full row is 16 pairs of digits and 15 spaces, 47 characters; shorter rows are padded
        // to that so the text column lines up.
        hex.resize(47, ' ');
        out += indent + where + hex + "  |" + PrintableText(data + offset, n) + "|\n";
    }
    return out;
}

std::string EventText(const EventView& e) {
    uint32_t value = 0;
    switch (e.code) {
    case MV_EVENT_STATUS:
        if (!ReadU32(e.info, 0, &value)) return "event status: (no value)\n";
        return std::string("event status: ") + StatusName(value) + " (" + std::to_string(value) + ")\n";
    case MV_EVENT_LOCK_STATE:
        if (!ReadU32(e.info, 0, &value)) return "event lock: (no value)\n";
        return std::string("event lock: ") + LockStateName(value) + " (" + std::to_string(value) + ")\n";
    case MV_EVENT_CHANNEL_ERROR: {
        uint32_t error = 0;
        // The socket error is the second value in info, hence index 1.
        if (!ReadU32(e.info, 1, &error)) return "event channel-error: (no value)\n";
        const char* name = SocketErrorName(error);
        return "event channel-error: socket error " + std::to_string(error) +
               (name != nullptr ? std::string(" (") + name + ")" : std::string()) + "\n";
    }
    case MV_EVENT_DATA: {
        const uint8_t* bytes = static_cast<const uint8_t*>(e.data);
        // A null pointer counts as zero bytes whatever e.size says, so the dump below never reads
        // through it.
        uint32_t size = bytes != nullptr ? e.size : 0;
        std::string text = "event data: " + std::to_string(size) + (size == 1 ? " byte\n" : " bytes\n") +
                           HexDump(bytes, size, "  ");
        // Text the printer sends (also beyond ASCII) is shown as text.
        if (IsReadableUtf8(bytes, size))
            text += "  text: " + std::string(reinterpret_cast<const char*>(bytes), size) + "\n";
        return text;
    }
    default: return "event " + Hex32(e.code) + " (category " + std::to_string(e.category) + ")\n";
    }
}

std::string EventJson(const EventView& e) {
    JsonObject json;
    uint32_t value = 0;
    switch (e.code) {
    case MV_EVENT_STATUS:
        json.Add("event", "status");
        // Without info the object has no value or name field, rather than a misleading 0.
        if (ReadU32(e.info, 0, &value)) json.Add("value", value).Add("name", StatusName(value));
        break;
    case MV_EVENT_LOCK_STATE:
        json.Add("event", "lock");
        if (ReadU32(e.info, 0, &value)) json.Add("value", value).Add("name", LockStateName(value));
        break;
    case MV_EVENT_CHANNEL_ERROR:
        json.Add("event", "channel-error");
        if (ReadU32(e.info, 1, &value)) {
            json.Add("socketError", value);
            if (SocketErrorName(value) != nullptr) json.Add("socketErrorName", SocketErrorName(value));
        }
        break;
    case MV_EVENT_DATA: {
        const uint8_t* bytes = static_cast<const uint8_t*>(e.data);
        uint32_t size = bytes != nullptr ? e.size : 0;
        std::string hex = HexBytes(bytes, size);
        // HexBytes puts a space between bytes; JSON gets them packed, so "48 65" becomes "4865".
        std::string packed;
        for (char c : hex) {
            if (c != ' ') packed += c;
        }
        json.Add("event", "data")
            .Add("size", size)
            .Add("hex", packed)
            .Add("text", size > 0 ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string());
        break;
    }
    default: json.Add("event", "other").Add("code", e.code).Add("category", e.category);
    }
    return json.Text();
}

}  // namespace portctl
