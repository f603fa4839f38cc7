/*
 * Implements the host services with the Windows API. Strings are UTF-8 on the portctl side and are
 * converted by Widen and Narrow at the border to the wide-character calls. The interrupt counter
 * is the one piece of shared state: InstallInterruptHandler stores its address, and the console
 * handler raises it.
 */
#include "host_os.h"

#include <windows.h>
#include <io.h>
#include <stdlib.h>

#include <cstdio>

namespace portctl {

namespace {
// The first conversion call only measures, the second fills the buffer. Passing the explicit
// length leaves out a terminating null. Empty text returns early because the API treats a length
// of 0 as an error.
std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], n, nullptr, nullptr);
    return narrow;
}
}  // namespace

void* LoadModuleFile(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryW(Widen(path).c_str());
    if (module == nullptr && error != nullptr) {
        *error = "cannot be loaded (error " + std::to_string(GetLastError()) + ")";
    }
    return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModuleFile(void* module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

const char* ModuleFileName() { return "Marvane31.dll"; }

std::string ProgramFolder() {
    wchar_t path[32768];
    DWORD got = GetModuleFileNameW(nullptr, path, 32768);
    // A result equal to the buffer size means the path was truncated; the folder then counts as
    // unknown.
    if (got == 0 || got >= 32768) return std::string();
    std::wstring text(path, got);
    size_t slash = text.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::string();
    return Narrow(text.substr(0, slash + 1));
}

std::string PathSeparator() { return "\\"; }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        // Measures the visible window, not the scroll buffer. Both edges are inclusive, hence the
        // + 1: columns 0 to 119 make 120.
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 0;
}

bool SetEnvironment(const std::string& name, const std::string& value) {
    // Both the process environment (GetEnvironmentVariable) and the C
    // runtime's copy (getenv), since the logging library may read either.
    bool ok = SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str()) != 0;
    // The call stands left of && ok so that the runtime's copy is set even when the first call
    // failed; success needs both.
    return _wputenv_s(Widen(name).c_str(), Widen(value).c_str()) == 0 && ok;
}

namespace {
std::atomic<int>* g_interrupts = nullptr;

// Windows runs this on a thread of its own, which is why the counter is atomic. TRUE marks the
// event as handled, so the process goes on; for closing the console, logoff and shutdown, FALSE
// passes the event to the next handler.
BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        if (g_interrupts != nullptr) g_interrupts->fetch_add(1);
        return TRUE;
    }
    return FALSE;
}
}  // namespace

void InstallInterruptHandler(std::atomic<int>* counter) {
    // Set before the handler is registered, so an early Ctrl-C is counted.
    g_interrupts = counter;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void ExitNow(int code) {
    // Flushed first, since terminating the process discards what stdio still buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // TerminateProcess, not ExitProcess: a module thread still inside a
    // wait must not be joined by DLL detach notices on the way out.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    // Reached only if TerminateProcess returns; it also keeps the promise of [[noreturn]].
    _exit(code);
}

}  // namespace portctl
