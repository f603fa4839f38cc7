// One job through the module: open the port, take the printer (trying again
// while it is offline or held by another computer), send every copy with
// progress, wait until the printer has taken the data, give the printer
// back. Status changes reported by the module become STATE: lines; data the
// printer sends back goes to the back channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "cups_messages.h"
#include "device_uri.h"
#include "marvane/marvane.h"
#include "module_library.h"

namespace cupsbackend {

struct JobInput {
    int fd = 0;  // the print data; a file is read once per copy
    bool seekable = false;
    unsigned copies = 1;
    uint64_t size = 0;  // bytes per copy when known (a file), else 0
};

class PrintJob : public IPortEventReceiver {
public:
    PrintJob(const DeviceUri& uri, ModuleLibrary* module, CupsMessages* messages, uint64_t jobId);
    ~PrintJob();
    PrintJob(const PrintJob&) = delete;
    PrintJob& operator=(const PrintJob&) = delete;

    // Returns the backend's exit code.
    int Run(const JobInput& input);

    // From another thread (the signal watcher): ends the job as soon as the
    // module lets it; a Send in progress is cancelled.
    void Cancel();
    bool Finished() const { return finished_; }

    uint64_t OnEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) override;

private:
    int Print(const JobInput& input);
    int LockPrinter();
    enum { kTaken = 1, kTakenByOther = 2, kCancelled = 3 };
    uint32_t WaitUntilTaken();
    int SendAll(const uint8_t* data, uint32_t size);
    // The job's last Send: empty, it waits until the printer has taken everything.
    int FinishJob();
    // Names the port's connection as the job's (before its first byte).
    void HoldJobToConnection();
    // The job is broken: part of it is at the printer, the rest cannot follow.
    int JobBroken();
    int WaitWhileOffline();
    bool Sleep(uint32_t ms);  // false when cancelled
    void Progress(bool force);
    uint32_t Property(uint32_t id, uint32_t fallback);

    DeviceUri uri_;
    ModuleLibrary* module_;
    CupsMessages* messages_;
    uint64_t jobId_;

    IPortControl* port_ = nullptr;
    std::mutex portMutex_;  // guards port_ against the signal watcher
    std::mutex waitMutex_;
    std::condition_variable wake_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> connectionLost_{false};  // the module reported a lost lock
    std::atomic<bool> printing_{false};        // the printer was taken for the job

    uint64_t sent_ = 0;   // bytes the printer took, all copies
    uint64_t total_ = 0;  // bytes of all copies when known
    uint32_t lastProgress_ = 0;
    bool stalledReported_ = false;
    bool held_ = false;         // the job is held to its connection (property 7)
    bool deferred_ = false;     // Sends do not wait for the printer (property 8)
    int freshConnections_ = 0;  // new connections met before the job's first byte
};

}  // namespace cupsbackend
