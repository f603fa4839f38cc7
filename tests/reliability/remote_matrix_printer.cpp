// The rows' printer for the Windows build: a printer-sim process beside this
// program in the test namespace (tests/e2e/with_printers.sh starts a Rova
// printer on 10.77.0.5 and a ZAZ printer on 10.77.0.6), driven through its
// control socket on 127.0.0.1. The same printer serves every row of its
// family, so each row first waits until it is up and idle and clears what
// the last row left.
#include <cstdlib>
#include <vector>

#include "e2e/printer_host.h"
#include "platform/socket.h"
#include "reliability/host.h"
#include "reliability/matrix_printer.h"

namespace rel {

namespace {

class RemotePrinter : public MatrixPrinter {
public:
    RemotePrinter(uint32_t address, uint16_t control) : address_(address), control_(control) {}
    ~RemotePrinter() override {
        if (socket_ != plat::kInvalidSocket) plat::SocketClose(socket_);
    }
    bool Start(std::string* error) {
        if (plat::SocketStartup() != 0 || (socket_ = plat::SocketOpenUdp()) == plat::kInvalidSocket) {
            *error = "no UDP socket for the simulator's control socket";
            return false;
        }
        return true;
    }

    uint32_t Address() const override { return address_; }
    std::string Command(const std::string& line) override {
        return e2e::SimulatorCommand(socket_, control_, AddressText(address_) + " " + line, 10000);
    }

private:
    uint32_t address_;
    uint16_t control_;
    plat::Socket socket_ = plat::kInvalidSocket;
};

}  // namespace

std::string MatrixSkipReason() {
    const char* printers = std::getenv("E2E_PRINTERS");
    return printers != nullptr && std::string(printers) == "1" ? "" : "runs only through tests/e2e/with_printers.sh";
}

std::unique_ptr<MatrixPrinter> StartMatrixPrinter(printersim::Family family, std::string* error) {
    const bool rova = family == printersim::Family::Rova;
    std::unique_ptr<RemotePrinter> p(new RemotePrinter(TestAddress(rova ? 5 : 6), rova ? 47005 : 47006));
    if (!p->Start(error)) return nullptr;
    PrinterView view(p.get());
    if (!view.WaitUntil([&] { return !view.IsDown() && view.ConnectionCount() == 0; }, 10000)) {
        *error = "the printer is still busy with the last row: " + p->Command("status");
        return nullptr;
    }
    // The echo port stays open from the family's first row on (the
    // simulator does not bind it again while it is open).
    static bool echoOpen[2] = {false, false};
    std::vector<std::string> lines = {"clear", "stream off", "capacity 16384", "drain 262144", "rcvbuf 16384"};
    if (!echoOpen[rova ? 0 : 1]) lines.push_back("udp-echo 7");
    echoOpen[rova ? 0 : 1] = true;
    for (const std::string& line : lines) {
        const std::string answer = p->Command(line);
        if (answer.compare(0, 2, "ok") != 0) {
            *error = line + ": " + (answer.empty() ? "no answer from the simulator" : answer);
            return nullptr;
        }
    }
    return std::unique_ptr<MatrixPrinter>(p.release());
}

}  // namespace rel
