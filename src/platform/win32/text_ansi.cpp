#include "platform/text.h"

#include <windows.h>

#include <vector>

namespace plat {

// Without best fit: a character the code page lacks becomes its default
// character ('?') instead of a look-alike, so that full-width digits do not
// turn into an address the text does not spell (on Linux they stay
// non-ASCII and are refused the same way). Code pages that take no flags
// (UTF-8 as the ANSI code page) have no best fit and convert without.
std::string WideToAnsi(const wchar* text) {
    if (text == nullptr || text[0] == 0) return std::string();
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    int n = WideCharToMultiByte(CP_ACP, flags, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        n = WideCharToMultiByte(CP_ACP, flags, text, -1, nullptr, 0, nullptr, nullptr);
    }
    if (n <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_ACP, flags, text, -1, buffer.data(), n, nullptr, nullptr) <= 0) return std::string();
    return std::string(buffer.data());
}

}  // namespace plat
