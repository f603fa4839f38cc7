// The simulator's command lines, run against a live printer on a loopback
// address of its own (every port chosen by the system), one line after the
// other. Every line gets an answer; none may crash or hang the simulator.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command.h"
#include "printer.h"

using namespace printersim;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

Simulator* g_sim = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Outside the test namespace a silent outage uses the simulator's own
    // drop, never the computer's packet filter.
    unsetenv("PRINTER_SIM_NETNS");
    g_sim = new Simulator;
    PrinterConfig c;
    c.address = 0x7F420001u;  // 127.66.0.1
    c.tcpPort = c.controlPort = c.snmpPort = 0;
    std::string error;
    Check(g_sim->AddPrinter(c, &error) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        bool quit = false;
        const std::string answer = RunCommand(*g_sim, line, &quit);
        Check(!answer.empty() || line.find_first_not_of(" \t\r\v\f") == std::string::npos);
        at = end + 1;
    }
    return 0;
}
