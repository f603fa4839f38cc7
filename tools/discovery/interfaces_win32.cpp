// The adapters' IPv4 addresses from GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "network.h"

namespace discovery {

namespace {

// Converts in two calls: the first measures, the second writes. With a length of -1 the count
// includes the terminating zero, so 1 means empty text and 0 a failure; both give an empty string.
std::string Narrow(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], n, nullptr, nullptr);
    // Drops the terminating zero that the conversion wrote into the string.
    narrow.resize(static_cast<size_t>(n - 1));
    return narrow;
}

}  // namespace

bool ListInterfaces(std::vector<LocalInterface>* interfaces, std::string* error) {
    interfaces->clear();
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // This starting value lets the loop run its first round.
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few rounds settle it.
    for (int round = 0; round < 4 && r == ERROR_BUFFER_OVERFLOW; ++round) {
        // On overflow the call stores the size it needs in size, and the next round grows the
        // buffer to it.
        buffer.resize(size);
        r = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                 &size);
    }
    // No addresses at all is a success with an empty list, not an error.
    if (r == ERROR_NO_DATA) return true;
    if (r != NO_ERROR) {
        *error = "cannot list the network adapters (error " + std::to_string(r) + ")";
        return false;
    }
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        // An adapter with two IPv4 addresses gives two entries with the same names.
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET) continue;
            LocalInterface i;
            i.name = Narrow(a->FriendlyName);
            i.otherName = a->AdapterName != nullptr ? a->AdapterName : "";
            i.address = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
            // The field is a byte that can exceed 32; such a value is treated as a /32.
            i.prefix = u->OnLinkPrefixLength <= 32 ? static_cast<int>(u->OnLinkPrefixLength) : 32;
            i.up = a->OperStatus == IfOperStatusUp;
            i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            interfaces->push_back(i);
        }
    }
    return true;
}

}  // namespace discovery
