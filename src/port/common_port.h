// The transport-independent half of a port: the host operations that do not
// depend on how the printer is reached (Send, CancelOperation, properties,
// Lock/Unlock of the lock state), the event path to the host, and the status
// monitor thread. The transport reaches the printer through the hooks below.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/event.h"
#include "base/lock_enter.h"
#include "base/shared_buffer.h"
#include "base/thread.h"
#include "base/usage_gate.h"
#include "marvane/marvane.h"
#include "platform/types.h"
#include "port/communicate_event.h"
#include "port/property.h"

class CCommonPort : public IPortControl, public ICommunicateEvent {
public:
    // receiver may be null: events are then dropped. Not owned.
    explicit CCommonPort(IPortEventReceiver* receiver);
    CCommonPort(const CCommonPort&) = delete;
    CCommonPort& operator=(const CCommonPort&) = delete;

    // Slot 0. The registry owns every port and deletes it (through the
    // virtual destructor) for DeleteControl; a host that calls this slot
    // itself must not free an object the registry still holds, so the call
    // changes nothing.
    void DestroySlot(unsigned int flags) override;

    // Host operations, each traced with its arguments.
    uint32_t Lock() override;
    uint32_t Unlock() override;
    uint32_t Send(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* sent) override;
    uint32_t CancelOperation() override;
    uint32_t GetProperty(uint32_t category, uint32_t id, uint64_t* value) override;
    uint32_t SetProperty(uint32_t category, uint32_t id, uint64_t value) override;

    // Hooks, slots 13 to 30 in this order. The words "transport" mark the
    // ones every transport must supply.
    virtual void StatusThread();                                                  // 13: body of the status thread
    virtual void OnPowerEvent(uint32_t event, uint64_t a, uint64_t b);            // 14: nothing here
    virtual bool IsSameAddress(const plat::wchar* address, uint32_t unused) = 0;  // 15: transport
    // 16: sets *value to 0 when given; MV_E_NOT_OPEN when closed or without a store.
    virtual uint32_t GetPropertyValue(uint32_t category, uint32_t id, uint64_t* value, bool internal);
    // 17: the store's write; switching receive (2) or status (3) polls off
    // returns only once no poll of that kind runs, except where waiting
    // could be waiting for itself (MayWaitForPolls): there the switch is
    // stored and holds from the next poll on.
    virtual uint32_t SetPropertyValue(uint32_t category, uint32_t id, uint64_t value, bool internal);
    virtual bool StartMonitor();            // 18: always true
    virtual void StopMonitor();             // 19: returns when the thread has ended
    virtual void PollStatus(bool initial);  // 20: one status poll
    virtual void OnIdleTick();              // 21: nothing here
    virtual bool PollReceive();             // 22: true when data was handed over
    // limit: the Send's time limit in ms (0xFFFFFFFE: none).
    virtual uint32_t WaitSendFinished(uint32_t limit, uint32_t* remaining);  // 23: 0 here
    virtual uint32_t PrepareSend(uint32_t category, uint32_t mode) = 0;      // 24: transport
    virtual uint32_t WriteData(uint32_t category, const uint8_t* data, uint32_t size,
                               uint32_t* written) = 0;  // 25: transport
    virtual uint32_t GetDeviceStatus() = 0;             // 26: transport
    virtual bool ReadData(SharedBuffer* data) = 0;      // 27: transport
    virtual uint32_t GetStatusInterval() = 0;           // 28: transport, ms
    virtual uint32_t GetReceiveInterval() = 0;          // 29: transport, ms
    virtual uint32_t GetIdleInterval();                 // 30: 1000 ms

    // Declared after the hooks so that the hooks keep their slots.
    ~CCommonPort() override;
    // The ICommunicateEvent face: hands the event unchanged to the host's
    // receiver and returns its answer; 0 when there is no receiver.
    uint64_t OnCommunicateEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) override;
    // Optional hook: a manual-reset event that the transport sets whenever it
    // has made data ready for ReadData (after queueing it). With one, an
    // idle monitor does not wake at every receive interval: it makes its
    // receive poll when the event is set, once more at once after a poll
    // that found data, and at every status poll and idle tick as a safety
    // net. The monitor resets the event before each receive poll, so the
    // transport only ever sets it. Read once when the thread starts; the
    // event must outlive the thread (StopMonitor). Null here: receive polls
    // at the transport's receive interval.
    virtual plat::EventHandle ReceiveSignal();
    // Optional hook, after the last piece of a Send and before
    // WaitSendFinished, also after a failed loop. complete: every byte was
    // written and nothing failed; limitMs: the Send's wait for progress
    // (0xFFFFFFFE: none); written: the bytes the transport accepted. A
    // transport that can tell accepted bytes from delivered ones waits
    // until the printer has acknowledged them, and sets *undelivered to the
    // accepted bytes that will never reach the printer; the Send's count
    // leaves them out. Returns 0, or for a complete Send why the wait ended
    // early. Here: nothing to wait for, 0.
    virtual uint32_t FinishDelivery(uint32_t category, bool complete, uint32_t limitMs, uint32_t written,
                                    uint32_t* undelivered);
    // Called by the status thread at the start of every pass: a transport
    // applies here what a switch written without waiting left to do.
    virtual void ApplyPendingSwitches();

    // The port is open exactly when it holds a settings copy.
    bool IsOpen() const { return settings_.load() != nullptr; }
    uint64_t Id() const { return id_.load(); }
    IPortEventReceiver* Receiver() const { return receiver_; }
    CProperty* Properties() const { return properties_; }
    // Passes the status thread has made since the port was created; a
    // measure of how often it wakes (tests and benchmarks read it).
    uint64_t MonitorPasses() const { return monitorPasses_.load(std::memory_order_relaxed); }
    // The cancel flag, read by the device model while it waits for sent data.
    std::atomic<uint8_t>* CancelFlag() { return &cancelFlag_; }

    // Events in progress on the calling thread: true when this thread is
    // inside the host's receiver for an event of port (any thread: status,
    // receive, power, or a host thread inside Open, Lock or Send). Compares
    // pointers only, so port may be any value.
    static bool InsideEventOf(const IPortControl* port);
    static bool InsideAnyEvent();
    bool InsideOwnEvent() const { return InsideEventOf(this); }
    // Counts a host call in for its whole run (first statement of every
    // operation of the host table). The registry deletes a port only once
    // no call is left inside it: a Send that a DeleteControl on another
    // thread has cancelled may still be on its way out of the port.
    class HostCall {
    public:
        explicit HostCall(CCommonPort& port) : port_(port) { port_.hostCalls_.fetch_add(1); }
        // The port's last access by this call: once the count drops, the
        // port may be gone.
        ~HostCall() { port_.hostCalls_.fetch_sub(1); }
        HostCall(const HostCall&) = delete;
        HostCall& operator=(const HostCall&) = delete;

    private:
        CCommonPort& port_;
    };
    // Returns once no host call is inside the port (1 ms steps).
    void WaitForHostCalls() const;
    int32_t HostCallsInside() const { return hostCalls_.load(); }

    // True on this port's status thread.
    bool OnStatusThread() const;
    // Whether the calling thread may wait for this port's polls to end: not
    // from inside any event (its thread may be the one that polls, or a
    // thread a poll waits for, also of another port) nor on the status
    // thread. The port's other threads reach the host only through events.
    bool MayWaitForPolls() const;
    bool MonitorRunning() { return monitorThread_.IsRunning(); }

    // The main lock as a host operation takes it. From inside one of this
    // port's own events the lock is taken only when it is free at once (or
    // already this thread's): the thread that holds it may be waiting for
    // the very thread that delivers the event. Check Held() before use;
    // when false the operation answers MV_E_FAILED.
    class MainLockUse {
    public:
        explicit MainLockUse(CCommonPort& port);
        ~MainLockUse();
        MainLockUse(const MainLockUse&) = delete;
        MainLockUse& operator=(const MainLockUse&) = delete;
        bool Held() const { return held_; }

    private:
        CCommonPort& port_;
        bool held_ = false;
    };

    // Sleeps of the Send loop between attempts that made no progress, ms.
    static constexpr uint32_t kSendRetrySleepMs = 1;
    // A change to busy is reported only when still seen this long after it was first seen.
    static constexpr uint32_t kBusyDebounceMs = 50;
    // Time limit of a Send when the host passes 0xFFFFFFFF, ms.
    static constexpr uint32_t kDefaultSendLimitMs = 5000;

protected:
    // An event raised while the raising thread holds the port's locks, kept
    // to be delivered once they are released (info copied: one word, two
    // for a channel error; data copied).
    struct HeldEvent {
        uint32_t code = 0;
        uint32_t category = 0;
        bool hasInfo = false;
        uint32_t info[2] = {0, 0};
        uint32_t size = 0;
        std::vector<uint8_t> data;
    };
    // From here on, the events the calling thread raises go into events
    // instead of to the host, until DeliverHeldEvents (on the same thread,
    // with the locks released) hands them over in order. Other threads'
    // events go to the host as ever.
    void HoldEvents(std::vector<HeldEvent>* events);
    void DeliverHeldEvents(std::vector<HeldEvent>* events);

    // For the transport's Open and Close (under mainLock_ and the exclusive gate).
    PortOpenParams* Settings() const { return settings_.load(); }
    void SetSettings(PortOpenParams* settings) { settings_.store(settings); }
    void SetId(uint64_t id) { id_.store(id); }
    // The transport's constructor creates the store; the port deletes it.
    void SetProperties(CProperty* properties) { properties_ = properties; }

    CCriticalSection& MainLock() { return mainLock_; }
    UsageGate& Gate() { return usageGate_; }
    CEvent& RefreshRequest() { return refreshRequest_; }
    CEvent& StatusUpdated() { return statusUpdated_; }
    CEvent& StatusIdle() { return statusIdle_; }
    CEvent& ReceiveIdle() { return receiveIdle_; }

private:
    static unsigned StatusThreadEntry(void* port);
    uint32_t SendBody(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* sent);
    // Writes *sent and property 5 (size - written) and returns result, or
    // MV_E_FAILED when the property cannot be written.
    uint32_t Finish(uint32_t size, uint32_t written, uint32_t result, uint32_t* sent);
    // True once StopMonitor was called; the thread checks it between polls
    // (an atomic read, where a 0 ms wait on the stop event costs a system call).
    bool StopRequested();
    // Whether receive polls are made: receive switch (2) 0 and the printer not offline.
    static bool ReceivingOn(CProperty* store);

    IPortEventReceiver* receiver_;
    std::atomic<PortOpenParams*> settings_{nullptr};
    CCriticalSection mainLock_;
    UsageGate usageGate_;
    // The thread object's own event is the monitor's stop request (manual
    // reset, not set at construction).
    CThread monitorThread_;
    CEvent statusIdle_{true};
    CEvent receiveIdle_{true};
    CEvent refreshRequest_{false};
    CEvent statusUpdated_{false};
    // Set when the receive switch is written 0: ends a monitor wait that
    // left the receive signal out while receiving was off.
    CEvent receiveResume_{false};
    // Set by the status thread first thing; StartMonitor waits for it.
    CEvent monitorEntered_{false};
    static constexpr uint32_t kMonitorStartWaitMs = 5000;
    std::atomic<uint64_t> id_{0};
    std::atomic<uint32_t> busySince_{0};
    std::atomic<uint8_t> cancelFlag_{0};
    std::atomic<uint64_t> monitorPasses_{0};
    std::atomic<bool> stopping_{false};        // set by StopMonitor with the stop event
    std::atomic<uint64_t> statusThreadId_{0};  // while the status thread runs
    std::atomic<int32_t> hostCalls_{0};        // host calls inside the port (HostCall)
    CProperty* properties_ = nullptr;
    // HoldEvents: where the holding thread's events go, and that thread.
    std::atomic<std::vector<HeldEvent>*> held_{nullptr};
    std::atomic<uint64_t> heldThread_{0};
};
