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
    if (!ethernetSettings_) return 0;
    const EthernetOpenParams& e = *ethernetSettings_;
    const bool other = notBoard_;
    if (s == MV_STATUS_ONLINE) return other ? e.busyFailures : e.boardBusyFailures;
    if (s == MV_STATUS_BUSY) return other ? e.offlineFailures : e.boardOfflineFailures;
    return 0;
}

uint32_t CRovaDevice::GetStatus() {
    lockStateCached_ = false;
    if (!ethernetSettings_) return MV_STATUS_OFFLINE;
    uint64_t stored = MV_STATUS_OFFLINE;
    if (!properties_ || properties_->GetValue(kOwnCategory, MV_PROP_PRINTER_STATUS, &stored, true) != MV_OK)
        stored = MV_STATUS_OFFLINE;
    uint32_t s = static_cast<uint32_t>(stored);
    // The port stores a busy only once it has seen it at two polls 50 ms
    // apart, and forgets the first sighting at a poll that still finds the
    // stored online. Failures counted from online again at every other poll
    // would answer busy, online, busy, ... for a printer that has gone
    // silent, and it would never be found offline (a Send would wait for
    // it for ever): a busy answered for silence is the base of the count
    // until a query succeeds.
    if (s == MV_STATUS_ONLINE && silentBusy_.load()) s = MV_STATUS_BUSY;
    if (s != MV_STATUS_ONLINE && s != MV_STATUS_BUSY) silentBusy_.store(false);

    if (s == MV_STATUS_ONLINE || s == MV_STATUS_BUSY) {
        uint32_t result = MV_STATUS_ONLINE;
        if (QueryStatus(&result, false)) {
            SetQueryFailed(false);
            silentBusy_.store(false);
            uint32_t answer = result;
            if (properties_->IsValue(kOwnCategory, MV_PROP_LOCK_STATE, MV_LOCK_OURS) && IsLockLost())
                answer = MV_STATUS_OFFLINE;
            failedQueries_ = 0;
            return answer;
        }
        SetQueryFailed(true);
        const uint32_t failed = ++failedQueries_;
        if (failed < Threshold(s)) return s;
        if (s == MV_STATUS_ONLINE) {
            if (Threshold(MV_STATUS_ONLINE) != 0) {
                failedQueries_ = 0;
                silentBusy_.store(true);
                CLogWrapper::PowerLog(id_, PLAT_W("%x"), uint32_t{MV_STATUS_BUSY});
                return MV_STATUS_BUSY;
            }
            if (failed < Threshold(MV_STATUS_BUSY)) return MV_STATUS_ONLINE;
        }
        failedQueries_ = 0;
        silentBusy_.store(false);
        CLogWrapper::PowerLog(id_, PLAT_W("%x"), uint32_t{MV_STATUS_OFFLINE});
        SetQueryFailed(false);
        return MV_STATUS_OFFLINE;
    }

    // Offline: probe with the identification query, which also tells anew
    // whether the printer has the board.
    const uint32_t probes = ethernetSettings_->probeCount;
    for (uint32_t probe = 0; probe < probes; ++probe) {
        bool notBoard = notBoard_;
        if (QueryIdentification(&notBoard, ethernetSettings_->probeTimeout) != MV_OK) continue;
        notBoard_ = notBoard;
        needDeviceInfo_ = true;
        uint32_t result = MV_STATUS_ONLINE;
        if (!QueryStatus(&result, false)) return MV_STATUS_OFFLINE;
        oidSupported_ = true;
        failedQueries_ = 0;
        CLogWrapper::PowerLog(id_, PLAT_W("%x"), result);
        return result;
    }
    return MV_STATUS_OFFLINE;
}

bool CRovaDevice::IsLockLost() {
    uint32_t state = MV_LOCK_NONE;
    if (GetLockState(&state) != MV_OK) return false;
    cachedLockState_ = state;
    lockStateCached_ = true;
    return state == MV_LOCK_NONE || state == MV_LOCK_OTHER;
}

uint32_t CRovaDevice::GetLockState(uint32_t* state) {
    if (lockStateCached_ && state) {
        *state = cachedLockState_;
        return MV_OK;
    }
    return QueryLockOwner(state, plat::kInfinite, nullptr);
}

uint32_t CRovaDevice::QueryLockOwner(uint32_t* state, uint32_t timeout, plat::wstring* ownerText) {
    if (!channels_ || !state) return MV_E_FAILED;
    SharedBuffer reply;
    uint32_t r = channels_->ControlRequest(timeout, kCmdLockOwner, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() != kLockOwnerSize) return MV_E_FAILED;
    const uint8_t* owner = reply.Data();
    if (ownerText) *ownerText = DottedText(owner);
    if (owner[0] == 0 && owner[1] == 0 && owner[2] == 0 && owner[3] == 0) {
        *state = MV_LOCK_NONE;
        return MV_OK;
    }
    uint32_t local = 0;
    r = channels_->GetHostIPAddress(&local);
    if (r == MV_S_LOCKED_BY_OTHER) {
        // No socket of this model: whoever it is, it is not this model.
        *state = MV_LOCK_OTHER;
        return MV_OK;
    }
    if (r != MV_OK) return MV_E_FAILED;
    *state = std::memcmp(owner, &local, kLockOwnerSize) == 0 ? MV_LOCK_OURS : MV_LOCK_OTHER;
    return MV_OK;
}

void CRovaDevice::AppendPendingLocked(const SharedBuffer& piece) {
    SharedBuffer joined = ConcatBuffers(pendingData_, piece);
    if (joined.Empty() && !piece.Empty()) {
        CLogWrapper::ErrorLog(id_, PLAT_W("CRovaDevice::QueryStatus"), PLAT_W("Pending data %x lost"),
                              static_cast<uint32_t>(piece.Length()));
        return;
    }
    pendingData_ = std::move(joined);
    const uint64_t length = pendingData_.Length();
    CLogWrapper::ReadVeskLog(id_, length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(length),
                             pendingData_.Data());
}

void CRovaDevice::TakeOverWordLocked(uint32_t word, uint32_t* last) {
    if (word == kNotAvailable || word == *last) return;
    *last = word;
    AppendPendingLocked(SharedBuffer::Create(reinterpret_cast<const uint8_t*>(&word), sizeof word));
}

bool CRovaDevice::QueryStatus(uint32_t* status, bool forced) {
    if (!status || !channels_) return false;
    if (needDeviceInfo_) {
        bool extended = extendedStatus_;
        if (QueryDeviceInfo(&extended, plat::kInfinite) != MV_OK) return false;
        extendedStatus_ = extended;
        needDeviceInfo_ = false;
    }
    uint32_t word1 = kNotAvailable, word2 = kNotAvailable, word3 = kNotAvailable;
    bool busy = false;
    if (RequestStatus(&word1, &word2, &word3, &busy, plat::kInfinite) != MV_OK) return false;

    // An agent that never answers (SNMP off, another community) would cost
    // every poll a full time-out: after a few in a row the value is not
    // asked for until the next Lock (or a new model at the next Open).
    SharedBuffer value;
    if (oidSupported_ && oidTimeouts_ < kOidTimeoutLimit) {
        const uint32_t r = QueryOidValue(&value, plat::kInfinite);
        if (r == MV_E_NOT_OPEN) oidSupported_ = false;
        if (r == MV_E_TIMEOUT) {
            if (++oidTimeouts_ == kOidTimeoutLimit)
                CLogWrapper::InfoLog(id_, PLAT_W("CRovaDevice::QueryStatus"), PLAT_W("SNMP Silent:%x"),
                                     kOidTimeoutLimit);
        } else {
            oidTimeouts_ = 0;
        }
    }

    bool taken = false;
    const bool connected = channels_->IsConnected();
    if (!connected || forced) {
        SCOPED_LOCK(receiveLock_);
        // Bytes a failed connection left queued came before these words.
        if (!connected) KeepQueuedData();
        const uint64_t before = pendingData_.Length();
        TakeOverWordLocked(word1, &lastStatusWord1_);
        TakeOverWordLocked(word2, &lastStatusWord2_);
        TakeOverWordLocked(word3, &lastStatusWord3_);
        const bool same = value.Length() == lastOidValue_.Length() &&
                          (value.Length() == 0 || std::memcmp(value.Data(), lastOidValue_.Data(), value.Length()) == 0);
        if (!same) {
            lastOidValue_ = value;
            AppendPendingLocked(value);
        }
        taken = pendingData_.Length() != before;
    }
    if (taken) SignalReceive();
    *status = busy ? MV_STATUS_BUSY : MV_STATUS_ONLINE;
    return true;
}

uint32_t CRovaDevice::QueryDeviceInfo(bool* extended, uint32_t timeout) {
    if (!channels_ || !extended) return MV_E_FAILED;
    SharedBuffer reply;
    const uint32_t r = channels_->ControlRequest(timeout, kCmdDeviceInfo, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() != kDeviceInfoSize) return MV_E_FAILED;
    const uint8_t level = reply.Data()[1];
    if (level == 0xFF) return MV_S_OFFLINE;
    *extended = level > 3;
    return MV_OK;
}

uint32_t CRovaDevice::QueryIdentification(bool* notBoard, uint32_t timeout) {
    if (!channels_ || !notBoard) return MV_E_FAILED;
    SharedBuffer reply;
    const uint32_t r = channels_->ControlRequest(timeout, kCmdIdentification, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() < kIdentificationMinSize) return MV_E_FAILED;
    const char* bytes = reinterpret_cast<const char*>(reply.Data());
    size_t n = 0;
    while (n < kIdentificationTextSize && bytes[n] != 0) ++n;
    *notBoard = std::string(bytes, n).find("NV-K") == std::string::npos;
    return MV_OK;
}

uint32_t CRovaDevice::RequestStatus(uint32_t* word1, uint32_t* word2, uint32_t* word3, bool* busy, uint32_t timeout) {
    if (!channels_ || !word1 || !word2 || !word3 || !busy) return MV_E_FAILED;
    SharedBuffer reply;
    const uint32_t r = channels_->ControlRequest(timeout, kCmdStatus, kQuery, nullptr, 0, &reply);
    if (r != MV_OK) return r;
    if (reply.Length() != kStatusSize) return MV_E_FAILED;
    const uint8_t* p = reply.Data();
    *word1 = WordOf(p + 1);
    *word2 = WordOf(p + 5);
    *word3 = WordOf(p + 9);
    if (extendedStatus_) {
        *busy = (p[0] & 0x10) != 0;
        const uint32_t bit = *busy ? 1 : 0;
        if (bit != lastBusy_) {
            CLogWrapper::PowerLog(id_, PLAT_W("Busy %x"), bit);
            lastBusy_ = bit;
        }
    } else {
        *busy = *word1 != kNotAvailable && (p[1] & 0x08) != 0;
    }
    return MV_OK;
}

uint32_t CRovaDevice::QueryOidValue(SharedBuffer* value, uint32_t timeout) {
    if (!channels_) return MV_E_FAILED;
    SharedBuffer found;
    const uint32_t r = channels_->SnmpRequest(timeout, kRovaObject, &found, nullptr);
    if (r == MV_OK && value) *value = std::move(found);
    return r;
}
