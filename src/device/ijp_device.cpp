#include "device/ijp_device.h"

#include <new>
#include <string>
#include <vector>

#include "base/stop_scope.h"
#include "log/log_wrapper.h"
#include "net/communicate_ethernet.h"
#include "net/printer_address.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "port/property.h"
#include "snmp/ethernet_snmp.h"
#include "snmp/snmp_codec.h"

namespace {

constexpr uint32_t kOwnCategory = 1;
constexpr size_t kTextCapacity = 1024;  // wide characters, terminator included

const plat::wchar kSystemDescription[] = PLAT_W("1.3.6.1.2.1.1.1");
// The state column of the connection table: the rows' names are those of
// every column, and their values say whether a connection is established.
const char kConnectionState[] = "1.3.6.1.2.1.6.13.1.1";

void AppendAscii(plat::wstring* text, const std::string& ascii) {
    for (char c : ascii) text->push_back(static_cast<plat::wchar>(c));
}

// "<column>.<address>.9100" and, with an address, ".<a>.<b>.<c>.<d>" after
// it, cut to what a buffer of 1024 wide characters holds.
plat::wstring ConnectionText(const plat::wchar* address, const uint8_t* octets) {
    plat::wstring text;
    AppendAscii(&text, kConnectionState);
    text.push_back('.');
    if (address) text.append(address);
    AppendAscii(&text, "." + std::to_string(CIJPDevice::kDataPort));
    if (octets) {
        for (int i = 0; i < 4; ++i) AppendAscii(&text, "." + std::to_string(octets[i]));
    }
    if (text.size() >= kTextCapacity) text.resize(kTextCapacity - 1);
    return text;
}

// The sub-identifiers of an OBJECT IDENTIFIER element; false when it is not
// well-formed or a sub-identifier does not fit 32 bits.
bool DecodeOid(const SharedBuffer& element, std::vector<uint32_t>* ids) {
    ids->clear();
    SharedBuffer content;
    if (!SnmpOidContent(element, &content) || content.Empty()) return false;
    const uint8_t* p = content.Data();
    const uint64_t n = content.Length();
    uint64_t value = 0;
    bool first = true;
    for (uint64_t i = 0; i < n; ++i) {
        value = (value << 7) | (p[i] & 0x7Fu);
        if (value > 0xFFFFFFFFu) return false;
        if (p[i] & 0x80u) {
            if (i + 1 == n) return false;  // the last sub-identifier is cut short
            continue;
        }
        if (first) {
            const uint32_t x = value < 80 ? static_cast<uint32_t>(value / 40) : 2u;
            ids->push_back(x);
            ids->push_back(static_cast<uint32_t>(value - 40u * x));
            first = false;
        } else {
            ids->push_back(static_cast<uint32_t>(value));
        }
        value = 0;
    }
    return true;
}

// An INTEGER value's content as a tcpConnState number; 0 when it is none.
int StateOf(const SharedBuffer& value) {
    if (value.Empty() || value.Length() > 4) return 0;
    uint32_t v = 0;
    for (uint64_t i = 0; i < value.Length(); ++i) v = v << 8 | value.Data()[i];
    return v >= 1 && v <= 12 ? static_cast<int>(v) : 0;
}

}  // namespace

CIJPDevice::CIJPDevice(CPropertyEthernet* properties, CCommunicateEthernet* channels, const PortOpenParams* settings,
                       uint64_t id, std::atomic<uint8_t>* cancelFlag)
    : CEthernetDevice(properties, channels, settings, id, cancelFlag) {}

CIJPDevice::~CIJPDevice() = default;

uint32_t CIJPDevice::GetCapability() { return kCapability; }

uint32_t CIJPDevice::GetLockState(uint32_t* state) { return QueryConnectionOwner(state, plat::kInfinite); }

uint32_t CIJPDevice::CheckFinishSending(uint32_t, uint32_t*) { return MV_OK; }

uint32_t CIJPDevice::Reset(uint32_t) { return MV_E_NOT_SUPPORTED; }

uint32_t CIJPDevice::PrepareSend(uint32_t, uint32_t) { return MV_OK; }

uint32_t CIJPDevice::QuerySystemDescription(uint32_t timeout) {
    if (!channels_) return MV_E_FAILED;
    SharedBuffer value;
    const uint32_t r = channels_->SnmpRequest(timeout, kSystemDescription, &value, nullptr);
    // Any well-formed answer shows the agent is there, also an error answer
    // or one with no name under the requested one (MV_E_NOT_OPEN).
    return r == MV_OK || r == MV_E_NOT_OPEN || r == kSnmpErrorAnswer ? MV_OK : MV_S_OFFLINE;
}

CIJPDevice::Row CIJPDevice::ParseRow(const SharedBuffer& prefix, const SharedBuffer& name) {
    Row row;
    std::vector<uint32_t> head, ids;
    if (!DecodeOid(prefix, &head) || !DecodeOid(name, &ids) || ids.size() != head.size() + 5) return row;
    for (size_t i = 0; i < head.size(); ++i) {
        if (ids[i] != head[i]) return row;
    }
    const uint32_t* tail = ids.data() + head.size();
    for (int i = 0; i < 4; ++i) {
        if (tail[i] > 255) return row;
    }
    if (tail[4] > 65535) return row;
    row.remote.address = tail[0] << 24 | tail[1] << 16 | tail[2] << 8 | tail[3];
    row.remote.port = static_cast<uint16_t>(tail[4]);
    row.wellFormed = true;
    return row;
}

uint32_t CIJPDevice::NextRow(uint32_t timeout, const SharedBuffer& name, const SharedBuffer& prefix,
                             SharedBuffer* found, SharedBuffer* value) {
    // The SNMP channel's own request takes only answers under the name it
    // asks for; the row after a given one lies outside that name, so this
    // request goes out as raw bytes through the same socket.
    const SharedBuffer request = SnmpBuildRequest(name);
    int32_t sentId = 0;
    if (request.Empty() || !SnmpReadRequestId(request, &sentId)) return MV_E_FAILED;
    SharedBuffer response;
    uint32_t r = MV_E_TIMEOUT;
    // An answer with another request-id belongs to an earlier request that
    // timed out; ask again (the channel drops datagrams already waiting).
    for (int attempt = 0; attempt < 3; ++attempt) {
        r = channels_->SnmpExchange(timeout, request.Data(), static_cast<uint32_t>(request.Length()), &response);
        if (r != MV_OK) return r;
        // A reply whose header cannot be read cannot be matched either.
        int32_t gotId = 0;
        if (SnmpReadRequestId(response, &gotId) && gotId == sentId) break;
        r = MV_E_TIMEOUT;
    }
    if (r != MV_OK) return r;
    // noSuchName echoing the row asked from: the agent's view ends there,
    // as where the next name lies outside the prefix (MV_E_NOT_OPEN both).
    if (SnmpCheckResponse(response) != 0)
        return SnmpIsNoSuchNameEcho(response, name) ? MV_E_NOT_OPEN : kSnmpErrorAnswer;
    SharedBuffer next;
    if (!SnmpFindValue(response, prefix, value, &next)) return MV_E_NOT_OPEN;
    *found = std::move(next);
    return MV_OK;
}

uint32_t CIJPDevice::NamesThisComputer(const SharedBuffer& name, bool* thisComputer) {
    *thisComputer = false;
    std::vector<uint32_t> own;
    if (!GetLocalAddresses(&own)) {
        // Without its own addresses this model cannot tell its connection
        // from another computer's; said once until the list is back.
        if (!addressesMissing_.exchange(true))
            CLogWrapper::ErrorLog(id_, PLAT_W("CIJPDevice::QueryConnectionOwner"),
                                  PLAT_W("No IPv4 address of this computer"));
        return MV_S_OFFLINE;
    }
    addressesMissing_.store(false);
    for (uint32_t address : own) {
        const uint8_t* octets = reinterpret_cast<const uint8_t*>(&address);  // network order: first octet first
        const plat::wstring candidate = ConnectionText(ethernetSettings_->address, octets);
        if (SnmpOidStartsWith(name, SnmpMakeOid(candidate.c_str()))) {
            *thisComputer = true;
            break;
        }
    }
    return MV_OK;
}

void CIJPDevice::RememberConnection(const plat::SocketAddress& local) {
    EndConnection();
    SCOPED_LOCK(connectionsLock_);
    for (int i = kRememberedConnections - 1; i > 0; --i) connections_[i] = connections_[i - 1];
    connections_[0] = Connection{local, false, 0};
    if (connectionCount_ < kRememberedConnections) ++connectionCount_;
}

void CIJPDevice::EndConnection() {
    SCOPED_LOCK(connectionsLock_);
    if (connectionCount_ == 0 || connections_[0].ended) return;
    connections_[0].ended = true;
    connections_[0].endedAt = plat::TickCount();
}

bool CIJPDevice::IsCurrentConnection(const plat::SocketAddress& remote) {
    SCOPED_LOCK(connectionsLock_);
    return connectionCount_ > 0 && !connections_[0].ended && connections_[0].local == remote;
}

bool CIJPDevice::IsEarlierConnection(const plat::SocketAddress& remote) {
    SCOPED_LOCK(connectionsLock_);
    const uint32_t now = plat::TickCount();
    for (int i = 0; i < connectionCount_; ++i) {
        const Connection& c = connections_[i];
        // A connection dropped without Unlock (its socket may still be
        // open) stays recognised until this model connects again.
        if (c.local == remote && (!c.ended || plat::ElapsedMs(c.endedAt, now) < kForgetConnectionMs)) return true;
    }
    return false;
}

bool CIJPDevice::EstablishedHere(const plat::SocketAddress& remote) {
    uint32_t printer = 0;
    std::string text;
    try {
        text = plat::WideToAnsi(ethernetSettings_->address);
    } catch (const std::exception&) {
        return true;
    }
    if (!ParsePrinterAddress(text.c_str(), &printer)) return true;
    const int state = plat::TcpConnectionState(remote, {printer, kDataPort});
    // Unreadable: another program here may hold the printer, as before.
    return state == plat::tcpstate::kEstablished || state < 0;
}

uint32_t CIJPDevice::ReadListing(uint32_t timeout, Listing* listing) {
    *listing = Listing{};
    const plat::wstring text = ConnectionText(ethernetSettings_->address, nullptr);
    const SharedBuffer prefix = SnmpMakeOid(text.c_str());
    SharedBuffer value, name;
    uint32_t r = channels_->SnmpRequest(timeout, text.c_str(), &value, &name);
    const bool connected = channels_->IsConnected();
    for (int rows = 0; rows < kMaxRows; ++rows) {
        if (r == MV_E_NOT_OPEN) return MV_OK;  // no further row on port 9100
        if (r == kSnmpErrorAnswer) return MV_E_FAILED;
        if (r != MV_OK) return r;
        const Row row = ParseRow(prefix, name);
        if (!row.wellFormed) {
            // A name this model cannot read may be anyone's.
            listing->otherComputer = true;
        } else if (row.remote.address == 0 && row.remote.port == 0) {
            // The listener.
        } else if (connected && IsCurrentConnection(row.remote)) {
            listing->ownRow = true;
        } else if (IsEarlierConnection(row.remote)) {
            // This model's own connection that has ended or been dropped.
        } else {
            bool here = false;
            r = NamesThisComputer(name, &here);
            if (r != MV_OK) return r;
            if (here) {
                // The agent's own view of the state lags; this computer's
                // table says at once whether that connection still stands.
                if (EstablishedHere(row.remote)) listing->thisComputer = true;
            } else if (StateOf(value) == plat::tcpstate::kEstablished || StateOf(value) == 0) {
                listing->otherComputer = true;
            }
        }
        r = NextRow(timeout, name, prefix, &name, &value);
    }
    return MV_OK;
}

uint32_t CIJPDevice::QueryConnectionOwner(uint32_t* state, uint32_t timeout) {
    if (!channels_ || !state || !ethernetSettings_) return MV_E_FAILED;
    Listing listing;
    const uint32_t r = ReadListing(timeout, &listing);
    if (r != MV_OK) return r;
    if (channels_->IsConnected()) {
        // While connected, the printer serves this model as long as it lists
        // its connection: others listed wait in the printer's backlog.
        *state = listing.ownRow                                  ? MV_LOCK_OURS
                 : listing.otherComputer || listing.thisComputer ? MV_LOCK_OTHER
                                                                 : MV_LOCK_NONE;
    } else {
        *state = listing.otherComputer ? MV_LOCK_OTHER : listing.thisComputer ? MV_LOCK_OURS : MV_LOCK_NONE;
    }
    return MV_OK;
}

uint32_t CIJPDevice::GetStatus() {
    if (!ethernetSettings_ || !properties_) return MV_STATUS_OFFLINE;
    uint64_t s = MV_STATUS_OFFLINE;
    if (properties_->GetValue(kOwnCategory, MV_PROP_PRINTER_STATUS, &s, true) != MV_OK) s = MV_STATUS_OFFLINE;

    if (s == MV_STATUS_ONLINE) {
        if (QuerySystemDescription(ethernetSettings_->requestTimeout) == MV_OK) {
            failedQueries_ = 0;
            return MV_STATUS_ONLINE;
        }
        const uint64_t threshold = uint64_t(ethernetSettings_->boardBusyFailures) +
                                   uint64_t(ethernetSettings_->boardOfflineFailures);
        if (++failedQueries_ < threshold) return MV_STATUS_ONLINE;
        failedQueries_ = 0;
        CLogWrapper::PowerLog(id_, PLAT_W("%x"), uint32_t{MV_STATUS_OFFLINE});
        return MV_STATUS_OFFLINE;
    }

    for (uint32_t probe = 0; probe < ethernetSettings_->probeCount; ++probe) {
        if (QuerySystemDescription(ethernetSettings_->probeTimeout) == MV_OK) {
            failedQueries_ = 0;
            CLogWrapper::PowerLog(id_, PLAT_W("%x"), uint32_t{MV_STATUS_ONLINE});
            return MV_STATUS_ONLINE;
        }
    }
    return MV_STATUS_OFFLINE;
}

uint32_t CIJPDevice::Lock() {
    SCOPED_LOCK(deviceLock_);
    if (!properties_ || !channels_ || !ethernetSettings_) return MV_E_FAILED;
    if (channels_->IsConnected()) return MV_OK;
    if (properties_->IsValue(kOwnCategory, MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE)) return MV_S_OFFLINE;

    uint32_t state = MV_LOCK_NONE;
    uint32_t r = QueryConnectionOwner(&state, plat::kInfinite);
    if (r != MV_OK) return r;
    if (state == MV_LOCK_OURS) return kOwnerIsThisComputer;
    if (state == MV_LOCK_OTHER) return MV_S_LOCKED_BY_OTHER;

    // What the printer sent on an earlier connection stays queued for the
    // host: Connect drains the old socket into the queue before the new
    // connection's first byte.
    r = channels_->Connect();
    if (r != MV_OK) return r;
    plat::SocketAddress local;
    if (channels_->GetHostEndpoint(&local) == MV_OK) RememberConnection(local);

    // Wait until the printer lists this connection and no other holder. A
    // holder listed beside it is served while this connection waits in the
    // printer's backlog, or is a row the agent still lists from its cache
    // after that connection ended: which, cannot be told from here, so the
    // wait goes on until it is gone or the bound is reached.
    const uint32_t t0 = plat::TickCount();
    bool othersListed = false;
    for (;;) {
        if (!StopScope::Sleep(kOwnerPollMs) || StopRequested()) {
            // The port is closing: its Close waits for this lock.
            channels_->Disconnect();
            EndConnection();
            return MV_E_CANCELLED;
        }
        Listing listing;
        r = ReadListing(plat::kInfinite, &listing);
        // An error answer decides nothing: ask again at the next poll.
        if (r != MV_OK && r != MV_E_FAILED) {
            channels_->Disconnect();
            EndConnection();
            return r;
        }
        if (r == MV_OK) {
            othersListed = listing.otherComputer || listing.thisComputer;
            if (listing.ownRow && !othersListed) break;
        }
        const uint32_t elapsed = plat::ElapsedMs(t0, plat::TickCount());
        if (elapsed >= kOwnerConfirmMs) {
            if (othersListed) {
                CLogWrapper::ErrorLog(id_, PLAT_W("CIJPDevice::Lock"), PLAT_W("Held by another in %d ms"), elapsed);
            } else {
                CLogWrapper::ErrorLog(id_, PLAT_W("CIJPDevice::Lock"), PLAT_W("Owner not listed in %d ms"), elapsed);
            }
            channels_->Disconnect();
            EndConnection();
            return MV_S_LOCKED_BY_OTHER;
        }
    }
    r = channels_->StartReceive();
    if (r == MV_OK) return MV_OK;
    channels_->Disconnect();
    EndConnection();
    return r;
}

uint32_t CIJPDevice::Unlock() {
    if (!properties_ || !channels_) return MV_E_FAILED;
    channels_->StopReceive();
    const uint32_t r = channels_->Disconnect();
    EndConnection();
    return r;
}

// Also while disconnected: what the printer sent before a connection was
// lost or closed is still the host's, and comes before anything of the next.
bool CIJPDevice::ReadData(SharedBuffer* data) {
    SCOPED_LOCK(deviceLock_);
    if (!properties_ || !channels_) return false;
    return channels_->GetReceivedData(data);
}

uint32_t CIJPDevice::WriteData(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) {
    if (!data || !written || !channels_) return MV_E_FAILED;
    *written = 0;
    if (!channels_->IsConnected()) return MV_OK;
    // Pieces as large as the channel takes: 4096 bytes with the small send
    // buffer, more where the system counts what is unacknowledged.
    const uint32_t limit = channels_->PieceLimit();
    return channels_->SendOn(SendConnection(), timeout, data, size < limit ? size : limit, written);
}
