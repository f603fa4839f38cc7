// Basic types shared by every platform service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// UTF-16 code unit used at every text boundary (open record, version text,
// log records): wchar_t on Windows, where it is 16 bits, char16_t elsewhere.
#if defined(_WIN32)
using wchar = wchar_t;
#define PLAT_W(s) L##s
#else
using wchar = char16_t;
#define PLAT_W(s) u##s
#endif

using wstring = std::basic_string<wchar>;

// Marks the module's exported functions. On Windows the export table comes
// from the module definition file alone; elsewhere the code is built with
// hidden visibility and these functions are made visible.
#if defined(_WIN32)
#define PLAT_EXPORT
#else
#define PLAT_EXPORT __attribute__((visibility("default")))
#endif

// Time-out value meaning "wait for ever".
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Outcome of a wait on an event, a thread or a socket.
enum class WaitResult { Signaled, Timeout, Failed };

}  // namespace plat
