/*
 * Supplies, through readlink and the dl functions, the module name, separator, program path and
 * library calls that host_module.h declares.
 */
#include <dlfcn.h>
#include <unistd.h>

#include "host_module.h"

const char kHostModuleFile[] = "libMarvane31.so";
const char kHostSeparator = '/';

size_t HostProgramFile(char* path, size_t capacity) {
    /* readlink adds no terminator; capacity - 1 leaves a byte free for one. */
    ssize_t got = readlink("/proc/self/exe", path, capacity - 1);
    return got <= 0 ? 0 : (size_t)got;
}

void* HostLibraryOpen(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* HostLibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void HostLibraryClose(void* library) { dlclose(library); }
