// 250 printers in one simulator, every one polled each 100 ms the way the
// Rova model polls (status, lock owner and the SNMP object), by one client.
// Reports the requests served and the CPU time of the whole process
// (simulator and client together: an upper bound for the simulator).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "printer.h"

using namespace printersim;
using namespace std::chrono;

namespace {

// CPU seconds of one task of this process, from Linux's /proc (0 elsewhere).
double TaskCpu(const std::string& task) {
    std::ifstream in("/proc/self/task/" + task + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / 100.0;  // clock ticks of 10 ms
}

// The simulator's threads are every task but the main one (the client).
double SimulatorCpu() {
    std::ifstream self("/proc/self/stat");
    std::string pid;
    self >> pid;
    double total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string tid = entry.path().filename().string();
        if (tid != pid) total += TaskCpu(tid);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t printers = 250, seconds = 5, intervalMs = 100;
    uint32_t base = 0x7F4E0000u;  // 127.78.0.0; --netns uses 10.77.0.0
    for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--netns") == 0); ++i) {
        if (std::strcmp(argv[i], "--netns") == 0) {
            base = 0x0A4D0000u;
            continue;
        }
        const uint32_t v = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        if (std::strcmp(argv[i], "--printers") == 0) printers = v;
        else if (std::strcmp(argv[i], "--seconds") == 0) seconds = v;
        else if (std::strcmp(argv[i], "--interval") == 0) intervalMs = v;
        ++i;
    }
    if (printers < 1 || printers > 254) printers = 250;

    Simulator sim;
    std::vector<uint32_t> addresses;
    for (uint32_t k = 1; k <= printers; ++k) {
        PrinterConfig c;
        c.address = base | k;
        std::string error;
        if (!sim.AddPrinter(c, &error)) {
            std::fprintf(stderr, "cannot start printer %u: %s (needs root or scripts/netns-run.sh)\n", k,
                         error.c_str());
            return 77;
        }
        addresses.push_back(c.address);
    }

    UdpClient client;
    const snmp::Oid rovaObject = {1, 3, 6, 1, 4, 1, 9473, 3, 1, 3, 1, 7, 21};
    snmp::Message get;
    get.community = {'v', 'a', 'n', 't', 'o', 'r'};
    get.pduType = snmp::tag::kGetNextRequest;
    get.bindings.push_back({rovaObject, snmp::Null()});
    const Bytes snmpRequest = snmp::Encode(get);
    const Bytes statusRequest = veldo::Build('Q', veldo::kStatus, 0, nullptr, 0);
    const Bytes ownerRequest = veldo::Build('Q', veldo::kLockOwner, 0, nullptr, 0);

    uint64_t sent = 0, received = 0;
    const std::clock_t cpuStart = std::clock();
    const double simStart = SimulatorCpu();
    const auto start = steady_clock::now();
    const auto end = start + seconds * 1s;
    auto next = start;
    Bytes reply;
    // Each printer's poll comes at its own moment within the interval, as
    // the ports' status threads would spread them.
    while (steady_clock::now() < end) {
        for (size_t k = 0; k < addresses.size(); ++k) {
            const auto due = next + microseconds(uint64_t(intervalMs) * 1000 * k / addresses.size());
            for (;;) {
                const auto left = duration_cast<milliseconds>(due - steady_clock::now()).count();
                if (!client.Receive(&reply, nullptr, left > 0 ? static_cast<uint32_t>(left) : 0)) break;
                ++received;
            }
            const uint32_t a = addresses[k];
            client.Send({a, 3289}, statusRequest);
            client.Send({a, 3289}, ownerRequest);
            client.Send({a, 161}, snmpRequest);
            sent += 3;
        }
        next += milliseconds(intervalMs);
    }
    while (client.Receive(&reply, nullptr, 200)) ++received;
    const double wall = duration<double>(steady_clock::now() - start).count();
    const double cpu = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double simCpu = SimulatorCpu() - simStart;
    std::printf("printers %u, poll interval %u ms, %.1f s\n", printers, intervalMs, wall);
    std::printf("requests sent %llu, replies %llu (%.2f%%), %.0f requests/s\n", (unsigned long long)sent,
                (unsigned long long)received, 100.0 * double(received) / double(sent), double(received) / wall);
    std::printf("simulator threads CPU %.2f s = %.3f cores (target < 1 core)\n", simCpu, simCpu / wall);
    std::printf("whole process CPU %.2f s = %.3f cores (simulator + client)\n", cpu, cpu / wall);
    return 0;
}
