// Text and JSON forms of what portctl shows: result codes by name, status
// and lock values, byte counts, received data, the progress line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace portctl {

// Short name of a result code ("ok", "not-locked", ...; "unknown" otherwise).
const char* ResultName(uint32_t code);
// One-line description of a result code.
const char* ResultMeaning(uint32_t code);
// "not-locked (0x80000005): the port does not hold the printer"
std::string ResultText(uint32_t code);
// "0x80000005"
std::string Hex32(uint32_t value);

const char* StatusName(uint64_t status);    // online, busy, offline
const char* LockStateName(uint64_t state);  // none, ours, other, lost
const char* PropertyName(uint32_t id);      // lock-state, busy-write, ...

// Parses hex bytes: pairs of hex digits, optionally separated by spaces,
// colons or dashes, optionally starting with 0x. False with a reason for
// anything else (odd digit count, other characters, nothing at all).
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error);
// "48 65 6c"
std::string HexBytes(const uint8_t* data, size_t size);
// Printable ASCII as is, everything else as '.'.
std::string PrintableText(const uint8_t* data, size_t size);

// "512 B", "1.5 KiB", "3.2 MiB", "1.0 GiB"
// Name of a socket error number as the module reports it; null when unknown.
const char* SocketErrorName(uint32_t error);
// True for printable UTF-8 text (line breaks and tabs allowed).
bool IsReadableUtf8(const uint8_t* data, size_t size);
std::string HumanBytes(uint64_t bytes);
// "0:07", "12:34", "1:02:03"
std::string HumanDuration(uint64_t seconds);

// The progress line: bar, percentage, bytes, rate and time left. total 0
// means unknown (reading from a pipe): then no bar, percentage or ETA.
std::string ProgressLine(uint64_t sent, uint64_t total, uint64_t elapsedMs, int columns);

// A flat JSON object written in the order the fields are added.
class JsonObject {
public:
    JsonObject& Add(const std::string& key, const std::string& value);
    JsonObject& Add(const std::string& key, const char* value);
    JsonObject& Add(const std::string& key, uint64_t value);
    JsonObject& Add(const std::string& key, uint32_t value) { return Add(key, static_cast<uint64_t>(value)); }
    JsonObject& Add(const std::string& key, int value);
    JsonObject& Add(const std::string& key, bool value);
    // A value already in JSON form (an object or an array).
    JsonObject& AddRaw(const std::string& key, const std::string& json);
    std::string Text() const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

std::string JsonString(const std::string& text);

}  // namespace portctl
