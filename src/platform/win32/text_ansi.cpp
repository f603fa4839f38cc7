#include "platform/text.h"

#include <windows.h>

#include <vector>

namespace plat {

std::string WideToAnsi(const wchar* text) {
    if (text == nullptr || text[0] == 0) return std::string();
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, buffer.data(), n, nullptr, nullptr) <= 0) return std::string();
    return std::string(buffer.data());
}

}  // namespace plat
