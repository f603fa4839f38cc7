// Threads through the C runtime's _beginthreadex, as the runtime needs for
// threads that use it; the handle is the system's thread handle.
#include "platform/thread.h"

#include <errno.h>
#include <process.h>
#include <windows.h>

#include <new>

namespace plat {

namespace {

struct StartRecord {
    ThreadEntry entry;
    void* argument;
};

unsigned __stdcall Trampoline(void* p) {
    StartRecord record = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    return record.entry(record.argument);
}

HANDLE H(ThreadHandle t) { return reinterpret_cast<HANDLE>(t); }

}  // namespace

ThreadHandle ThreadStart(ThreadEntry entry, void* argument, int* error) {
    if (entry == nullptr) {
        if (error) *error = EINVAL;
        return nullptr;
    }
    auto* record = new (std::nothrow) StartRecord{entry, argument};
    if (record == nullptr) {
        if (error) *error = ENOMEM;
        return nullptr;
    }
    errno = 0;
    const uintptr_t handle = _beginthreadex(nullptr, 0, Trampoline, record, 0, nullptr);
    if (handle == 0) {
        const int e = errno;
        delete record;
        if (error) *error = e != 0 ? e : EAGAIN;
        return nullptr;
    }
    if (error) *error = 0;
    return reinterpret_cast<ThreadHandle>(handle);
}

WaitResult ThreadWait(ThreadHandle thread, uint32_t timeoutMs) {
    if (thread == nullptr) return WaitResult::Failed;
    switch (WaitForSingleObject(H(thread), timeoutMs)) {
        case WAIT_OBJECT_0:
            return WaitResult::Signaled;
        case WAIT_TIMEOUT:
            return WaitResult::Timeout;
        default:
            return WaitResult::Failed;
    }
}

void ThreadClose(ThreadHandle thread) {
    if (thread != nullptr) CloseHandle(H(thread));
}

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace plat
