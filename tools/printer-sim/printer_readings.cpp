// What a printer received and how it stands, for tests and the command
// line; data a printer sends back on request.
#include "printer.h"

#include <algorithm>

#include "printer_parts.h"

namespace printersim {

// Appends to the output queue of the first connection, which OnConnectionWritable empties later;
// with no connection nothing is queued and the result is false. The inner block ends before Wake()
// so that the lock is free by then.
bool Printer::SendData(const Bytes& bytes) {
    {
        PRINTER_LOCKED;
        if (connections_.empty()) return false;
        Connection& c = connections_.front();
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    }
    Wake();
    return true;
}

uint64_t Printer::TotalBytes() const {
    PRINTER_LOCKED;
    return totalBytes_;
}

std::vector<JobRecord> Printer::Jobs() const {
    PRINTER_LOCKED;
    std::vector<JobRecord> out(jobs_.begin(), jobs_.end());
    for (const Connection& c : connections_) {
        // Between two jobs a connection has no record to fill in.
        if (c.job == kNoJob) continue;
        Sha256 copy = c.hash;  // the running hash of an unfinished job
        // Final() resets the hash it is called on, so it runs on a copy and the job goes on. With
        // firstJob_ 3, job number 4 is out[1].
        out[c.job - firstJob_].sha256 = copy.Final();
    }
    return out;
}

std::vector<JobRecord> Printer::TakeFinishedJobs() {
    PRINTER_LOCKED;
    std::vector<JobRecord> out;
    // Stops at the first unfinished job, so finished ones behind it wait and the order is kept.
    while (!jobs_.empty() && jobs_.front().finished) {
        out.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
        // Keeps c.job - firstJob_ the right index for the jobs that stay.
        ++firstJob_;
    }
    return out;
}

std::vector<RequestRecord> Printer::Requests() const {
    PRINTER_LOCKED;
    return std::vector<RequestRecord>(requests_.begin(), requests_.end());
}

size_t Printer::RequestCount(Proto proto, uint32_t command) const {
    PRINTER_LOCKED;
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RequestRecord& r) {
        return r.proto == proto && r.command == command;
    }));
}

uint32_t Printer::LockOwner() const {
    PRINTER_LOCKED;
    return LockOwnerLocked();
}

uint32_t Printer::Pending() const {
    PRINTER_LOCKED;
    // The buffer drains on paper, by elapsed time, so it is brought up to now before it is read.
    const_cast<Printer*>(this)->UpdateDrain(Clock::now());
    return static_cast<uint32_t>(std::min<uint64_t>(pending_, 0xFFFFFFFFu));
}

size_t Printer::ConnectionCount() const {
    PRINTER_LOCKED;
    return connections_.size();
}

uint64_t Printer::RejectedConnections() const {
    PRINTER_LOCKED;
    return rejected_;
}

StatusWords Printer::CurrentStatus() const {
    PRINTER_LOCKED;
    return config_.status;
}

bool Printer::IsDown() const {
    PRINTER_LOCKED;
    return down_ || resetPending_;
}

// Calls pred without the lock, since readings such as Pending() take the same non-recursive mutex.
// A change between pred() and the wait could go unnoticed, so each wait is cut to 10 ms; after the
// deadline pred gets one last try.
bool Printer::WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        std::unique_lock<std::mutex> lock(sim_->mutex_);
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            lock.unlock();
            return pred();
        }
        sim_->changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
}

}  // namespace printersim
