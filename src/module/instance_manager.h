// The registry of every port the module has handed out.
//
// Lock order is one-way: the registry never calls into a port while it
// holds registryLock_, so a port may call the registry while it holds any of
// its own locks (its Open does, with its usage gate held exclusively).
//
// - Addresses: a port that opens claims its address here (ClaimAddress),
//   which checks and records it in one step under registryLock_, and gives it
//   back when it closes (ReleaseAddress). IsAddressInUse answers from these
//   records and calls no port. Asking the other ports instead would have one
//   opening port wait for another port's usage gate while that port, in its
//   own Open, waits for the first one's: a cycle across two ports that no
//   lock order inside one port can break. The one-step claim also keeps two
//   ports opening on the same address at once from both succeeding.
// - Power events: NotifyPowerEvent copies the list under registryLock_,
//   counting itself in on each port's entry, and calls OnPowerEvent outside
//   the lock, in registration order (a suspend starts them all at once,
//   each on a thread of its own, and returns when every one has finished:
//   one port that is slow to let its printer go, for example behind a
//   Lock in progress, must not hold up the others before the machine
//   sleeps). DeleteInstance takes the entry out of
//   the list first and then waits until no such call is inside the port
//   before it deletes the port (also outside the lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "marvane/marvane.h"
#include "platform/sync.h"
#include "platform/types.h"

class CEthernetPort;

class CInstanceManager {
public:
    CInstanceManager();
    // Deletes every port still registered.
    virtual ~CInstanceManager();
    CInstanceManager(const CInstanceManager&) = delete;
    CInstanceManager& operator=(const CInstanceManager&) = delete;

    // Creates a closed port for receiver (may be null) and registers it; null
    // when it cannot be made.
    virtual CEthernetPort* CreateInstance(IPortEventReceiver* receiver);
    // True when port was registered and has been deleted. A pointer the
    // registry does not hold is never dereferenced.
    virtual bool DeleteInstance(IPortControl* port);
    virtual uint32_t GetCount();
    // Calls OnPowerEvent(event, a, b) of every registered port, in order;
    // all at once for a suspend (event 0). Returns when every call has ended.
    virtual void NotifyPowerEvent(uint32_t event, uint64_t a, uint64_t b);
    // True when some registered port holds its printer (lock state 1).
    bool AnyPortHoldsPrinter();
    // True when a registered port has claimed this address (letters A-Z
    // compared without case). extra is not used.
    virtual bool IsAddressInUse(const plat::wchar* address, uint32_t extra);

    // True when port is one of the registered ports (by pointer).
    bool Contains(const IPortControl* port);
    // The registered ports as the host sees them, in order of creation.
    std::vector<IPortControl*> Ports();

    // Records address for port unless another registered port holds it.
    // False when it is in use (or memory runs out); true when recorded, and
    // also for a port this registry does not hold (nothing to conflict with).
    bool ClaimAddress(const CEthernetPort* port, const plat::wchar* address);
    // Forgets the address that port claimed; nothing when it has none.
    void ReleaseAddress(const CEthernetPort* port);

protected:
    // Makes the port that CreateInstance registers; null when it cannot.
    virtual CEthernetPort* MakePort(IPortEventReceiver* receiver);

private:
    struct Entry {
        Entry(CEthernetPort* p, IPortControl* f) : port(p), face(f) {}
        CEthernetPort* port;
        IPortControl* face;     // the same object as the host sees it
        plat::wstring address;  // claimed address, empty when none
        bool claimed = false;
        std::atomic<int> uses{0};  // calls inside the port outside registryLock_
    };
    static void DestroyEntry(Entry* entry);
    // The registered entries, each counted in until Done; empty without memory.
    std::vector<Entry*> Snapshot();
    static void Done(const std::vector<Entry*>& entries);
    static unsigned PowerCallEntry(void* call);

    std::vector<Entry*> ports_;  // in order of creation
    plat::CriticalSection registryLock_;
};
