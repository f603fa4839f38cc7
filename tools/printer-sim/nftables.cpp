/*
 * Each printer address gets an nftables table of its own, so that one address can be silenced and
 * freed without touching the rules of another. DropAddress and UndropAddress first ask Usable,
 * then build a script and hand it to Run, which pipes it into an nft process and turns the exit
 * status into true or false. Addresses come in host order.
 */
#include "nftables.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace printersim {
namespace nftables {

namespace {

std::string TableName(uint32_t address) {
    char name[32];
    std::snprintf(name, sizeof name, "printer_sim_%08x", address);
    return name;
}

std::string Dotted(uint32_t a) {
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return b;
}

// Runs nft with the script on its standard input; its messages go to error.
bool Run(const std::string& script, std::string* error) {
    FILE* nft = popen("nft -f - 2>&1 >/dev/null", "w");
    if (!nft) {
        if (error) *error = "cannot start nft";
        return false;
    }
    std::fwrite(script.data(), 1, script.size(), nft);
    const int status = pclose(nft);
    if (status != 0) {
        if (error) *error = "nft failed (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool Usable() {
    static std::once_flag once;
    static bool usable = false;
    std::call_once(once, [] {
        const char* inside = std::getenv("PRINTER_SIM_NETNS");
        if (!inside || std::strcmp(inside, "1") != 0) return;
        usable = std::system("nft list tables >/dev/null 2>&1") == 0;
    });
    return usable;
}

bool DropAddress(uint32_t address, std::string* error) {
    if (!Usable()) {
        if (error) *error = "nftables cannot be used here";
        return false;
    }
    // Both chains accept by default and drop on a match, so traffic between other addresses still
    // passes.
    const std::string t = TableName(address), a = Dotted(address);
    // clang-format off
    return Run("table ip " + t + " {\n"
               "  chain input { type filter hook input priority 0; policy accept; ip daddr " + a + " drop; }\n"
               "  chain output { type filter hook output priority 0; policy accept; ip saddr " + a + " drop; }\n"
               "}\n",
               error);
    // clang-format on
}

bool UndropAddress(uint32_t address, std::string* error) {
    if (!Usable()) return false;
    // Deleting the table takes its chains and rules with it.
    return Run("delete table ip " + TableName(address) + "\n", error);
}

}  // namespace nftables
}  // namespace printersim
