// printer-sim: simulated network printers for people and scripts.
//
//   printer-sim --family rova --address 127.0.0.5 [--count N] [--capacity N]
//               [--drain-rate N] [--board TEXT] [--control PORT] ...
//
// Fault commands are read from standard input, one per line, and from
// datagrams sent to 127.0.0.1:PORT when --control is given ("help" lists
// them). Every request served is logged as one line on standard output.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "printer.h"
#include "snmp.h"

using namespace printersim;

namespace {

std::mutex g_outputLock;
// Guards g_quit and is the lock main sleeps with. It is separate from the output lock, so asking
// to quit does not wait for a line being printed.
std::mutex g_quitLock;
std::condition_variable g_quitChanged;
bool g_quit = false;

// Makes the time stamp first and holds the lock only for writing, so lines from different threads
// do not mix but may be out of order by a moment. The flush makes each line visible at once when
// the output is a pipe.
void Print(const std::string& line) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t t = system_clock::to_time_t(now);
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    // localtime_r: the loop threads and the main thread print at once.
    struct tm local {};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::lock_guard<std::mutex> guard(g_outputLock);
    std::fprintf(stdout, "%s.%03ld %s\n", stamp, ms, line.c_str());
    std::fflush(stdout);
}

// Called from the control thread and the input thread, and harmless when called twice. Setting the
// flag under the lock keeps the wake-up from falling between main's check and its sleep.
void Quit() {
    std::lock_guard<std::mutex> guard(g_quitLock);
    g_quit = true;
    g_quitChanged.notify_all();
}

bool ParseDotted(const char* text, uint32_t* out) { return plat::ParseDottedAddress(text, out); }

// Asked for (why null): the help on standard output and 0; a usage error:
// the reason and the help on standard error and 2.
int Usage(const char* why) {
    if (why) std::fprintf(stderr, "printer-sim: %s\n", why);
    std::fprintf(why ? stderr : stdout,
                 "usage: printer-sim --family rova|zaz --address A [options]\n"
                 "  --address A        IPv4 address of a printer (repeatable)\n"
                 "  --count N          N printers at consecutive addresses from the last --address\n"
                 "  --capacity N       print buffer in bytes (default 65536)\n"
                 "  --drain-rate N     bytes per second taken from the buffer (0 = at once, default)\n"
                 "  --read-past-capacity  keep reading when the buffer is full; count what did not fit\n"
                 "  --board TEXT       identification text (default \"NV-K100 printer-sim\")\n"
                 "  --level N          device information level (default 4; 255 = not available)\n"
                 "  --community TEXT   SNMP community (default vantor)\n"
                 "  --sysdescr TEXT    SNMP system description\n"
                 "  --broadcast A      also take SNMP and control requests sent to broadcast address A\n"
                 "  --sysobjectid OID  SNMP system object identifier (default 1.3.6.1.4.1.9473.1.1 for\n"
                 "                     rova, .2 for zaz)\n"
                 "  --echo             send a status block back after each job\n"
                 "  --control PORT     accept commands as datagrams on 127.0.0.1:PORT\n"
                 "  --tcp-port N --control-port N --snmp-port N   other ports (default 9100, 3289, 161)\n"
                 "  --udp-echo PORT    a UDP port that sends every datagram back\n"
                 "  --receive-buffer N receive buffer of accepted connections in bytes (a few KiB, as printers)\n"
                 "  --quiet            log faults and connections only, not every request\n"
                 "%s\n",
                 CommandHelp());
    return why ? 2 : 0;
}

}  // namespace

// Reads all options first, then adds the printers, opens the control socket, starts the input
// thread and sleeps until Quit. Wrong usage returns 2, a failed start 1.
int main(int argc, char** argv) {
    PrinterConfig base;
    std::vector<uint32_t> addresses;
    uint32_t controlPort = 0;
    bool quiet = false;
    // Stores the value only when the whole text is a number within the limit, so options can be
    // read straight into the configuration. Base 0 accepts 0x10 as 16 and 010 as 8.
    auto number = [](const char* text, uint32_t limit, uint32_t* out) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text, &end, 0);
        // An empty text would otherwise pass as 0, because strtoull stops at its end at once.
        if (!*text || *end || v > limit || text[0] == '-') return false;
        *out = static_cast<uint32_t>(v);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Null for the last argument. The options without a value are handled before this is
        // tested, so --quiet may come last.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint32_t n = 0;
        if (a == "--help" || a == "-h") return Usage(nullptr);
        if (a == "--quiet") {
            quiet = true;
            continue;
        }
        if (a == "--echo") {
            base.echoStatus = true;
            continue;
        }
        if (a == "--read-past-capacity") {
            base.readPastCapacity = true;
            continue;
        }
        if (!v) return Usage(("missing value after " + a).c_str());
        // Steps over the value, which is used whatever it looks like: "--board --quiet" makes
        // "--quiet" the board text.
        ++i;
        if (a == "--family") {
            if (std::strcmp(v, "rova") == 0) base.family = Family::Rova;
            else if (std::strcmp(v, "zaz") == 0) base.family = Family::Zaz;
            else return Usage("--family is rova or zaz");
        } else if (a == "--address") {
            if (!ParseDotted(v, &n)) return Usage("bad --address");
            addresses.push_back(n);
        } else if (a == "--count") {
            // Needs an address before it, since back() on an empty list is undefined. The order of
            // these two options therefore matters.
            if (!number(v, 254, &n) || n == 0 || addresses.empty())
                return Usage("--count needs 1..254 after --address");
            const uint32_t first = addresses.back();
            for (uint32_t k = 1; k < n; ++k) addresses.push_back(first + k);
        } else if (a == "--capacity") {
            if (!number(v, 0xFFFFFFFFu, &base.capacity)) return Usage("bad --capacity");
        } else if (a == "--drain-rate") {
            if (!number(v, 0xFFFFFFFFu, &base.drainRate)) return Usage("bad --drain-rate");
        } else if (a == "--board") {
            base.board = v;
        } else if (a == "--level") {
            if (!number(v, 255, &n)) return Usage("bad --level");
            base.deviceInfoLevel = static_cast<uint8_t>(n);
        } else if (a == "--community") {
            base.community = v;
        } else if (a == "--sysdescr") {
            base.sysDescr = v;
        } else if (a == "--broadcast") {
            if (!ParseDotted(v, &base.broadcastAddress) || base.broadcastAddress == 0) return Usage("bad --broadcast");
        } else if (a == "--sysobjectid") {
            if (!printersim::snmp::ParseOid(v, &base.sysObjectId) || base.sysObjectId.size() < 2)
                return Usage("bad --sysobjectid (dotted numbers, as 1.3.6.1.4.1.9473.1.1)");
        } else if (a == "--control") {
            if (!number(v, 65535, &controlPort) || controlPort == 0) return Usage("bad --control");
        } else if (a == "--udp-echo") {
            if (!number(v, 65535, &n) || n == 0) return Usage("bad --udp-echo");
            base.udpEchoPort = static_cast<uint16_t>(n);
        } else if (a == "--receive-buffer") {
            if (!number(v, 1u << 30, &base.receiveBuffer)) return Usage("bad --receive-buffer");
        } else if (a == "--tcp-port" || a == "--control-port" || a == "--snmp-port") {
            if (!number(v, 65535, &n) || n == 0) return Usage(("bad " + a).c_str());
            (a == "--tcp-port"       ? base.tcpPort
             : a == "--control-port" ? base.controlPort
                                     : base.snmpPort) = static_cast<uint16_t>(n);
        } else {
            return Usage(("unknown option " + a).c_str());
        }
    }
    if (addresses.empty()) return Usage("no --address");

    Simulator sim;
    // Quiet mode goes by the wording of the log line, so these two phrases must stay the same as
    // where the lines are written. Set before the printers are added, so that their first lines
    // are logged too.
    sim.SetLogger([quiet](const std::string& line) {
        if (quiet &&
            (line.find(" control from ") != std::string::npos || line.find(" snmp from ") != std::string::npos))
            return;
        Print(line);
    });
    for (uint32_t address : addresses) {
        // Each printer gets a copy of the finished options. An option therefore holds for all of
        // them, even when it follows their --address.
        PrinterConfig c = base;
        c.address = address;
        std::string error;
        // One printer that cannot be added ends the program. No control or input thread is running
        // yet, so there is nothing to join.
        if (!sim.AddPrinter(c, &error)) {
            std::fprintf(stderr, "printer-sim: %s\n", error.c_str());
            return 1;
        }
    }

    std::thread control;
    // Set by main while the control thread polls it, hence atomic.
    std::atomic<bool> stopControl{false};
    if (controlPort != 0) {
        const plat::Socket s = plat::SocketOpenUdp();
        // Bound to the loopback address, 0x7F000001, so commands are taken from this machine only.
        if (s == plat::kInvalidSocket || plat::SocketBind(s, {0x7F000001u, static_cast<uint16_t>(controlPort)}) != 0) {
            std::fprintf(stderr, "printer-sim: cannot open control socket 127.0.0.1:%u (error %d)\n", controlPort,
                         plat::SocketLastError());
            return 1;
        }
        Print("control socket on 127.0.0.1:" + std::to_string(controlPort));
        // The thread gets its own copy of the socket handle and closes it after the loop. It holds
        // sim and the stop flag by reference, so main must join it before they go.
        control = std::thread([&sim, s, &stopControl] {
            std::vector<uint8_t> buffer(2048);
            while (!stopControl) {
                // Waits 200 ms at most, which bounds how long the thread needs to notice
                // stopControl when no datagram comes.
                if (plat::SocketWaitReadable(s, 200) != 1) continue;
                plat::SocketAddress from;
                const int64_t n = plat::SocketReceiveFrom(s, buffer.data(), buffer.size() - 1, &from);
                if (n <= 0) continue;
                // A datagram has no terminator, so the length sets the end. Line ends are then cut
                // off because send and on-connect take the raw rest of the line and add a newline
                // of their own.
                std::string line(buffer.begin(), buffer.begin() + n);
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                bool quit = false;
                const std::string answer = RunCommand(sim, line, &quit);
                Print("control socket: " + line + " -> " + answer);
                const std::string reply = answer + "\n";
                plat::SocketSendTo(s, reply.data(), reply.size(), from);
                // Comes after the reply, so the sender of "quit" is answered before the program
                // ends.
                if (quit) Quit();
            }
            plat::SocketClose(s);
        });
    }

    // Standard input: a thread of its own, so that "quit" on the control
    // socket ends the program while a read is still waiting.
    const bool haveControl = controlPort != 0;
    std::thread input([&sim, haveControl] {
        std::string line;
        while (std::getline(std::cin, line)) {
            bool quit = false;
            const std::string answer = RunCommand(sim, line, &quit);
            if (!answer.empty()) Print(answer);
            if (quit) break;
        }
        // With a control socket, plain end of input leaves the stream not good and the program
        // goes on, as when started with no terminal. A "quit" line ended by a newline leaves it
        // good and ends the program.
        if (!haveControl || std::cin.good()) Quit();  // end of input ends the program without a control socket
    });
    input.detach();

    {
        std::unique_lock<std::mutex> lock(g_quitLock);
        // The condition is tested before sleeping, so a quit that came earlier is not missed, and
        // again after each wake-up, which may be spurious.
        g_quitChanged.wait(lock, [] { return g_quit; });
    }
    // Must come before the join, which would otherwise wait for a loop that does not end. Joining
    // while sim still exists lets a command that is running finish on live printers.
    stopControl = true;
    if (control.joinable()) control.join();
    return 0;
}
