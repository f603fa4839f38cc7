/*
 * Finds this module's file and loads other libraries through the dynamic linker. A module handle
 * here is an address inside a loaded object: ModuleSelf supplies one, and ModuleFileName turns it
 * into a path. The handle and the unload notice are process-wide atomics, so different threads may
 * set and read them.
 */
#include "platform/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform/text.h"

namespace plat {

namespace {
std::atomic<ModuleHandle> g_self{nullptr};
std::atomic<UnloadNotice> g_unloadNotice{UnloadNotice::None};
// Does nothing; its address lies in this module, which is enough for dladdr to find the module.
void Anchor() {}
}  // namespace

ModuleHandle ModuleSelf() {
    ModuleHandle self = g_self.load();
    if (self != nullptr) return self;
    // The base address of the object that holds this code identifies it.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Anchor), &info) == 0) return nullptr;
    return info.dli_fbase;
}

void ModuleSetSelf(ModuleHandle handle) { g_self.store(handle); }

void ModuleSetUnloadNotice(UnloadNotice notice) { g_unloadNotice.store(notice); }

UnloadNotice ModuleUnloadNotice() { return g_unloadNotice.load(); }

size_t ModuleFileName(ModuleHandle module, wchar* buffer, size_t capacity) {
    if (module == nullptr || buffer == nullptr || capacity == 0) return 0;
    Dl_info info{};
    if (dladdr(module, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) return 0;
    char resolved[PATH_MAX];
    // Resolves links and relative parts; if that fails, the name the loader knows serves instead.
    const char* path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    const wstring wide = Utf8ToWide(path);
    // Nine characters need a capacity of ten, for the terminator that copy does not write.
    if (wide.size() + 1 > capacity) return 0;
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = 0;
    return wide.size();
}

wchar PathSeparator() { return u'/'; }

const wchar* LogLibraryFileName() { return u"libTessvane.so"; }

LibraryHandle LibraryLoad(const wchar* fullPath) {
    if (fullPath == nullptr) return nullptr;
    const std::string path = WideToUtf8(fullPath);
    // Only a full path is accepted: a bare name would go through the search path.
    if (path.empty() || path[0] != '/') return nullptr;
    // RTLD_NOW makes an unresolved function fail the load here instead of a later call.
    return static_cast<LibraryHandle>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

LibraryHandle LibraryLoadSystem(const char* fileName) {
    // A name with a folder in it is not a system library's name.
    if (fileName == nullptr || fileName[0] == 0 || strchr(fileName, '/') != nullptr) return nullptr;
    return static_cast<LibraryHandle>(dlopen(fileName, RTLD_NOW | RTLD_LOCAL));
}

void* LibrarySymbol(LibraryHandle library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return dlsym(library, name);
}

void LibraryFree(LibraryHandle library) {
    if (library != nullptr) dlclose(library);
}

bool GetEnv(const char* name, std::string* value) {
    if (name == nullptr) return false;
    const char* v = getenv(name);
    if (v == nullptr) return false;
    // A null value only asks whether the variable is set; one set to an empty text counts as set.
    if (value) *value = v;
    return true;
}

}  // namespace plat
