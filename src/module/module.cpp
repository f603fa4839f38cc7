// The six exported functions and the module's lifetime.
#include "module/module.h"

#include <atomic>
#include <new>

#include "base/lock_enter.h"
#include "log/log_function.h"
#include "log/log_wrapper.h"
#include "marvane/marvane.h"
#include "module/instance_manager.h"
#include "module/system_event_manager.h"
#include "platform/library.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "port/ethernet_port.h"
#include "snmp/snmp_codec.h"

namespace {

// The module lock serialises Initialize, Terminate, CreateControl,
// DeleteControl and IsPortAlive. A static object: made when the module is
// loaded, before any export can run, and deleted when it is unloaded.
plat::CriticalSection g_moduleLock;

std::atomic<CInstanceManager*> g_registry{nullptr};
int32_t g_nesting = 0;                      // under the module lock
CSystemEventManager* g_listener = nullptr;  // under the module lock
bool g_socketsStarted = false;              // under the module lock

// A host that unloads the module without its last Terminate: what that
// Terminate would have released goes now (ports, listener, registry), so
// that no thread of ours is left running in code that is being unmapped.
// On Windows each running thread of ours holds the DLL loaded, so this runs
// only when they have all ended and waits for none of them under the
// loader lock; at process exit nothing is touched. Declared after the
// module lock, so it runs before the lock is deleted.
struct UnloadTeardown {
    UnloadTeardown() = default;
    UnloadTeardown(const UnloadTeardown&) = delete;
    UnloadTeardown& operator=(const UnloadTeardown&) = delete;
    ~UnloadTeardown() {
        if (plat::ModuleUnloadNotice() == plat::UnloadNotice::ProcessExit) return;
        SCOPED_LOCK(g_moduleLock);
        CInstanceManager* registry = g_registry.exchange(nullptr);
        if (g_listener != nullptr) {
            g_listener->Destroy();
            delete g_listener;
            g_listener = nullptr;
        }
        delete registry;  // and with it every port still registered
        g_nesting = 0;
    }
} g_unloadTeardown;

// What DeleteControl does to a registered port, under the module lock: cut
// what is under way (a re-lock, a connect, a raw request, a reset's wait,
// a Send), release the printer, close, and free the port.
bool EndPort(CInstanceManager* registry, IPortControl* port) {
    // Every registered port is an Ethernet port.
    static_cast<CEthernetPort*>(port)->StopPendingLock();
    port->CancelOperation();
    port->Unlock();
    port->Close();
    return registry->DeleteInstance(port);
}

CSystemEventManager* MakeListener() { return new (std::nothrow) CSystemEventManager; }
std::atomic<ListenerFactory> g_makeListener{&MakeListener};
CInstanceManager* MakeRegistry() { return new (std::nothrow) CInstanceManager; }
std::atomic<RegistryFactory> g_makeRegistry{&MakeRegistry};

const MvChar kVersion[] = {'3', '.', '1', '2', '.', '0', '.', '0', 0};
constexpr uint32_t kVersionLength = sizeof(kVersion) / sizeof(kVersion[0]);  // with the terminator

// Starts what an initialised module runs: the socket library once per
// process, and the power listener.
uint32_t StartServices() {
    if (!g_socketsStarted && plat::SocketStartup() == 0) g_socketsStarted = true;
    CSystemEventManager* listener = g_makeListener.load()();
    if (listener == nullptr) return MV_E_FAILED;
    if (listener->Create() != MV_OK) {
        listener->Destroy();
        delete listener;
        return MV_E_FAILED;
    }
    g_listener = listener;
    return MV_OK;
}

}  // namespace

CInstanceManager* ModuleRegistry() { return g_registry.load(); }

void ModuleSetListenerFactory(ListenerFactory factory) {
    g_makeListener.store(factory != nullptr ? factory : &MakeListener);
}

void ModuleSetRegistryFactory(RegistryFactory factory) {
    g_makeRegistry.store(factory != nullptr ? factory : &MakeRegistry);
}

extern "C" {

PLAT_EXPORT uint32_t Initialize(void* reserved) {
    // The log library is bound before the trace opens and before the lock;
    // a bound library makes this return at once.
    CLogWrapper::Instance().Initialize(plat::ModuleSelf(), PLAT_W("PORT"));
    uint32_t result = MV_OK;
    CLogFunction trace(&CLogWrapper::Instance(), kModuleLogId, PLAT_W("Initialize"), &result,
                       {LogArg::Pointer(reserved)});
    result = []() -> uint32_t {
        SCOPED_LOCK(g_moduleLock);
        if (g_registry.load() != nullptr) {
            ++g_nesting;
            return MV_OK;
        }
        // MARVANE_SNMP_COMMUNITY is read once, at the first Initialize. A
        // community too long for a request would go out empty and make every
        // printer look offline: refuse it, naming the setting but never its
        // value (the community is the site's secret).
        if (!SnmpLoadCommunitySetting()) {
            CLogWrapper::ErrorLog(kModuleLogId, PLAT_W("Initialize"), PLAT_W("%s longer than %u bytes"),
                                  PLAT_W("MARVANE_SNMP_COMMUNITY"), static_cast<uint32_t>(kSnmpCommunityMaxBytes));
            return MV_E_INVALID_ARG;
        }
        CInstanceManager* registry = g_makeRegistry.load()();
        if (registry == nullptr) return MV_E_FAILED;
        g_registry.store(registry);
        const uint32_t started = StartServices();
        if (started == MV_OK) {
            ++g_nesting;
        } else {
            // Without a listener the module is not initialised: take the registry
            // back so that the next Initialize starts afresh.
            g_registry.store(nullptr);
            delete registry;
        }
        return started;
    }();
    return result;
}

PLAT_EXPORT uint32_t Terminate(void) {
    uint32_t result = MV_OK;
    CLogFunction trace(&CLogWrapper::Instance(), kModuleLogId, PLAT_W("Terminate"), &result);
    result = [&trace, &result]() -> uint32_t {
        SCOPED_LOCK(g_moduleLock);
        CInstanceManager* registry = g_registry.load();
        if (registry == nullptr) return MV_OK;
        if (registry->GetCount() != 0) {
            // Only the last Terminate ends the ports left, as DeleteControl
            // would; never from inside an event (it would wait for the
            // thread that delivers it).
            if (g_nesting != 1 || CCommonPort::InsideAnyEvent()) return MV_E_FAILED;
            for (IPortControl* port : registry->Ports()) EndPort(registry, port);
            if (registry->GetCount() != 0) return MV_E_FAILED;
        }
        if (g_nesting == 1) {
            if (g_listener != nullptr) {
                g_listener->Destroy();
                delete g_listener;
                g_listener = nullptr;
            }
            g_registry.store(nullptr);
            delete registry;
            // This call's exit record goes out while the library is still
            // there; then the library is released.
            result = MV_OK;
            trace.FinishEarly();
            CLogWrapper::Instance().Terminate();
        }
        --g_nesting;
        return MV_OK;
    }();
    return result;
}

PLAT_EXPORT uint32_t CreateControl(IPortEventReceiver* receiver, IPortControl** port) {
    uint32_t result = MV_OK;
    CLogFunction trace(&CLogWrapper::Instance(), kModuleLogId, PLAT_W("CreateControl"), &result,
                       {LogArg::Pointer(receiver), LogArg::Pointer(port)});
    result = [receiver, port]() -> uint32_t {
        SCOPED_LOCK(g_moduleLock);
        CInstanceManager* registry = g_registry.load();
        if (registry == nullptr) return MV_E_NOT_INITIALIZED;
        if (port == nullptr) return MV_E_INVALID_ARG;
        CEthernetPort* created = registry->CreateInstance(receiver);
        if (created == nullptr) return MV_E_FAILED;
        *port = created;
        return MV_OK;
    }();
    return result;
}

PLAT_EXPORT uint32_t DeleteControl(IPortControl* port) {
    uint32_t result = MV_OK;
    CLogFunction trace(&CLogWrapper::Instance(), kModuleLogId, PLAT_W("DeleteControl"), &result,
                       {LogArg::Pointer(port)});
    result = [port]() -> uint32_t {
        // From inside a port's event the delete would wait for the very
        // thread that delivers it (or free the port under the call that raised
        // the event), and another DeleteControl holding the module lock may
        // be waiting for this thread: refuse before taking the lock.
        if (CCommonPort::InsideAnyEvent()) return MV_E_FAILED;
        SCOPED_LOCK(g_moduleLock);
        CInstanceManager* registry = g_registry.load();
        if (registry == nullptr) return MV_E_NOT_INITIALIZED;
        if (port == nullptr) return MV_E_INVALID_ARG;
        if (!registry->Contains(port)) return MV_E_FAILED;
        return EndPort(registry, port) ? MV_OK : MV_E_FAILED;
    }();
    return result;
}

PLAT_EXPORT uint32_t IsPortAlive(uint64_t value) {
    uint32_t result = MV_OK;
    CLogFunction trace(&CLogWrapper::Instance(), kModuleLogId, PLAT_W("IsPortAlive"), &result, {LogArg::Id(value)});
    result = [value]() -> uint32_t {
        SCOPED_LOCK(g_moduleLock);
        CInstanceManager* registry = g_registry.load();
        if (registry == nullptr) return MV_E_NOT_INITIALIZED;
        CEthernetPort* port = registry->CreateInstance(nullptr);
        if (port == nullptr) return MV_E_FAILED;
        const uint32_t alive = port->IsAlive(value);
        registry->DeleteInstance(port);
        return alive;
    }();
    return result;
}

PLAT_EXPORT uint32_t TAVO_GetVersion(MvChar* buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity < kVersionLength) return MV_E_FAILED;
    for (uint32_t i = 0; i < kVersionLength; ++i) buffer[i] = kVersion[i];
    return MV_OK;
}

}  // extern "C"
