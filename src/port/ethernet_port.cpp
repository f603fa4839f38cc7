#include "port/ethernet_port.h"

CEthernetPort::CEthernetPort(IPortEventReceiver* receiver, CInstanceManager* registry)
    : receiver_(receiver), registry_(registry) {}

CEthernetPort::~CEthernetPort() = default;

void CEthernetPort::DestroySlot(unsigned int) {}

uint32_t CEthernetPort::Open(const PortOpenParams*, uint64_t) { return MV_E_FAILED; }
uint32_t CEthernetPort::Close() { return MV_OK; }
uint32_t CEthernetPort::Lock() { return MV_E_NOT_OPEN; }
uint32_t CEthernetPort::Unlock() { return MV_E_NOT_OPEN; }
uint32_t CEthernetPort::Send(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t*) { return MV_E_NOT_OPEN; }
uint32_t CEthernetPort::CancelOperation() { return MV_E_NOT_OPEN; }
uint32_t CEthernetPort::ResetDevice() { return MV_E_NOT_OPEN; }
uint32_t CEthernetPort::ExtendFunction(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*) {
    return MV_E_NOT_OPEN;
}
uint32_t CEthernetPort::GetProperty(uint32_t, uint32_t, uint64_t*) { return MV_E_NOT_OPEN; }
// A closed port never holds the printer.
uint32_t CEthernetPort::SetProperty(uint32_t, uint32_t, uint64_t) { return MV_E_NOT_LOCKED; }
uint32_t CEthernetPort::GetCapability(uint32_t, uint32_t, uint64_t*) { return MV_E_NOT_OPEN; }
uint32_t CEthernetPort::IsAlive(uint64_t) { return MV_E_NOT_SUPPORTED; }

void CEthernetPort::OnPowerEvent(uint32_t, uint64_t, uint64_t) {}

bool CEthernetPort::IsSameAddress(const plat::wchar*, uint32_t) { return false; }
