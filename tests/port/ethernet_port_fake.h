// A scripted device model and channel bundle for the Ethernet port tests,
// and a port that opens with them. The script is one shared object: the test
// sets answers and reads what the port asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "device/ethernet_device.h"
#include "module/instance_manager.h"
#include "net/communicate_ethernet.h"
#include "port/ethernet_port.h"
#include "port/property.h"

namespace porttest {

struct Script {
    // Device answers.
    std::atomic<uint32_t> status{MV_STATUS_ONLINE};
    std::atomic<uint32_t> lockResult{MV_OK};
    std::atomic<uint32_t> owner{MV_LOCK_OURS};
    std::atomic<uint32_t> ownerResult{MV_OK};
    std::atomic<uint32_t> unlockResult{MV_OK};
    std::atomic<bool> queryFailed{false};
    std::atomic<uint32_t> capability{7};
    std::atomic<uint32_t> resetResult{MV_OK};
    std::atomic<uint32_t> prepareResult{MV_OK};
    std::function<uint32_t(const uint8_t*, uint32_t, uint32_t*)> writer;  // default: take all
    std::function<void()> afterConnect;  // runs inside Lock once connected (the printer's confirmation)
    // Bundle answers.
    std::atomic<uint32_t> openResult{MV_OK};
    std::atomic<uint32_t> udpResult{MV_OK};
    std::vector<uint8_t> udpAnswer;

    // Observations.
    std::atomic<bool> connected{false};
    // The connection's serial: every connect and every end of a connection
    // counts it on, as the TCP channel does.
    std::atomic<uint32_t> serial{0};
    std::atomic<int> locks{0}, unlocks{0}, drops{0}, disconnects{0}, startReceives{0}, stopReceives{0};
    std::atomic<int> bundleCloses{0}, cancels{0}, resets{0}, devicesMade{0}, devicesDeleted{0};
    std::atomic<uint32_t> statusIntervalSeen{0}, offlineIntervalSeen{0};
    std::atomic<uint32_t> probeTimeoutAtPoll{0}, probeCountAtPoll{0};
    uint16_t udpPort = 0;
    uint32_t udpTimeout = 0;
    std::vector<uint8_t> udpSent;
    bool udpWantedAnswer = false;
    std::vector<uint8_t> written;
    std::mutex mutex;
};

class FakeBundle : public CCommunicateEthernet {
public:
    FakeBundle(ICommunicateEvent* sink, Script* script) : CCommunicateEthernet(sink), s_(script) {}
    uint32_t Open(const PortOpenParams*, uint64_t) override { return s_->openResult.load(); }
    uint32_t Close() override {
        ++s_->bundleCloses;
        s_->connected = false;
        return MV_OK;
    }
    uint32_t Disconnect() override {
        ++s_->disconnects;
        s_->connected = false;
        ++s_->serial;
        return MV_OK;
    }
    uint32_t StartReceive() override {
        ++s_->startReceives;
        return MV_OK;
    }
    uint32_t StopReceive() override {
        ++s_->stopReceives;
        return MV_OK;
    }
    bool IsConnected() override { return s_->connected.load(); }
    void DropConnection() override {
        ++s_->drops;
        s_->connected = false;
        ++s_->serial;
    }
    uint32_t ConnectionSerial() const override { return s_->serial.load(); }
    uint32_t UdpRequest(uint16_t port, uint32_t timeout, const uint8_t* data, uint32_t size,
                        SharedBuffer* reply) override {
        std::lock_guard<std::mutex> guard(s_->mutex);
        s_->udpPort = port;
        s_->udpTimeout = timeout;
        s_->udpSent.assign(data, data + size);
        s_->udpWantedAnswer = reply != nullptr;
        if (reply != nullptr && s_->udpResult == MV_OK) {
            *reply = SharedBuffer::Create(s_->udpAnswer.data(), s_->udpAnswer.size());
        }
        return s_->udpResult.load();
    }
    uint32_t CancelRequests() override {
        ++s_->cancels;
        return MV_OK;
    }

private:
    Script* s_;
};

class FakeDevice : public CEthernetDevice {
public:
    FakeDevice(CPropertyEthernet* store, CCommunicateEthernet* bundle, const PortOpenParams* settings, uint64_t id,
               std::atomic<uint8_t>* cancel, Script* script)
        : CEthernetDevice(store, bundle, settings, id, cancel), s_(script) {
        ++s_->devicesMade;
        if (settings != nullptr && settings->ethernet != nullptr) {
            s_->statusIntervalSeen = settings->ethernet->statusInterval;
            s_->offlineIntervalSeen = settings->ethernet->offlineStatusInterval;
        }
    }
    ~FakeDevice() override { ++s_->devicesDeleted; }

    uint32_t GetStatus() override {
        PortOpenParams* own = GetSettings();
        if (own != nullptr && own->ethernet != nullptr) {
            s_->probeTimeoutAtPoll = own->ethernet->probeTimeout;
            s_->probeCountAtPoll = own->ethernet->probeCount;
        }
        return s_->status.load();
    }
    uint32_t GetCapability() override { return s_->capability.load(); }
    uint32_t Lock() override {
        ++s_->locks;
        const uint32_t r = s_->lockResult.load();
        if (r == MV_OK) ++s_->serial;  // as the TCP channel: the serial before the connection shows
        s_->connected = r == MV_OK;
        if (r == MV_OK && s_->afterConnect) s_->afterConnect();
        return r;
    }
    uint32_t Unlock() override {
        ++s_->unlocks;
        s_->connected = false;
        ++s_->serial;
        return s_->unlockResult.load();
    }
    uint32_t GetLockState(uint32_t* state) override {
        *state = s_->owner.load();
        return s_->ownerResult.load();
    }
    uint32_t CheckFinishSending(uint32_t, uint32_t*) override { return MV_OK; }
    bool ReadData(SharedBuffer*) override { return false; }
    uint32_t WriteData(uint32_t, const uint8_t* data, uint32_t size, uint32_t* written) override {
        if (s_->writer) return s_->writer(data, size, written);
        std::lock_guard<std::mutex> guard(s_->mutex);
        s_->written.insert(s_->written.end(), data, data + size);
        *written = size;
        return MV_OK;
    }
    uint32_t Reset(uint32_t) override {
        ++s_->resets;
        return s_->resetResult.load();
    }
    uint32_t PrepareSend(uint32_t, uint32_t) override { return s_->prepareResult.load(); }
    bool GetQueryFailed() override { return s_->queryFailed.load(); }
    void SetQueryFailed(bool value) override { s_->queryFailed = value; }

private:
    Script* s_;
};

// The port with the scripted parts. withMonitor false leaves the status
// thread out, so that a test drives the polls itself.
class FakePort : public CEthernetPort {
public:
    FakePort(IPortEventReceiver* receiver, CInstanceManager* registry, Script* script, bool withMonitor)
        : CEthernetPort(receiver, registry), s_(script), withMonitor_(withMonitor) {}
    // The status thread calls the hooks of this class: it ends before this
    // part of the object goes, not only in the base's destructor.
    ~FakePort() override { StopMonitor(); }
    bool StartMonitor() override { return withMonitor_ ? CEthernetPort::StartMonitor() : true; }

protected:
    CCommunicateEthernet* MakeBundle() override { return new FakeBundle(static_cast<ICommunicateEvent*>(this), s_); }
    CEthernetDevice* MakeDevice(const PortOpenParams* settings, uint64_t id) override {
        return new FakeDevice(static_cast<CPropertyEthernet*>(Properties()), Bundle(), settings, id, CancelFlag(), s_);
    }

private:
    Script* s_;
    bool withMonitor_;
};

// A registry whose ports are FakePorts on one script.
class FakeRegistry : public CInstanceManager {
public:
    explicit FakeRegistry(Script* script, bool withMonitor = false) : s_(script), withMonitor_(withMonitor) {}
    FakePort* Create(IPortEventReceiver* receiver) { return static_cast<FakePort*>(CreateInstance(receiver)); }

protected:
    CEthernetPort* MakePort(IPortEventReceiver* receiver) override {
        return new FakePort(receiver, this, s_, withMonitor_);
    }

private:
    Script* s_;
    bool withMonitor_;
};

}  // namespace porttest
