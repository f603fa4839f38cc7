/*
 * Finds, loads and unloads the module under test for the host program. HostModulePath settles the
 * path, HostModuleLoad opens it and fills a table of entry points, and HostModuleUnload closes it,
 * after which those pointers must not be called.
 */
#include "host_module.h"

#include <stdio.h>
#include <string.h>

int HostModulePath(const char* given, char* path, size_t capacity) {
    size_t n;
    char* slash;
    if (given != NULL) {
        if (strlen(given) >= capacity) return 0;
        strcpy(path, given);
        return 1;
    }
    n = HostProgramFile(path, capacity);
    if (n != 0) {
        path[n] = 0;
        slash = strrchr(path, kHostSeparator);
        if (slash != NULL) {
            slash[1] = 0;
            /* The 1 is for the terminating zero: a folder of 10 characters and a name of 12 need a
               capacity of 23. */
            if (strlen(path) + strlen(kHostModuleFile) + 1 <= capacity) {
                strcat(path, kHostModuleFile);
                return 1;
            }
        }
    }
    fprintf(stderr, "cannot find the module's path\n");
    return 0;
}

int HostModuleLoad(const char* path, HostModule* module) {
    memset(module, 0, sizeof *module);
    module->handle = HostLibraryOpen(path);
    if (module->handle == NULL) {
        fprintf(stderr, "cannot load %s\n", path);
        return 0;
    }
    /* A result of 1 means only that the library was opened; the symbol lookups are not checked
       here. */
    module->initialize = (PFN_Initialize)HostLibrarySymbol(module->handle, "Initialize");
    module->terminate = (PFN_Terminate)HostLibrarySymbol(module->handle, "Terminate");
    module->createControl = (PFN_CreateControl)HostLibrarySymbol(module->handle, "CreateControl");
    module->deleteControl = (PFN_DeleteControl)HostLibrarySymbol(module->handle, "DeleteControl");
    module->isPortAlive = (PFN_IsPortAlive)HostLibrarySymbol(module->handle, "IsPortAlive");
    module->getVersion = (PFN_TAVO_GetVersion)HostLibrarySymbol(module->handle, "TAVO_GetVersion");
    return 1;
}

void HostModuleUnload(HostModule* module) {
    if (module->handle != NULL) HostLibraryClose(module->handle);
    /* Clearing the handle makes a second unload do nothing. */
    module->handle = NULL;
}
