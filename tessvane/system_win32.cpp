/*
 * Carries out the logger's path, environment, file and thread services through the Win32 API. Text
 * comes in and goes out as UTF-8 and is converted to UTF-16 around the wide system calls. Files
 * and threads are handed out as heap objects owning a HANDLE, which the caller gives back through
 * Close, or through either JoinThread or ReleaseThread. A thread started from inside a DLL takes
 * its own reference to that DLL before it exists and drops it as it exits, so the host may unload
 * the library while the thread is still finishing.
 */
#include "system.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <new>
#include <vector>

namespace tessvane {
namespace sys {

struct FileObject {
    HANDLE handle;
};

namespace {

// The first call measures and the second converts. Because the length is passed explicitly, n
// counts no terminating zero: the two bytes of U+00E9 give n = 1. Empty text returns early, since
// the system call rejects a length of zero.
std::wstring ToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string ToUtf8(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

void Anchor() {}

}  // namespace

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

std::string OwnLibraryPath() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&Anchor)), &self)) {
        return std::string();
    }
    // The buffer grows until the whole path fits: a cut path names another file.
    for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2) {
        std::vector<wchar_t> buffer(capacity);
        // A result equal to capacity means the path was cut, so a path of 260 characters fails the
        // test at 260 and is read again with 520.
        const DWORD n = GetModuleFileNameW(self, buffer.data(), capacity);
        if (n == 0) return std::string();
        if (n < capacity) return ToUtf8(buffer.data(), n);
    }
    return std::string();
}

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

std::string DefaultLogFolder(const std::string& libraryPath) {
    // Beside the library, as the module has always logged on Windows.
    size_t end = 0;
    for (size_t i = 0; i < libraryPath.size(); ++i)
        if (IsPathSeparator(libraryPath[i])) end = i + 1;
    return libraryPath.substr(0, end);
}

bool GetEnv(const char* name, std::string* value) {
    const std::wstring wname = ToWide(name);
    // Without a buffer the call returns the size including the terminating zero, so a variable set
    // to nothing gives 1 and still counts as set.
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return false;
    std::vector<wchar_t> buffer(n);
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), buffer.data(), n);
    // On success got leaves out the terminating zero and is below n. It reaches n or more when the
    // value grew between the two calls, and the buffer is then not usable.
    if (got >= n) return false;
    *value = ToUtf8(buffer.data(), got);
    return true;
}

bool SetEnv(const char* name, const char* value) {
    const std::wstring wname = ToWide(name);
    if (value == nullptr) return SetEnvironmentVariableW(wname.c_str(), nullptr) != 0;
    return SetEnvironmentVariableW(wname.c_str(), ToWide(value).c_str()) != 0;
}

File OpenAppend(const std::string& path, bool truncate, uint64_t* size, bool* rotatable) {
    // A new file grants full access to its owner and nobody else.
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                             nullptr)) {
        sa.lpSecurityDescriptor = descriptor;
    }
    const std::wstring wpath = ToWide(path);
    // Append access without general write access makes the system put each write at the current
    // end of the file. Sharing for delete lets the file be renamed or removed while this handle is
    // open.
    HANDLE handle = CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                descriptor != nullptr ? &sa : nullptr, truncate ? CREATE_ALWAYS : OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (descriptor != nullptr) LocalFree(descriptor);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    *rotatable = GetFileType(handle) == FILE_TYPE_DISK;
    LARGE_INTEGER length{};
    *size = (*rotatable && GetFileSizeEx(handle, &length)) ? static_cast<uint64_t>(length.QuadPart) : 0;
    return new FileObject{handle};
}

bool WriteAll(File file, const char* data, size_t size) {
    while (size > 0) {
        // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes three rounds if each is written whole.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // Zero bytes written counts as failure, because size would not shrink and the loop would
        // never end.
        if (!WriteFile(file->handle, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

void Close(File file) {
    if (file == nullptr) return;
    CloseHandle(file->handle);
    delete file;
}

bool RenameReplace(const std::string& from, const std::string& to) {
    return MoveFileExW(ToWide(from).c_str(), ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFile(const std::string& path) {
    return DeleteFileW(ToWide(path).c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

struct ThreadObject {
    HANDLE handle;
    bool holdsLibrary;
};

namespace {

// Set once and not cleared here; atomic because one thread may set it while others read it.
std::atomic<bool> g_processExiting{false};

struct ThreadStart {
    void (*body)(void*);
    void* argument;
    HMODULE library;  // the reference the thread holds; null in a program
};

// A new reference to the library that holds this code; null when the code
// is linked into a program (which is never unloaded).
HMODULE HoldOwnLibrary() {
    HMODULE self = nullptr;
    // This lookup leaves the reference count alone, so nothing has to be released when the module
    // turns out to be the program itself. Only the second lookup adds a reference.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&Anchor)), &self) ||
        self == GetModuleHandleW(nullptr)) {
        return nullptr;
    }
    HMODULE held = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&Anchor)), &held)) {
        return nullptr;
    }
    return held;
}

// Copies the start block and frees it before running the body, since this thread owns it.
// Releasing the library and exiting must be one system call: after a separate FreeLibrary, the
// next instruction could lie in unloaded code.
DWORD WINAPI ThreadMain(LPVOID p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.body(start.argument);
    // The last step: the library may go away with this reference.
    if (start.library != nullptr) FreeLibraryAndExitThread(start.library, 0);
    return 0;
}

}  // namespace

Thread StartThread(void (*body)(void*), void* argument) {
    auto* t = new (std::nothrow) ThreadObject{nullptr, false};
    auto* start = new (std::nothrow) ThreadStart{body, argument, nullptr};
    if (t == nullptr || start == nullptr) {
        delete t;
        delete start;
        return nullptr;
    }
    // Taken before the thread exists, so that it never runs without it.
    start->library = HoldOwnLibrary();
    // Read before CreateThread, because from then on the new thread owns start and may delete it
    // before the call even returns.
    t->holdsLibrary = start->library != nullptr;
    t->handle = CreateThread(nullptr, 0, &ThreadMain, start, 0, nullptr);
    if (t->handle == nullptr) {
        // No thread took over the reference or the block, so both are given back here.
        if (start->library != nullptr) FreeLibrary(start->library);
        delete start;
        delete t;
        return nullptr;
    }
    return t;
}

void JoinThread(Thread thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

// Closing the handle neither stops the thread nor waits for it. The object must not be used
// afterwards, so a thread is either joined or released, not both.
void ReleaseThread(Thread thread) {
    if (thread == nullptr) return;
    CloseHandle(thread->handle);
    delete thread;
}

bool ThreadHoldsLibrary(Thread thread) { return thread != nullptr && thread->holdsLibrary; }

bool ProcessExiting() { return g_processExiting.load(); }

void SetProcessExiting() { g_processExiting.store(true); }

}  // namespace sys
}  // namespace tessvane
