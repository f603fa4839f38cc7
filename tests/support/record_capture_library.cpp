// A logging library for tests: hands every record to the handler that the
// test program sets after loading this same library.
#include <cstdint>

#include "platform/types.h"

namespace {
using Handler = void (*)(const plat::wchar* record);
Handler g_handler = nullptr;
}  // namespace

extern "C" {

void RecordCapture_SetHandler(Handler handler) { g_handler = handler; }

uint32_t Kvet_Initialize(void) { return 0; }
void Kvet_Terminate(void) {}
void Kvet_Log(const plat::wchar*, const plat::wchar* record) {
    if (g_handler) g_handler(record);
}
void Kvet_LogData(const plat::wchar*, uint32_t, const void*, const plat::wchar* record) {
    if (g_handler) g_handler(record);
}
}
