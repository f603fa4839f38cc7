/* An outside host built against the installed package, as a user of the
 * package would build one. It sees only the installed header and either
 * loads the module by path (the default) or, built with HOST_LINKED, links
 * it. It checks the version text against the package's version, and that a
 * port can be made and given back. Exit status 0 when every step passed.
 *
 *   host [MODULE_PATH]   MODULE_PATH defaults to the path the package gave
 *                        at build time (MODULE_PATH). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <marvane/marvane.h>

#ifndef HOST_LINKED
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#endif

#ifndef EXPECTED_VERSION
#error "EXPECTED_VERSION must name the package's version"
#endif

static uint64_t OnEvent(IPortEventReceiver* self, uint32_t code, uint32_t category, void* info, uint32_t size,
                        void* data) {
    (void)self;
    (void)code;
    (void)category;
    (void)info;
    (void)size;
    (void)data;
    return 0;
}

static const IPortEventReceiverVtbl g_receiverTable = {OnEvent};

typedef struct Exports {
    PFN_TAVO_GetVersion getVersion;
    PFN_Initialize initialize;
    PFN_CreateControl createControl;
    PFN_DeleteControl deleteControl;
    PFN_Terminate terminate;
} Exports;

#ifdef HOST_LINKED
static int Bind(const char* path, Exports* e) {
    (void)path;
    e->getVersion = TAVO_GetVersion;
    e->initialize = Initialize;
    e->createControl = CreateControl;
    e->deleteControl = DeleteControl;
    e->terminate = Terminate;
    return 1;
}
#else
#ifdef _WIN32
typedef HMODULE Module;
static Module Load(const char* path) { return LoadLibraryA(path); }
static void* Symbol(Module m, const char* name) { return (void*)GetProcAddress(m, name); }
#else
typedef void* Module;
static Module Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* Symbol(Module m, const char* name) { return dlsym(m, name); }
#endif

static int Bind(const char* path, Exports* e) {
    Module m = Load(path);
    if (m == NULL) {
        printf("cannot load the module '%s'\n", path);
        return 0;
    }
    /* Function pointers through memcpy: ISO C has no cast from void*. */
    void* p;
    /* clang-format off */
    p = Symbol(m, "TAVO_GetVersion"); memcpy(&e->getVersion, &p, sizeof p);
    p = Symbol(m, "Initialize"); memcpy(&e->initialize, &p, sizeof p);
    p = Symbol(m, "CreateControl"); memcpy(&e->createControl, &p, sizeof p);
    p = Symbol(m, "DeleteControl"); memcpy(&e->deleteControl, &p, sizeof p);
    p = Symbol(m, "Terminate"); memcpy(&e->terminate, &p, sizeof p);
    /* clang-format on */
    if (!e->getVersion || !e->initialize || !e->createControl || !e->deleteControl || !e->terminate) {
        printf("the module '%s' lacks an export\n", path);
        return 0;
    }
    return 1;
}
#endif

static int Step(const char* what, uint32_t result) {
    printf("%-16s 0x%08X\n", what, (unsigned)result);
    return result == MV_OK;
}

int main(int argc, char** argv) {
    const char* path = "";
#ifdef MODULE_PATH
    path = MODULE_PATH;
#endif
    if (argc > 1) path = argv[1];

    Exports e;
    if (!Bind(path, &e)) return 1;

    MvChar wide[32];
    char version[32];
    if (!Step("TAVO_GetVersion", e.getVersion(wide, 32))) return 1;
    size_t n = 0;
    while (n + 1 < sizeof version && wide[n] != 0 && wide[n] < 0x80) {
        version[n] = (char)wide[n];
        ++n;
    }
    version[n] = 0;
    printf("version          %s\n", version);
    if (strcmp(version, EXPECTED_VERSION) != 0) {
        printf("the module says %s, the package %s\n", version, EXPECTED_VERSION);
        return 1;
    }

    IPortEventReceiver receiver = {&g_receiverTable};
    IPortControl* port = NULL;
    if (!Step("Initialize", e.initialize(NULL))) return 1;
    if (!Step("CreateControl", e.createControl(&receiver, &port))) return 1;
    if (port == NULL) {
        printf("CreateControl gave no port\n");
        return 1;
    }
    if (!Step("DeleteControl", e.deleteControl(port))) return 1;
    if (!Step("Terminate", e.terminate())) return 1;
    printf("host passed\n");
    return 0;
}
