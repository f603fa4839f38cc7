// The Ethernet port as the host receives it from CreateControl: the common
// port plus the channel bundle to one printer and the device model of its
// family.
//
// Files: ethernet_port.cpp (construction, Open, Close, address check),
// ethernet_port_lock.cpp (Lock, Unlock, reset, extended function,
// capability, lock supervision, power events), ethernet_port_hooks.cpp (the
// hooks through which the common port reaches the printer).
//
// Locks, outermost first: main lock, usage gate, connectionLock_, then the
// device model's and the channels' own. connectionLock_ is never held while
// the host's receiver runs.
//
// Connections: the TCP channel names each connection by a serial
// (CEthernetTCP::ConnectionSerial), which the host reads as property 6. A
// Send writes every piece after its first byte on the connection that
// carried that byte, compared under the channel's socket lock; when that
// connection is gone (an automatic re-lock, a printer gone offline, suspend
// and resume, a lost lock) the Send ends with MV_S_OFFLINE, so that the rest
// of a job never goes out on a new connection as a job of its own. A Send
// keeps going as long as its connection lives. A host that sends a job as
// many Sends names the connection its job started on in property 7: every
// piece of every Send then goes on that connection only, and a Send
// refuses with MV_E_CONNECTION_CHANGED, without writing, once it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/lock_enter.h"
#include "marvane/marvane.h"
#include "platform/types.h"
#include "port/common_port.h"

class CInstanceManager;
class CCommunicateEthernet;
class CEthernetDevice;
class CPropertyEthernet;

class CEthernetPort : public CCommonPort {
public:
    // registry: the registry that holds this port (addresses in use are
    // claimed there); a port without one cannot open.
    explicit CEthernetPort(IPortEventReceiver* receiver, CInstanceManager* registry = nullptr);
    // Stops the status thread first (it calls this class's hooks), then
    // releases a printer still held and deletes the model and the bundle.
    ~CEthernetPort() override;

    uint32_t Open(const PortOpenParams* settings, uint64_t identifier) override;
    uint32_t Close() override;
    uint32_t Lock() override;
    uint32_t Unlock() override;
    uint32_t Send(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* sent) override;
    uint32_t ResetDevice() override;
    uint32_t ExtendFunction(uint32_t category, uint32_t function, const uint8_t* request, uint32_t requestSize,
                            uint8_t* reply, uint32_t replySize, uint32_t* replyLength) override;
    uint32_t GetCapability(uint32_t category, uint32_t capability, uint64_t* value) override;
    uint32_t IsAlive(uint64_t target) override;

    // Power events from the registry: 0 suspend, 1 resume.
    void OnPowerEvent(uint32_t event, uint64_t a, uint64_t b) override;
    // True when the port is open on this address text (letters A-Z without case).
    bool IsSameAddress(const plat::wchar* address, uint32_t extra) override;
    // Id 4 asks the status thread for a fresh poll first (up to 500 ms).
    uint32_t GetPropertyValue(uint32_t category, uint32_t id, uint64_t* value, bool internal) override;
    // Id 2 also switches the TCP receive thread while connected (from
    // inside an event: at the status thread's next pass).
    uint32_t SetPropertyValue(uint32_t category, uint32_t id, uint64_t value, bool internal) override;
    void ApplyPendingSwitches() override;
    // A poll that finds the printer reachable supervises the lock.
    void PollStatus(bool initial) override;

    uint32_t WaitSendFinished(uint32_t limit, uint32_t* remaining) override;
    uint32_t PrepareSend(uint32_t category, uint32_t mode) override;
    uint32_t WriteData(uint32_t category, const uint8_t* data, uint32_t size, uint32_t* written) override;
    uint32_t GetDeviceStatus() override;
    bool ReadData(SharedBuffer* data) override;
    uint32_t GetStatusInterval() override;
    uint32_t GetReceiveInterval() override;
    // The bundle's data-queued event, so that an idle port wakes on data.
    plat::EventHandle ReceiveSignal() override;
    uint32_t FinishDelivery(uint32_t category, bool complete, uint32_t limitMs, uint32_t written,
                            uint32_t* undelivered) override;

    // Slots 31 to 34 of the port.
    virtual uint32_t RawUdpRequest(const uint8_t* request, uint32_t requestSize, uint8_t* reply, uint32_t replySize,
                                   uint32_t* replyLength);
    virtual void SuperviseLock();
    virtual bool AutoLock();
    virtual void OnLockLost();

    CInstanceManager* Registry() const { return registry_; }
    bool AutoLockEnabled() const { return autoLockEnabled_.load(); }
    // Tells a lock that waits for the printer (a re-lock after a resume or a
    // broken connection) to give up: Close and DeleteControl call it first,
    // so they do not wait out the printer's confirmation bound. Cleared by
    // the next Open.
    void StopPendingLock() { closing_.store(true); }

protected:
    // Test seams: the bundle and the device model the port opens with.
    virtual CCommunicateEthernet* MakeBundle();
    virtual CEthernetDevice* MakeDevice(const PortOpenParams* settings, uint64_t identifier);

    CEthernetDevice* Device() const { return device_; }
    CCommunicateEthernet* Bundle() const { return bundle_; }

private:
    // Open under the locks, up to the first poll; its events go to first.
    // On success *opened is this open's number (opens_).
    uint32_t OpenBody(const PortOpenParams* settings, uint64_t identifier, std::vector<HeldEvent>* first,
                      uint32_t* opened);
    uint32_t FailOpen(uint32_t result);
    uint32_t UnlockBody();
    // Deletes model and bundle (model first) after releasing the printer.
    void TearDown();
    CPropertyEthernet* Store() const;
    uint64_t LockState();
    // Stops (1) or starts (0) the TCP receive thread while connected;
    // connectionLock_ held.
    void ApplyReceiveSwitch(uint64_t value);
    // A Send's connection is gone after its first byte: MV_S_OFFLINE, logged.
    uint32_t ConnectionLost();
    // Lock supervision's pass under connectionLock_. True when it changed the
    // lock state to *reported, whose event SuperviseLock sends after leaving
    // the lock.
    bool SuperviseUnderLock(uint32_t* reported);
    // Gives the printer up (OnLockLost and its event) with connectionLock_
    // left around it; true when the host locked or unlocked meanwhile, which
    // ends supervision's pass.
    bool GiveUpLock(uint32_t hostGeneration);
    // Sends a u32 event to the host.
    void Notify(uint32_t code, uint32_t value);
    // The connection the host holds its job to (property 7); 0 when none.
    uint64_t JobConnection();
    // The Send meets another connection than the job's: MV_E_CONNECTION_CHANGED, logged.
    uint32_t JobConnectionGone(uint32_t current, uint32_t expected);

    CEthernetDevice* device_ = nullptr;
    CCommunicateEthernet* bundle_ = nullptr;
    CCriticalSection connectionLock_;
    std::atomic<bool> autoLockEnabled_{true};
    // Opens that succeeded, so that Open starts the status thread only for
    // its own open (not for one a Close and another Open replaced).
    std::atomic<uint32_t> opens_{0};
    std::atomic<bool> closing_{false};
    // A receive switch was stored without switching the receive thread.
    std::atomic<bool> receiveSwitchPending_{false};
    CInstanceManager* registry_;
    // Counts host Lock and Unlock calls: supervision that left connectionLock_
    // sees by it that the host changed the lock meanwhile.
    std::atomic<uint32_t> hostLockGeneration_{0};
    // The running Send (under the main lock): the serial of the connection
    // that carried its first byte, and the bytes it has written so far.
    uint32_t sendConnection_ = 0;
    uint64_t sendWritten_ = 0;
};
