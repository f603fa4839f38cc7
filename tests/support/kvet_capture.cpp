// The logging library of the tests: forwards every call, and its own
// unloading, to the sink (kvet_sink.h). Built in variants: Kvet_Initialize's
// status, and with or without Kvet_LogData.
#include <cstdint>

#include "kvet_sink.h"

#ifndef KVET_CAPTURE_INIT_STATUS
#define KVET_CAPTURE_INIT_STATUS 0
#endif
#ifndef KVET_CAPTURE_LOG_DATA
#define KVET_CAPTURE_LOG_DATA 1
#endif

namespace {
struct UnloadNote {
    ~UnloadNote() { KvetSink_Emit(kKvetUnloaded, nullptr, nullptr, 0, nullptr); }
} g_unloadNote;
}  // namespace

extern "C" {

uint32_t Kvet_Initialize(void) {
    KvetSink_Emit(kKvetInitialize, nullptr, nullptr, 0, nullptr);
    return KVET_CAPTURE_INIT_STATUS;
}

void Kvet_Terminate(void) { KvetSink_Emit(kKvetTerminate, nullptr, nullptr, 0, nullptr); }

void Kvet_Log(const plat::wchar* component, const plat::wchar* record) {
    KvetSink_Emit(kKvetLog, component, record, 0, nullptr);
}

// For a program that does not link the sink: sets the sink's handler.
void KvetCapture_SetHandler(KvetSinkHandler handler, void* context) { KvetSink_SetHandler(handler, context); }

#if KVET_CAPTURE_LOG_DATA
void Kvet_LogData(const plat::wchar* component, uint32_t length, const void* data, const plat::wchar* record) {
    KvetSink_Emit(kKvetLogData, component, record, length, data);
}
#endif
}
