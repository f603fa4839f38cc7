// A registry for tests of power events: its ports, numbered in the order the
// registry made them, hand every power event to the test's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "marvane/marvane.h"
#include "module/instance_manager.h"
#include "port/ethernet_port.h"

namespace testsupport {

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
    void HoldPrinter(bool held) { Properties()->SetValue(1, MV_PROP_LOCK_STATE, held ? MV_LOCK_OURS : MV_LOCK_NONE, true); }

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

}  // namespace testsupport
