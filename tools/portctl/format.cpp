/*
 * Renders result codes, states, byte counts, durations and progress as text, builds JSON, and
 * parses hex text into bytes. The lookups return pointers to string literals, so callers never
 * free them; most fall back to an "unknown" text, while SocketErrorName returns null. The plain
 * functions keep no state between calls. JsonObject does: its Add calls collect rendered values,
 * and Text joins them. All JSON keys and string values go through JsonString, except what AddRaw
 * is given.
 */
#include "format.h"

#include <cstdio>

#include "marvane/marvane.h"

namespace portctl {

namespace {
struct ResultInfo {
    uint32_t code;
    const char* name;
    const char* meaning;
};

// ResultName and ResultMeaning both read this table through FindResult, so a new code needs just
// one row here. A code without a row is shown as unknown.
const ResultInfo kResults[] = {
    {MV_OK, "ok", "success"},
    {MV_E_FAILED, "failed", "the call failed (resource, system call or wrong state)"},
    {MV_E_NOT_INITIALIZED, "not-initialized", "the module is not initialised"},
    {MV_E_INVALID_ARG, "invalid-argument", "missing or invalid argument"},
    {MV_E_NOT_OPEN, "not-open", "the port is not open, or another port uses the address, or the printer refused"},
    {MV_E_NOT_LOCKED, "not-locked", "the port does not hold the printer"},
    {MV_E_TIMEOUT, "timeout", "no answer in time"},
    {MV_E_CANCELLED, "cancelled", "cancelled"},
    {MV_E_NOT_SUPPORTED, "not-supported", "not supported"},
    {MV_E_BUFFER_TOO_SMALL, "buffer-too-small", "the reply does not fit the buffer"},
    {MV_E_CONNECTION_CHANGED, "connection-changed",
     "the port is on a new connection to the printer (it restarted or dropped the old one); nothing was sent on it"},
    {MV_S_OFFLINE, "offline", "the printer is offline or does not answer"},
    {MV_S_LOCKED_BY_OTHER, "locked-by-other", "the printer is locked by someone else, or did not confirm the lock"},
    {MV_S_READ_ONLY, "read-only", "the property cannot be written"},
    {MV_S_NO_LOG_LIBRARY, "no-log-library", "the logging library is not available"},
};

const ResultInfo* FindResult(uint32_t code) {
    for (const ResultInfo& r : kResults) {
        if (r.code == code) return &r;
    }
    return nullptr;
}

// Returns -1 for anything else, because 0 is a valid digit value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

const char* ResultName(uint32_t code) {
    const ResultInfo* r = FindResult(code);
    return r != nullptr ? r->name : "unknown";
}

const char* ResultMeaning(uint32_t code) {
    const ResultInfo* r = FindResult(code);
    return r != nullptr ? r->meaning : "a result this program does not know";
}

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string ResultText(uint32_t code) {
    return std::string(ResultName(code)) + " (" + Hex32(code) + "): " + ResultMeaning(code);
}

const char* StatusName(uint64_t status) {
    switch (status) {
    case MV_STATUS_ONLINE: return "online";
    case MV_STATUS_BUSY: return "busy";
    case MV_STATUS_OFFLINE: return "offline";
    default: return "unknown";
    }
}

const char* LockStateName(uint64_t state) {
    switch (state) {
    case MV_LOCK_NONE: return "none";
    case MV_LOCK_OURS: return "ours";
    case MV_LOCK_OTHER: return "other";
    case MV_LOCK_LOST: return "lost";
    default: return "unknown";
    }
}

const char* PropertyName(uint32_t id) {
    switch (id) {
    case MV_PROP_LOCK_STATE: return "lock-state";
    case MV_PROP_BUSY_WRITE: return "busy-write";
    case MV_PROP_RECEIVE_OFF: return "receive-off";
    case MV_PROP_STATUS_OFF: return "status-off";
    case MV_PROP_PRINTER_STATUS: return "printer-status";
    case MV_PROP_UNSENT_BYTES: return "unsent-bytes";
    case MV_PROP_CONNECTION: return "connection";
    case MV_PROP_JOB_CONNECTION: return "job-connection";
    case MV_PROP_DEFER_FINISH: return "defer-finish";
    default: return "unknown";
    }
}

// Reads digit by digit: high holds the first digit of a pair, or -1 between bytes. Separators may
// stand between bytes but not inside one, so "48:65" gives two bytes while "4 8" fails at position
// 2. Positions in messages count from 1. After a failure, bytes may still hold those parsed before
// the error, so callers must go by the return value.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error) {
    bytes->clear();
    size_t i = 0;
    // A 0x prefix is skipped at the very start only; in "48 0x65" the x is reported as not a hex
    // digit.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    int high = -1;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == ':' || c == '-' || c == '\t') {
            if (high >= 0) {
                *error = "a hex byte needs two digits (at position " + std::to_string(i + 1) + ")";
                return false;
            }
            continue;
        }
        int digit = HexDigit(c);
        if (digit < 0) {
            *error = std::string("'") + c + "' is not a hex digit (at position " + std::to_string(i + 1) + ")";
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            // For "48", high is 4 and digit is 8, giving 4 * 16 + 8 = 72, which is 0x48.
            bytes->push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // A first digit is still waiting for its partner, as in "486".
    if (high >= 0) {
        *error = "odd number of hex digits";
        return false;
    }
    // Reached by empty text, by separators alone and by a bare "0x".
    if (bytes->empty()) {
        *error = "no bytes given";
        return false;
    }
    return true;
}

std::string HexBytes(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) text += ' ';
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text;
}

// Gives exactly one character per byte, so the text column of a hex dump matches the bytes beside
// it.
std::string PrintableText(const uint8_t* data, size_t size) {
    std::string text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    }
    return text;
}

// Null for an unlisted number lets callers leave the name out and show the number alone.
const char* SocketErrorName(uint32_t error) {
    // The module reports socket errors by their Windows numbers on every system.
    switch (error) {
    case 10004: return "interrupted";
    case 10035: return "would block";
    case 10038: return "not a socket";
    case 10048: return "address in use";
    case 10049: return "address not available";
    case 10050: return "network down";
    case 10051: return "network unreachable";
    case 10052: return "network reset";
    case 10053: return "connection aborted";
    case 10054: return "connection reset";
    case 10055: return "no buffer space";
    case 10057: return "not connected";
    case 10058: return "connection shut down";
    case 10060: return "timed out";
    case 10061: return "connection refused";
    case 10064: return "host down";
    case 10065: return "host unreachable";
    default: return nullptr;
    }
}

// Decodes the UTF-8 by hand and gives up at the first byte that breaks the rules. ASCII is handled
// first, where control characters other than line feed, carriage return and tab make the whole
// text unreadable. Null or empty data also counts as not readable, so no empty text line is shown
// for it.
bool IsReadableUtf8(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) return false;
    size_t i = 0;
    while (i < size) {
        const uint8_t b = data[i];
        if (b < 0x80) {
            if (b < 0x20 && b != '\n' && b != '\r' && b != '\t') return false;
            if (b == 0x7F) return false;
            ++i;
            continue;
        }
        // The lead byte sets how many continuation bytes follow (more), the first bits of the code
        // point (cp) and the smallest code point that needs this length (least). A stray
        // continuation byte matches none of the patterns and is refused.
        size_t more = 0;
        uint32_t cp = 0, least = 0;
        // clang-format off
        if ((b & 0xE0) == 0xC0) { more = 1; cp = b & 0x1F; least = 0x80; }
        else if ((b & 0xF0) == 0xE0) { more = 2; cp = b & 0x0F; least = 0x800; }
        else if ((b & 0xF8) == 0xF0) { more = 3; cp = b & 0x07; least = 0x10000; }
        else return false;
        // clang-format on
        if (more >= size - i) return false;  // the sequence runs past the end
        // Reading ahead stays inside the buffer because the length was compared with the bytes
        // left just above.
        for (size_t k = 1; k <= more; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: for c3 a9, cp starts as 3 and becomes 3 * 64 +
            // 0x29 = 0xE9.
            cp = (cp << 6) | (data[i + k] & 0x3F);
        }
        // Refuses overlong forms (c0 80 decodes to 0, below the least of 0x80), values beyond the
        // Unicode range, and surrogates, which are not valid in UTF-8.
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

std::string HumanBytes(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Stops at the last unit even if the value is still 1024 or more, so 2048 TiB is shown as
    // "2048.0 TiB" and the index stays inside kUnits.
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string HumanDuration(uint64_t seconds) {
    char text[32];
    // For 3723 seconds this gives h = 1, m = 62 % 60 = 2 and s = 3, shown as "1:02:03".
    uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                      static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(m),
                      static_cast<unsigned long long>(s));
    }
    return text;
}

// Builds the figures first and gives the bar what room is left. A known column count limits the
// line to one less than the terminal's width, apart from the single character kept in a one-column
// terminal.
std::string ProgressLine(uint64_t sent, uint64_t total, uint64_t elapsedMs, int columns) {
    // Rate over the whole job so far.
    std::string rate = "--";
    std::string eta = "--:--";
    // With no time elapsed there is no rate to divide by, so the placeholders stay.
    if (elapsedMs > 0) {
        double perSecond = static_cast<double>(sent) * 1000.0 / static_cast<double>(elapsedMs);
        rate = HumanBytes(static_cast<uint64_t>(perSecond)) + "/s";
        if (total > 0 && perSecond > 0.0 && sent <= total) {
            // Adding 0.5 rounds to the nearest second. With 1 MiB of 4 MiB sent in 2000 ms,
            // perSecond is 524288, and the remaining 3145728 bytes give an ETA of "0:06".
            eta = HumanDuration(static_cast<uint64_t>(static_cast<double>(total - sent) / perSecond + 0.5));
        }
    }
    if (total == 0) return HumanBytes(sent) + " sent  " + rate;

    // More bytes sent than announced are clamped to the total: otherwise the percentage would pass
    // 100 and barWidth - filled would go negative below.
    uint64_t shown = sent < total ? sent : total;
    // Integer division rounds down, so 100% appears only once the whole total is sent.
    unsigned percent = static_cast<unsigned>(shown * 100 / total);
    std::string tail = " " + std::to_string(percent) + "%  " + HumanBytes(shown) + " / " + HumanBytes(total) + "  " +
                       rate + "  ETA " + eta;
    int width = columns > 0 ? columns : 80;
    // The 3 covers the two brackets and one column left free at the right edge. With 80 columns
    // and a 50-character tail the bar gets 27, and the line is 27 + 2 + 50 = 79 characters long.
    int barWidth = width - static_cast<int>(tail.size()) - 3;
    if (barWidth > 40) barWidth = 40;
    if (barWidth < 10) {
        // A narrow terminal: a line longer than the terminal wraps, and the
        // carriage return that redraws it then stacks lines. No bar, and
        // the figures cut to the width.
        std::string line = tail.substr(1);
        // The cut applies only when the real width is known, and keeps at least one character.
        if (columns > 0 && static_cast<int>(line.size()) > width - 1)
            line.resize(static_cast<size_t>(width > 1 ? width - 1 : 1));
        return line;
    }
    // Scaled like the percentage and also rounded down: half of the total fills 20 of 40 cells.
    int filled = static_cast<int>(shown * static_cast<uint64_t>(barWidth) / total);
    std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(barWidth - filled), '.') + "]";
    return bar + tail;
}

// Returns the text with its surrounding quotes. The loop variable is unsigned so that bytes from
// 0x80 up compare correctly and are not sign-extended in the escape.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // Bytes outside ASCII are not assumed to be UTF-8: each
                // becomes its own code point, so the output is always valid.
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Fields hold values already rendered as JSON, while keys stay plain until Text escapes them.
// Returning *this allows chained calls.
JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
    fields_.emplace_back(key, JsonString(value));
    return *this;
}
// This overload is needed: without it a string literal would convert to bool in preference to
// std::string and be written as true. The pointer must not be null.
JsonObject& JsonObject::Add(const std::string& key, const char* value) { return Add(key, std::string(value)); }
JsonObject& JsonObject::Add(const std::string& key, uint64_t value) {
    fields_.emplace_back(key, std::to_string(value));
    return *this;
}
JsonObject& JsonObject::Add(const std::string& key, int value) {
    fields_.emplace_back(key, std::to_string(value));
    return *this;
}
JsonObject& JsonObject::Add(const std::string& key, bool value) {
    fields_.emplace_back(key, value ? "true" : "false");
    return *this;
}
// The text goes into the object unescaped, so the caller must pass complete, valid JSON.
JsonObject& JsonObject::AddRaw(const std::string& key, const std::string& json) {
    fields_.emplace_back(key, json);
    return *this;
}

// Keys are not checked for duplicates: a key added twice is written twice. With no fields the
// result is "{}".
std::string JsonObject::Text() const {
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) out += ",";
        out += JsonString(fields_[i].first) + ":" + fields_[i].second;
    }
    return out + "}";
}

}  // namespace portctl
