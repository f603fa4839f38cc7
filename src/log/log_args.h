// Typed argument lists of API records and call traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "platform/types.h"

// One (code, value) pair. Codes 0-4 carry a number (code 0: the low 32
// bits), codes 5, 100-105 and 200 a pointer; code 900, or any code not in
// that table, ends the list and is not formatted.
//   0 u32  1 u64  2 u64  3 id (all ones prints empty)  4 socket
//   5 const wchar* text       100 const uint32_t* out   101/102/104 const uint64_t* out
//   103 const uint64_t* id out   105 const wchar* const* out text   200 any pointer
struct LogArg {
    int code;
    uint64_t number = 0;
    const void* pointer = nullptr;

    // Any integer; signed values are sign-extended, so (0, -1) prints ffffffff.
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr LogArg(int c, T n)
        : code(c),
          number(static_cast<uint64_t>(
              static_cast<typename std::conditional<std::is_signed<T>::value, int64_t, uint64_t>::type>(n))) {}
    constexpr LogArg(int c, const void* p) : code(c), pointer(p) {}
    constexpr LogArg(int c, std::nullptr_t) : code(c) {}

    // Named forms of the codes the module writes; call sites use these.
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    static constexpr LogArg Number(T n) {
        return LogArg(0, n);
    }  // low 32 bits
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    static constexpr LogArg Number64(T n) {
        return LogArg(1, n);
    }
    static constexpr LogArg Id(uint64_t n) { return LogArg(3, n); }  // all ones prints empty
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    static constexpr LogArg Socket(T s) {
        return LogArg(4, s);
    }
    static constexpr LogArg Text(const plat::wchar* text) { return LogArg(5, static_cast<const void*>(text)); }
    static constexpr LogArg OutNumber(const uint32_t* out) { return LogArg(100, static_cast<const void*>(out)); }
    static constexpr LogArg OutNumber64(const uint64_t* out) { return LogArg(101, static_cast<const void*>(out)); }
    static constexpr LogArg OutId(const uint64_t* out) { return LogArg(103, static_cast<const void*>(out)); }
    static constexpr LogArg OutText(const plat::wchar* const* out) {
        return LogArg(105, static_cast<const void*>(out));
    }
    static constexpr LogArg Pointer(const void* p) { return LogArg(200, p); }
};

using LogArgList = std::initializer_list<LogArg>;

constexpr int kLogArgEnd = 900;

// True for the codes that carry a value; every other code ends a list.
constexpr bool IsLogArgCode(int code) {
    return (code >= 0 && code <= 5) || (code >= 100 && code <= 105) || code == 200;
}
