/*
 * Routes a port's traffic to three channels that share one printer address: SNMP requests, control
 * requests and the TCP print stream with its received data. Open gives the channels one settings
 * copy and id, and that copy doubles as the open flag that IsOpenGuard tests before a call is
 * forwarded. Connecting is a separate step after Open, and receiving a further one after Connect.
 * Some queries and queue calls need just the TCP channel, so they also answer outside the open
 * state.
 */
#include "net/communicate_ethernet.h"

#include <memory>
#include <new>

#include "net/ethernet_tcp.h"
#include "net/ethernet_udp.h"
#include "net/ethernet_vesk.h"
#include "port/open_params.h"
#include "snmp/ethernet_snmp.h"

CCommunicateEthernet::CCommunicateEthernet(ICommunicateEvent* sink) : sink_(sink) {
    // A channel that cannot be made stays null; every operation then refuses.
    snmp_ = new (std::nothrow) CEthernetSNMP(sink_);
    control_ = new (std::nothrow) CEthernetVesk(sink_);
    tcp_ = new (std::nothrow) CEthernetTCP(sink_);
}

CCommunicateEthernet::~CCommunicateEthernet() {
    delete snmp_;
    snmp_ = nullptr;
    delete control_;
    control_ = nullptr;
    delete tcp_;
    tcp_ = nullptr;
    // A bundle deleted while open still owns its settings copy.
    ReleasePortOpenParams(settings_);
    id_ = 0;
}

bool CCommunicateEthernet::IsOpenGuard() const {
    return settings_ != nullptr && snmp_ != nullptr && control_ != nullptr && tcp_ != nullptr;
}

// A bundle that is already open refuses and keeps its settings; it must be closed before it can
// take another address.
uint32_t CCommunicateEthernet::Open(const PortOpenParams* settings, uint64_t id) {
    if (!settings || settings_ || !snmp_ || !control_ || !tcp_) return MV_E_FAILED;
    id_ = id;
    settings_ = CopyPortOpenParams(settings);
    if (!settings_) {
        id_ = 0;
        return MV_E_FAILED;
    }
    uint32_t r = snmp_->Open(settings_, id_);
    if (r == MV_OK) r = control_->Open(settings_, id_);
    if (r == MV_OK) r = tcp_->Open(settings_, id_, 9100);
    // A control failure skips the TCP open, yet Close still runs over all three channels. Its own
    // result is dropped so that the caller sees the first failure.
    if (r != MV_OK) Close();
    return r;
}

// The TCP close can take a while: it ends the receive thread and drains what the printer still
// sends.
uint32_t CCommunicateEthernet::Close() {
    if (!snmp_ || !control_ || !tcp_) return MV_E_FAILED;
    snmp_->Close();
    control_->Close();
    tcp_->Close();
    ReleasePortOpenParams(settings_);
    id_ = 0;
    return MV_OK;
}

// The TCP channel ends a running receive thread here and starts none, so StartReceive must follow
// each successful Connect.
uint32_t CCommunicateEthernet::Connect() { return IsOpenGuard() ? tcp_->Connect() : MV_E_FAILED; }

uint32_t CCommunicateEthernet::Disconnect() { return IsOpenGuard() ? tcp_->Disconnect() : MV_E_FAILED; }

uint32_t CCommunicateEthernet::StartReceive() { return IsOpenGuard() ? tcp_->StartReceive() : MV_E_FAILED; }

uint32_t CCommunicateEthernet::StopReceive() { return IsOpenGuard() ? tcp_->StopReceive() : MV_E_FAILED; }

// One call accepts at most PieceLimit bytes, so the caller loops on *written: with a limit of
// 4096, 10000 bytes take at least three calls (4096, 4096, 1808). MV_OK may come with 0 written,
// and a refusal by the guard leaves *written untouched.
uint32_t CCommunicateEthernet::Send(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) {
    return IsOpenGuard() ? tcp_->Send(timeout, data, size, written) : MV_E_FAILED;
}

// A serial that is no longer current gives MV_OK with 0 written, not an error.
uint32_t CCommunicateEthernet::SendOn(uint32_t connection, uint32_t timeout, const uint8_t* data, uint32_t size,
                                      uint32_t* written) {
    return IsOpenGuard() ? tcp_->SendOn(connection, timeout, data, size, written) : MV_E_FAILED;
}

uint32_t CCommunicateEthernet::ConnectionSerial() const { return tcp_ ? tcp_->ConnectionSerial() : 0; }

bool CCommunicateEthernet::IsConnected() { return IsOpenGuard() && tcp_->IsConnected(); }

// Marks the connection as gone and changes its serial but leaves the socket open; the next
// Connect, Disconnect or Close closes it.
void CCommunicateEthernet::DropConnection() {
    if (IsOpenGuard()) tcp_->DropConnection();
}

bool CCommunicateEthernet::CountsAcknowledged() { return IsOpenGuard() && tcp_->CountsAcknowledged(); }

uint32_t CCommunicateEthernet::PieceLimit() { return IsOpenGuard() ? tcp_->PieceLimit() : CEthernetTCP::kPieceSize; }

uint64_t CCommunicateEthernet::Unacknowledged() { return IsOpenGuard() ? tcp_->Unacknowledged() : 0; }

// Returns the bytes that were never sent and are lost by the reset, not the unacknowledged count.
uint64_t CCommunicateEthernet::AbortConnection() { return IsOpenGuard() ? tcp_->AbortConnection() : 0; }

uint64_t CCommunicateEthernet::Unacknowledged(uint32_t connection) {
    return IsOpenGuard() ? tcp_->Unacknowledged(connection) : 0;
}

uint64_t CCommunicateEthernet::AbortConnection(uint32_t connection) {
    return IsOpenGuard() ? tcp_->AbortConnection(connection) : 0;
}

bool CCommunicateEthernet::GetReceivedData(SharedBuffer* data) { return IsOpenGuard() && tcp_->GetReceivedData(data); }

uint32_t CCommunicateEthernet::ControlRequest(uint32_t timeout, uint32_t command, uint8_t type, const uint8_t* data,
                                              uint32_t size, SharedBuffer* reply) {
    return IsOpenGuard() ? control_->SendReceive(timeout, command, type, data, size, reply) : MV_E_FAILED;
}

uint32_t CCommunicateEthernet::SnmpRequest(uint32_t timeout, const plat::wchar* oidText, SharedBuffer* value,
                                           SharedBuffer* foundOid) {
    return IsOpenGuard() ? snmp_->SendReceive(timeout, oidText, value, foundOid) : MV_E_FAILED;
}

uint32_t CCommunicateEthernet::UdpRequest(uint16_t port, uint32_t timeout, const uint8_t* data, uint32_t size,
                                          SharedBuffer* reply) {
    if (!IsOpenGuard()) return MV_E_FAILED;
    // Raw requests run one at a time, so a caller may wait here for another's exchange before its
    // own timeout starts.
    SCOPED_LOCK(requestLock_);
    std::unique_ptr<CEthernetUDP> temporary(new (std::nothrow) CEthernetUDP(sink_));
    if (!temporary) return MV_E_FAILED;
    uint32_t r = temporary->Open(settings_, id_, port);
    if (r == MV_OK) r = temporary->Exchange(timeout, data, size, reply);
    temporary->Close();
    return r;
}

uint32_t CCommunicateEthernet::SnmpExchange(uint32_t timeout, const uint8_t* data, uint32_t size, SharedBuffer* reply) {
    return IsOpenGuard() ? snmp_->Exchange(timeout, data, size, reply) : MV_E_FAILED;
}

// Reaches the SNMP and control channels only; a TCP send or a UdpRequest in progress goes on.
uint32_t CCommunicateEthernet::CancelRequests() {
    if (!snmp_ || !control_) return MV_E_FAILED;
    snmp_->Cancel();
    control_->Cancel();
    return MV_OK;
}

uint32_t CCommunicateEthernet::GetHostIPAddress(uint32_t* address) {
    return tcp_ ? tcp_->GetHostIPAddress(address) : MV_E_FAILED;
}

plat::EventHandle CCommunicateEthernet::DataQueuedEvent() const {
    return tcp_ ? tcp_->DataQueuedEvent() : plat::EventHandle{};
}

uint32_t CCommunicateEthernet::GetHostEndpoint(plat::SocketAddress* local) {
    return tcp_ ? tcp_->GetHostEndpoint(local) : MV_E_FAILED;
}

// Not tied to the open state: closing the TCP channel keeps its queue, so bytes drained during
// Close can still be fetched.
bool CCommunicateEthernet::TakeReceivedData(SharedBuffer* all) { return tcp_ ? tcp_->TakeReceivedData(all) : false; }

uint64_t CCommunicateEthernet::DiscardReceivedData() { return tcp_ ? tcp_->DiscardReceivedData() : 0; }
