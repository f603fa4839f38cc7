// Threads started through the runtime, with an error number on failure.
#pragma once

#include "platform/types.h"

namespace plat {

struct ThreadObject;
using ThreadHandle = ThreadObject*;
using ThreadEntry = unsigned (*)(void* argument);

// Starts a thread running entry(argument) at once with the default stack.
// Returns null on failure and stores the runtime's error number in *error.
ThreadHandle ThreadStart(ThreadEntry entry, void* argument, int* error);
// Waits for the thread to end: Signaled when it has ended, Timeout otherwise.
WaitResult ThreadWait(ThreadHandle thread, uint32_t timeoutMs);
// A second handle to the same thread, to be released with ThreadClose on
// its own: a waiter that holds one is not disturbed when another holder
// closes its handle.
ThreadHandle ThreadRetain(ThreadHandle thread);
// Releases the handle; when it was the last one, a thread still running
// goes on (detached).
void ThreadClose(ThreadHandle thread);
// Numeric id of the calling thread.
uint64_t CurrentThreadId();

}  // namespace plat
