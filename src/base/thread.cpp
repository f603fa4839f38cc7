#include "base/thread.h"

CThread::CThread() : CEvent(false) {}

CThread::~CThread() {
    CEvent::Set(true);
    plat::ThreadHandle thread = thread_.exchange(nullptr);
    if (thread != nullptr) {
        plat::ThreadWait(thread, plat::kInfinite);
        plat::ThreadClose(thread);
    }
}

void CThread::Set(bool on) {
    if (on) CEvent::Set(true);
}

bool CThread::Wait(uint32_t timeoutMs) {
    plat::ThreadHandle thread = thread_.load();
    if (thread == nullptr) return false;
    return plat::ThreadWait(thread, timeoutMs) == plat::WaitResult::Signaled;
}

bool CThread::Start(plat::ThreadEntry entry, void* argument, int* error) {
    plat::ThreadHandle old = thread_.load();
    if (old != nullptr) {
        if (plat::ThreadWait(old, 0) == plat::WaitResult::Timeout) {
            if (error) *error = 0;
            return false;
        }
        // The previous thread has ended: release its handle before the next one.
        thread_.store(nullptr);
        plat::ThreadClose(old);
    }
    plat::ThreadHandle thread = plat::ThreadStart(entry, argument, error);
    thread_.store(thread);
    return thread != nullptr;
}

bool CThread::IsRunning() {
    plat::ThreadHandle thread = thread_.load();
    return thread != nullptr && plat::ThreadWait(thread, 0) == plat::WaitResult::Timeout;
}
