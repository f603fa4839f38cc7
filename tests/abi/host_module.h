/* The module as the plain-C hosts load it: by full path, through the
 * system's own loader, with only the public header. */
#pragma once

#include <stddef.h>

#include "marvane/marvane.h"

typedef struct HostModule {
    void* handle;
    PFN_Initialize initialize;
    PFN_Terminate terminate;
    PFN_CreateControl createControl;
    PFN_DeleteControl deleteControl;
    PFN_IsPortAlive isPortAlive;
    PFN_TAVO_GetVersion getVersion;
} HostModule;

/* The module's path: given (when not NULL), else the module file in this
 * program's folder. 0 when it does not fit or the folder is unknown (the
 * second is said on standard error). */
int HostModulePath(const char* given, char* path, size_t capacity);

/* Loads the module and looks up its six exports (NULL where one is
 * missing). 0, with a line on standard error, when it cannot be loaded. */
int HostModuleLoad(const char* path, HostModule* module);
void HostModuleUnload(HostModule* module);

/* What each system provides (host_module_posix.c, host_module_win32.c). */
extern const char kHostModuleFile[];
extern const char kHostSeparator;
/* The running program's file; its length, or 0 when unknown. */
size_t HostProgramFile(char* path, size_t capacity);
void* HostLibraryOpen(const char* path);
void* HostLibrarySymbol(void* library, const char* name);
void HostLibraryClose(void* library);
