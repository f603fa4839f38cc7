// Threads through the C runtime's _beginthreadex, as the runtime needs for
// threads that use it; the handle is the system's thread handle.
//
// Every thread holds a reference to the module (the DLL) that started it and
// lets go of it as its very last step (FreeLibraryAndExitThread). So a host
// that unloads the DLL without its last Terminate does not pull the code
// from under a running thread: the DLL stays loaded until its threads have
// ended, and its unload (which runs under the loader lock, where no thread
// can end) never has a thread of ours to wait for.
#include "platform/thread.h"

#include <windows.h>
#include <errno.h>
#include <process.h>

#include <new>

#include "platform/win32/wait_handle.h"

namespace plat {

namespace {

struct StartRecord {
    ThreadEntry entry;
    void* argument;
    HMODULE library;  // the reference the thread holds; null in a program
};

void Anchor() {}

// A new reference to the DLL that holds this code; null when the code is
// linked into the program itself (which is never unloaded).
HMODULE HoldOwnLibrary() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&Anchor), &self) ||
        self == GetModuleHandleW(nullptr)) {
        return nullptr;
    }
    HMODULE held = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Anchor), &held)) {
        return nullptr;
    }
    return held;
}

unsigned __stdcall Trampoline(void* p) {
    StartRecord record = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    const unsigned code = record.entry(record.argument);
    if (record.library != nullptr) FreeLibraryAndExitThread(record.library, code);
    return code;
}

HANDLE H(ThreadHandle t) { return reinterpret_cast<HANDLE>(t); }

}  // namespace

ThreadHandle ThreadStart(ThreadEntry entry, void* argument, int* error) {
    if (entry == nullptr) {
        if (error) *error = EINVAL;
        return nullptr;
    }
    auto* record = new (std::nothrow) StartRecord{entry, argument, nullptr};
    if (record == nullptr) {
        if (error) *error = ENOMEM;
        return nullptr;
    }
    // Taken here, before the thread exists, so that no moment is left in
    // which the thread runs without it.
    record->library = HoldOwnLibrary();
    errno = 0;
    const uintptr_t handle = _beginthreadex(nullptr, 0, Trampoline, record, 0, nullptr);
    if (handle == 0) {
        const int e = errno;
        if (record->library != nullptr) FreeLibrary(record->library);
        delete record;
        if (error) *error = e != 0 ? e : EAGAIN;
        return nullptr;
    }
    if (error) *error = 0;
    return reinterpret_cast<ThreadHandle>(handle);
}

WaitResult ThreadWait(ThreadHandle thread, uint32_t timeoutMs) {
    if (thread == nullptr) return WaitResult::Failed;
    return WaitOnHandle(H(thread), timeoutMs);
}

ThreadHandle ThreadRetain(ThreadHandle thread) {
    if (thread == nullptr) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), H(thread), GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return reinterpret_cast<ThreadHandle>(copy);
}

void ThreadClose(ThreadHandle thread) {
    if (thread != nullptr) CloseHandle(H(thread));
}

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace plat
