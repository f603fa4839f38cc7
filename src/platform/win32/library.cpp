/*
 * Wraps the Win32 calls for modules, dynamic libraries and environment variables. Two atomics hold
 * what the DLL entry point records: the module's handle on attach, and on detach the kind of
 * unload, which code running later in the unload can ask for. Names given as UTF-8 are widened
 * before they reach the system, and failures come back as null, 0 or false without an error
 * number.
 */
#include "platform/library.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/text.h"

namespace plat {

namespace {
std::atomic<ModuleHandle> g_self{nullptr};
std::atomic<UnloadNotice> g_unloadNotice{UnloadNotice::None};
// Never called; its address lies inside this module, which lets ModuleSelf look the module up.
void Anchor() {}
}  // namespace

ModuleHandle ModuleSelf() {
    ModuleHandle self = g_self.load();
    if (self != nullptr) return self;
    // Linked into a program rather than the DLL: the module that holds this code.
    HMODULE module = nullptr;
    // The lookup takes no reference on the module, so the returned handle must not be passed to
    // LibraryFree.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&Anchor), &module)) {
        return nullptr;
    }
    return module;
}

void ModuleSetSelf(ModuleHandle handle) { g_self.store(handle); }

void ModuleSetUnloadNotice(UnloadNotice notice) { g_unloadNotice.store(notice); }

UnloadNotice ModuleUnloadNotice() { return g_unloadNotice.load(); }

size_t ModuleFileName(ModuleHandle module, wchar* buffer, size_t capacity) {
    if (module == nullptr || buffer == nullptr || capacity == 0) return 0;
    // Clamped before the cast, since a larger 64-bit capacity would lose its upper bits in a
    // DWORD.
    const DWORD size = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(capacity);
    const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer, size);
    // n == size means the path was cut short; report that as "does not fit".
    if (n == 0 || n >= size) {
        buffer[0] = 0;
        return 0;
    }
    return n;
}

wchar PathSeparator() { return L'\\'; }

const wchar* LogLibraryFileName() { return L"Tessvane.dll"; }

LibraryHandle LibraryLoad(const wchar* fullPath) {
    if (fullPath == nullptr || fullPath[0] == 0) return nullptr;
    // With a full path and this flag, the library's own dependencies are
    // looked for in its folder first.
    return reinterpret_cast<LibraryHandle>(LoadLibraryExW(fullPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

LibraryHandle LibraryLoadSystem(const char* fileName) {
    if (fileName == nullptr || fileName[0] == 0) return nullptr;
    const wstring wide = Utf8ToWide(fileName);
    // A separator or drive colon would turn the name into a path and bypass the System32 search
    // below, so only bare file names pass.
    if (wide.find_first_of(L"\\/:") != wstring::npos) return nullptr;
    return reinterpret_cast<LibraryHandle>(LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

void* LibrarySymbol(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void LibraryFree(LibraryHandle library) {
    if (library != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

bool GetEnv(const char* name, std::string* value) {
    if (name == nullptr) return false;
    const wstring wname = Utf8ToWide(name);
    // With no buffer the call returns the size including the terminator, while the second call
    // returns the length without it: a value of three characters gives n = 4, then m = 3.
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return false;
    std::vector<wchar_t> buffer(n);
    const DWORD m = GetEnvironmentVariableW(wname.c_str(), buffer.data(), n);
    // m reaches n only when the variable grew between the two calls; the buffer then holds no
    // usable value.
    if (m >= n) return false;
    if (value) *value = WideToUtf8(buffer.data());
    return true;
}

}  // namespace plat
