// UTF-16 text helpers.
#pragma once

#include "platform/types.h"

namespace plat {

size_t WideLength(const wchar* text);       // 0 for null
std::string WideToUtf8(const wchar* text);  // empty for null; bad surrogates become U+FFFD
wstring Utf8ToWide(const std::string& text);
// The system's narrow code page (Windows: ANSI code page; elsewhere UTF-8).
std::string WideToAnsi(const wchar* text);
// Letters A-Z compared without case, everything else exactly.
bool WideEqualsNoCaseAscii(const wchar* a, const wchar* b);

}  // namespace plat
