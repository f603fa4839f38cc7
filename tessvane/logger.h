// The log writer behind the Kvet_* functions: formats one line per record,
// buffers lines in memory, and writes them to the file from a background
// thread, so that a caller never waits for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "system.h"
#include "tessvane.h"

namespace tessvane {

struct Config {
    std::string path;                         // the log file
    uint64_t maxBytes = 16ull * 1024 * 1024;  // rotate when the file would pass this
    int keep = 3;                             // rotated files kept: path.1 (newest) .. path.keep
    bool logData = false;                     // attached bytes in hex, not only their count
    uint32_t flushIntervalMs = 200;           // longest time a line waits in memory
    size_t flushThreshold = 64 * 1024;        // buffered bytes that wake the writer early
    size_t maxPending = 8 * 1024 * 1024;      // beyond this, lines are dropped and counted
};

// Settings from TESSVANE_LOG, TESSVANE_LOG_MAX_BYTES and TESSVANE_LOG_DATA;
// the default file is DefaultLogFilePath of the library's own path. An
// empty path means that no file can be chosen.
Config ConfigFromEnvironment();
// libraryPath with its extension replaced by ".log".
std::string DefaultLogPath(const std::string& libraryPath);
// The log file for the library at libraryPath when no setting names one:
// its name with ".log" in the default folder (sys::DefaultLogFolder);
// empty when there is no such folder.
std::string DefaultLogFilePath(const std::string& libraryPath);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const wchar16* text);

// "2024-05-01T12:34:56.789Z" for milliseconds since 1970 (UTC).
std::string FormatUtcTime(int64_t unixMillis);

// One log line with its line feed: time, thread, component, record, and the
// attached bytes (their count, and with logData their hex too). Control
// characters in the texts are written as \xNN so that a line stays a line.
std::string FormatLine(int64_t unixMillis, uint64_t threadId, const wchar16* component, const wchar16* record,
                       bool hasData, uint32_t length, const void* data, bool logData);

class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens the file and starts the writer; false when the file cannot be
    // opened. Open and Close are not called at once (the exports serialise
    // them).
    bool Open(const Config& config);
    // Writes everything buffered on the calling thread, tells the writer to
    // stop and closes the file. Where the writer holds the library itself
    // (Windows) Close does not wait for it: a host may stop us while it holds
    // the system's loader lock (unloading the module without its last
    // Terminate), and no thread can end under that lock, so a wait would
    // never return. The next Open waits for that writer instead.
    void Close();
    bool IsOpen() const { return open_.load(); }

    void Log(const wchar16* component, const wchar16* record, bool hasData, uint32_t length, const void* data);
    // Writes what is buffered now (the writer does this on its own too).
    void Flush();
    // At process exit: writes out and closes only if no stopped thread holds the locks.
    void CloseAtExit();

private:
    static void WriterEntry(void* self);
    void WriterLoop();
    void WriteOut(const std::string& lines);         // io_ held
    void WriteChunk(const char* data, size_t size);  // io_ held
    bool Rotate();                                   // io_ held

    Config config_;  // written with io_ and pendingLock_ both held
    std::atomic<bool> open_{false};
    std::atomic<bool> logData_{false};

    std::mutex pendingLock_;
    std::condition_variable wake_;
    std::string pending_;   // lines not yet written
    uint64_t dropped_ = 0;  // lines refused since the last write
    bool stop_ = false;

    std::mutex io_;  // the file; taken before pendingLock_ when both are needed
    sys::File file_ = nullptr;
    uint64_t size_ = 0;
    bool rotatable_ = false;
    bool closed_ = true;  // no file until Open; a late flush of a stopped writer writes nothing

    sys::Thread writer_ = nullptr;  // also a stopped writer that may still be on its way out
};

}  // namespace tessvane
