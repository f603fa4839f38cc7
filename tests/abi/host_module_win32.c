/*
 * Supplies, through the Win32 loader calls, the module name, separator, program path and library
 * functions that host_module.h declares.
 */
#include <windows.h>

#include "host_module.h"

const char kHostModuleFile[] = "Marvane31.dll";
const char kHostSeparator = '\\';

size_t HostProgramFile(char* path, size_t capacity) {
    DWORD got = GetModuleFileNameA(NULL, path, (DWORD)capacity);
    /* A path cut to fit returns the full capacity, so that case counts as unknown too. */
    return (got == 0 || got >= capacity) ? 0 : (size_t)got;
}

void* HostLibraryOpen(const char* path) { return (void*)LoadLibraryA(path); }

void* HostLibrarySymbol(void* library, const char* name) { return (void*)GetProcAddress((HMODULE)library, name); }

void HostLibraryClose(void* library) { FreeLibrary((HMODULE)library); }
