// The Rova model's status and identification: the status poll with its
// failure thresholds and offline probes, the lock owner, and the queries.
#include <cstring>
#include <string>

#include "device/rova_device.h"
#include "log/log_wrapper.h"
#include "net/communicate_ethernet.h"
#include "port/property.h"
#include "snmp/snmp_codec.h"

namespace {

constexpr uint32_t kFailed = MV_E_FAILED;
constexpr uint32_t kOwnCategory = 1;
constexpr size_t kIdentificationTextSize = 32;

const plat::wchar kRovaObject[] = PLAT_W("1.3.6.1.4.1.9473.3.1.3.1.7.21");

// The four bytes as they arrived, kept in a u32 so that 0xFFFFFFFF (four
// bytes 0xFF) reads the same on every platform.
uint32_t WordOf(const uint8_t* p) {
    uint32_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
}

plat::wstring DottedText(const uint8_t* octets) {
    plat::wstring text;
    for (int i = 0; i < 4; ++i) {
        if (i) text.push_back('.');
        for (char c : std::to_string(static_cast<unsigned>(octets[i]))) text.push_back(static_cast<plat::wchar>(c));
    }
    return text;
}

}  // namespace

uint32_t CRovaDevice::Threshold(uint32_t s) const {
    if (!ethernetSettings) return 0;
    const bool other = notBoard;
    if (s == MV_STATUS_ONLINE) return other ? ethernetSettings->busyFailures : ethernetSettings->boardBusyFailures;
    if (s == MV_STATUS_BUSY) return other ? ethernetSettings->offlineFailures : ethernetSettings->boardOfflineFailures;
    return 0;
}

uint32_t CRovaDevice::GetStatus() {
    lockStateCached = false;
    if (!ethernetSettings) return MV_STATUS_OFFLINE;
    uint64_t stored = MV_STATUS_OFFLINE;
    if (!properties || properties->GetValue(kOwnCategory, MV_PROP_PRINTER_STATUS, &stored, true) != MV_OK)
        stored = MV_STATUS_OFFLINE;
    uint32_t s = static_cast<uint32_t>(stored);
    // The port stores a busy only once it has seen it at two polls 50 ms
    // apart, and forgets the first sighting at a poll that still finds the
    // stored online. Failures counted from online again at every other poll
    // would answer busy, online, busy, ... for a printer that has gone
    // silent, and it would never be found offline (a Send would wait for
    // it for ever): a busy answered for silence is the base of the count
    // until a query succeeds.
    if (s == MV_STATUS_ONLINE && silentBusy.load()) s = MV_STATUS_BUSY;
    if (s != MV_STATUS_ONLINE && s != MV_STATUS_BUSY) silentBusy.store(false);

    if (s == MV_STATUS_ONLINE || s == MV_STATUS_BUSY) {
        uint32_t result = MV_STATUS_ONLINE;
        if (QueryStatus(&result, false)) {
            SetQueryFailed(false);
            silentBusy.store(false);
            uint32_t answer = result;
            if (properties->IsValue(kOwnCategory, MV_PROP_LOCK_STATE, MV_LOCK_OURS) && IsLockLost())
                answer = MV_STATUS_OFFLINE;
            failedQueries = 0;
            return answer;
        }
        SetQueryFailed(true);
        const uint32_t failed = ++failedQueries;
        if (failed < Threshold(s)) return s;
        if (s == MV_STATUS_ONLINE) {
            if (Threshold(MV_STATUS_ONLINE) != 0) {
                failedQueries = 0;
                silentBusy.store(true);
                CLogWrapper::PowerLog(id, PLAT_W("%x"), uint32_t{MV_STATUS_BUSY});
                return MV_STATUS_BUSY;
            }
            if (failed < Threshold(MV_STATUS_BUSY)) return MV_STATUS_ONLINE;
        }
        failedQueries = 0;
        silentBusy.store(false);
        CLogWrapper::PowerLog(id, PLAT_W("%x"), uint32_t{MV_STATUS_OFFLINE});
        SetQueryFailed(false);
        return MV_STATUS_OFFLINE;
    }

    // Offline: probe with the identification query, which also tells anew
    // whether the printer has the board.
    const uint32_t probes = ethernetSettings->probeCount;
    for (uint32_t probe = 0; probe < probes; ++probe) {
        bool other = notBoard;
        if (QueryIdentification(&other, ethernetSettings->probeTimeout) != MV_OK) continue;
        notBoard = other;
        needDeviceInfo = true;
        uint32_t result = MV_STATUS_ONLINE;
        if (!QueryStatus(&result, false)) return MV_STATUS_OFFLINE;
        oidSupported = true;
        failedQueries = 0;
        CLogWrapper::PowerLog(id, PLAT_W("%x"), result);
        return result;
    }
    return MV_STATUS_OFFLINE;
}

bool CRovaDevice::IsLockLost() {
    uint32_t state = MV_LOCK_NONE;
    if (GetLockState(&state) != MV_OK) return false;
    cachedLockState = state;
    lockStateCached = true;
    return state == MV_LOCK_NONE || state == MV_LOCK_OTHER;
}

uint32_t CRovaDevice::GetLockState(uint32_t* state) {
    if (lockStateCached && state) {
        *state = cachedLockState;
        return MV_OK;
    }
    return QueryLockOwner(state, plat::kInfinite, nullptr);
}

uint32_t CRovaDevice::QueryLockOwner(uint32_t* state, uint32_t timeout, plat::wstring* ownerText) {
    if (!channels || !state) return kFailed;
    SharedBuffer reply;
    uint32_t r = channels->ControlRequest(timeout, kCmdLockOwner, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() != kLockOwnerSize) return kFailed;
    const uint8_t* owner = reply.Data();
    if (ownerText) *ownerText = DottedText(owner);
    if (owner[0] == 0 && owner[1] == 0 && owner[2] == 0 && owner[3] == 0) {
        *state = MV_LOCK_NONE;
        return MV_OK;
    }
    uint32_t local = 0;
    r = channels->GetHostIPAddress(&local);
    if (r == MV_S_LOCKED_BY_OTHER) {
        // No socket of this model: whoever it is, it is not this model.
        *state = MV_LOCK_OTHER;
        return MV_OK;
    }
    if (r != MV_OK) return kFailed;
    *state = std::memcmp(owner, &local, kLockOwnerSize) == 0 ? MV_LOCK_OURS : MV_LOCK_OTHER;
    return MV_OK;
}

void CRovaDevice::AppendPendingLocked(const SharedBuffer& piece) {
    SharedBuffer joined = ConcatBuffers(pendingData, piece);
    if (joined.Empty() && !piece.Empty()) {
        CLogWrapper::ErrorLog(id, PLAT_W("CRovaDevice::QueryStatus"), PLAT_W("Pending data %x lost"),
                              static_cast<uint32_t>(piece.Length()));
        return;
    }
    pendingData = std::move(joined);
    const uint64_t length = pendingData.Length();
    CLogWrapper::ReadVeskLog(id, length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length),
                             pendingData.Data());
}

void CRovaDevice::TakeOverWordLocked(uint32_t word, uint32_t* last) {
    if (word == kNotAvailable || word == *last) return;
    *last = word;
    AppendPendingLocked(SharedBuffer::Create(reinterpret_cast<const uint8_t*>(&word), sizeof word));
}

bool CRovaDevice::QueryStatus(uint32_t* status, bool forced) {
    if (!status || !channels) return false;
    if (needDeviceInfo) {
        bool extended = extendedStatus;
        if (QueryDeviceInfo(&extended, plat::kInfinite) != MV_OK) return false;
        extendedStatus = extended;
        needDeviceInfo = false;
    }
    uint32_t word1 = kNotAvailable, word2 = kNotAvailable, word3 = kNotAvailable;
    bool busy = false;
    if (RequestStatus(&word1, &word2, &word3, &busy, plat::kInfinite) != MV_OK) return false;

    // An agent that never answers (SNMP off, another community) would cost
    // every poll a full time-out: after a few in a row the value is not
    // asked for until the next Lock (or a new model at the next Open).
    SharedBuffer value;
    if (oidSupported && oidTimeouts < kOidTimeoutLimit) {
        const uint32_t r = QueryOidValue(&value, plat::kInfinite);
        if (r == MV_E_NOT_OPEN) oidSupported = false;
        if (r == MV_E_TIMEOUT) {
            if (++oidTimeouts == kOidTimeoutLimit)
                CLogWrapper::InfoLog(id, PLAT_W("CRovaDevice::QueryStatus"), PLAT_W("SNMP Silent:%x"),
                                     kOidTimeoutLimit);
        } else {
            oidTimeouts = 0;
        }
    }

    bool taken = false;
    const bool connected = channels->IsConnected();
    if (!connected || forced) {
        SCOPED_LOCK(receiveLock);
        // Bytes a failed connection left queued came before these words.
        if (!connected) KeepQueuedData();
        const uint64_t before = pendingData.Length();
        TakeOverWordLocked(word1, &lastStatusWord1);
        TakeOverWordLocked(word2, &lastStatusWord2);
        TakeOverWordLocked(word3, &lastStatusWord3);
        const bool same = value.Length() == lastOidValue.Length() &&
                          (value.Length() == 0 || std::memcmp(value.Data(), lastOidValue.Data(), value.Length()) == 0);
        if (!same) {
            lastOidValue = value;
            AppendPendingLocked(value);
        }
        taken = pendingData.Length() != before;
    }
    if (taken) SignalReceive();
    *status = busy ? MV_STATUS_BUSY : MV_STATUS_ONLINE;
    return true;
}

uint32_t CRovaDevice::QueryDeviceInfo(bool* extended, uint32_t timeout) {
    if (!channels || !extended) return kFailed;
    SharedBuffer reply;
    const uint32_t r = channels->ControlRequest(timeout, kCmdDeviceInfo, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() != kDeviceInfoSize) return kFailed;
    const uint8_t level = reply.Data()[1];
    if (level == 0xFF) return MV_S_OFFLINE;
    *extended = level > 3;
    return MV_OK;
}

uint32_t CRovaDevice::QueryIdentification(bool* notBoardOut, uint32_t timeout) {
    if (!channels || !notBoardOut) return kFailed;
    SharedBuffer reply;
    const uint32_t r = channels->ControlRequest(timeout, kCmdIdentification, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() < kIdentificationMinSize) return kFailed;
    const char* bytes = reinterpret_cast<const char*>(reply.Data());
    size_t n = 0;
    while (n < kIdentificationTextSize && bytes[n] != 0) ++n;
    *notBoardOut = std::string(bytes, n).find("NV-K") == std::string::npos;
    return MV_OK;
}

uint32_t CRovaDevice::RequestStatus(uint32_t* word1, uint32_t* word2, uint32_t* word3, bool* busy,
                                    uint32_t timeout) {
    if (!channels || !word1 || !word2 || !word3 || !busy) return kFailed;
    SharedBuffer reply;
    const uint32_t r = channels->ControlRequest(timeout, kCmdStatus, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() != kStatusSize) return kFailed;
    const uint8_t* p = reply.Data();
    *word1 = WordOf(p + 1);
    *word2 = WordOf(p + 5);
    *word3 = WordOf(p + 9);
    if (extendedStatus) {
        *busy = (p[0] & 0x10) != 0;
        const uint32_t bit = *busy ? 1 : 0;
        if (bit != lastBusy) {
            CLogWrapper::PowerLog(id, PLAT_W("Busy %x"), bit);
            lastBusy = bit;
        }
    } else {
        *busy = *word1 != kNotAvailable && (p[1] & 0x08) != 0;
    }
    return MV_OK;
}

uint32_t CRovaDevice::QueryOidValue(SharedBuffer* value, uint32_t timeout) {
    if (!channels) return kFailed;
    SharedBuffer found;
    const uint32_t r = channels->SnmpRequest(timeout, kRovaObject, &found, nullptr);
    if (r == MV_OK && value) *value = std::move(found);
    return r;
}
