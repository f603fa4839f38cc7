// The device model of the ZAZ family: everything through the printer's SNMP
// agent, the lock through its table of TCP connections to port 9100.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/lock_enter.h"
#include "base/shared_buffer.h"
#include "device/ethernet_device.h"
#include "platform/socket.h"
#include "platform/types.h"

// Who holds the printer is read from the printer's table of connections to
// its port 9100 (the state column, so that each row's state comes with it).
// A row names a connection, not just a computer: this model holds the
// printer while the row of its own TCP socket is listed. Rows that are no
// holder are stepped over: the listener (remote 0.0.0.0:0, listed when the
// printer's listener is bound to its own address), this model's own earlier
// connections that the agent still lists from its cache, another computer's
// row in any state but established, and a row of this computer for which
// this computer's own table has no established connection (a job that
// ended, in time-wait here). Connections waiting in the printer's backlog
// read as established too, so while this model takes the printer, any other
// holder listed means the printer serves someone else.
class CIJPDevice : public CEthernetDevice {
public:
    CIJPDevice(CPropertyEthernet* properties, CCommunicateEthernet* channels, const PortOpenParams* settings,
               uint64_t id, std::atomic<uint8_t>* cancelFlag);
    ~CIJPDevice() override;

    uint32_t GetStatus() override;
    uint32_t GetCapability() override;  // 5
    uint32_t Lock() override;
    uint32_t Unlock() override;
    uint32_t GetLockState(uint32_t* state) override;
    uint32_t CheckFinishSending(uint32_t limit, uint32_t* remaining) override;  // MV_OK at once
    bool ReadData(SharedBuffer* data) override;
    uint32_t WriteData(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) override;
    uint32_t Reset(uint32_t timeout) override;                       // MV_E_NOT_SUPPORTED
    uint32_t PrepareSend(uint32_t mode, uint32_t timeout) override;  // MV_OK

    // MV_OK when the agent gives any well-formed answer, MV_S_OFFLINE otherwise.
    virtual uint32_t QuerySystemDescription(uint32_t timeout);
    // state: 0 nobody, 1 this model's connection (while connected: its row
    // is listed), 2 anyone else (another computer, or another connection of
    // this computer while this model is connected). Before this model
    // connects, a holder on this computer gives 1 (the printer is held from
    // here, not by us). State is written only on MV_OK; an error answer of the
    // agent is a failed query (MV_E_FAILED).
    virtual uint32_t QueryConnectionOwner(uint32_t* state, uint32_t timeout);

    static constexpr uint32_t kCapability = 5;
    static constexpr uint16_t kDataPort = 9100;
    static constexpr uint32_t kMaxPiece = 4096;
    static constexpr uint32_t kOwnerPollMs = 64;
    // Agents refresh their connection table from a cache (net-snmp's is up
    // to 5 s old), so a new connection can take seconds to be listed.
    static constexpr uint32_t kOwnerConfirmMs = 10000;
    // Rows read in one query at most; a longer table is judged by these.
    static constexpr int kMaxRows = 32;
    // Earlier connections of this model that are still recognised, and for
    // how long after they ended (well beyond the agents' cache age, short
    // enough that another program is unlikely to get the same local port).
    static constexpr int kRememberedConnections = 4;
    static constexpr uint32_t kForgetConnectionMs = 30000;

protected:
    // One row of the connection table after the requested prefix.
    struct Row {
        bool wellFormed = false;  // exactly remote address (4 octets) and port follow the prefix
        plat::SocketAddress remote;
    };
    static Row ParseRow(const SharedBuffer& prefix, const SharedBuffer& name);
    // The holders the printer lists on its port 9100.
    struct Listing {
        bool ownRow = false;         // this model's current connection
        bool otherComputer = false;  // another computer's established connection
        bool thisComputer = false;   // another connection of this computer, established here
    };
    // Reads every row (at most kMaxRows) and sorts them as above. An error
    // answer of the agent gives MV_E_FAILED.
    uint32_t ReadListing(uint32_t timeout, Listing* listing);
    // GetNextRequest from name through the SNMP channel's socket; on MV_OK,
    // *found is the next name starting with prefix and *value its value
    // (MV_E_NOT_OPEN: none; kSnmpErrorAnswer: an error answer).
    uint32_t NextRow(uint32_t timeout, const SharedBuffer& name, const SharedBuffer& prefix, SharedBuffer* found,
                     SharedBuffer* value);
    // Whether the text of name lies in this computer's addresses, tested as
    // the candidate names "<column>.<printer>.9100.<a>.<b>.<c>.<d>".
    uint32_t NamesThisComputer(const SharedBuffer& name, bool* thisComputer);
    // Whether this computer's own table holds the connection of a row that
    // names this computer as established (or cannot be read: then it may).
    bool EstablishedHere(const plat::SocketAddress& remote);
    void RememberConnection(const plat::SocketAddress& local);
    // The latest connection has been closed by this model.
    void EndConnection();
    bool IsCurrentConnection(const plat::SocketAddress& remote);
    bool IsEarlierConnection(const plat::SocketAddress& remote);

    struct Connection {
        plat::SocketAddress local;  // host byte order
        bool ended = false;
        uint32_t endedAt = 0;  // tick count
    };

    CCriticalSection deviceLock_;
    CCriticalSection connectionsLock_;                // guards connections_ and connectionCount_
    Connection connections_[kRememberedConnections];  // [0] the latest
    int connectionCount_ = 0;
    std::atomic<bool> addressesMissing_{false};  // the failed listing has been logged
};
