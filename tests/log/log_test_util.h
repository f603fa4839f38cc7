// Helpers shared by the log tests: records compared as narrow text so that
// failures print readably.
#pragma once

#include <string>

#include "platform/types.h"

namespace logtest {

// Code units below 0x80 as they are, everything else as \uXXXX.
inline std::string Narrow(const plat::wstring& text) {
    std::string out;
    for (plat::wchar c : text) {
        const unsigned v = static_cast<unsigned>(c);
        if (v < 0x80) {
            out.push_back(static_cast<char>(v));
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
        }
    }
    return out;
}

inline std::string Narrow(const plat::wchar* text) { return text ? Narrow(plat::wstring(text)) : "<null>"; }

// ASCII text to wide.
inline plat::wstring Wide(const std::string& text) {
    plat::wstring out;
    for (char c : text) out.push_back(static_cast<plat::wchar>(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace logtest
