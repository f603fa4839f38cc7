#include "print_job.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace cupsbackend {
namespace {

constexpr size_t kChunk = 64 * 1024;          // bytes read from the job per Send
constexpr uint32_t kSendLimit = 0xFFFFFFFFu;  // the module's default wait for progress
constexpr uint32_t kProgressEveryMs = 1000;
constexpr uint32_t kOfflinePollMs = 250;
constexpr int kBackChannelFd = 3;
// A device model's Lock answer when the printer names this computer as its
// holder on another connection; the port turns it into MV_S_LOCKED_BY_OTHER,
// and the backend takes it the same way should it ever come through.
constexpr uint32_t kOwnerIsThisComputer = 0xFFFFFF00u;

uint32_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

std::string Seconds(uint32_t ms) {
    const uint32_t s = (ms + 999) / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

PrintJob::PrintJob(const DeviceUri& uri, ModuleLibrary* module, CupsMessages* messages, uint64_t jobId)
    : uri_(uri), module_(module), messages_(messages), jobId_(jobId) {}

PrintJob::~PrintJob() = default;

void PrintJob::Cancel() {
    cancelled_ = true;
    {
        std::lock_guard<std::mutex> hold(waitMutex_);
        wake_.notify_all();
    }
    std::lock_guard<std::mutex> hold(portMutex_);
    if (port_) port_->CancelOperation();
}

bool PrintJob::Sleep(uint32_t ms) {
    std::unique_lock<std::mutex> hold(waitMutex_);
    wake_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return cancelled_.load(); });
    return !cancelled_;
}

uint32_t PrintJob::Property(uint32_t id, uint32_t fallback) {
    uint64_t value = 0;
    if (port_->GetProperty(0, id, &value) != MV_OK) return fallback;
    return static_cast<uint32_t>(value);
}

int PrintJob::Run(const JobInput& input) {
    if (module_->initialize(nullptr) != MV_OK) {
        messages_->Error("the printer module did not start");
        return kBackendFailed;
    }
    IPortControl* port = nullptr;
    uint32_t r = module_->createControl(this, &port);
    if (r != MV_OK || !port) {
        messages_->Error("the printer module has no port for this job (" + Hex32(r) + ")");
        module_->terminate();
        return kBackendFailed;
    }
    {
        std::lock_guard<std::mutex> hold(portMutex_);
        port_ = port;
    }
    const int code = Print(input);
    {
        std::lock_guard<std::mutex> hold(portMutex_);
        port_ = nullptr;
    }
    finished_ = true;
    module_->deleteControl(port);
    module_->terminate();
    return code;
}

int PrintJob::Print(const JobInput& input) {
    for (const std::string& w : hostcommon::TimingWarnings(uri_)) messages_->Info("Warning: " + w);
    hostcommon::OpenRecord record;
    uint32_t r = port_->Open(record.Set(uri_.address, uri_.family, uri_), jobId_);
    if (r != MV_OK) {
        messages_->Error("cannot open the port to " + uri_.address + " (" + Hex32(r) + ")");
        // Another job of this computer may hold the address; try later.
        return r == MV_E_NOT_OPEN ? kBackendRetry : kBackendFailed;
    }
    int code = LockPrinter();
    if (code == kBackendOk) {
        // The printer is waited for at the job's end only, so that it is
        // fed as fast as it takes the data.
        deferred_ = port_->SetProperty(0, MV_PROP_DEFER_FINISH, 1) == MV_OK;
        total_ = input.size * input.copies;
        std::vector<uint8_t> buffer(kChunk);
        for (unsigned copy = 1; copy <= input.copies && code == kBackendOk; ++copy) {
            if (copy > 1 && lseek(input.fd, 0, SEEK_SET) != 0) {
                messages_->Error("cannot read the print file again for copy " + std::to_string(copy));
                code = kBackendFailed;
                break;
            }
            messages_->Page(copy, 1);
            for (;;) {
                if (cancelled_) {
                    code = kBackendCancel;
                    break;
                }
                const ssize_t n = read(input.fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    messages_->Error(std::string("cannot read the print data: ") + strerror(errno));
                    code = kBackendFailed;
                    break;
                }
                if (n == 0) break;
                code = SendAll(buffer.data(), static_cast<uint32_t>(n));
                if (code != kBackendOk) break;
            }
        }
        if (code == kBackendOk) code = FinishJob();
        if (code == kBackendCancel) {
            messages_->Info("Job cancelled after " + std::to_string(sent_) + " bytes sent to " + uri_.address);
        } else if (code == kBackendOk) {
            Progress(true);
            messages_->Info("Sent " + std::to_string(sent_) + " bytes to " + uri_.address);
        }
        r = port_->Unlock();
        if (r != MV_OK) messages_->Debug("unlock answered " + Hex32(r));
    }
    r = port_->Close();
    if (r != MV_OK) messages_->Debug("close answered " + Hex32(r));
    return code;
}

int PrintJob::LockPrinter() {
    messages_->SetConnecting(true);
    messages_->Info("Connecting to the printer at " + uri_.address);
    uint32_t wait = uri_.retryMs;
    const uint32_t maxWait = std::max(uri_.retryMs, kMaxRetryMs);
    for (;;) {
        if (cancelled_) return kBackendCancel;
        uint32_t r = port_->Lock();
        if (r == MV_OK) {
            // An offline printer counts as locked: the module takes it as
            // soon as it answers again, unless another computer is faster.
            r = WaitUntilTaken();
            if (r == kTaken) {
                connectionLost_ = false;
                printing_ = true;
                messages_->SetConnecting(false);
                messages_->SetOffline(false);
                messages_->Info("Printing on " + uri_.address);
                return kBackendOk;
            }
            if (r == kCancelled) return kBackendCancel;
            port_->Unlock();
            r = MV_S_LOCKED_BY_OTHER;
        }
        if (r == MV_S_LOCKED_BY_OTHER || r == kOwnerIsThisComputer) {
            messages_->Info("The printer at " + uri_.address + " is in use by another computer; trying again in " +
                            Seconds(wait));
        } else if (r == MV_S_OFFLINE || r == MV_E_TIMEOUT) {
            messages_->SetOffline(true);
            messages_->Info("The printer at " + uri_.address + " is not answering; trying again in " + Seconds(wait));
        } else {
            messages_->Error("cannot take the printer at " + uri_.address + " (" + Hex32(r) + ")");
            return kBackendFailed;
        }
        messages_->Debug("lock answered " + Hex32(r));
        if (!Sleep(wait)) return kBackendCancel;
        wait = std::min(maxWait, wait > maxWait / 2 ? maxWait : wait * 2);
    }
}

// After a successful Lock: the printer is taken once the port holds it and
// the printer is not offline.
uint32_t PrintJob::WaitUntilTaken() {
    bool told = false;
    for (;;) {
        if (cancelled_) return kCancelled;
        if (Property(MV_PROP_LOCK_STATE, MV_LOCK_NONE) != MV_LOCK_OURS) return kTakenByOther;
        if (Property(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE) != MV_STATUS_OFFLINE) return kTaken;
        if (!told) {
            messages_->SetOffline(true);
            messages_->Info("The printer at " + uri_.address + " is offline; waiting for it");
            told = true;
        }
        if (!Sleep(kOfflinePollMs)) return kCancelled;
    }
}

void PrintJob::HoldJobToConnection() {
    uint64_t connection = 0;
    held_ = port_->GetProperty(0, MV_PROP_CONNECTION, &connection) == MV_OK && connection != 0 &&
            port_->SetProperty(0, MV_PROP_JOB_CONNECTION, connection) == MV_OK;
}

int PrintJob::JobBroken() {
    messages_->Error("the printer at " + uri_.address + " restarted or dropped the connection after " +
                     std::to_string(sent_) + " bytes; the rest of the job was not sent");
    return kBackendFailed;
}

int PrintJob::FinishJob() {
    if (deferred_) port_->SetProperty(0, MV_PROP_DEFER_FINISH, 0);
    for (;;) {
        if (cancelled_) return kBackendCancel;
        if (sent_ == 0) HoldJobToConnection();
        uint32_t sent = 0;
        const uint8_t none = 0;
        const uint32_t r = port_->Send(0, kSendLimit, &none, 0, &sent);
        if (r == MV_OK) return kBackendOk;
        if (r == MV_E_CANCELLED) return kBackendCancel;
        if (r == MV_E_CONNECTION_CHANGED && sent_ == 0 && ++freshConnections_ <= 3) continue;
        if (r == MV_E_CONNECTION_CHANGED || (r == MV_S_OFFLINE && sent_ > 0)) return JobBroken();
        if (r == MV_S_OFFLINE) {
            const int code = WaitWhileOffline();
            if (code != kBackendOk) return code;
            continue;
        }
        messages_->Error("the printer at " + uri_.address + " did not finish the job (" + Hex32(r) + ")");
        return kBackendFailed;
    }
}

int PrintJob::SendAll(const uint8_t* data, uint32_t size) {
    uint32_t done = 0;
    while (done < size) {
        if (cancelled_) return kBackendCancel;
        // Until its first byte is out the job may start on any connection;
        // then every piece must follow on that one.
        if (sent_ == 0) HoldJobToConnection();
        uint32_t sent = 0;
        const uint32_t r = port_->Send(0, kSendLimit, data + done, size - done, &sent);
        done += sent;
        sent_ += sent;
        if (sent > 0) stalledReported_ = false;
        Progress(false);
        // The module takes a printer again after a broken connection, but the
        // printer has ended the job with it: the rest would print as a job of
        // its own.
        if (connectionLost_ && sent_ > 0) {
            messages_->Error("the printer at " + uri_.address + " dropped the connection after " +
                             std::to_string(sent_) + " bytes");
            return kBackendFailed;
        }
        switch (r) {
        case MV_OK: break;
        case MV_E_TIMEOUT:
            // No progress within the module's limit: the printer is busy or
            // its buffer is full. Keep offering the rest.
            if (!stalledReported_) {
                messages_->Info("The printer at " + uri_.address + " is not taking data; waiting");
                stalledReported_ = true;
            }
            break;
        case MV_E_CANCELLED: return kBackendCancel;
        case MV_E_CONNECTION_CHANGED:
            // Nothing out yet: the job starts on the new connection.
            if (sent_ == 0 && ++freshConnections_ <= 3) break;
            return JobBroken();
        case MV_S_OFFLINE: {
            // The port drops its connection when the printer goes offline:
            // a job with bytes out cannot go on where it stopped.
            if (held_ && sent_ > 0) return JobBroken();
            const int code = WaitWhileOffline();
            if (code != kBackendOk) return code;
            break;
        }
        case MV_E_NOT_LOCKED:
            messages_->Error("lost the printer at " + uri_.address + " after " + std::to_string(sent_) + " bytes");
            return kBackendFailed;
        default:
            messages_->Error("sending to " + uri_.address + " failed after " + std::to_string(sent_) + " bytes (" +
                             Hex32(r) + ")");
            return kBackendFailed;
        }
    }
    return cancelled_ ? kBackendCancel : kBackendOk;
}

// The printer went offline during the job while this port still holds it:
// wait for it to come back and go on where it stopped.
int PrintJob::WaitWhileOffline() {
    messages_->SetOffline(true);
    messages_->Info("The printer at " + uri_.address + " went offline after " + std::to_string(sent_) +
                    " bytes; waiting for it");
    for (;;) {
        if (Property(MV_PROP_LOCK_STATE, MV_LOCK_NONE) != MV_LOCK_OURS) {
            messages_->Error("lost the printer at " + uri_.address + " after " + std::to_string(sent_) + " bytes");
            return kBackendFailed;
        }
        if (Property(MV_PROP_PRINTER_STATUS, MV_STATUS_OFFLINE) != MV_STATUS_OFFLINE) {
            messages_->SetOffline(false);
            return kBackendOk;
        }
        if (!Sleep(kOfflinePollMs)) return kBackendCancel;
    }
}

void PrintJob::Progress(bool force) {
    const uint32_t now = NowMs();
    if (!force && now - lastProgress_ < kProgressEveryMs) return;
    lastProgress_ = now;
    if (total_ > 0) messages_->Info("Sent " + std::to_string(sent_) + " of " + std::to_string(total_) + " bytes");
    else messages_->Info("Sent " + std::to_string(sent_) + " bytes");
}

uint64_t PrintJob::OnEvent(uint32_t code, uint32_t /*category*/, void* info, uint32_t size, void* data) {
    switch (code) {
    case MV_EVENT_STATUS:
        if (info) {
            const uint32_t status = *static_cast<const uint32_t*>(info);
            messages_->SetOffline(status == MV_STATUS_OFFLINE);
            messages_->Debug("printer status " + std::to_string(status));
        }
        break;
    case MV_EVENT_LOCK_STATE:
        if (info) {
            const uint32_t state = *static_cast<const uint32_t*>(info);
            messages_->Debug("lock state " + std::to_string(state));
            // The last INFO: line is what lpstat shows: while the backend
            // waits for the printer, another computer holding it is the news.
            if (state == MV_LOCK_OTHER && !printing_) {
                messages_->Info("The printer at " + uri_.address + " is in use by another computer");
            } else if (state == MV_LOCK_LOST || state == MV_LOCK_OTHER) {
                connectionLost_ = true;
                messages_->Info("The printer at " + uri_.address +
                                (state == MV_LOCK_OTHER ? " was taken by another computer"
                                                        : " dropped the connection"));
            }
        }
        break;
    case MV_EVENT_DATA:
        if (data && size > 0) {
            // Data from the printer goes to the back channel when cupsd gave
            // one; a reader that does not keep up loses it rather than
            // holding up the module's thread.
            const uint8_t* bytes = static_cast<const uint8_t*>(data);
            uint32_t done = 0;
            while (done < size) {
                pollfd p{kBackChannelFd, POLLOUT, 0};
                if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) break;
                const size_t piece = std::min<size_t>(size - done, PIPE_BUF);
                const ssize_t n = write(kBackChannelFd, bytes + done, piece);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<uint32_t>(n);
            }
            messages_->Debug(std::to_string(size) + " bytes from the printer, " + std::to_string(done) +
                             " to the back channel");
        }
        break;
    case MV_EVENT_CHANNEL_ERROR:
        if (info && size >= 8)
            messages_->Debug("channel error " + std::to_string(static_cast<const uint32_t*>(info)[1]));
        break;
    default: break;
    }
    return 0;
}

}  // namespace cupsbackend
