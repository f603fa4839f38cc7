// The four exported functions. Calls nest: the first Kvet_Initialize opens
// the log, the matching last Kvet_Terminate closes it.
#include <mutex>
#include <new>

#include "logger.h"
#include "system.h"
#include "tessvane.h"

namespace {

std::mutex g_lifetime;
int g_users = 0;

// The logger is built in storage of its own and destroyed by LoggerEnd. At
// process exit the system has stopped the writer wherever it was, perhaps
// inside a wait on the logger's condition variable, and destroying that
// variable would then wait for ever; so at exit the logger is only closed.
alignas(tessvane::Logger) unsigned char g_loggerStorage[sizeof(tessvane::Logger)];
tessvane::Logger& g_logger = *new (g_loggerStorage) tessvane::Logger;

struct LoggerEnd {
    LoggerEnd() = default;
    LoggerEnd(const LoggerEnd&) = delete;
    LoggerEnd& operator=(const LoggerEnd&) = delete;
    ~LoggerEnd() {
        if (tessvane::sys::ProcessExiting()) {
            g_logger.CloseAtExit();
        } else {
            g_logger.~Logger();
        }
    }
} g_loggerEnd;

}  // namespace

extern "C" uint32_t Kvet_Initialize(void) {
    try {
        std::lock_guard<std::mutex> lock(g_lifetime);
        if (g_users > 0) {
            ++g_users;
            return 0;
        }
        const tessvane::Config config = tessvane::ConfigFromEnvironment();
        if (config.path.empty()) return 1;
        if (!g_logger.Open(config)) return 2;
        g_users = 1;
        return 0;
    } catch (...) {
        return 3;
    }
}

extern "C" void Kvet_Terminate(void) {
    try {
        std::lock_guard<std::mutex> lock(g_lifetime);
        if (g_users == 0) return;
        if (--g_users == 0) g_logger.Close();
    } catch (...) {
    }
}

extern "C" void Kvet_Log(const wchar16* component, const wchar16* record) {
    try {
        g_logger.Log(component, record, false, 0, nullptr);
    } catch (...) {
    }
}

extern "C" void Kvet_LogData(const wchar16* component, uint32_t length, const void* data, const wchar16* record) {
    try {
        g_logger.Log(component, record, true, length, data);
    } catch (...) {
    }
}
