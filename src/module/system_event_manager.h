// The listener for system suspend and resume. It owns one message thread
// that turns the system's power notifications into power events for every
// port in the registry: 0 when the system suspends, 1 when it resumes (or a
// suspend did not happen).
//
// Windows: the thread owns a hidden window of the class
// "Marvane Suspend/Resume Handler" and runs its message loop; WinMsg turns
// WM_POWERBROADCAST into the events. Linux: the thread listens to logind's
// PrepareForSleep on the system bus and hands it to WinMsg as the broadcast
// codes 4 (suspend) and 7 (resume), so that both systems write the same
// records. While some port holds its printer the thread keeps a delay
// inhibitor, so that a suspend waits until every printer has been released;
// it lets the inhibitor go once the ports are done and takes it again after
// the resume.
//
// Create returns once the window exists (or the bus is connected) or the
// thread has ended, so Destroy always finds something to stop, and Destroy
// (also called by the destructor) returns only after the thread has ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/event.h"
#include "base/thread.h"
#include "platform/power.h"

class CSystemEventManager {
public:
    CSystemEventManager();
    virtual ~CSystemEventManager();
    CSystemEventManager(const CSystemEventManager&) = delete;
    CSystemEventManager& operator=(const CSystemEventManager&) = delete;

    // Starts the message thread unless it runs already: MV_OK, or MV_E_FAILED
    // when it cannot be started.
    virtual uint32_t Create();
    // Ends the message thread and waits for it; always 0.
    virtual uint32_t Destroy();
    // Body of the message thread.
    virtual void MsgThread();

    // The window procedure (message thread only).
    intptr_t WinMsg(void* window, uint32_t message, uintptr_t first, intptr_t second);

    // Power events of a broadcast code: 0 suspend, 1 resume, -1 ignored.
    static int EventOfBroadcast(uintptr_t code);

    static constexpr const plat::wchar* kClassName = PLAT_W("Marvane Suspend/Resume Handler");
    // How often the Linux thread looks whether some port holds its printer, ms.
    static constexpr uint32_t kLockCheckMs = 250;

private:
    static unsigned ThreadEntry(void* argument);
    static intptr_t WindowProcedure(void* context, void* window, uint32_t message, uintptr_t first, intptr_t second);
    void WindowThread();
    void BusThread();
    // Holds the inhibitor exactly while some port holds its printer.
    void MatchInhibitor(bool* refused);

    CThread messageThread_;
    std::atomic<void*> window_{nullptr};  // the hidden window; null when there is none
    CEvent ready_{false};                 // the window exists, the bus is connected, or the thread ended
    std::atomic<bool> stopping_{false};   // Destroy asks the bus thread to end
    plat::SleepBus bus_;
};
