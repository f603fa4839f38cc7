// Entry point of the Windows module: records the module's handle when the
// process attaches, and how the module is being unloaded when it detaches
// (the static destructors run right after this and ask for it: under the
// loader lock they must not wait for threads or free libraries, and at
// process exit they must not touch what other, stopped threads held).
#include <windows.h>

#include "platform/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) plat::ModuleSetSelf(instance);
    if (reason == DLL_PROCESS_DETACH) {
        plat::ModuleSetUnloadNotice(reserved != nullptr ? plat::UnloadNotice::ProcessExit
                                                        : plat::UnloadNotice::LoaderLock);
    }
    return TRUE;
}
