#include "net/communicate_ethernet.h"

#include <memory>
#include <new>

#include "net/ethernet_tcp.h"
#include "net/ethernet_udp.h"
#include "net/ethernet_vesk.h"
#include "port/open_params.h"
#include "snmp/ethernet_snmp.h"

namespace {

constexpr uint32_t kFailed = MV_E_FAILED;

}  // namespace

CCommunicateEthernet::CCommunicateEthernet(ICommunicateEvent* sinkArg) : sink(sinkArg) {
    // A channel that cannot be made stays null; every operation then refuses.
    snmp = new (std::nothrow) CEthernetSNMP(sink);
    control = new (std::nothrow) CEthernetVesk(sink);
    tcp = new (std::nothrow) CEthernetTCP(sink);
}

CCommunicateEthernet::~CCommunicateEthernet() {
    delete snmp;
    snmp = nullptr;
    delete control;
    control = nullptr;
    delete tcp;
    tcp = nullptr;
    // A bundle deleted while open still owns its settings copy.
    ReleasePortOpenParams(settings);
    id = 0;
}

bool CCommunicateEthernet::IsOpenGuard() const {
    return settings != nullptr && snmp != nullptr && control != nullptr && tcp != nullptr;
}

uint32_t CCommunicateEthernet::Open(const PortOpenParams* newSettings, uint64_t newId) {
    if (!newSettings || settings || !snmp || !control || !tcp) return kFailed;
    id = newId;
    settings = CopyPortOpenParams(newSettings);
    if (!settings) {
        id = 0;
        return kFailed;
    }
    uint32_t r = snmp->Open(settings, id);
    if (r == MV_OK) r = control->Open(settings, id);
    if (r == MV_OK) r = tcp->Open(settings, id, 9100);
    if (r != MV_OK) Close();
    return r;
}

uint32_t CCommunicateEthernet::Close() {
    if (!snmp || !control || !tcp) return kFailed;
    snmp->Close();
    control->Close();
    tcp->Close();
    ReleasePortOpenParams(settings);
    id = 0;
    return MV_OK;
}

uint32_t CCommunicateEthernet::Connect() { return IsOpenGuard() ? tcp->Connect() : kFailed; }

uint32_t CCommunicateEthernet::Disconnect() { return IsOpenGuard() ? tcp->Disconnect() : kFailed; }

uint32_t CCommunicateEthernet::StartReceive() { return IsOpenGuard() ? tcp->StartReceive() : kFailed; }

uint32_t CCommunicateEthernet::StopReceive() { return IsOpenGuard() ? tcp->StopReceive() : kFailed; }

uint32_t CCommunicateEthernet::Send(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) {
    return IsOpenGuard() ? tcp->Send(timeout, data, size, written) : kFailed;
}

uint32_t CCommunicateEthernet::SendOn(uint32_t connection, uint32_t timeout, const uint8_t* data, uint32_t size,
                                      uint32_t* written) {
    return IsOpenGuard() ? tcp->SendOn(connection, timeout, data, size, written) : kFailed;
}

uint32_t CCommunicateEthernet::ConnectionSerial() const { return tcp ? tcp->ConnectionSerial() : 0; }

bool CCommunicateEthernet::IsConnected() { return IsOpenGuard() && tcp->IsConnected(); }

void CCommunicateEthernet::DropConnection() {
    if (IsOpenGuard()) tcp->DropConnection();
}

bool CCommunicateEthernet::CountsAcknowledged() { return IsOpenGuard() && tcp->CountsAcknowledged(); }

uint32_t CCommunicateEthernet::PieceLimit() { return IsOpenGuard() ? tcp->PieceLimit() : CEthernetTCP::kPieceSize; }

uint64_t CCommunicateEthernet::Unacknowledged() { return IsOpenGuard() ? tcp->Unacknowledged() : 0; }

uint64_t CCommunicateEthernet::AbortConnection() { return IsOpenGuard() ? tcp->AbortConnection() : 0; }

uint64_t CCommunicateEthernet::Unacknowledged(uint32_t connection) {
    return IsOpenGuard() ? tcp->Unacknowledged(connection) : 0;
}

uint64_t CCommunicateEthernet::AbortConnection(uint32_t connection) {
    return IsOpenGuard() ? tcp->AbortConnection(connection) : 0;
}


bool CCommunicateEthernet::GetReceivedData(SharedBuffer* data) { return IsOpenGuard() && tcp->GetReceivedData(data); }

uint32_t CCommunicateEthernet::ControlRequest(uint32_t timeout, uint32_t command, uint8_t type, const uint8_t* data,
                                              uint32_t size, SharedBuffer* reply) {
    return IsOpenGuard() ? control->SendReceive(timeout, command, type, data, size, reply) : kFailed;
}

uint32_t CCommunicateEthernet::SnmpRequest(uint32_t timeout, const plat::wchar* oidText, SharedBuffer* value,
                                           SharedBuffer* foundOid) {
    return IsOpenGuard() ? snmp->SendReceive(timeout, oidText, value, foundOid) : kFailed;
}

uint32_t CCommunicateEthernet::UdpRequest(uint16_t port, uint32_t timeout, const uint8_t* data, uint32_t size,
                                          SharedBuffer* reply) {
    if (!IsOpenGuard()) return kFailed;
    SCOPED_LOCK(requestLock);
    std::unique_ptr<CEthernetUDP> temporary(new (std::nothrow) CEthernetUDP(sink));
    if (!temporary) return kFailed;
    uint32_t r = temporary->Open(settings, id, port);
    if (r == MV_OK) r = temporary->Exchange(timeout, data, size, reply);
    temporary->Close();
    return r;
}

uint32_t CCommunicateEthernet::SnmpExchange(uint32_t timeout, const uint8_t* data, uint32_t size,
                                            SharedBuffer* reply) {
    return IsOpenGuard() ? snmp->Exchange(timeout, data, size, reply) : kFailed;
}

uint32_t CCommunicateEthernet::CancelRequests() {
    if (!snmp || !control) return kFailed;
    snmp->Cancel();
    control->Cancel();
    return MV_OK;
}

uint32_t CCommunicateEthernet::GetHostIPAddress(uint32_t* address) {
    return tcp ? tcp->GetHostIPAddress(address) : kFailed;
}

plat::EventHandle CCommunicateEthernet::DataQueuedEvent() const {
    return tcp ? tcp->DataQueuedEvent() : plat::EventHandle{};
}

uint32_t CCommunicateEthernet::GetHostEndpoint(plat::SocketAddress* local) {
    return tcp ? tcp->GetHostEndpoint(local) : kFailed;
}

bool CCommunicateEthernet::TakeReceivedData(SharedBuffer* all) {
    return tcp ? tcp->TakeReceivedData(all) : false;
}

uint64_t CCommunicateEthernet::DiscardReceivedData() {
    return tcp ? tcp->DiscardReceivedData() : 0;
}
