/*
 * Runs one worker at a time and lets other threads wait for it while its handle is replaced. Set
 * raises the stop event, whereas Wait and IsRunning look at the thread itself, through a retained
 * handle that they close afterwards.
 */
#include "base/thread.h"

CThread::CThread() : CEvent(false) {}

CThread::~CThread() {
    CEvent::Set(true);
    handleLock_.Enter();
    plat::ThreadHandle thread = thread_.exchange(nullptr);
    handleLock_.Leave();
    if (thread != nullptr) {
        plat::ThreadWait(thread, plat::kInfinite);
        plat::ThreadClose(thread);
    }
}

void CThread::Set(bool on) {
    if (on) CEvent::Set(true);
}

plat::ThreadHandle CThread::Acquire() {
    handleLock_.Enter();
    // Loading and retaining under one lock keeps Start or the destructor from closing the handle
    // between the two steps.
    plat::ThreadHandle thread = plat::ThreadRetain(thread_.load());
    handleLock_.Leave();
    return thread;
}

bool CThread::Wait(uint32_t timeoutMs) {
    plat::ThreadHandle thread = Acquire();
    if (thread == nullptr) return false;
    const bool ended = plat::ThreadWait(thread, timeoutMs) == plat::WaitResult::Signaled;
    plat::ThreadClose(thread);
    return ended;
}

bool CThread::Start(plat::ThreadEntry entry, void* argument, int* error) {
    plat::ThreadHandle old = thread_.load();
    if (old != nullptr) {
        // A wait of 0 only polls: a time-out means the thread still runs. Error 0 then marks a
        // refusal, not a failed start.
        if (plat::ThreadWait(old, 0) == plat::WaitResult::Timeout) {
            if (error) *error = 0;
            return false;
        }
        // The previous thread has ended: release its handle before the next
        // one. Waiters still inside a wait hold handles of their own.
        handleLock_.Enter();
        thread_.store(nullptr);
        handleLock_.Leave();
        plat::ThreadClose(old);
    }
    plat::ThreadHandle thread = plat::ThreadStart(entry, argument, error);
    // A failed start stores null, so Wait and IsRunning then answer false.
    thread_.store(thread);
    return thread != nullptr;
}

bool CThread::IsRunning() {
    plat::ThreadHandle thread = Acquire();
    if (thread == nullptr) return false;
    const bool running = plat::ThreadWait(thread, 0) == plat::WaitResult::Timeout;
    plat::ThreadClose(thread);
    return running;
}
