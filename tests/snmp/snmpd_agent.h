// net-snmp's agent (snmpd) as a test peer on one address, port 161.
// Community "vantor", and a system description of the test's choice.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/socket.h"
#include "support/wait_until.h"

namespace snmptest {

class SnmpdAgent {
public:
    SnmpdAgent() = default;
    SnmpdAgent(const SnmpdAgent&) = delete;
    SnmpdAgent& operator=(const SnmpdAgent&) = delete;
    ~SnmpdAgent() { Stop(); }

    // Starts the agent on address; empty when it runs, otherwise why not
    // (a reason to skip the test).
    std::string Start(uint32_t address, const std::string& description) {
        const std::string dotted = plat::FormatDottedAddress(address);
        std::error_code ec;
        folder_ = std::filesystem::temp_directory_path(ec) / ("marvane-snmpd-" + dotted);
        std::filesystem::remove_all(folder_, ec);
        std::filesystem::create_directories(folder_ / "persist", ec);
        std::ofstream(folder_ / "snmpd.conf") << "rocommunity vantor 127.0.0.0/8\nsysDescr " << description << "\n";
        // snmpd runs as this process's user; it reads the TCP table from
        // /proc/net/tcp and needs the right to bind port 161. It detaches
        // once its port is open and exits with 1 when it cannot open it.
        const std::string command = "SNMP_PERSISTENT_DIR='" + (folder_ / "persist").string() +
                                    "' MIBS= /usr/sbin/snmpd -C -c '" + (folder_ / "snmpd.conf").string() + "' -Lf '" +
                                    (folder_ / "snmpd.log").string() + "' -p '" + (folder_ / "snmpd.pid").string() +
                                    "' -M /dev/null udp:" + dotted + ":161 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return "snmpd could not be started on " + dotted + ":161 (not installed, or no right to bind port 161)";
        started_ = true;
        // The detached agent writes its process id a moment later.
        testsupport::WaitUntil([&] { return Pid() > 0; }, std::chrono::seconds(2));
        if (Pid() <= 0) return "snmpd wrote no process id";
        return std::string();
    }

    void Stop() {
        if (started_) testsupport::WaitUntil([&] { return Pid() > 0; }, std::chrono::seconds(2));
        if (pid_ > 0) std::system(("kill " + std::to_string(pid_)).c_str());
        started_ = false;
        pid_ = 0;
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }

private:
    long Pid() {
        if (pid_ <= 0) std::ifstream(folder_ / "snmpd.pid") >> pid_;
        return pid_;
    }

    std::filesystem::path folder_;
    long pid_ = 0;
    bool started_ = false;
};

}  // namespace snmptest
