// A stand-in module for portctl's own tests: the six exports and a port
// whose calls answer at once, except where MV_STALL asks one to hang:
//   MV_STALL=open   Open does not come back for a minute
//   MV_STALL=send   Send waits until CancelOperation, then reports half
//                   of its bytes as sent
// It lets the tests drive portctl's time limit and cancel paths the way a
// user meets them, on both systems, without a printer.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "marvane/marvane.h"

namespace {

bool Stall(const char* what) {
    const char* mode = std::getenv("MV_STALL");
    return mode != nullptr && std::strcmp(mode, what) == 0;
}

class StallPort : public IPortControl {
public:
    IPortEventReceiver* receiver = nullptr;
    std::atomic<bool> cancelled{false};

    void DestroySlot(unsigned int) override {}
    uint32_t Open(const PortOpenParams* settings, uint64_t) override {
        if (settings == nullptr || settings->ethernet == nullptr || settings->ethernet->address == nullptr) {
            return MV_E_INVALID_ARG;
        }
        if (Stall("open")) std::this_thread::sleep_for(std::chrono::seconds(60));
        uint32_t online = MV_STATUS_ONLINE;
        if (receiver != nullptr) receiver->OnEvent(MV_EVENT_STATUS, 1, &online, 0, nullptr);
        return MV_OK;
    }
    uint32_t Close() override { return MV_OK; }
    uint32_t Lock() override { return MV_OK; }
    uint32_t Unlock() override { return MV_OK; }
    uint32_t Send(uint32_t, uint32_t, const uint8_t* data, uint32_t size, uint32_t* sent) override {
        if (data == nullptr || sent == nullptr) return MV_E_INVALID_ARG;
        if (Stall("send")) {
            cancelled.store(false);
            while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            *sent = size / 2;
            return MV_E_CANCELLED;
        }
        *sent = size;
        return MV_OK;
    }
    uint32_t CancelOperation() override {
        cancelled.store(true);
        return MV_OK;
    }
    uint32_t ResetDevice() override { return MV_OK; }
    uint32_t ExtendFunction(uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t,
                            uint32_t* replyLength) override {
        if (replyLength != nullptr) *replyLength = 0;
        return MV_OK;
    }
    uint32_t GetProperty(uint32_t, uint32_t id, uint64_t* value) override {
        if (value == nullptr) return MV_E_FAILED;
        *value = 0;
        return id <= MV_PROP_UNSENT_BYTES ? MV_OK : MV_E_NOT_SUPPORTED;
    }
    uint32_t SetProperty(uint32_t, uint32_t, uint64_t) override { return MV_OK; }
    uint32_t GetCapability(uint32_t, uint32_t, uint64_t* value) override {
        if (value != nullptr) *value = 0;
        return MV_OK;
    }
    uint32_t IsAlive(uint64_t) override { return MV_E_NOT_SUPPORTED; }
};

StallPort g_port;

}  // namespace

extern "C" {

uint32_t Initialize(void*) { return MV_OK; }
uint32_t Terminate(void) { return MV_OK; }
uint32_t CreateControl(IPortEventReceiver* receiver, IPortControl** port) {
    if (port == nullptr) return MV_E_INVALID_ARG;
    g_port.receiver = receiver;
    *port = &g_port;
    return MV_OK;
}
uint32_t DeleteControl(IPortControl*) { return MV_OK; }
uint32_t IsPortAlive(uint64_t) { return MV_E_NOT_SUPPORTED; }
uint32_t TAVO_GetVersion(MvChar* buffer, uint32_t capacity) {
    static const char kText[] = "0.0.0.1";
    if (buffer == nullptr || capacity < sizeof kText) return MV_E_FAILED;
    for (size_t i = 0; i < sizeof kText; ++i) buffer[i] = static_cast<MvChar>(kText[i]);
    return MV_OK;
}

}  // extern "C"
