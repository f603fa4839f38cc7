// The system's power notifications: where suspend and resume come from.
//
// Windows announces them to windows: a hidden window of our own class gets
// WM_POWERBROADCAST. Linux announces them on the system D-Bus: logind's
// PrepareForSleep(bool) signal, with a delay inhibitor that lets a process
// finish its work before the machine sleeps. Both halves are declared on
// every system; the half that does not belong to this system fails (and
// PowerSource() says which one to use), so that code above this layer needs
// no test of the system.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/library.h"
#include "platform/types.h"

namespace plat {

enum class PowerSourceKind {
    Window,    // window messages (Windows)
    LoginBus,  // logind on the system D-Bus (Linux)
};
PowerSourceKind PowerSource();

// ---- Hidden window -------------------------------------------------------

using WindowHandle = void*;
// The window procedure of the class, with the context given at creation.
using WindowProcedure = intptr_t (*)(void* context, WindowHandle window, uint32_t message, uintptr_t first,
                                     intptr_t second);

// System error code of the window calls on a system without windows.
constexpr uint32_t kWindowsUnsupported = 120;

// Registers a window class of this name for instance (structure size 80,
// style 3, no icon, cursor, brush or menu). False with *error on failure.
bool WindowClassRegister(const wchar* className, ModuleHandle instance, uint32_t* error);
void WindowClassUnregister(const wchar* className, ModuleHandle instance);
// Creates a window of the class that is never shown (style 0x00CF0000,
// default x and width). Its messages go to procedure(context, ...); those
// that arrive while it is being created get the default processing. Null
// with *error on failure.
WindowHandle WindowCreateHidden(const wchar* className, ModuleHandle instance, WindowProcedure procedure, void* context,
                                uint32_t* error);
// Retrieves the next message for window and, unless it is the quit message
// or retrieval failed, translates and dispatches it. Returns what retrieval
// returned: 0 for the quit message, -1 on error, another value otherwise.
int WindowPump(WindowHandle window);
// Posts WM_CLOSE to window (any thread); false when it cannot be posted.
bool WindowPostClose(WindowHandle window);
void WindowDestroy(WindowHandle window);
void WindowPostQuit(int exitCode);
intptr_t WindowDefault(WindowHandle window, uint32_t message, uintptr_t first, intptr_t second);
// The first top-level window of this class in this process, null when there
// is none; and a message sent to a window, with its answer (tests play the
// system with them).
WindowHandle WindowFind(const wchar* className);
intptr_t WindowSend(WindowHandle window, uint32_t message, uintptr_t first, intptr_t second);

// ---- logind on the system bus ---------------------------------------------

// One connection to the system bus that listens for PrepareForSleep from
// org.freedesktop.login1 and can hold a delay inhibitor for sleep. The bus
// library is loaded when the connection opens, so a system without it only
// loses power events. The address comes from DBUS_SYSTEM_BUS_ADDRESS when
// that is set (tests point it at a bus of their own).
//
// Open, Wait, Inhibit, Release and Close belong to one thread; Wake may be
// called from any thread while the object exists.
class SleepBus {
public:
    SleepBus();
    ~SleepBus();
    SleepBus(const SleepBus&) = delete;
    SleepBus& operator=(const SleepBus&) = delete;

    // What failed: the call's name and the system's error number.
    struct Failure {
        const wchar* api = nullptr;
        uint32_t error = 0;
    };

    // Loads the library, connects and subscribes. False with *failure.
    bool Open(Failure* failure);
    // Waits up to timeoutMs for bus traffic or Wake, and appends the
    // PrepareForSleep values that came from the current owner of
    // org.freedesktop.login1 to *sleeping (true: the system goes to sleep,
    // false: it has woken). Signals from anyone else are dropped. False
    // with *failure when the connection is lost.
    bool Wait(uint32_t timeoutMs, std::vector<bool>* sleeping, Failure* failure);
    // Takes a delay inhibitor for sleep unless one is held. False with
    // *failure when logind refuses it or cannot be asked.
    bool Inhibit(Failure* failure);
    // Gives the inhibitor back (closes its descriptor); nothing without one.
    void Release();
    bool Holding() const { return inhibitor_ >= 0; }
    // Ends a Wait at once, now or the next one.
    void Wake();
    // Releases the inhibitor and disconnects; Open may follow.
    void Close();

    // Tests: the file name the library is loaded by (null: the system's).
    static void SetLibraryName(const char* name);

    struct Api;  // the library's functions

private:
    Api* api_ = nullptr;
    void* bus_ = nullptr;    // the connection
    void* match_ = nullptr;  // the subscription
    int inhibitor_ = -1;     // descriptor of the inhibitor, -1 without one
    int wakeRead_ = -1;      // a pipe that Wake writes to
    int wakeWrite_ = -1;
    // Signals read during processing, with their senders; checked after it.
    std::vector<std::pair<std::string, bool>> pending_;

    static int OnPrepareForSleep(void* message, void* self, void* error);
    bool OwnerOfLogind(std::string* owner, Failure* failure);
};

}  // namespace plat
