// Entry point of the Windows module: records the module's handle when the
// process attaches and answers success for every notification.
#include <windows.h>

#include "platform/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) plat::ModuleSetSelf(instance);
    return TRUE;
}
