/*
 * Does the IPv4 arithmetic of a search and turns the user's choice and the interface list into a
 * plan. MakePlan clears the plan and hands it to one of three builders: a sweep of a named
 * network, a broadcast on a named interface, or a sweep of the interfaces' own networks. The
 * builders add their networks through AddScope, which drops duplicates. Two of them take an empty
 * scope list as failure, so they depend on the plan having been cleared first.
 */
#include "network.h"

#include <cstdio>

namespace discovery {

uint32_t PrefixMask(int prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    // For a /24 this is 1 << 8 = 256, less 1 = 0xFF, inverted 0xFFFFFF00. Prefixes 0 and 32 are
    // settled above; for 0 the shift would be by 32, which is undefined.
    return ~((1u << (32 - prefix)) - 1u);
}

Ipv4Network NetworkOf(uint32_t address, int prefix) { return Ipv4Network{address & PrefixMask(prefix), prefix}; }

// Only the tested address is masked, so network.address must already be free of host bits, as
// NetworkOf leaves it.
bool Contains(const Ipv4Network& network, uint32_t address) {
    return (address & PrefixMask(network.prefix)) == network.address;
}

bool Within(const Ipv4Network& inner, const Ipv4Network& outer) {
    return inner.prefix >= outer.prefix && Contains(outer, inner.address);
}

uint32_t BroadcastAddress(const Ipv4Network& network) { return network.address | ~PrefixMask(network.prefix); }

uint32_t FirstHost(const Ipv4Network& network) { return network.prefix >= 31 ? network.address : network.address + 1; }

uint32_t LastHost(const Ipv4Network& network) {
    const uint32_t last = BroadcastAddress(network);
    return network.prefix >= 31 ? last : last - 1;
}

// Both ends count, hence the + 1: a /24 gives 254, a /31 gives 2 and a /32 gives 1.
uint64_t HostCount(const Ipv4Network& network) {
    return static_cast<uint64_t>(LastHost(network)) - FirstHost(network) + 1;
}

namespace {

// Four decimal numbers 0..255 with dots, nothing else.
bool ParseDotted(const std::string& text, uint32_t* address) {
    uint32_t result = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        size_t start = i;
        uint32_t value = 0;
        // Stopping after three digits keeps value at 999 or less. In "1234.0.0.1" the 4 is left
        // over and fails the test for a dot.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
        }
        if (i == start || value > 255) return false;
        result = (result << 8) | value;
    }
    if (i != text.size()) return false;
    *address = result;
    return true;
}

}  // namespace

bool ParseNetwork(const std::string& text, Ipv4Network* network, std::string* error) {
    // Without a slash this is npos, and substr then takes the whole text.
    const size_t slash = text.find('/');
    uint32_t address = 0;
    if (!ParseDotted(text.substr(0, slash), &address)) {
        *error = "'" + text + "' is not a network (A.B.C.D/N, for example 192.168.1.0/24)";
        return false;
    }
    int prefix = 32;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        // The length and digit tests run before stoi, which would throw on text without a number.
        if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(bits) > 32) {
            *error = "'" + text + "': the prefix length after / is a number from 0 to 32";
            return false;
        }
        prefix = std::stoi(bits);
    }
    *network = NetworkOf(address, prefix);
    return true;
}

std::string FormatAddress(uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u, a & 255u);
    return text;
}

std::string FormatNetwork(const Ipv4Network& network) {
    return FormatAddress(network.address) + "/" + std::to_string(network.prefix);
}

namespace {

// Two interfaces on the same network yield one scope, which keeps the name of the first.
void AddScope(Plan* plan, const Scope& scope) {
    for (const Scope& s : plan->scopes) {
        if (s.network == scope.network && s.broadcast == scope.broadcast) return;
    }
    plan->scopes.push_back(scope);
}

bool SweepNetwork(const std::string& text, const std::vector<LocalInterface>& interfaces, Plan* plan,
                  std::string* error) {
    Ipv4Network network;
    if (!ParseNetwork(text, &network, error)) return false;
    if (network.prefix < kWidestSweepPrefix) {
        *error = FormatNetwork(network) + " is too wide: a sweep takes at most a /" +
                 std::to_string(kWidestSweepPrefix) + " (65534 addresses)";
        return false;
    }
    for (const LocalInterface& i : interfaces) {
        // The first interface that is up and holds the whole network gives the scope its name.
        // Loopback is not excluded here, unlike in the other two builders.
        if (i.up && Within(network, NetworkOf(i.address, i.prefix))) {
            AddScope(plan, Scope{network, false, i.name});
            return true;
        }
    }
    *error = FormatNetwork(network) +
             " is not on a network of this computer (no interface that is up has an address whose network holds it);"
             " discovery does not go through a router";
    return false;
}

bool BroadcastOn(const std::string& name, const std::vector<LocalInterface>& interfaces, Plan* plan,
                 std::string* error) {
    bool known = false;
    for (const LocalInterface& i : interfaces) {
        if (i.name != name && (i.otherName.empty() || i.otherName != name)) continue;
        // Set before the usability test, so that an unknown name and an unusable interface get
        // different errors.
        known = true;
        // A /31 or /32 has no separate broadcast address to ask.
        if (!i.up || i.loopback || i.prefix >= 31) continue;
        AddScope(plan, Scope{NetworkOf(i.address, i.prefix), true, i.name});
    }
    if (!known) {
        *error = "no interface '" + name + "' with an IPv4 address";
        return false;
    }
    if (plan->scopes.empty()) {
        *error = "the interface '" + name + "' is down, loopback or has no broadcast address";
        return false;
    }
    return true;
}

bool SweepInterfaces(const std::vector<LocalInterface>& interfaces, Plan* plan, std::string* error) {
    for (const LocalInterface& i : interfaces) {
        // A /32 holds nothing but this computer's own address.
        if (!i.up || i.loopback || i.prefix >= 32) continue;
        Ipv4Network network = NetworkOf(i.address, i.prefix);
        if (network.prefix < kDefaultSweepPrefix) {
            const Ipv4Network narrowed = NetworkOf(i.address, kDefaultSweepPrefix);
            plan->notes.push_back(i.name + ": only " + FormatNetwork(narrowed) + " of " + FormatNetwork(network) +
                                  " is swept (--network sweeps more)");
            network = narrowed;
        }
        AddScope(plan, Scope{network, false, i.name});
    }
    if (plan->scopes.empty()) {
        *error = "this computer has no IPv4 network to search besides loopback (--network chooses one)";
        return false;
    }
    return true;
}

}  // namespace

bool MakePlan(const std::string& network, const std::string& interfaceName,
              const std::vector<LocalInterface>& interfaces, Plan* plan, std::string* error) {
    *plan = Plan();
    if (!network.empty() && !interfaceName.empty()) {
        *error = "--network and --interface exclude each other";
        return false;
    }
    if (!network.empty()) return SweepNetwork(network, interfaces, plan, error);
    if (!interfaceName.empty()) return BroadcastOn(interfaceName, interfaces, plan, error);
    return SweepInterfaces(interfaces, plan, error);
}

}  // namespace discovery
