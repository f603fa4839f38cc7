// The printer a fault-matrix row runs against, reached through the
// simulator's text commands: in this process on Linux
// (local_matrix_printer.cpp), or a printer-sim process beside a Windows
// program through its control socket (remote_matrix_printer.cpp). The rows
// see the printer only through the commands' answers, so both builds run the
// same rows with the same checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "printer.h"

namespace rel {

class MatrixPrinter {
public:
    virtual ~MatrixPrinter() = default;
    // The printer's address, host order.
    virtual uint32_t Address() const = 0;
    // Runs one command line on this printer; its answer ("" when none came).
    virtual std::string Command(const std::string& line) = 0;
};

// Why the rows cannot run here (outside the test network), or "" when they can.
std::string MatrixSkipReason();
// A printer of the family for one row, set up as the rows need it (a 16 KiB
// buffer drained at 256 KiB/s, the echo port 7); null with *error set.
std::unique_ptr<MatrixPrinter> StartMatrixPrinter(printersim::Family family, std::string* error);

struct PrinterJob {
    uint64_t bytes = 0;
    std::string sha256;  // of the bytes so far while running
    bool finished = false;
};

// What the rows ask of the printer, read from its reports. Counts start at
// the view's creation, so that a printer that served earlier rows reads as
// a fresh one.
class PrinterView {
public:
    explicit PrinterView(MatrixPrinter* printer);

    std::string Command(const std::string& line) { return printer_->Command(line); }

    uint64_t TotalBytes();
    size_t ConnectionCount();
    uint64_t StreamSent();
    uint64_t EchoRequests();
    bool IsDown();
    std::vector<PrinterJob> Jobs();

    // Polls until pred() is true; false after timeoutMs.
    bool WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs);

private:
    uint64_t Field(const std::string& name);

    MatrixPrinter* printer_;
    uint64_t bytesBefore_ = 0;
    size_t jobsBefore_ = 0;
    uint64_t echoesBefore_ = 0;
};

}  // namespace rel
