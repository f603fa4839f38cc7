// Waits on one kernel handle and turns the answer into a WaitResult.
#pragma once

#include <windows.h>

#include "platform/types.h"

namespace plat {

inline WaitResult WaitOnHandle(HANDLE handle, uint32_t timeoutMs) {
    switch (WaitForSingleObject(handle, timeoutMs)) {
    case WAIT_OBJECT_0: return WaitResult::Signaled;
    case WAIT_TIMEOUT: return WaitResult::Timeout;
    default: return WaitResult::Failed;
    }
}

}  // namespace plat
