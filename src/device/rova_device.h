// The device model of the Rova family: status, identification, lock owner
// and buffer state through the maker's control protocol, one SNMP value, and
// the print data over TCP.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/event.h"
#include "base/lock_enter.h"
#include "base/shared_buffer.h"
#include "base/thread.h"
#include "device/ethernet_device.h"
#include "platform/types.h"

// While the TCP connection is down, changes of the printer's status words
// and of its SNMP value become data for the host (pendingData_), so that a
// host reading the port still sees the printer's status bytes.
class CRovaDevice : public CEthernetDevice {
public:
    CRovaDevice(CPropertyEthernet* properties, CCommunicateEthernet* channels, const PortOpenParams* settings,
                uint64_t id, std::atomic<uint8_t>* cancelFlag);
    ~CRovaDevice() override;

    uint32_t GetStatus() override;
    uint32_t GetCapability() override;  // 7
    uint32_t Lock() override;
    uint32_t Unlock() override;
    uint32_t GetLockState(uint32_t* state) override;
    uint32_t CheckFinishSending(uint32_t limit, uint32_t* remaining) override;
    bool ReadData(SharedBuffer* data) override;
    uint32_t WriteData(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) override;
    uint32_t Reset(uint32_t timeout) override;
    uint32_t PrepareSend(uint32_t mode, uint32_t timeout) override;
    void EndWrites() override;

    // True when the printer names nobody or another computer as the owner
    // of its lock; fills the lock state cache of the current status poll.
    virtual bool IsLockLost();
    // status: 0 online, 1 busy. Takes changed status words over into
    // pendingData_ while disconnected, or always when forced.
    virtual bool QueryStatus(uint32_t* status, bool forced);
    virtual uint32_t SendResetRequest(uint32_t timeout);
    // extended: the printer's device information level is above 3.
    virtual uint32_t QueryDeviceInfo(bool* extended, uint32_t timeout);
    // notBoard: the identification text does not name an "NV-K" board.
    virtual uint32_t QueryIdentification(bool* notBoard, uint32_t timeout);
    // Status words as four bytes in the order they arrived (kNotAvailable: not
    // available) and the busy bit.
    virtual uint32_t RequestStatus(uint32_t* word1, uint32_t* word2, uint32_t* word3, bool* busy, uint32_t timeout);
    // state: 0 nobody, 1 the local address of this model's TCP socket, 2
    // anyone else (also any owner while this model has no socket).
    // ownerText, when given, receives the owner's dotted address.
    virtual uint32_t QueryLockOwner(uint32_t* state, uint32_t timeout, plat::wstring* ownerText);
    virtual uint32_t QueryOidValue(SharedBuffer* value, uint32_t timeout);
    virtual uint32_t SendKeepAlive(uint32_t timeout);
    virtual uint32_t QueryBufferState(uint32_t* capacity, uint32_t* pending, uint32_t timeout);

    static constexpr uint32_t kCapability = 7;
    static constexpr uint32_t kMaxPiece = 4096;

    // Control commands and their type letters.
    static constexpr uint8_t kQuery = 0x51;    // 'Q'
    static constexpr uint8_t kCommand = 0x43;  // 'C'
    static constexpr uint32_t kCmdIdentification = 0x00000000u;
    static constexpr uint32_t kCmdDeviceInfo = 0x03000000u;
    static constexpr uint32_t kCmdStatus = 0x03000010u;
    static constexpr uint32_t kCmdReset = 0x03000012u;
    static constexpr uint32_t kCmdBufferState = 0x03000014u;
    static constexpr uint32_t kCmdSendMode = 0x03000015u;
    static constexpr uint32_t kCmdKeepAlive = 0x03000016u;
    static constexpr uint32_t kCmdLockOwner = 0x03000017u;

    // Reply sizes the model accepts.
    static constexpr uint64_t kIdentificationMinSize = 54;
    static constexpr uint64_t kDeviceInfoSize = 133;
    static constexpr uint64_t kStatusSize = 13;
    static constexpr uint64_t kLockOwnerSize = 4;
    static constexpr uint64_t kBufferStateSize = 8;

    static constexpr uint32_t kNotAvailable = 0xFFFFFFFFu;  // a status word the printer does not report
    // Waits for the printer to name this computer as owner after connecting.
    static constexpr uint32_t kOwnerWaitsMs[4] = {64, 128, 256, 512};
    static constexpr uint32_t kKeepAliveMs = 30000;
    static constexpr uint32_t kOidTimeoutLimit = 3;
    static constexpr uint32_t kFinishPollMs = 100;     // longest gap between completion queries
    static constexpr uint32_t kFinishFirstPollMs = 5;  // after the first answer that is not 0
    static constexpr uint32_t kFinishMinPollMs = 2;
    static constexpr uint32_t kFinishBusyLimitMs = 5000;
    static constexpr uint32_t kResetKeepAliveMs = 1000;
    static constexpr uint32_t kResetWaitMs = 5000;
    // The credit query thread ends after this long without a request.
    static constexpr uint32_t kCreditIdleMs = 1000;

protected:
    // Failed status queries that turn status s into the next one.
    uint32_t Threshold(uint32_t s) const;
    // Appends piece to pendingData_ and writes the received-status record;
    // receiveLock_ held by the caller.
    void AppendPendingLocked(const SharedBuffer& piece);
    // Takes one status word over when it is available and has changed;
    // receiveLock_ held by the caller.
    void TakeOverWordLocked(uint32_t word, uint32_t* last);
    // Moves the TCP channel's whole received queue behind pendingData_;
    // true when pendingData_ holds bytes afterwards.
    bool KeepQueuedData();
    // Sets the port's receive signal, so that pending data is handed over
    // without waiting for the next poll.
    void SignalReceive();
    bool Cancelled() const;

    // Writing by credit (where the TCP channel counts acknowledgements): a
    // buffer-state answer allows capacity - pending - the bytes still
    // unacknowledged when the query was sent - the bytes written since. The
    // next query goes out, on a thread of its own, once half of a credit is
    // used, so that its round trip overlaps the writes.
    uint32_t WriteByCredit(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written);
    // Takes a fresh answer of this Send into the credit (creditLock_ held).
    void TakeAnswerLocked();
    // Sends the query thread a request with the current counts (creditLock_
    // held); false when the thread cannot be started.
    bool AskLocked();
    static unsigned CreditThreadEntry(void* device);
    void CreditThread();
    void StopCreditThread();

    // Guarded by receiveLock_.
    uint32_t lastStatusWord1_ = kNotAvailable;
    uint32_t lastStatusWord3_ = kNotAvailable;
    uint32_t lastStatusWord2_ = kNotAvailable;
    std::atomic<uint32_t> cachedLockState_{0};
    SharedBuffer lastOidValue_;  // guarded by receiveLock_
    std::atomic<bool> oidSupported_{true};
    // SNMP value requests that timed out in a row; at kOidTimeoutLimit the
    // value is not asked for until the next Lock.
    std::atomic<uint32_t> oidTimeouts_{0};
    SharedBuffer pendingData_;  // guarded by receiveLock_
    CCriticalSection receiveLock_;
    CCriticalSection deviceLock_;  // serialises Lock and ReadData
    // The status thread and a Lock on another thread both query the printer.
    std::atomic<bool> extendedStatus_{true};
    std::atomic<bool> notBoard_{false};
    std::atomic<bool> needDeviceInfo_{true};
    std::atomic<bool> lockStateCached_{false};
    // GetStatus answered busy because the printer stopped answering, and no
    // query has succeeded since (see GetStatus).
    std::atomic<bool> silentBusy_{false};
    std::atomic<uint32_t> lastKeepAlive_{0};
    std::atomic<uint32_t> lastBusy_{kNotAvailable};

    // The credit. The thread's fields are guarded by creditLock_; the rest
    // belongs to the Send's thread (WriteData runs under the port's main
    // lock).
    struct CreditAnswer {
        bool fresh = false;
        uint32_t result = 0;
        uint32_t capacity = 0;
        uint32_t pending = 0;
        uint64_t written = 0;         // writtenTotal_ when the query was asked for
        uint64_t unacknowledged = 0;  // the channel's count then
        uint64_t epoch = 0;
    };
    CCriticalSection creditLock_;
    CThread creditThread_;
    CEvent creditWanted_{false};
    CEvent creditAnswered_{true};
    bool creditThreadAlive_ = false;  // creditLock_
    bool creditAsked_ = false;        // a request waits or runs (creditLock_)
    CreditAnswer askedFor_;           // the counts of that request (creditLock_)
    CreditAnswer answer_;             // its answer (creditLock_)
    uint64_t creditEpoch_ = 0;        // one per Send (creditLock_)
    uint64_t writtenTotal_ = 0;       // bytes written by credit (creditLock_)
    bool haveCredit_ = false;         // creditLock_
    uint64_t creditEnd_ = 0;          // writtenTotal_ up to which writing is allowed (creditLock_)
    uint64_t creditGrant_ = 0;        // size of the last credit (creditLock_)
};
