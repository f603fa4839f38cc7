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
    KvetSinkHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        handler = g_handler;
        context = g_context;
    }
    // Called without the lock, so that a handler that blocks one call (to
    // hold a record in flight) does not hold up the others.
    if (handler != nullptr) handler(context, kind, component, record, length, data);
}
