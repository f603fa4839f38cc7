/* A host written in plain C, standing in for a foreign program: it uses only
 * the public header and the system's own loader (dlopen / LoadLibrary, in
 * host_module.c beside it). It lives under tests/abi and is also the
 * small demo that `make demo` runs.
 *
 * It loads the module by full path (the first argument, or the module file
 * next to this program), calls the exports, and reaches every operation of a
 * closed port through the raw table by slot index, checking each answer.
 * Exit status 0 when every check passed. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host_module.h"
#include "marvane/marvane.h"

static int g_passed = 0;
static int g_failed = 0;

static void Check(const char* what, uint32_t got, uint32_t want) {
    int ok = got == want;
    printf("%-44s 0x%08X %s\n", what, (unsigned)got, ok ? "ok" : "MISMATCH");
    if (!ok) printf("    expected 0x%08X\n", (unsigned)want);
    if (ok) ++g_passed;
    else ++g_failed;
}

static void CheckTrue(const char* what, int condition) {
    printf("%-44s %s\n", what, condition ? "ok" : "MISMATCH");
    if (condition) ++g_passed;
    else ++g_failed;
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
    CheckTrue("C view and raw table agree (slots 1, 5, 12)", (void*)port->vtbl->Open == table[1] &&
                                                                 (void*)port->vtbl->Send == table[5] &&
                                                                 (void*)port->vtbl->IsAlive == table[12]);

    open = ((SlotOpen)table[1])(port, NULL, 7);
    printf("%-44s 0x%08X %s\n", "slot 1 Open(null record)", (unsigned)open,
           (open == MV_E_FAILED || open == MV_E_INVALID_ARG) ? "ok" : "MISMATCH");
    if (open == MV_E_FAILED || open == MV_E_INVALID_ARG) ++g_passed;
    else ++g_failed;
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
    HostModule module;
    MvChar version[16];
    char versionText[16];
    IPortControl* port = NULL;
    int i;

    if (!HostModulePath(argc > 1 ? argv[1] : NULL, path, sizeof path)) return 2;
    printf("module: %s\n", path);
    if (!HostModuleLoad(path, &module)) return 2;
    if (!module.initialize || !module.terminate || !module.createControl || !module.deleteControl ||
        !module.isPortAlive || !module.getVersion) {
        fprintf(stderr, "an export is missing\n");
        return 2;
    }

    Check("CreateControl before Initialize", module.createControl(NULL, &port), MV_E_NOT_INITIALIZED);
    Check("Initialize", module.initialize(NULL), MV_OK);

    for (i = 0; i < 16; ++i) version[i] = (MvChar)'#';
    Check("TAVO_GetVersion(capacity 8)", module.getVersion(version, 8), MV_E_FAILED);
    CheckTrue("buffer untouched", version[0] == (MvChar)'#' && version[8] == (MvChar)'#');
    Check("TAVO_GetVersion(capacity 9)", module.getVersion(version, 9), MV_OK);
    for (i = 0; i < 15 && version[i] != 0; ++i) versionText[i] = (char)version[i];
    versionText[i] = 0;
    printf("version: %s\n", versionText);
    CheckTrue("version text is 3.12.0.0", strcmp(versionText, "3.12.0.0") == 0 && version[8] == 0);

    Check("Initialize again", module.initialize(NULL), MV_OK);
    Check("CreateControl", module.createControl(NULL, &port), MV_OK);
    if (port != NULL) {
        printf("port: %p\n", (void*)port);
        CallEverySlot(port);
        Check("Terminate (not the last) with a port left", module.terminate(), MV_E_FAILED);
        Check("DeleteControl", module.deleteControl(port), MV_OK);
        Check("DeleteControl again", module.deleteControl(port), MV_E_FAILED);
    } else {
        CheckTrue("CreateControl gave a port", 0);
    }
    Check("IsPortAlive", module.isPortAlive(0), MV_E_NOT_SUPPORTED);
    Check("Terminate", module.terminate(), MV_OK);
    Check("Terminate, the last", module.terminate(), MV_OK);
    Check("Terminate once more", module.terminate(), MV_OK);
    HostModuleUnload(&module);

    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
