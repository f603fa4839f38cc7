#include "module/system_event_manager.h"

#include <vector>

#include "log/log_function.h"
#include "log/log_wrapper.h"
#include "marvane/marvane.h"
#include "module/instance_manager.h"
#include "module/module.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/types.h"

namespace {

constexpr uint32_t kWmDestroy = 0x0002;
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmPowerBroadcast = 0x0218;

// The broadcast codes that logind's PrepareForSleep stands for.
constexpr uintptr_t kCodeSuspend = 4;  // the system suspends
constexpr uintptr_t kCodeResume = 7;   // the system resumed from a suspend

const plat::wchar kThreadName[] = PLAT_W("CSystemEventManager::MsgThread");
const plat::wchar kWinMsg[] = PLAT_W("CSystemEventManager::WinMsg");

}  // namespace

CSystemEventManager::CSystemEventManager() = default;

CSystemEventManager::~CSystemEventManager() { CSystemEventManager::Destroy(); }

int CSystemEventManager::EventOfBroadcast(uintptr_t code) {
    switch (code) {
    case 4:  // suspend
    case 5:  // standby
        return 0;
    case 2:     // a suspend query failed
    case 3:     // a standby query failed
    case 6:     // resume after a critical suspend
    case 7:     // resume from suspend
    case 8:     // resume from standby
    case 0x12:  // automatic resume
        return 1;
    default: return -1;
    }
}

uint32_t CSystemEventManager::Create() {
    if (messageThread_.IsRunning()) return MV_OK;
    stopping_.store(false);
    ready_.Reset();
    int error = 0;
    if (!messageThread_.Start(&CSystemEventManager::ThreadEntry, this, &error)) {
        CLogWrapper::APILog(kModuleLogId, PLAT_W("beginthreadex"), 0xFFFFFFFFu, static_cast<uint32_t>(error),
                            PLAT_W("CSystemEventManager::Create"));
        return MV_E_FAILED;
    }
    // The thread sets it once its window exists (or its bus is connected),
    // and on every way out: Destroy then always knows how to end it.
    ready_.Wait(plat::kInfinite);
    return MV_OK;
}

uint32_t CSystemEventManager::Destroy() {
    if (!messageThread_.HasThread()) return MV_OK;
    stopping_.store(true);
    if (plat::PowerSource() == plat::PowerSourceKind::Window) {
        // The close request travels as a message: WM_CLOSE destroys the
        // window, WM_DESTROY posts the quit message and the loop ends. A
        // post that fails (a full queue) is tried again while the thread
        // runs; without a window the thread is on its way out already.
        while (messageThread_.IsRunning()) {
            void* window = window_.load();
            if (window == nullptr || plat::WindowPostClose(window)) break;
            plat::SleepMs(10);
        }
    } else {
        bus_.Wake();
    }
    messageThread_.Wait(plat::kInfinite);
    return MV_OK;
}

void CSystemEventManager::MsgThread() {
    if (plat::PowerSource() == plat::PowerSourceKind::Window) {
        WindowThread();
    } else {
        BusThread();
    }
}

unsigned CSystemEventManager::ThreadEntry(void* argument) {
    CLogWrapper::ThreadLog(kModuleLogId, kThreadName, 0);
    auto* self = static_cast<CSystemEventManager*>(argument);
    if (self != nullptr) self->MsgThread();
    CLogWrapper::ThreadLog(kModuleLogId, kThreadName, 1);
    // A Create still waiting learns that the thread is over.
    if (self != nullptr) self->ready_.Set();
    return 0;
}

intptr_t CSystemEventManager::WindowProcedure(void* context, void* window, uint32_t message, uintptr_t first,
                                              intptr_t second) {
    return static_cast<CSystemEventManager*>(context)->WinMsg(window, message, first, second);
}

void CSystemEventManager::WindowThread() {
    const plat::ModuleHandle instance = plat::ModuleSelf();
    uint32_t error = 0;
    if (!plat::WindowClassRegister(kClassName, instance, &error)) {
        CLogWrapper::APILog(kModuleLogId, PLAT_W("RegisterClassEx"), 0, error, kThreadName);
        return;
    }
    void* window = plat::WindowCreateHidden(kClassName, instance, &CSystemEventManager::WindowProcedure, this, &error);
    if (window == nullptr) {
        CLogWrapper::APILog(kModuleLogId, PLAT_W("CreateWindow"), 0, error, kThreadName);
        plat::WindowClassUnregister(kClassName, instance);
        return;
    }
    window_.store(window);
    ready_.Set();
    // WM_DESTROY clears window_, so the quit message it posts is retrieved
    // for the thread rather than for a window that no longer exists.
    for (;;) {
        const int r = plat::WindowPump(window_.load());
        if (r == 0 || r == -1) break;
    }
    plat::WindowClassUnregister(kClassName, instance);
    window_.store(nullptr);
}

intptr_t CSystemEventManager::WinMsg(void* window, uint32_t message, uintptr_t first, intptr_t second) {
    switch (message) {
    case kWmDestroy:
        CLogWrapper::InfoLog(kModuleLogId, kWinMsg, PLAT_W("WM_DESTROY"));
        window_.store(nullptr);
        plat::WindowPostQuit(0);
        return 0;
    case kWmClose:
        CLogWrapper::InfoLog(kModuleLogId, kWinMsg, PLAT_W("WM_CLOSE"));
        plat::WindowDestroy(window);
        return 0;
    case kWmPowerBroadcast: {
        CLogWrapper::InfoLog(kModuleLogId, kWinMsg, PLAT_W("WM_POWERBROADCAST:%x"), static_cast<uint64_t>(first));
        const int event = EventOfBroadcast(first);
        CInstanceManager* registry = ModuleRegistry();
        if (event >= 0 && registry != nullptr) registry->NotifyPowerEvent(static_cast<uint32_t>(event), 0, 0);
        // Also 0 for a suspend query: a suspend is never refused.
        return 0;
    }
    default: return plat::WindowDefault(window, message, first, second);
    }
}

void CSystemEventManager::MatchInhibitor(bool* refused) {
    CInstanceManager* registry = ModuleRegistry();
    const bool wanted = registry != nullptr && registry->AnyPortHoldsPrinter();
    if (wanted && !bus_.Holding() && !*refused) {
        plat::SleepBus::Failure failure;
        if (!bus_.Inhibit(&failure)) {
            // Without the inhibitor a suspend may come before the printers
            // are released; the events still arrive. Asked only once.
            CLogWrapper::APILog(kModuleLogId, failure.api, 0, failure.error, kThreadName);
            *refused = true;
        }
    } else if (!wanted && bus_.Holding()) {
        bus_.Release();
    }
}

void CSystemEventManager::BusThread() {
    plat::SleepBus::Failure failure;
    if (!bus_.Open(&failure)) {
        // No library, no bus: the module runs without power events.
        CLogWrapper::APILog(kModuleLogId, failure.api, 0, failure.error, kThreadName);
        return;
    }
    ready_.Set();
    bool refused = false;
    bool suspended = false;  // between a suspend and its resume the inhibitor stays released
    std::vector<bool> signals;
    while (!stopping_.load()) {
        if (!suspended) MatchInhibitor(&refused);
        signals.clear();
        if (!bus_.Wait(kLockCheckMs, &signals, &failure)) {
            CLogWrapper::APILog(kModuleLogId, failure.api, 0, failure.error, kThreadName);
            break;
        }
        for (const bool sleeping : signals) {
            // The same path and records as the window's broadcasts. A
            // suspend returns once every port has released its printer;
            // only then may the machine sleep.
            WinMsg(nullptr, kWmPowerBroadcast, sleeping ? kCodeSuspend : kCodeResume, 0);
            suspended = sleeping;
            if (sleeping) bus_.Release();
        }
    }
    bus_.Close();
}
