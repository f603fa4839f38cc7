// The device model interface: what differs between printer families
// (locking, status, writing within the printer's buffer, completion, reset).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/shared_buffer.h"
#include "marvane/marvane.h"

class CPropertyEthernet;
class CCommunicateEthernet;

// Result codes of the device models beyond the module-wide table.
constexpr uint32_t kOwnerIsThisComputer = 0xFFFFFF00u;  // Lock: printer names us, but we are not connected

class CEthernetDevice {
public:
    // properties, channels and cancelFlag are the port's and outlive the
    // model; the model keeps its own copy of settings.
    CEthernetDevice(CPropertyEthernet* properties, CCommunicateEthernet* channels, const PortOpenParams* settings,
                    uint64_t id, std::atomic<uint8_t>* cancelFlag);
    virtual ~CEthernetDevice();
    CEthernetDevice(const CEthernetDevice&) = delete;
    CEthernetDevice& operator=(const CEthernetDevice&) = delete;

    // Slots 1 to 10: every family supplies them.
    virtual uint32_t GetStatus() = 0;  // 0 online, 1 busy, 2 offline
    virtual uint32_t GetCapability() = 0;
    virtual uint32_t Lock() = 0;
    virtual uint32_t Unlock() = 0;
    virtual uint32_t GetLockState(uint32_t* state) = 0;  // 0 nobody, 1 this computer, 2 another
    // limit: the Send's time limit in ms, kNoSendLimit for none.
    virtual uint32_t CheckFinishSending(uint32_t limit, uint32_t* remaining) = 0;
    virtual bool ReadData(SharedBuffer* data) = 0;
    virtual uint32_t WriteData(uint32_t timeout, const uint8_t* data, uint32_t size, uint32_t* written) = 0;
    virtual uint32_t Reset(uint32_t timeout) = 0;
    virtual uint32_t PrepareSend(uint32_t mode, uint32_t timeout) = 0;

    // Slots 11 to 17: the same for every family.
    // 100 without settings; offlineStatusInterval while the status
    // property is 2 (offline), statusInterval otherwise.
    virtual uint32_t GetStatusInterval();
    virtual uint32_t GetReceiveInterval();  // 10 ms
    // This computer's own IPv4 addresses (network byte order), loopback
    // addresses left out; false when the list is empty.
    virtual bool GetLocalAddresses(std::vector<uint32_t>* addresses);
    virtual PortOpenParams* GetSettings();
    // address in network byte order: 127/8 except 127.0.0.0 and 127.255.255.255.
    virtual bool IsLoopback(uint32_t address);
    virtual bool GetQueryFailed();
    virtual void SetQueryFailed(bool value);
    // After the last piece of a Send, before CheckFinishSending: a family
    // that asks the printer about its buffer while the pieces go out ends
    // those requests here. Nothing here.
    virtual void EndWrites() {}

    // The port's closing flag: a lock that waits for the printer's
    // confirmation gives up once it is set, so that Close and DeleteControl
    // do not wait out a re-lock. Not owned; may stay null.
    void SetStopFlag(const std::atomic<bool>* flag) { stopFlag_ = flag; }
    bool StopRequested() const { return stopFlag_ != nullptr && stopFlag_->load(); }
    const std::atomic<bool>* StopFlag() const { return stopFlag_; }

    // The TCP connection that WriteData writes on, by its serial
    // (CEthernetTCP::ConnectionSerial): the port names the connection that
    // carried its Send's first byte, so that no piece of a job goes out on
    // another. kAnyConnection (the start value) writes on any.
    void SetSendConnection(uint32_t connection) { sendConnection_.store(connection); }
    uint32_t SendConnection() const { return sendConnection_.load(); }
    static constexpr uint32_t kAnyConnection = 0xFFFFFFFFu;

    // An IPv4 address as it sits in a socket address (network byte order)
    // and back; host order has the first octet in the top byte.
    static uint32_t ToNetworkOrder(uint32_t hostOrder);
    static uint32_t ToHostOrder(uint32_t networkOrder);

    static constexpr uint32_t kNoSendLimit = 0xFFFFFFFEu;
    static constexpr uint32_t kReceiveIntervalMs = 10;
    static constexpr uint32_t kNoSettingsStatusIntervalMs = 100;

protected:
    CPropertyEthernet* properties_;
    CCommunicateEthernet* channels_;
    PortOpenParams* settings_ = nullptr;
    EthernetOpenParams* ethernetSettings_ = nullptr;
    uint64_t id_;
    std::atomic<uint32_t> failedQueries_{0};
    std::atomic<uint8_t>* cancelFlag_;
    std::atomic<bool> queryFailed_{false};
    const std::atomic<bool>* stopFlag_ = nullptr;
    std::atomic<uint32_t> sendConnection_{kAnyConnection};
};
