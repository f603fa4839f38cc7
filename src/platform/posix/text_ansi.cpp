#include "platform/text.h"

namespace plat {

// The narrow text of this system is UTF-8.
std::string WideToAnsi(const wchar* text) { return WideToUtf8(text); }

}  // namespace plat
