// The module's own file, and loading libraries by full path.
#pragma once

#include "platform/types.h"

namespace plat {

struct LibraryObject;
using LibraryHandle = LibraryObject*;
// Handle of a loaded module; this module's own is ModuleSelf().
using ModuleHandle = void*;

// The handle of the module (shared library) that contains this code.
ModuleHandle ModuleSelf();
// Stores the module handle given by the system at load (Windows DllMain).
void ModuleSetSelf(ModuleHandle handle);

// What the system said when it began to unload the module; static
// destructors, which run after it, ask so that they do only what is safe.
enum class UnloadNotice {
    None,         // no notice (POSIX, or not unloading)
    LoaderLock,   // Windows: a host unloads the library; we run under the
                  // system's loader lock, where no thread can end or start,
                  // so nothing may wait for a thread or free a library
    ProcessExit,  // Windows: the process ends; its other threads were
                  // stopped wherever they were, possibly holding locks
};
void ModuleSetUnloadNotice(UnloadNotice notice);
UnloadNotice ModuleUnloadNotice();

// Writes the full path of the module's file, terminated, into buffer.
// Returns its length, or 0 when it cannot be had or does not fit in
// capacity characters (a path is never cut short).
size_t ModuleFileName(ModuleHandle module, wchar* buffer, size_t capacity);

// The path separator of this system ('\\' on Windows, '/' elsewhere).
wchar PathSeparator();
// The file name of the logging library on this system.
const wchar* LogLibraryFileName();

// Loads a library from exactly this full path (no search path).
LibraryHandle LibraryLoad(const wchar* fullPath);
// Loads a library of the system by its file name alone, from the system's
// own library folders (Windows: System32 only); null when it is absent.
LibraryHandle LibraryLoadSystem(const char* fileName);
void* LibrarySymbol(LibraryHandle library, const char* name);
void LibraryFree(LibraryHandle library);

// Value of an environment variable as UTF-8; false when not set.
bool GetEnv(const char* name, std::string* value);

}  // namespace plat
