#include "port/ethernet_port.h"

#include <new>

#include "device/ethernet_device.h"
#include "device/ijp_device.h"
#include "device/rova_device.h"
#include "log/log_function.h"
#include "log/log_wrapper.h"
#include "module/instance_manager.h"
#include "net/communicate_ethernet.h"
#include "platform/text.h"
#include "port/open_params.h"
#include "port/property.h"

namespace {

// The first poll of a port probes an offline printer once, briefly.
constexpr uint32_t kFirstProbeTimeoutMs = 500;
constexpr uint32_t kFirstProbeCount = 1;

}  // namespace

CEthernetPort::CEthernetPort(IPortEventReceiver* receiver, CInstanceManager* registry)
    : CCommonPort(receiver), registry_(registry) {
    // Without a store the port cannot open.
    SetProperties(new (std::nothrow) CPropertyEthernet());
}

CEthernetPort::~CEthernetPort() {
    // The status thread calls this class's hooks and uses the model and the
    // bundle: it must end before they go (the base destructor's stop would
    // come too late).
    StopMonitor();
    autoLockEnabled_.store(false);
    TearDown();
    if (registry_ != nullptr) registry_->ReleaseAddress(this);
}

CCommunicateEthernet* CEthernetPort::MakeBundle() {
    return new (std::nothrow) CCommunicateEthernet(static_cast<ICommunicateEvent*>(this));
}

CEthernetDevice* CEthernetPort::MakeDevice(const PortOpenParams* settings, uint64_t identifier) {
    CPropertyEthernet* store = Store();
    if (settings->deviceFamily != MV_FAMILY_ZAZ) {
        return new (std::nothrow) CRovaDevice(store, bundle_, settings, identifier, CancelFlag());
    }
    return new (std::nothrow) CIJPDevice(store, bundle_, settings, identifier, CancelFlag());
}

CPropertyEthernet* CEthernetPort::Store() const { return static_cast<CPropertyEthernet*>(Properties()); }

void CEthernetPort::TearDown() {
    SCOPED_LOCK(connectionLock_);
    if (bundle_ != nullptr) {
        if (device_ != nullptr && bundle_->IsConnected()) device_->Unlock();
        bundle_->Close();
    }
    delete device_;
    device_ = nullptr;
    delete bundle_;
    bundle_ = nullptr;
}

uint32_t CEthernetPort::Open(const PortOpenParams* settings, uint64_t identifier) {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace;
    if (settings == nullptr) {
        trace.Start(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::Open"), &result, {LogArg::Pointer(nullptr)});
    } else if (settings->version == MV_OPEN_VERSION && settings->portType == MV_PORT_ETHERNET &&
               settings->ethernet != nullptr) {
        const EthernetOpenParams* e = settings->ethernet;
        trace.Start(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::Open"), &result,
                    {LogArg::Number(settings->version), LogArg::Number(MV_PORT_ETHERNET),
                     LogArg::Number(settings->deviceFamily), LogArg::Text(e->address),
                     LogArg::Number(e->statusInterval), LogArg::Number(e->requestTimeout),
                     LogArg::Number(e->boardBusyFailures), LogArg::Number(e->boardOfflineFailures),
                     LogArg::Number(e->busyFailures), LogArg::Number(e->offlineFailures),
                     LogArg::Number(e->offlineStatusInterval), LogArg::Number(e->probeTimeout),
                     LogArg::Number(e->probeCount)});
    } else {
        trace.Start(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::Open"), &result,
                    {LogArg::Number(settings->version), LogArg::Number(settings->portType),
                     LogArg::Number(settings->deviceFamily), LogArg::Pointer(settings->ethernet)});
    }
    // From inside this port's own event Open would wait for the main lock
    // that the call which raised the event may hold.
    if (InsideOwnEvent()) return result = MV_E_FAILED;
    // The first poll's events wait until Open has released its locks: a
    // receiver that hands them to another thread, which then calls into the
    // port, must not find the port locked by the Open that waits for it.
    std::vector<HeldEvent> first;
    uint32_t opened = 0;
    result = OpenBody(settings, identifier, &first, &opened);
    DeliverHeldEvents(&first);
    if (result != MV_OK) return result;
    // Then the status thread, unless a Close from another thread came first.
    SCOPED_LOCK(MainLock());
    if (IsOpen() && opens_.load() == opened) StartMonitor();
    return result;
}

uint32_t CEthernetPort::OpenBody(const PortOpenParams* settings, uint64_t identifier, std::vector<HeldEvent>* first,
                                 uint32_t* opened) {
    autoLockEnabled_.store(true);
    SCOPED_LOCK(MainLock());
    ExclusiveUse gate(Gate());
    closing_.store(false);
    SetId(identifier);

    if (settings == nullptr) return MV_E_INVALID_ARG;
    if (settings->version != MV_OPEN_VERSION) return MV_E_NOT_SUPPORTED;
    if (settings->portType != MV_PORT_ETHERNET) return MV_E_INVALID_ARG;
    if (settings->ethernet == nullptr) return MV_E_INVALID_ARG;
    if (settings->ethernet->address == nullptr) return MV_E_INVALID_ARG;
    if (IsOpen()) return MV_E_NOT_OPEN;
    if (registry_ == nullptr) return MV_E_FAILED;
    // Check and record in one step under the registry's lock: the registry
    // answers from its records and never waits for a port that is itself
    // opening or closing.
    const plat::wchar* address = reinterpret_cast<const plat::wchar*>(settings->ethernet->address);
    if (!registry_->ClaimAddress(this, address)) return MV_E_NOT_OPEN;

    // From here on every failure closes the port again (which gives the
    // address back and resets the identifier).
    PortOpenParams* copy = CopyPortOpenParams(settings);
    if (copy == nullptr) return FailOpen(MV_E_FAILED);
    RaiseStatusIntervals(copy);
    SetSettings(copy);

    bundle_ = MakeBundle();
    if (bundle_ == nullptr) return FailOpen(MV_E_FAILED);
    uint32_t r = bundle_->Open(copy, identifier);
    if (r != MV_OK) return FailOpen(r);

    device_ = MakeDevice(copy, identifier);
    if (device_ == nullptr) return FailOpen(MV_E_FAILED);
    device_->SetStopFlag(&closing_);
    CPropertyEthernet* store = Store();
    if (store == nullptr) return FailOpen(MV_E_FAILED);
    // A store left from an earlier open starts fresh (values and rules).
    store->Reset();
    r = store->SelectRules(copy);
    if (r != MV_OK) return FailOpen(r);

    // The first poll is published whatever it finds (after the locks).
    HoldEvents(first);
    PortOpenParams* own = device_->GetSettings();
    uint32_t savedTimeout = 0;
    uint32_t savedCount = 0;
    if (own != nullptr && own->ethernet != nullptr) {
        EthernetOpenParams* e = own->ethernet;
        savedTimeout = e->probeTimeout;
        savedCount = e->probeCount;
        e->probeTimeout = kFirstProbeTimeoutMs;
        e->probeCount = kFirstProbeCount;
        PollStatus(true);
        e->probeTimeout = savedTimeout;
        e->probeCount = savedCount;
    } else {
        PollStatus(true);
    }
    *opened = opens_.fetch_add(1) + 1;
    return MV_OK;
}

uint32_t CEthernetPort::FailOpen(uint32_t result) {
    Close();
    return result;
}

uint32_t CEthernetPort::Close() {
    HostCall call(*this);
    uint32_t result = 0;
    CLogFunction trace(&CLogWrapper::Instance(), Id(), PLAT_W("CEthernetPort::Close"), &result);
    // From inside this port's own event Close would wait for the thread that
    // delivers the event, or free what the call that raised it still uses.
    if (InsideOwnEvent()) return result = MV_E_FAILED;

    StopPendingLock();
    SCOPED_LOCK(MainLock());
    if (bundle_ != nullptr) bundle_->CancelRequests();
    autoLockEnabled_.store(false);
    // The status thread and the receive thread call the host's receiver,
    // which may call operations that pass the usage gate (GetProperty,
    // CancelOperation). Both threads end here, before the gate is taken
    // exclusively: with the gate held, such a call would wait for Close while
    // Close waits for its thread. Calls that need the main lock get
    // MV_E_FAILED from inside the events instead of waiting.
    StopMonitor();
    if (bundle_ != nullptr) Unlock();

    ExclusiveUse gate(Gate());
    autoLockEnabled_.store(false);  // a resume that ran before the gate may have set it
    TearDown();
    if (CPropertyEthernet* store = Store()) store->Reset();
    PortOpenParams* settings = Settings();
    SetSettings(nullptr);
    FreePortOpenParams(settings);
    if (registry_ != nullptr) registry_->ReleaseAddress(this);
    SetId(0);
    return result = MV_OK;
}

bool CEthernetPort::IsSameAddress(const plat::wchar* address, uint32_t) {
    SharedUse use(Gate());
    const PortOpenParams* settings = Settings();
    if (address == nullptr || settings == nullptr || settings->ethernet == nullptr ||
        settings->ethernet->address == nullptr) {
        return false;
    }
    return plat::WideEqualsNoCaseAscii(reinterpret_cast<const plat::wchar*>(settings->ethernet->address), address);
}
