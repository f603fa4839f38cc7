// Worker thread with a stop event.
#pragma once

#include <atomic>

#include "base/event.h"
#include "platform/sync.h"
#include "platform/thread.h"

// The CEvent part is the thread's stop event (manual reset, not set at
// construction). The thread's body must watch it: the destructor sets it and
// then waits for the thread without a time limit. Every thread of the module
// watches its stop event, so that wait ends; a body that ignored it would
// make the destructor wait for ever. The destructor waits nonetheless rather
// than leave a thread running on an object (and code) that is going away.
// Start and the destructor belong to the owner; Wait, IsRunning and Set may
// be called from any thread. A waiter holds a handle of its own for the
// length of its wait, so Start may release the ended thread's handle while
// another thread still waits on it.
class CThread : public CEvent {
public:
    CThread();
    ~CThread() override;

    // Sets the stop event when on; never resets it.
    void Set(bool on = true) override;
    // Waits for the thread to end: false without a thread or on time-out.
    bool Wait(uint32_t timeoutMs) override;

    // Starts entry(argument) unless a thread is running. On failure
    // *error (when given) receives the runtime's error number.
    bool Start(plat::ThreadEntry entry, void* argument, int* error = nullptr);
    bool IsRunning();
    bool HasThread() const { return thread_.load() != nullptr; }
    plat::EventHandle StopEvent() const { return EventHandle(); }

private:
    // A handle of the current thread for the caller to close, or null.
    plat::ThreadHandle Acquire();

    std::atomic<plat::ThreadHandle> thread_{nullptr};
    plat::CriticalSection handleLock_;  // guards replacing thread_ against Acquire
};
