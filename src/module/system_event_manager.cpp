#include "module/system_event_manager.h"

#include "log/log_function.h"
#include "log/log_wrapper.h"
#include "marvane/marvane.h"
#include "platform/types.h"

CSystemEventManager::CSystemEventManager() = default;

CSystemEventManager::~CSystemEventManager() = default;

uint32_t CSystemEventManager::Create() {
    if (messageThread_.IsRunning()) return MV_OK;
    int error = 0;
    if (messageThread_.Start(&CSystemEventManager::ThreadEntry, this, &error)) return MV_OK;
    CLogWrapper::APILog(kModuleLogId, PLAT_W("beginthreadex"), 0xFFFFFFFFu, static_cast<uint32_t>(error),
                        PLAT_W("CSystemEventManager::Create"));
    return MV_E_FAILED;
}

uint32_t CSystemEventManager::Destroy() {
    messageThread_.Set(true);
    messageThread_.Wait(plat::kInfinite);
    window_ = nullptr;
    return MV_OK;
}

void CSystemEventManager::MsgThread() {
    // No power source yet: stay until asked to stop.
    messageThread_.CEvent::Wait(plat::kInfinite);
}

unsigned CSystemEventManager::ThreadEntry(void* argument) {
    CLogWrapper::ThreadLog(kModuleLogId, PLAT_W("CSystemEventManager::MsgThread"), 0);
    if (argument != nullptr) static_cast<CSystemEventManager*>(argument)->MsgThread();
    CLogWrapper::ThreadLog(kModuleLogId, PLAT_W("CSystemEventManager::MsgThread"), 1);
    return 0;
}
