// Threads on POSIX threads. A thread's end is recorded under the object's
// mutex so that it can be waited for with a time-out; the first wait that
// sees the end also joins the thread, so that no code of the module runs on
// it once a wait has returned (the library may be unloaded right after).
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace plat {

struct ThreadObject {
    pthread_t thread{};
    ThreadEntry entry = nullptr;
    void* argument = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    bool joined = false;
    int handles = 1;           // open handles (under mutex); the last close detaches
    std::atomic<int> refs{2};  // the handles and the running thread
};

namespace {

void Release(ThreadObject* t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

void* Trampoline(void* p) {
    auto* t = static_cast<ThreadObject*>(p);
    t->entry(t->argument);
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->ended = true;
        t->cv.notify_all();
    }
    Release(t);
    return nullptr;
}

}  // namespace

ThreadHandle ThreadStart(ThreadEntry entry, void* argument, int* error) {
    if (entry == nullptr) {
        if (error) *error = EINVAL;
        return nullptr;
    }
    auto* t = new (std::nothrow) ThreadObject;
    if (t == nullptr) {
        if (error) *error = ENOMEM;
        return nullptr;
    }
    t->entry = entry;
    t->argument = argument;
    const int rc = pthread_create(&t->thread, nullptr, Trampoline, t);
    if (rc != 0) {
        delete t;
        if (error) *error = rc;
        return nullptr;
    }
    if (error) *error = 0;
    return t;
}

WaitResult ThreadWait(ThreadHandle thread, uint32_t timeoutMs) {
    if (thread == nullptr) return WaitResult::Failed;
    std::unique_lock<std::mutex> lock(thread->mutex);
    auto ended = [&] { return thread->ended; };
    if (timeoutMs == kInfinite) {
        thread->cv.wait(lock, ended);
    } else if (!thread->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended)) {
        return WaitResult::Timeout;
    }
    if (!thread->joined) {
        // The thread has left its entry and only unwinds now: the join is short.
        thread->joined = true;
        pthread_join(thread->thread, nullptr);
    }
    return WaitResult::Signaled;
}

ThreadHandle ThreadRetain(ThreadHandle thread) {
    if (thread == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(thread->mutex);
    ++thread->handles;
    thread->refs.fetch_add(1, std::memory_order_relaxed);
    return thread;
}

void ThreadClose(ThreadHandle thread) {
    if (thread == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(thread->mutex);
        if (--thread->handles == 0 && !thread->joined) {
            thread->joined = true;
            pthread_detach(thread->thread);
        }
    }
    Release(thread);
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace plat
