// The Ethernet port as the host receives it from CreateControl.
//
// For now the Ethernet parts are missing: Open refuses, so the port stays
// closed and the common port answers every host operation as a closed port
// does. The hooks answer as a port without device model or channels. Open
// and the rest replace these answers later; the class keeps its name and
// its place in the registry.
#pragma once

#include <cstdint>

#include "marvane/marvane.h"
#include "platform/types.h"
#include "port/common_port.h"

class CInstanceManager;

class CEthernetPort : public CCommonPort {
public:
    // registry: the registry that holds this port (asked about addresses in
    // use when the port opens); may be null for a port outside any registry.
    explicit CEthernetPort(IPortEventReceiver* receiver, CInstanceManager* registry = nullptr);
    ~CEthernetPort() override;

    uint32_t Open(const PortOpenParams* settings, uint64_t identifier) override;
    uint32_t Close() override;
    uint32_t ResetDevice() override;
    uint32_t ExtendFunction(uint32_t category, uint32_t function, const uint8_t* request, uint32_t requestSize,
                            uint8_t* reply, uint32_t replySize, uint32_t* replyLength) override;
    uint32_t GetCapability(uint32_t category, uint32_t capability, uint64_t* value) override;
    uint32_t IsAlive(uint64_t target) override;

    // Power events from the registry: 0 suspend, 1 resume.
    void OnPowerEvent(uint32_t event, uint64_t a, uint64_t b) override;
    // True when the port is open on this address text (letters A-Z without case).
    bool IsSameAddress(const plat::wchar* address, uint32_t extra) override;

    // Hooks of a port without device model or channels.
    uint32_t WaitSendFinished(uint32_t* remaining) override;
    uint32_t PrepareSend(uint32_t category, uint32_t mode) override;
    uint32_t WriteData(uint32_t category, const uint8_t* data, uint32_t size, uint32_t* written) override;
    uint32_t GetDeviceStatus() override;
    bool ReadData(SharedBuffer* data) override;
    uint32_t GetStatusInterval() override;
    uint32_t GetReceiveInterval() override;

    CInstanceManager* Registry() const { return registry_; }

private:
    CInstanceManager* registry_;
};
