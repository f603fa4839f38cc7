// Packet filters for a silent outage: every packet to and from one printer
// address is dropped by nftables, so that connects and requests get no answer
// at all. Only inside the test network namespace (PRINTER_SIM_NETNS=1 from
// scripts/netns-run.sh): outside it a rule would change the computer's own
// firewall.
#pragma once

#include <cstdint>
#include <string>

namespace printersim {
namespace nftables {

// Inside the test namespace with a working nft command (checked once).
bool Usable();

// Adds (or removes) the rules that drop the address's packets.
bool DropAddress(uint32_t address, std::string* error);
bool UndropAddress(uint32_t address, std::string* error);

}  // namespace nftables
}  // namespace printersim
