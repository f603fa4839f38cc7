// A scripted transport on CCommonPort for the port tests and benchmarks:
// the status sequence, the acceptance of each write and the data to hand
// over come from the test; the port's events are recorded.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/lock_enter.h"
#include "base/usage_gate.h"
#include "marvane/marvane.h"
#include "port/common_port.h"
#include "port/open_params.h"
#include "port/property.h"
#include "support/open_record.h"

namespace porttest {

// The port tests' open record: 127.0.0.1 unless another address is given,
// with short request and probe times.
struct OpenRecord : testsupport::OpenRecord {
    explicit OpenRecord(uint32_t family = MV_FAMILY_ROVA, uint32_t statusInterval = 1000)
        : OpenRecord("127.0.0.1", family, statusInterval) {}
    OpenRecord(const std::string& addressText, uint32_t family, uint32_t statusInterval)
        : testsupport::OpenRecord(addressText, family) {
        SetStatusIntervals(statusInterval);
        ethernet.requestTimeout = 500;
        ethernet.probeTimeout = 500;
        ethernet.probeCount = 1;
    }
};

// Records every event the port hands to the host.
class Recorder : public IPortEventReceiver {
public:
    struct Event {
        uint32_t code;
        uint32_t category;
        uint32_t info;  // the u32 the info pointer points to, when there is one
        uint32_t size;
        std::vector<uint8_t> data;
    };

    uint64_t OnEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) override {
        Event e{code, category, info ? *static_cast<uint32_t*>(info) : 0xFFFFFFFFu, size, {}};
        if (data != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            e.data.assign(bytes, bytes + size);
        }
        if (onEvent) onEvent(e);
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
        return answer;
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    std::vector<uint32_t> Statuses() {
        std::vector<uint32_t> out;
        for (const Event& e : Events()) {
            if (e.code == MV_EVENT_STATUS) out.push_back(e.info);
        }
        return out;
    }
    std::vector<uint8_t> Data() {
        std::vector<uint8_t> out;
        for (const Event& e : Events()) {
            if (e.code == MV_EVENT_DATA) out.insert(out.end(), e.data.begin(), e.data.end());
        }
        return out;
    }
    // Waits until at least count events have arrived (false after the time-out).
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, timeout, [&] { return events_.size() >= count; });
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.clear();
    }

    uint64_t answer = 0;
    std::function<void(const Event&)> onEvent;  // runs on the raising thread

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

class TestPort : public CCommonPort {
public:
    explicit TestPort(IPortEventReceiver* receiver) : CCommonPort(receiver) { SetProperties(new CPropertyEthernet); }
    ~TestPort() override { StopMonitor(); }  // the thread calls the hooks below

    // ---- Script (set before the operation that uses it) ----
    bool startMonitor = true;
    std::atomic<uint32_t> deviceStatus{MV_STATUS_ONLINE};  // when the sequence is empty
    std::function<uint32_t()> statusHook;                  // replaces both when set
    // Write acceptance per call: (data, size, written) -> result. Default: take all.
    std::function<uint32_t(const uint8_t*, uint32_t, uint32_t*)> writer;
    std::function<uint32_t(uint32_t)> prepare;  // mode -> result; default 0
    std::function<void()> onEmptyRead;          // runs after a read that found nothing
    std::atomic<uint32_t> finishResult{MV_OK};
    std::atomic<uint32_t> statusInterval{1000};
    std::atomic<uint32_t> receiveInterval{10};
    std::atomic<uint32_t> idleInterval{1000};
    // Offer the receive signal (read when the monitor starts). QueueData sets
    // it after queueing, as a transport's receive path does.
    std::atomic<bool> signalled{false};

    // ---- Observations ----
    std::atomic<int> prepareCalls{0}, writeCalls{0}, finishCalls{0};
    std::atomic<int> statusPolls{0}, receivePolls{0}, idleTicks{0}, statusIntervalCalls{0};
    std::atomic<uint32_t> lastMode{0xFFFFFFFFu};

    void QueueStatuses(std::initializer_list<uint32_t> statuses) {
        std::lock_guard<std::mutex> guard(mutex_);
        statusScript_.insert(statusScript_.end(), statuses);
    }
    void QueueData(const std::vector<uint8_t>& bytes) {
        QueueDataSilently(bytes);
        dataQueued_.Set();
    }
    // Queues without setting the signal (data that only the monitor's
    // safety-net polls can find).
    void QueueDataSilently(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        incoming_.push_back(SharedBuffer::Create(bytes.data(), bytes.size()));
    }
    bool SignalSet() { return dataQueued_.Wait(0); }
    std::vector<uint8_t> Written() {
        std::lock_guard<std::mutex> guard(mutex_);
        return written_;
    }
    // A module-side property write (lock state, status).
    uint32_t SetInternal(uint32_t id, uint64_t value) { return SetPropertyValue(1, id, value, true); }
    uint64_t Property(uint32_t id) {
        uint64_t value = 0xDEADu;
        Properties()->GetValue(1, id, &value, true);
        return value;
    }
    void Refresh() { RefreshRequest().Set(); }
    CEvent& Updated() { return StatusUpdated(); }
    using CCommonPort::PollStatus;

    // ---- IPortControl: transport operations ----
    uint32_t Open(const PortOpenParams* settings, uint64_t identifier) override {
        SCOPED_LOCK(MainLock());
        ExclusiveUse gate(Gate());
        SetId(identifier);
        if (IsOpen()) return MV_E_NOT_OPEN;
        PortOpenParams* copy = CopyPortOpenParams(settings);
        if (copy == nullptr) return MV_E_INVALID_ARG;
        RaiseStatusIntervals(copy);
        SetSettings(copy);
        Properties()->SelectRules(copy);
        PollStatus(true);
        if (startMonitor) StartMonitor();
        return MV_OK;
    }
    uint32_t Close() override {
        SCOPED_LOCK(MainLock());
        ExclusiveUse gate(Gate());
        StopMonitor();
        if (IsOpen()) {
            for (uint32_t id = 0; id <= 3; ++id) SetPropertyValue(1, id, 0, true);
            PortOpenParams* settings = Settings();
            SetSettings(nullptr);
            FreePortOpenParams(settings);
        }
        SetId(0);
        return MV_OK;
    }
    uint32_t ResetDevice() override { return IsOpen() ? MV_OK : MV_E_NOT_OPEN; }
    uint32_t ExtendFunction(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*) override {
        return MV_E_NOT_SUPPORTED;
    }
    uint32_t GetCapability(uint32_t, uint32_t, uint64_t*) override { return MV_E_NOT_SUPPORTED; }
    uint32_t IsAlive(uint64_t) override { return MV_E_NOT_SUPPORTED; }

    // ---- Hooks ----
    bool IsSameAddress(const plat::wchar*, uint32_t) override { return false; }
    void OnIdleTick() override { ++idleTicks; }
    uint32_t WaitSendFinished(uint32_t, uint32_t* remaining) override {
        ++finishCalls;
        if (remaining) *remaining = 0;
        return finishResult.load();
    }
    uint32_t PrepareSend(uint32_t, uint32_t mode) override {
        ++prepareCalls;
        lastMode = mode;
        return prepare ? prepare(mode) : MV_OK;
    }
    uint32_t WriteData(uint32_t, const uint8_t* data, uint32_t size, uint32_t* written) override {
        ++writeCalls;
        uint32_t taken = size;
        uint32_t r = MV_OK;
        if (writer) {
            taken = 0;
            r = writer(data, size, &taken);
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            written_.insert(written_.end(), data, data + std::min(taken, size));
        }
        *written = taken;
        return r;
    }
    uint32_t GetDeviceStatus() override {
        ++statusPolls;
        if (statusHook) return statusHook();
        std::lock_guard<std::mutex> guard(mutex_);
        if (!statusScript_.empty()) {
            const uint32_t s = statusScript_.front();
            statusScript_.pop_front();
            return s;
        }
        return deviceStatus.load();
    }
    bool ReadData(SharedBuffer* data) override {
        ++receivePolls;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!incoming_.empty()) {
                *data = incoming_.front();
                incoming_.pop_front();
                return true;
            }
        }
        if (onEmptyRead) onEmptyRead();
        return false;
    }
    uint32_t GetStatusInterval() override {
        ++statusIntervalCalls;
        return statusInterval.load();
    }
    uint32_t GetReceiveInterval() override { return receiveInterval.load(); }
    uint32_t GetIdleInterval() override { return idleInterval.load(); }
    plat::EventHandle ReceiveSignal() override { return signalled.load() ? dataQueued_.EventHandle() : nullptr; }

private:
    std::mutex mutex_;
    std::deque<uint32_t> statusScript_;
    std::deque<SharedBuffer> incoming_;
    CEvent dataQueued_{false};
    std::vector<uint8_t> written_;
};

}  // namespace porttest
