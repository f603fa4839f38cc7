/*
 * Passes each event to the one registered handler under a lock held for the whole call, so
 * changing the handler waits for a running one, and a handler must not call back in.
 */
#include "kvet_sink.h"

#include <mutex>

namespace {
std::mutex g_lock;
KvetSinkHandler g_handler = nullptr;
void* g_context = nullptr;
}  // namespace

extern "C" void KvetSink_SetHandler(KvetSinkHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_handler = handler;
    g_context = context;
}

extern "C" void KvetSink_Emit(int kind, const plat::wchar* component, const plat::wchar* record, uint32_t length,
                              const void* data) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_handler != nullptr) g_handler(g_context, kind, component, record, length, data);
}
