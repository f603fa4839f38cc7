#include "port/ethernet_port.h"

#include <new>

CEthernetPort::CEthernetPort(IPortEventReceiver* receiver, CInstanceManager* registry)
    : CCommonPort(receiver), registry_(registry) {
    // Without a store the port cannot open; the common part answers 0x80000004.
    SetProperties(new (std::nothrow) CPropertyEthernet());
}

// The status thread calls this class's hooks: it must end before they go.
CEthernetPort::~CEthernetPort() { StopMonitor(); }

uint32_t CEthernetPort::Open(const PortOpenParams*, uint64_t) { return MV_E_FAILED; }
uint32_t CEthernetPort::Close() { return MV_OK; }
uint32_t CEthernetPort::ResetDevice() { return MV_E_NOT_OPEN; }
uint32_t CEthernetPort::ExtendFunction(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*) {
    return MV_E_NOT_OPEN;
}
uint32_t CEthernetPort::GetCapability(uint32_t, uint32_t, uint64_t*) { return MV_E_NOT_OPEN; }
uint32_t CEthernetPort::IsAlive(uint64_t) { return MV_E_NOT_SUPPORTED; }

void CEthernetPort::OnPowerEvent(uint32_t, uint64_t, uint64_t) {}

bool CEthernetPort::IsSameAddress(const plat::wchar*, uint32_t) { return false; }

uint32_t CEthernetPort::WaitSendFinished(uint32_t*) { return MV_E_FAILED; }
uint32_t CEthernetPort::PrepareSend(uint32_t, uint32_t) { return MV_E_FAILED; }
uint32_t CEthernetPort::WriteData(uint32_t, const uint8_t*, uint32_t, uint32_t* written) {
    if (written != nullptr) *written = 0;
    return MV_E_FAILED;
}
uint32_t CEthernetPort::GetDeviceStatus() { return MV_E_FAILED; }
bool CEthernetPort::ReadData(SharedBuffer*) { return false; }
uint32_t CEthernetPort::GetStatusInterval() { return MV_E_FAILED; }
uint32_t CEthernetPort::GetReceiveInterval() { return MV_E_FAILED; }
