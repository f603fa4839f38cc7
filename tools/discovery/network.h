// IPv4 networks, this computer's interfaces, and the plan of a search:
// which addresses are asked, and where replies may come from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace discovery {

// An IPv4 network in host byte order; address holds no host bits.
struct Ipv4Network {
    uint32_t address = 0;
    int prefix = 32;
    bool operator==(const Ipv4Network& o) const { return address == o.address && prefix == o.prefix; }
};

uint32_t PrefixMask(int prefix);
Ipv4Network NetworkOf(uint32_t address, int prefix);
bool Contains(const Ipv4Network& network, uint32_t address);
// True when all of inner lies inside outer.
bool Within(const Ipv4Network& inner, const Ipv4Network& outer);
uint32_t BroadcastAddress(const Ipv4Network& network);
// The addresses a sweep asks: every address of a /31 or /32, else all but
// the network's own address and its broadcast address.
uint32_t FirstHost(const Ipv4Network& network);
uint32_t LastHost(const Ipv4Network& network);
uint64_t HostCount(const Ipv4Network& network);

// "A.B.C.D/N" (N 0..32) or "A.B.C.D" (a /32). Host bits are cleared:
// 10.77.0.5/24 is 10.77.0.0/24. False with a reason for anything else.
bool ParseNetwork(const std::string& text, Ipv4Network* network, std::string* error);
std::string FormatAddress(uint32_t address);
std::string FormatNetwork(const Ipv4Network& network);

// One IPv4 address of one of this computer's interfaces.
struct LocalInterface {
    std::string name;       // as the system shows it (Windows: the friendly name)
    std::string otherName;  // Windows: the adapter's own name; else empty
    uint32_t address = 0;
    int prefix = 32;
    bool up = false;
    bool loopback = false;
};

// This computer's IPv4 interface addresses; false with a reason when the
// system cannot list them.
bool ListInterfaces(std::vector<LocalInterface>* interfaces, std::string* error);

// One network of a search: swept address by address, or asked once through
// its broadcast address. Replies count only from addresses inside it.
struct Scope {
    Ipv4Network network;
    bool broadcast = false;
    std::string interfaceName;  // the interface the network is on
};

struct Plan {
    std::vector<Scope> scopes;
    std::vector<std::string> notes;  // what the plan narrowed or left out, for the user
};

// Widest network a sweep takes: 65,534 addresses.
constexpr int kWidestSweepPrefix = 16;
// Without a choice of the user, wider networks of the interfaces are swept
// only in the /24 around this computer's own address.
constexpr int kDefaultSweepPrefix = 24;

// The plan for --network (a sweep of it), --interface (a broadcast on it)
// or neither (a sweep of each network of the interfaces that are up, not
// loopback). A network must lie inside a network of an interface that is
// up: a search never goes through a router. False with a reason.
bool MakePlan(const std::string& network, const std::string& interfaceName,
              const std::vector<LocalInterface>& interfaces, Plan* plan, std::string* error);

}  // namespace discovery
