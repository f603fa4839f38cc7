// Ports for the power tests: a registry whose ports hand power events to the
// test, ports that write what happens to them into one journal, and the
// module that gets them through its registry factory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "marvane/marvane.h"
#include "module/instance_manager.h"
#include "module/module.h"
#include "platform/clock.h"
#include "port/ethernet_port.h"
#include "support/wait_until.h"

namespace powertest {

// Everything that happens, in the order it happened.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    size_t Count(const std::string& entry) {
        size_t n = 0;
        for (const std::string& e : Entries()) n += e == entry ? 1 : 0;
        return n;
    }
    // Position of the first entry equal to entry, or -1.
    int IndexOf(const std::string& entry) {
        const std::vector<std::string> all = Entries();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == entry) return static_cast<int>(i);
        return -1;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

inline Journal& TheJournal() {
    static Journal journal;
    return journal;
}

using testsupport::WaitUntil;

// A registry whose ports, numbered in the order it made them, hand every
// power event to the test's handler.
class PowerPort : public CEthernetPort {
public:
    using Handler = std::function<void(PowerPort& port, uint32_t event, uint64_t a, uint64_t b)>;

    PowerPort(CInstanceManager* registry, int index, Handler handler)
        : CEthernetPort(nullptr, registry), index_(index), handler_(std::move(handler)) {}
    void OnPowerEvent(uint32_t event, uint64_t a, uint64_t b) override { handler_(*this, event, a, b); }

    // 0 for the registry's first port.
    int Index() const { return index_; }
    // What every port does with the event.
    void HandleAsEveryPort(uint32_t event, uint64_t a, uint64_t b) { CEthernetPort::OnPowerEvent(event, a, b); }
    // The lock state the port reports.
    void HoldPrinter(bool held) {
        Properties()->SetValue(1, MV_PROP_LOCK_STATE, held ? MV_LOCK_OURS : MV_LOCK_NONE, true);
    }

private:
    int index_;
    Handler handler_;
};

class PowerRegistry : public CInstanceManager {
public:
    explicit PowerRegistry(PowerPort::Handler handler) : handler_(std::move(handler)) {}

protected:
    CEthernetPort* MakePort(IPortEventReceiver*) override { return new PowerPort(this, made_++, handler_); }

private:
    PowerPort::Handler handler_;
    int made_ = 0;
};

// Ports that report a lock state set by the test and write "port<i> event<e>"
// when they have handled a power event. A suspend takes a moment, as letting
// a printer go does.
inline void JournalPowerEvent(PowerPort& port, uint32_t event, uint64_t, uint64_t) {
    if (event == 0) plat::SleepMs(30);
    TheJournal().Add("port" + std::to_string(port.Index()) + " event" + std::to_string(event));
}

inline CInstanceManager* MakePowerRegistry() { return new PowerRegistry(&JournalPowerEvent); }

// The module with n power ports, from Initialize to Terminate.
class PoweredModule {
public:
    explicit PoweredModule(int n) {
        TheJournal().Clear();
        ModuleSetRegistryFactory(&MakePowerRegistry);
        initialized_ = Initialize(nullptr) == MV_OK;
        for (int i = 0; i < n && initialized_; ++i) {
            IPortControl* port = nullptr;
            if (CreateControl(nullptr, &port) == MV_OK) ports_.push_back(static_cast<PowerPort*>(port));
        }
    }
    ~PoweredModule() {
        for (PowerPort* port : ports_) DeleteControl(port);
        if (initialized_) Terminate();
        ModuleSetRegistryFactory(nullptr);
    }
    PoweredModule(const PoweredModule&) = delete;
    PoweredModule& operator=(const PoweredModule&) = delete;

    bool Ready() const { return initialized_ && !ports_.empty(); }
    PowerPort* Port(size_t i) { return ports_.at(i); }
    size_t Size() const { return ports_.size(); }

private:
    bool initialized_ = false;
    std::vector<PowerPort*> ports_;
};

}  // namespace powertest
