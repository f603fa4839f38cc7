// The interfaces' IPv4 addresses from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "network.h"

namespace discovery {

namespace {

// Counts the leading one bits of a host-order mask and stops at the first zero: 0xFFFFFF00 gives
// 24, 0 gives 0. The test against 32 comes first because a shift by 32 is undefined.
int PrefixOf(uint32_t mask) {
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0) ++prefix;
    return prefix;
}

}  // namespace

bool ListInterfaces(std::vector<LocalInterface>* interfaces, std::string* error) {
    interfaces->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        *error = std::string("cannot list the network interfaces: ") + std::strerror(errno);
        return false;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // getifaddrs also lists entries with no address or of another family; they must go before
        // the casts to sockaddr_in.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        LocalInterface i;
        i.name = a->ifa_name != nullptr ? a->ifa_name : "";
        i.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        // Without a netmask the address counts as a /32, a network of its own.
        const uint32_t mask = a->ifa_netmask != nullptr
                                  ? ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)
                                  : 0xFFFFFFFFu;
        i.prefix = PrefixOf(mask);
        i.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
        i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        interfaces->push_back(i);
    }
    // The names were copied into strings, so the list can go.
    freeifaddrs(list);
    return true;
}

}  // namespace discovery
