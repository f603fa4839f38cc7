// Type-safe arguments of printf-style log messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/types.h"

// One message argument: a number (for %x, %08x, %d), a wide character (%c)
// or a wide text (%s). Built implicitly from the value, so a mismatch
// between a conversion and its argument can never read the wrong memory.
struct LogFmtArg {
    enum class Kind { Signed, Unsigned, Char, Text };
    Kind kind;
    uint64_t number = 0;
    const plat::wchar* text = nullptr;
    bool wide = false;  // the value is wider than 32 bits: %x prints all of it

    template <class T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, plat::wchar>::value,
                                               int>::type = 0>
    LogFmtArg(T v)  // NOLINT(google-explicit-constructor)
        : kind(std::is_signed<T>::value ? Kind::Signed : Kind::Unsigned),
          number(static_cast<uint64_t>(
              static_cast<typename std::conditional<std::is_signed<T>::value, int64_t, uint64_t>::type>(v))),
          wide(sizeof(T) > 4) {}
    LogFmtArg(plat::wchar c) : kind(Kind::Char), number(static_cast<uint64_t>(c)) {}  // NOLINT
    LogFmtArg(const plat::wchar* s) : kind(Kind::Text), text(s) {}                    // NOLINT
    LogFmtArg(const plat::wstring& s) : kind(Kind::Text), text(s.c_str()) {}          // NOLINT
};

using LogFmtArgList = std::initializer_list<LogFmtArg>;
