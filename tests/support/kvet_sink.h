// Collects what the capture libraries see, in a library of its own so that
// the events outlive a capture library that the binding has unloaded.
#pragma once

#include <cstdint>

#include "platform/types.h"

enum KvetEventKind {
    kKvetInitialize = 1,
    kKvetTerminate = 2,
    kKvetLog = 3,
    kKvetLogData = 4,
    kKvetUnloaded = 5,  // the capture library's static teardown ran
};

extern "C" {
using KvetSinkHandler = void (*)(void* context, int kind, const plat::wchar* component, const plat::wchar* record,
                                 uint32_t length, const void* data);
// Sets (or with null clears) the handler that receives every event.
void KvetSink_SetHandler(KvetSinkHandler handler, void* context);
void KvetSink_Emit(int kind, const plat::wchar* component, const plat::wchar* record, uint32_t length,
                   const void* data);
}
