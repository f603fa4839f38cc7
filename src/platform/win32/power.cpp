/*
 * Implements the window half of the power layer and stubs out the bus half. WindowCreateHidden
 * ties a procedure and its context to a window through a heap-allocated Binding, and
 * ClassProcedure looks that up for each message and forwards to it. The class has to be registered
 * before a window is created, and the thread that created the window must run WindowPump, because
 * Windows delivers messages on the owning thread. The Binding lives until the window's last
 * message. The SleepBus methods either fail with a fixed error or do nothing.
 */
#include "platform/power.h"

#include <windows.h>

#include <new>

namespace plat {

PowerSourceKind PowerSource() { return PowerSourceKind::Window; }

// ---- Hidden window ----------------------------------------------------------

namespace {

// What a window of the class calls; kept in the window's user data from
// just after its creation until its last message.
struct Binding {
    WindowProcedure procedure;
    void* context;
};

LRESULT CALLBACK ClassProcedure(HWND window, UINT message, WPARAM first, LPARAM second) {
    auto* binding = reinterpret_cast<Binding*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // No binding is attached while CreateWindowExW is still running, nor after WM_NCDESTROY, so
    // such messages get the default processing.
    if (binding == nullptr) return DefWindowProcW(window, message, first, second);
    if (message == WM_NCDESTROY) {
        // WM_NCDESTROY is the last message a window gets. The pointer is cleared first, so that a
        // message sent from within the procedure cannot reach a binding about to be deleted.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        const LRESULT r = binding->procedure(binding->context, window, message, first, second);
        delete binding;
        return r;
    }
    return binding->procedure(binding->context, window, message, first, second);
}

}  // namespace

bool WindowClassRegister(const wchar* className, ModuleHandle instance, uint32_t* error) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(WNDCLASSEXW);  // 80 on 64-bit systems
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &ClassProcedure;
    wc.hInstance = static_cast<HINSTANCE>(instance);
    wc.lpszClassName = className;
    if (RegisterClassExW(&wc) != 0) return true;
    if (error) *error = GetLastError();
    return false;
}

void WindowClassUnregister(const wchar* className, ModuleHandle instance) {
    UnregisterClassW(className, static_cast<HINSTANCE>(instance));
}

WindowHandle WindowCreateHidden(const wchar* className, ModuleHandle instance, WindowProcedure procedure, void* context,
                                uint32_t* error) {
    auto* binding = new (std::nothrow) Binding{procedure, context};
    if (binding == nullptr) {
        if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // The style lacks WS_VISIBLE, so the window stays hidden. It has no parent and is a real
    // top-level window, because message-only windows do not receive broadcasts such as
    // WM_POWERBROADCAST.
    HWND window = CreateWindowExW(0, className, nullptr, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                  nullptr, nullptr, static_cast<HINSTANCE>(instance), nullptr);
    if (window == nullptr) {
        // Read before the delete, which could change the thread's last error. The window never got
        // the binding, so it is still owned here.
        if (error) *error = GetLastError();
        delete binding;
        return nullptr;
    }
    // From here the window owns the binding, and ClassProcedure deletes it on WM_NCDESTROY.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(binding));
    return window;
}

int WindowPump(WindowHandle window) {
    MSG msg{};
    const BOOL r = GetMessageW(&msg, static_cast<HWND>(window), 0, 0);
    // GetMessageW returns -1 on error despite its BOOL type, so a plain test for non-zero would
    // dispatch a message that was never filled in.
    if (r != 0 && r != -1) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(r);
}

bool WindowPostClose(WindowHandle window) {
    // The null test matters: PostMessageW with a null window posts to the calling thread's own
    // queue and can report success.
    return window != nullptr && PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0) != 0;
}

void WindowDestroy(WindowHandle window) { DestroyWindow(static_cast<HWND>(window)); }

void WindowPostQuit(int exitCode) { PostQuitMessage(exitCode); }

intptr_t WindowDefault(WindowHandle window, uint32_t message, uintptr_t first, intptr_t second) {
    return DefWindowProcW(static_cast<HWND>(window), message, first, second);
}

WindowHandle WindowFind(const wchar* className) {
    // Only a window of this process: other programs on the same desktop
    // (test programs running side by side) have windows of the same class.
    HWND w = nullptr;
    // Passing the last match back as the starting point makes the search go on behind it; null
    // starts at the first window.
    while ((w = FindWindowExW(nullptr, w, className, nullptr)) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process == GetCurrentProcessId()) return w;
    }
    return nullptr;
}

intptr_t WindowSend(WindowHandle window, uint32_t message, uintptr_t first, intptr_t second) {
    return SendMessageW(static_cast<HWND>(window), message, first, second);
}

// ---- logind: Windows has none ---------------------------------------------

struct SleepBus::Api {};

SleepBus::SleepBus() = default;
SleepBus::~SleepBus() = default;

namespace {
// Fills in the name of the call the bus half would have needed, with the same number 120 that
// kWindowsUnsupported carries for the opposite case.
bool NoBus(SleepBus::Failure* failure, const wchar* api) {
    if (failure) *failure = {api, ERROR_CALL_NOT_IMPLEMENTED};
    return false;
}
}  // namespace

bool SleepBus::Open(Failure* failure) { return NoBus(failure, L"sd_bus_open_system"); }
bool SleepBus::Wait(uint32_t, std::vector<bool>*, Failure* failure) { return NoBus(failure, L"sd_bus_process"); }
bool SleepBus::Inhibit(Failure* failure) { return NoBus(failure, L"Inhibit"); }
// Nothing to give back: Inhibit always fails here, so inhibitor_ stays -1 and Holding() is false.
void SleepBus::Release() {}
void SleepBus::Wake() {}
void SleepBus::Close() {}
void SleepBus::SetLibraryName(const char*) {}
int SleepBus::OnPrepareForSleep(void*, void*, void*) { return 0; }
bool SleepBus::OwnerOfLogind(std::string*, Failure*) { return false; }

}  // namespace plat
