#include "module/instance_manager.h"

#include <algorithm>
#include <new>

#include "base/lock_enter.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "port/ethernet_port.h"

CInstanceManager::CInstanceManager() = default;

CInstanceManager::~CInstanceManager() {
    std::vector<Entry*> entries;
    {
        SCOPED_LOCK(registryLock_);
        entries.swap(ports_);
    }
    for (Entry* entry : entries) DestroyEntry(entry);
}

void CInstanceManager::DestroyEntry(Entry* entry) {
    // Calls that copied the entry before it left the list finish first, and
    // so do host calls still inside the port (a Send on another thread that
    // the deletion cancelled, a GetProperty on its way out).
    while (entry->uses.load() > 0) plat::SleepMs(1);
    entry->port->WaitForHostCalls();
    // A port deleted without Close still has its status thread, which calls
    // the port's virtual hooks: it ends before any destructor runs (the
    // destructors would change the object's type under it).
    entry->port->StopMonitor();
    delete entry->port;
    delete entry;
}

CEthernetPort* CInstanceManager::MakePort(IPortEventReceiver* receiver) {
    return new (std::nothrow) CEthernetPort(receiver, this);
}

CEthernetPort* CInstanceManager::CreateInstance(IPortEventReceiver* receiver) {
    CEthernetPort* port = MakePort(receiver);
    if (port == nullptr) return nullptr;
    auto* entry = new (std::nothrow) Entry(port, port);
    if (entry == nullptr) {
        delete port;
        return nullptr;
    }
    try {
        SCOPED_LOCK(registryLock_);
        ports_.push_back(entry);
    } catch (...) {
        delete entry;
        delete port;
        return nullptr;
    }
    return port;
}

bool CInstanceManager::DeleteInstance(IPortControl* port) {
    if (port == nullptr) return false;
    Entry* found = nullptr;
    {
        SCOPED_LOCK(registryLock_);
        auto it = std::find_if(ports_.begin(), ports_.end(), [&](const Entry* e) { return e->face == port; });
        if (it == ports_.end()) return false;
        found = *it;
        ports_.erase(it);
    }
    DestroyEntry(found);
    return true;
}

uint32_t CInstanceManager::GetCount() {
    SCOPED_LOCK(registryLock_);
    return static_cast<uint32_t>(ports_.size());
}

std::vector<CInstanceManager::Entry*> CInstanceManager::Snapshot() {
    std::vector<Entry*> entries;
    SCOPED_LOCK(registryLock_);
    try {
        entries = ports_;
    } catch (...) {
        return {};  // no memory for the copy
    }
    for (Entry* entry : entries) entry->uses.fetch_add(1);
    return entries;
}

void CInstanceManager::Done(const std::vector<Entry*>& entries) {
    for (Entry* entry : entries) entry->uses.fetch_sub(1);
}

namespace {
// One port's part of a suspend that runs on a thread of its own.
struct PowerCall {
    CEthernetPort* port;
    uint32_t event;
    uint64_t a, b;
    plat::ThreadHandle thread = nullptr;
};
}  // namespace

unsigned CInstanceManager::PowerCallEntry(void* argument) {
    auto* call = static_cast<PowerCall*>(argument);
    call->port->OnPowerEvent(call->event, call->a, call->b);
    return 0;
}

void CInstanceManager::NotifyPowerEvent(uint32_t event, uint64_t a, uint64_t b) {
    const std::vector<Entry*> entries = Snapshot();
    // Each entry is let go as soon as its own port has been called: a
    // DeleteControl of that port then waits only for its port's call, never
    // for a slow re-lock of another port.
    std::vector<PowerCall> calls;
    if (event == 0 && entries.size() > 1) {
        try {
            calls.reserve(entries.size());
        } catch (...) {
            // Without memory for the threads the ports are called one by one.
        }
    }
    if (calls.capacity() >= entries.size() && entries.size() > 1) {
        // Every port but the last on a thread of its own, in order; the last
        // here. A thread that cannot start leaves its port to this thread.
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            calls.push_back(PowerCall{entries[i]->port, event, a, b});
            int error = 0;
            calls.back().thread = plat::ThreadStart(&CInstanceManager::PowerCallEntry, &calls.back(), &error);
        }
        entries.back()->port->OnPowerEvent(event, a, b);
        entries.back()->uses.fetch_sub(1);
        for (size_t i = 0; i < calls.size(); ++i) {
            PowerCall& call = calls[i];
            if (call.thread == nullptr) {
                call.port->OnPowerEvent(event, a, b);
            } else {
                plat::ThreadWait(call.thread, plat::kInfinite);
                plat::ThreadClose(call.thread);
            }
            entries[i]->uses.fetch_sub(1);
        }
    } else {
        for (Entry* entry : entries) {
            entry->port->OnPowerEvent(event, a, b);
            entry->uses.fetch_sub(1);
        }
    }
}

bool CInstanceManager::AnyPortHoldsPrinter() {
    const std::vector<Entry*> entries = Snapshot();
    bool any = false;
    for (Entry* entry : entries) {
        CProperty* store = entry->port->Properties();
        if (store != nullptr && store->IsValue(1, MV_PROP_LOCK_STATE, MV_LOCK_OURS)) {
            any = true;
            break;
        }
    }
    Done(entries);
    return any;
}

bool CInstanceManager::IsAddressInUse(const plat::wchar* address, uint32_t) {
    if (address == nullptr) return false;
    SCOPED_LOCK(registryLock_);
    for (const Entry* entry : ports_) {
        if (entry->claimed && plat::WideEqualsNoCaseAscii(entry->address.c_str(), address)) return true;
    }
    return false;
}

bool CInstanceManager::Contains(const IPortControl* port) {
    if (port == nullptr) return false;
    SCOPED_LOCK(registryLock_);
    return std::any_of(ports_.begin(), ports_.end(), [&](const Entry* e) { return e->face == port; });
}

std::vector<IPortControl*> CInstanceManager::Ports() {
    std::vector<IPortControl*> faces;
    SCOPED_LOCK(registryLock_);
    try {
        for (const Entry* entry : ports_) faces.push_back(entry->face);
    } catch (...) {
        faces.clear();  // without memory: Terminate then refuses
    }
    return faces;
}

bool CInstanceManager::ClaimAddress(const CEthernetPort* port, const plat::wchar* address) {
    if (port == nullptr || address == nullptr) return false;
    SCOPED_LOCK(registryLock_);
    Entry* own = nullptr;
    for (Entry* entry : ports_) {
        if (entry->port == port) {
            own = entry;
        } else if (entry->claimed && plat::WideEqualsNoCaseAscii(entry->address.c_str(), address)) {
            return false;
        }
    }
    if (own == nullptr) return true;
    try {
        own->address = address;
    } catch (...) {
        return false;
    }
    own->claimed = true;
    return true;
}

void CInstanceManager::ReleaseAddress(const CEthernetPort* port) {
    SCOPED_LOCK(registryLock_);
    for (Entry* entry : ports_) {
        if (entry->port == port) {
            entry->claimed = false;
            entry->address.clear();
        }
    }
}
