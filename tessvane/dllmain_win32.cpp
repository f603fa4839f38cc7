// Entry point of Tessvane.dll: notes a process exit, when the system has
// already stopped the other threads (the writer among them) wherever they
// were; the logger's teardown then only writes out what it can reach
// without waiting.
#include <windows.h>

#include "system.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) tessvane::sys::SetProcessExiting();
    return TRUE;
}
