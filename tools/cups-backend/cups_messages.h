// Lines the backend writes to its standard error, which cupsd reads: one
// prefix per line ("INFO:", "ERROR:", "STATE:", "PAGE:", "DEBUG:"), each line
// written whole, from any thread.
#pragma once

#include <mutex>
#include <string>

namespace cupsbackend {

// Exit codes cupsd understands.
enum ExitCode {
    kBackendOk = 0,
    kBackendFailed = 1,
    kBackendAuthRequired = 2,
    kBackendHold = 3,
    kBackendStop = 4,
    kBackendCancel = 5,
    kBackendRetry = 6,
    kBackendRetryCurrent = 7,
};

class CupsMessages {
public:
    explicit CupsMessages(int fd = 2) : fd_(fd) {}

    void Info(const std::string& text) { Line("INFO: ", text); }
    void Error(const std::string& text) { Line("ERROR: ", text); }
    void Debug(const std::string& text) { Line("DEBUG: ", text); }
    void Page(unsigned page, unsigned copies);

    // "STATE: +reason" / "STATE: -reason", only when the reason changes.
    void SetOffline(bool offline);
    void SetConnecting(bool connecting);

private:
    void Line(const char* prefix, const std::string& text);
    void Reason(bool* current, bool on, const char* reason);

    int fd_;
    std::mutex mutex_;
    bool offline_ = false;
    bool connecting_ = false;
};

// "0x80000006"
std::string Hex32(unsigned value);

}  // namespace cupsbackend
