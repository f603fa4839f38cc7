/*
 * Turns a printer's text replies to "status" and "jobs" into values a test can compare. The
 * constructor notes the byte, echo and job counts at that moment, and later queries subtract them,
 * so a test sees only what happened since; connections and streamed bytes are reported as they
 * stand.
 */
#include "reliability/matrix_printer.h"

#include <cstdlib>
#include <sstream>

#include "e2e/printer_host.h"
#include "support/wait_until.h"

namespace rel {

PrinterView::PrinterView(MatrixPrinter* printer) : printer_(printer) {
    bytesBefore_ = Field("bytes");
    // Jobs() itself leaves out the first jobsBefore_ entries, so this counts every job only while
    // jobsBefore_ is still zero.
    jobsBefore_ = Jobs().size();
    echoesBefore_ = Field("echoes");
}

// A number in the status report: "... connections 1 pending 0 bytes 4096 ...".
uint64_t PrinterView::Field(const std::string& name) {
    const std::string report = Command("status");
    // The spaces on both sides keep a name from matching inside a longer word, and the 2 below
    // steps over them.
    const size_t at = report.find(" " + name + " ");
    if (at == std::string::npos) return 0;
    return std::strtoull(report.c_str() + at + name.size() + 2, nullptr, 10);
}

uint64_t PrinterView::TotalBytes() { return Field("bytes") - bytesBefore_; }
size_t PrinterView::ConnectionCount() { return static_cast<size_t>(Field("connections")); }
uint64_t PrinterView::StreamSent() { return Field("streamed"); }
uint64_t PrinterView::EchoRequests() { return Field("echoes") - echoesBefore_; }
bool PrinterView::IsDown() { return Command("status").find("(restarting)") != std::string::npos; }

// "10.77.0.5 job 3 from 10.77.0.1:40112 4096 bytes sha256 ab12... (running)"
std::vector<PrinterJob> PrinterView::Jobs() {
    std::vector<PrinterJob> jobs;
    std::istringstream lines(Command("jobs"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // In the sample above, word 5 is 4096 and word 8 the hash; "(running)" is a tenth word, so
        // exactly nine means finished.
        if (w.size() < 9 || w[1] != "job" || w[6] != "bytes" || w[7] != "sha256") continue;
        PrinterJob job;
        job.bytes = std::strtoull(w[5].c_str(), nullptr, 10);
        job.sha256 = w[8];
        job.finished = w.size() == 9;
        jobs.push_back(job);
    }
    // A list shorter than the baseline gives no jobs, which also keeps the erase within the
    // vector.
    if (jobs.size() < jobsBefore_) return {};
    jobs.erase(jobs.begin(), jobs.begin() + static_cast<long>(jobsBefore_));
    return jobs;
}

// Every 10 ms: each look is a command round trip to the simulator.
bool PrinterView::WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
    return testsupport::WaitUntil(pred, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(10));
}

}  // namespace rel
