/* A host written in plain C, standing in for a foreign program: it uses only
 * the public header and the system's own loader (dlopen / LoadLibrary), so it
 * includes system headers itself. It lives under tests/abi and is also the
 * small demo that `make demo` runs.
 *
 * It loads the module by full path (the first argument, or the module file
 * next to this program), calls the exports, and reaches every operation of a
 * closed port through the raw table by slot index, checking each answer.
 * Exit status 0 when every check passed. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "marvane/marvane.h"

#ifdef _WIN32
#include <windows.h>
#define MODULE_FILE "Marvane31.dll"
#define SEPARATOR '\\'
#else
#include <dlfcn.h>
#include <unistd.h>
#define MODULE_FILE "libMarvane31.so"
#define SEPARATOR '/'
#endif

static int g_passed = 0;
static int g_failed = 0;

static void Check(const char* what, uint32_t got, uint32_t want) {
    int ok = got == want;
    printf("%-44s 0x%08X %s\n", what, (unsigned)got, ok ? "ok" : "MISMATCH");
    if (!ok) printf("    expected 0x%08X\n", (unsigned)want);
    if (ok) ++g_passed; else ++g_failed;
}

static void CheckTrue(const char* what, int condition) {
    printf("%-44s %s\n", what, condition ? "ok" : "MISMATCH");
    if (condition) ++g_passed; else ++g_failed;
}

/* Folder of this program, with the module's file name appended. */
static int DefaultModulePath(char* path, size_t capacity) {
    size_t n;
    char* slash;
#ifdef _WIN32
    DWORD got = GetModuleFileNameA(NULL, path, (DWORD)capacity);
    if (got == 0 || got >= capacity) return 0;
    n = got;
#else
    ssize_t got = readlink("/proc/self/exe", path, capacity - 1);
    if (got <= 0) return 0;
    n = (size_t)got;
#endif
    path[n] = 0;
    slash = strrchr(path, SEPARATOR);
    if (slash == NULL) return 0;
    slash[1] = 0;
    if (strlen(path) + strlen(MODULE_FILE) + 1 > capacity) return 0;
    strcat(path, MODULE_FILE);
    return 1;
}

static void* HostLoadModule(const char* path) {
#ifdef _WIN32
    return (void*)LoadLibraryA(path);
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

static void* HostSymbol(void* module, const char* name) {
#ifdef _WIN32
    return (void*)GetProcAddress((HMODULE)module, name);
#else
    return dlsym(module, name);
#endif
}

static void HostUnloadModule(void* module) {
#ifdef _WIN32
    FreeLibrary((HMODULE)module);
#else
    dlclose(module);
#endif
}

/* Raw slot types: the object pointer comes first, as in every C++ table. */
typedef void (*Slot0)(void*, unsigned);
typedef uint32_t (*SlotOpen)(void*, const PortOpenParams*, uint64_t);
typedef uint32_t (*SlotVoid)(void*);
typedef uint32_t (*SlotSend)(void*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t*);
typedef uint32_t (*SlotExtend)(void*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);
typedef uint32_t (*SlotGet)(void*, uint32_t, uint32_t, uint64_t*);
typedef uint32_t (*SlotSet)(void*, uint32_t, uint32_t, uint64_t);
typedef uint32_t (*SlotAlive)(void*, uint64_t);

static void CallEverySlot(IPortControl* port) {
    void** table = *(void***)port;
    uint8_t request[4] = {1, 2, 3, 4};
    uint8_t reply[16];
    uint32_t sent = 0xAAAAAAAAu;
    uint32_t replyLength = 0xAAAAAAAAu;
    uint64_t value = 0xAAAAAAAAAAAAAAAAull;
    uint32_t open;

    /* The C view names the same slots. */
    CheckTrue("C view and raw table agree (slots 1, 5, 12)",
              (void*)port->vtbl->Open == table[1] && (void*)port->vtbl->Send == table[5] &&
                  (void*)port->vtbl->IsAlive == table[12]);

    open = ((SlotOpen)table[1])(port, NULL, 7);
    printf("%-44s 0x%08X %s\n", "slot 1 Open(null record)", (unsigned)open,
           (open == MV_E_FAILED || open == MV_E_INVALID_ARG) ? "ok" : "MISMATCH");
    if (open == MV_E_FAILED || open == MV_E_INVALID_ARG) ++g_passed; else ++g_failed;
    Check("slot 2 Close", ((SlotVoid)table[2])(port), MV_OK);
    Check("slot 3 Lock", ((SlotVoid)table[3])(port), MV_E_NOT_OPEN);
    Check("slot 4 Unlock", ((SlotVoid)table[4])(port), MV_E_NOT_OPEN);
    Check("slot 5 Send", ((SlotSend)table[5])(port, 0, 1000, request, sizeof request, &sent), MV_E_NOT_OPEN);
    Check("slot 6 CancelOperation", ((SlotVoid)table[6])(port), MV_E_NOT_OPEN);
    Check("slot 7 ResetDevice", ((SlotVoid)table[7])(port), MV_E_NOT_OPEN);
    Check("slot 8 ExtendFunction(1)",
          ((SlotExtend)table[8])(port, 0, 1, request, sizeof request, reply, sizeof reply, &replyLength),
          MV_E_NOT_OPEN);
    Check("slot 9 GetProperty(0)", ((SlotGet)table[9])(port, 0, MV_PROP_LOCK_STATE, &value), MV_E_NOT_OPEN);
    Check("slot 10 SetProperty(1)", ((SlotSet)table[10])(port, 0, MV_PROP_BUSY_WRITE, 1), MV_E_NOT_LOCKED);
    Check("slot 11 GetCapability(0)", ((SlotGet)table[11])(port, 0, 0, &value), MV_E_NOT_OPEN);
    Check("slot 12 IsAlive", ((SlotAlive)table[12])(port, 0x1234), MV_E_NOT_SUPPORTED);
    /* A host that deletes the port through slot 0, as an MSVC delete would,
     * must not free what the registry holds: the port still answers. */
    ((Slot0)table[0])(port, 1);
    Check("slot 2 Close after a call of slot 0", ((SlotVoid)table[2])(port), MV_OK);
}

int main(int argc, char** argv) {
    char path[4096];
    void* module;
    PFN_Initialize initialize;
    PFN_Terminate terminate;
    PFN_CreateControl createControl;
    PFN_DeleteControl deleteControl;
    PFN_IsPortAlive isPortAlive;
    PFN_TAVO_GetVersion getVersion;
    MvChar version[16];
    char versionText[16];
    IPortControl* port = NULL;
    int i;

    if (argc > 1) {
        if (strlen(argv[1]) >= sizeof path) return 2;
        strcpy(path, argv[1]);
    } else if (!DefaultModulePath(path, sizeof path)) {
        fprintf(stderr, "cannot find the module's path\n");
        return 2;
    }
    printf("module: %s\n", path);
    module = HostLoadModule(path);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s\n", path);
        return 2;
    }
    initialize = (PFN_Initialize)HostSymbol(module, "Initialize");
    terminate = (PFN_Terminate)HostSymbol(module, "Terminate");
    createControl = (PFN_CreateControl)HostSymbol(module, "CreateControl");
    deleteControl = (PFN_DeleteControl)HostSymbol(module, "DeleteControl");
    isPortAlive = (PFN_IsPortAlive)HostSymbol(module, "IsPortAlive");
    getVersion = (PFN_TAVO_GetVersion)HostSymbol(module, "TAVO_GetVersion");
    if (!initialize || !terminate || !createControl || !deleteControl || !isPortAlive || !getVersion) {
        fprintf(stderr, "an export is missing\n");
        return 2;
    }

    Check("CreateControl before Initialize", createControl(NULL, &port), MV_E_NOT_INITIALIZED);
    Check("Initialize", initialize(NULL), MV_OK);

    for (i = 0; i < 16; ++i) version[i] = (MvChar)'#';
    Check("TAVO_GetVersion(capacity 8)", getVersion(version, 8), MV_E_FAILED);
    CheckTrue("buffer untouched", version[0] == (MvChar)'#' && version[8] == (MvChar)'#');
    Check("TAVO_GetVersion(capacity 9)", getVersion(version, 9), MV_OK);
    for (i = 0; i < 15 && version[i] != 0; ++i) versionText[i] = (char)version[i];
    versionText[i] = 0;
    printf("version: %s\n", versionText);
    CheckTrue("version text is 3.12.0.0", strcmp(versionText, "3.12.0.0") == 0 && version[8] == 0);

    Check("CreateControl", createControl(NULL, &port), MV_OK);
    if (port != NULL) {
        printf("port: %p\n", (void*)port);
        CallEverySlot(port);
        Check("Terminate with a port left", terminate(), MV_E_FAILED);
        Check("DeleteControl", deleteControl(port), MV_OK);
        Check("DeleteControl again", deleteControl(port), MV_E_FAILED);
    } else {
        CheckTrue("CreateControl gave a port", 0);
    }
    Check("IsPortAlive", isPortAlive(0), MV_E_NOT_SUPPORTED);
    Check("Terminate", terminate(), MV_OK);
    Check("Terminate once more", terminate(), MV_OK);
    HostUnloadModule(module);

    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
