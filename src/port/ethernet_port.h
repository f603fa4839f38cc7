// The Ethernet port as the host receives it from CreateControl.
//
// For now it is only the closed port: every operation answers as a port
// that is not open does. The common port logic, Open and the rest replace
// these answers later; the class keeps its name and its place in the
// registry.
#pragma once

#include <cstdint>

#include "marvane/marvane.h"
#include "platform/types.h"

class CInstanceManager;

class CEthernetPort : public IPortControl {
public:
    // registry: the registry that holds this port (asked about addresses in
    // use when the port opens); may be null for a port outside any registry.
    explicit CEthernetPort(IPortEventReceiver* receiver, CInstanceManager* registry = nullptr);
    virtual ~CEthernetPort();
    CEthernetPort(const CEthernetPort&) = delete;
    CEthernetPort& operator=(const CEthernetPort&) = delete;

    // Slot 0. The registry owns every port and deletes it through
    // DeleteControl; a host that calls this slot itself (as a delete through
    // the table would) must not free an object the registry still holds, so
    // the call changes nothing.
    void DestroySlot(unsigned int flags) override;

    uint32_t Open(const PortOpenParams* settings, uint64_t identifier) override;
    uint32_t Close() override;
    uint32_t Lock() override;
    uint32_t Unlock() override;
    uint32_t Send(uint32_t category, uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* sent) override;
    uint32_t CancelOperation() override;
    uint32_t ResetDevice() override;
    uint32_t ExtendFunction(uint32_t category, uint32_t function, const uint8_t* request, uint32_t requestSize,
                            uint8_t* reply, uint32_t replySize, uint32_t* replyLength) override;
    uint32_t GetProperty(uint32_t category, uint32_t id, uint64_t* value) override;
    uint32_t SetProperty(uint32_t category, uint32_t id, uint64_t value) override;
    uint32_t GetCapability(uint32_t category, uint32_t capability, uint64_t* value) override;
    uint32_t IsAlive(uint64_t target) override;

    // Power events from the registry: 0 suspend, 1 resume.
    virtual void OnPowerEvent(uint32_t event, uint64_t a, uint64_t b);
    // True when the port is open on this address text (letters A-Z without case).
    virtual bool IsSameAddress(const plat::wchar* address, uint32_t extra);

    IPortEventReceiver* Receiver() const { return receiver_; }
    CInstanceManager* Registry() const { return registry_; }

private:
    IPortEventReceiver* receiver_;
    CInstanceManager* registry_;
};
