// The listener for system suspend and resume. It owns one message thread
// that turns the system's power notifications into power events for every
// port in the registry. For now the thread only waits for its stop event;
// the power source itself is added later.
#pragma once

#include <cstdint>

#include "base/thread.h"

class CSystemEventManager {
public:
    CSystemEventManager();
    virtual ~CSystemEventManager();
    CSystemEventManager(const CSystemEventManager&) = delete;
    CSystemEventManager& operator=(const CSystemEventManager&) = delete;

    // Starts the message thread unless it runs already: 0, or 0x80000001
    // when it cannot be started.
    virtual uint32_t Create();
    // Ends the message thread and waits for it; always 0.
    virtual uint32_t Destroy();
    // Body of the message thread.
    virtual void MsgThread();

private:
    static unsigned ThreadEntry(void* argument);

    CThread messageThread_;
    void* window_ = nullptr;  // the hidden window, null when there is none
};
