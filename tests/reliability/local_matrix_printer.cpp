// The rows' printer on Linux: a simulator in this process, a fresh one per row.
#include "command.h"
#include "reliability/host.h"
#include "reliability/matrix_printer.h"

namespace rel {

namespace {

class LocalPrinter : public MatrixPrinter {
public:
    uint32_t Address() const override { return printer_->Address(); }
    std::string Command(const std::string& line) override {
        bool quit = false;
        return printersim::RunCommand(sim_, printer_->AddressText() + " " + line, &quit);
    }

    printersim::Simulator sim_;
    printersim::Printer* printer_ = nullptr;
};

}  // namespace

std::string MatrixSkipReason() {
    return InsideTestNetwork() ? "" : "runs only inside scripts/netns-run.sh (reliability_faults)";
}

std::unique_ptr<MatrixPrinter> StartMatrixPrinter(printersim::Family family, std::string* error) {
    std::unique_ptr<LocalPrinter> p(new LocalPrinter);
    printersim::PrinterConfig c;
    c.family = family;
    c.address = TestAddress(5);
    c.capacity = 16 * 1024;
    c.drainRate = 256 * 1024;
    // A printer's own small receive window: where the module leaves the
    // send buffer to the system, the job must not hide in the kernel's
    // buffers and be acknowledged before the printer reads it.
    c.receiveBuffer = 16 * 1024;
    c.udpEchoPort = 7;
    c.resetDownMs = 500;
    p->printer_ = p->sim_.AddPrinter(c, error);
    if (p->printer_ == nullptr) return nullptr;
    return std::unique_ptr<MatrixPrinter>(p.release());
}

}  // namespace rel
