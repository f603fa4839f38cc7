// The rows' printer for the Windows build: a printer-sim process beside this
// program in the test namespace (tests/e2e/with_printers.sh starts a Rova
// printer on 10.77.0.5 and a ZAZ printer on 10.77.0.6), driven through its
// control socket on 127.0.0.1. The same printer serves every row of its
// family, so each row first waits until it is up and idle and clears what
// the last row left.
#include <cstdlib>
#include <vector>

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
        const std::string text = AddressText(address_) + " " + line;
        const plat::SocketAddress to{0x7F000001u, control_};
        std::vector<char> buffer(65536);
        plat::SocketAddress from;
        // An answer that came after its command had given up would be taken
        // for the next one's: drop what is left first.
        while (plat::SocketWaitReadable(socket_, 0) == 1) {
            if (plat::SocketReceiveFrom(socket_, buffer.data(), buffer.size(), &from) < 0) break;
        }
        if (plat::SocketSendTo(socket_, text.data(), text.size(), to) != static_cast<int64_t>(text.size())) return "";
        if (plat::SocketWaitReadable(socket_, 10000) != 1) return "";
        const int64_t n = plat::SocketReceiveFrom(socket_, buffer.data(), buffer.size(), &from);
        if (n <= 0) return "";
        std::string answer(buffer.data(), static_cast<size_t>(n));
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
        return answer;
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
    std::vector<std::string> lines = {"clear", "stream off", "capacity 16384", "drain 262144"};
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
