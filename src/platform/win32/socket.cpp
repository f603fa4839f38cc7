// Winsock 2 behind the platform contract. Levels, names and error numbers
// are Winsock's own, so most calls pass straight through; waits use select(),
// which on Windows has no descriptor-number limit (FD_SETSIZE counts sockets).
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <mutex>
#include <new>
#include <vector>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace plat {

namespace {

// The socket library is started at most once per process; a failed start is
// tried again by the next caller.
std::mutex g_startLock;
bool g_started = false;

int Fail() { return -1; }  // WSAGetLastError already holds the reason

int Fail(int winsockError) {
    WSASetLastError(winsockError);
    return -1;
}

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

sockaddr_in ToNative(const SocketAddress& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.address);
    sa.sin_port = htons(a.port);
    return sa;
}

SocketAddress FromNative(const sockaddr_in& sa) {
    SocketAddress a;
    a.address = ntohl(sa.sin_addr.s_addr);
    a.port = ntohs(sa.sin_port);
    return a;
}

timeval ToTimeval(uint32_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(ms / 1000u);
    tv.tv_usec = static_cast<long>((ms % 1000u) * 1000u);
    return tv;
}

// select() on one socket; kInfinite waits without limit.
int WaitOne(Socket s, bool write, uint32_t timeoutMs) {
    if (s == kInvalidSocket) return Fail(WSAENOTSOCK);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Native(s), &set);
    fd_set except;
    FD_ZERO(&except);
    FD_SET(Native(s), &except);
    timeval tv = ToTimeval(timeoutMs);
    // A failed non-blocking connect shows up in the exception set only, so
    // only a write wait uses it; a closed or reset connection shows as
    // readable. A read wait that also named the socket in the exception set
    // made Wine 8's server fail an assertion and exit now and then (a
    // TCP socket drained after its sending side was shut down).
    const int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, write ? &except : nullptr,
                           timeoutMs == kInfinite ? nullptr : &tv);
    if (r == SOCKET_ERROR) return Fail();
    return r > 0 ? 1 : 0;
}

}  // namespace

int SocketStartup() {
    std::lock_guard<std::mutex> guard(g_startLock);
    if (g_started) return 0;
    WSADATA data;
    const int result = ::WSAStartup(MAKEWORD(2, 0), &data);
    if (result == 0) g_started = true;
    return result;
}

int SocketLastError() { return ::WSAGetLastError(); }

Socket SocketOpenTcp() {
    SocketStartup();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

Socket SocketOpenUdp() {
    SocketStartup();
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    // WSAECONNRESET on recvfrom is ignored here by switching it off: Windows
    // turns an ICMP "port unreachable" for an earlier datagram into that
    // error on a later recvfrom of an unconnected socket. For request/reply
    // traffic the error answers no request in particular (often one that
    // already timed out), yet it would fail the current one and cost a
    // socket reopen and an error event. POSIX systems do not report it on
    // unconnected sockets either, so both platforms now end such a request
    // by its time-out. Best effort: where the control is missing, the
    // default behaviour stays and the caller's repair path handles it.
    BOOL report = FALSE;
    DWORD returned = 0;
    const int savedError = ::WSAGetLastError();
    if (::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) != 0)
        ::WSASetLastError(savedError);
    return static_cast<Socket>(s);
}

int SocketClose(Socket s) { return ::closesocket(Native(s)) == 0 ? 0 : Fail(); }

int SocketShutdown(Socket s, ShutdownHow how) {
    const int native = how == ShutdownHow::Receive ? SD_RECEIVE : how == ShutdownHow::Send ? SD_SEND : SD_BOTH;
    return ::shutdown(Native(s), native) == 0 ? 0 : Fail();
}

int SocketSetOptionInt(Socket s, int level, int name, int value) {
    const int r = ::setsockopt(Native(s), level, name, reinterpret_cast<const char*>(&value), sizeof value);
    return r == 0 ? 0 : Fail();
}

int SocketSetLinger(Socket s, bool on, uint16_t seconds) {
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    const int r = ::setsockopt(Native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    return r == 0 ? 0 : Fail();
}

int SocketSendQueue(Socket, SendQueue*) {
    // SIO_TCP_INFO (Windows 10 1703 and later) reports BytesInFlight, the
    // bytes sent on the wire and not acknowledged; bytes still waiting in
    // Winsock's send buffer are not in it, so it cannot tell accepted bytes
    // from delivered ones. Wine 8 does not answer the request at all
    // (WSAEOPNOTSUPP, measured). Windows keeps the small send buffer instead.
    ::WSASetLastError(WSAEOPNOTSUPP);
    return -1;
}

int SocketSetNonBlocking(Socket s, bool on) {
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(Native(s), FIONBIO, &mode) == 0 ? 0 : Fail();
}

int SocketBind(Socket s, const SocketAddress& local) {
    const sockaddr_in sa = ToNative(local);
    return ::bind(Native(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : Fail();
}

int SocketListen(Socket s, int backlog) { return ::listen(Native(s), backlog) == 0 ? 0 : Fail(); }

Socket SocketAccept(Socket s, SocketAddress* peer) {
    sockaddr_in sa{};
    int len = sizeof sa;
    const SOCKET a = ::accept(Native(s), reinterpret_cast<sockaddr*>(&sa), &len);
    if (a == INVALID_SOCKET) return kInvalidSocket;
    if (peer) *peer = FromNative(sa);
    return static_cast<Socket>(a);
}

int SocketConnect(Socket s, const SocketAddress& remote) {
    const sockaddr_in sa = ToNative(remote);
    return ::connect(Native(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : Fail();
}

int SocketPendingError(Socket s) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return Fail();
    return err;
}

int SocketGetName(Socket s, SocketAddress* local) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(Native(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Fail();
    if (local) *local = FromNative(sa);
    return 0;
}

int SocketGetPeerName(Socket s, SocketAddress* remote) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getpeername(Native(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Fail();
    if (remote) *remote = FromNative(sa);
    return 0;
}

int SocketWaitReadable(Socket s, uint32_t timeoutMs) { return WaitOne(s, false, timeoutMs); }
int SocketWaitWritable(Socket s, uint32_t timeoutMs) { return WaitOne(s, true, timeoutMs); }

int SocketPoll(SocketPollEntry* entries, size_t count, uint32_t timeoutMs) {
    if (!entries && count != 0) return Fail(WSAEFAULT);
    if (count > FD_SETSIZE) return Fail(WSAEINVAL);
    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    for (size_t i = 0; i < count; ++i) {
        const SOCKET n = Native(entries[i].socket);
        if (entries[i].wantRead) FD_SET(n, &readSet);
        if (entries[i].wantWrite) FD_SET(n, &writeSet);
        FD_SET(n, &exceptSet);
    }
    if (count == 0) {
        // select() refuses empty sets on Windows.
        ::Sleep(timeoutMs);
        return 0;
    }
    timeval tv = ToTimeval(timeoutMs);
    const int r = ::select(0, &readSet, &writeSet, &exceptSet, timeoutMs == kInfinite ? nullptr : &tv);
    if (r == SOCKET_ERROR) return Fail();
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        const SOCKET n = Native(entries[i].socket);
        entries[i].readable = FD_ISSET(n, &readSet) != 0;
        entries[i].writable = FD_ISSET(n, &writeSet) != 0;
        entries[i].failed = FD_ISSET(n, &exceptSet) != 0;
        if (entries[i].readable || entries[i].writable || entries[i].failed) ++ready;
    }
    return ready;
}

struct WakerObject {
    SOCKET socket = INVALID_SOCKET;
    sockaddr_in self{};
};

// A non-blocking datagram socket on 127.0.0.1 that a signal sends one byte
// to: select watches it beside the socket being waited on.
Waker WakerCreate() {
    if (SocketStartup() != 0) return nullptr;
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return nullptr;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        const int e = ::WSAGetLastError();
        ::closesocket(s);
        ::WSASetLastError(e);
        return nullptr;
    }
    auto* waker = new (std::nothrow) WakerObject;
    if (waker == nullptr) {
        ::closesocket(s);
        return nullptr;
    }
    waker->socket = s;
    waker->self = sa;
    return waker;
}

void WakerClose(Waker waker) {
    if (waker == nullptr) return;
    ::closesocket(waker->socket);
    delete waker;
}

void WakerSignal(Waker waker) {
    if (waker == nullptr) return;
    const int saved = ::WSAGetLastError();
    const char byte = 1;
    // A full buffer means the waker is signalled already.
    ::sendto(waker->socket, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&waker->self), sizeof waker->self);
    ::WSASetLastError(saved);
}

void WakerClear(Waker waker) {
    if (waker == nullptr) return;
    const int saved = ::WSAGetLastError();
    char buffer[64];
    while (::recv(waker->socket, buffer, sizeof buffer, 0) != SOCKET_ERROR) {
    }
    ::WSASetLastError(saved);
}

int SocketWaitReadableOrWoken(Socket s, Waker waker, uint32_t timeoutMs) {
    if (waker == nullptr) return SocketWaitReadable(s, timeoutMs);
    if (s == kInvalidSocket) return Fail(WSAENOTSOCK);
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(Native(s), &readSet);
    FD_SET(waker->socket, &readSet);
    timeval tv = ToTimeval(timeoutMs);
    const int r = ::select(0, &readSet, nullptr, nullptr, timeoutMs == kInfinite ? nullptr : &tv);
    if (r == SOCKET_ERROR) return Fail();
    if (r == 0) return 0;
    if (FD_ISSET(Native(s), &readSet)) return 1;
    return 2;
}

// dontWait: Winsock has no per-call flag. The call is refused with
// WSAEWOULDBLOCK unless a zero-time select finds the socket ready. That is
// exact for receives; a send on a socket in blocking mode may still wait for
// buffer space after the check, so callers that must never block put the
// socket in non-blocking mode (SocketSetNonBlocking), as the TCP channel does.
// The same holds for the datagram calls below.
int64_t SocketSend(Socket s, const void* data, size_t length, bool dontWait) {
    if (dontWait) {
        const int ready = WaitOne(s, true, 0);
        if (ready < 0) return -1;
        if (ready == 0) return Fail(WSAEWOULDBLOCK);
    }
    const int len = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    const int n = ::send(Native(s), static_cast<const char*>(data), len, 0);
    return n == SOCKET_ERROR ? Fail() : n;
}

int64_t SocketReceive(Socket s, void* buffer, size_t length, bool dontWait) {
    if (dontWait) {
        const int ready = WaitOne(s, false, 0);
        if (ready < 0) return -1;
        if (ready == 0) return Fail(WSAEWOULDBLOCK);
    }
    const int len = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    const int n = ::recv(Native(s), static_cast<char*>(buffer), len, 0);
    return n == SOCKET_ERROR ? Fail() : n;
}

int64_t SocketSendTo(Socket s, const void* data, size_t length, const SocketAddress& to, bool dontWait) {
    if (dontWait) {
        const int ready = WaitOne(s, true, 0);
        if (ready < 0) return -1;
        if (ready == 0) return Fail(WSAEWOULDBLOCK);
    }
    const sockaddr_in sa = ToNative(to);
    const int len = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    const int n = ::sendto(Native(s), static_cast<const char*>(data), len, 0, reinterpret_cast<const sockaddr*>(&sa),
                           sizeof sa);
    return n == SOCKET_ERROR ? Fail() : n;
}

int64_t SocketReceiveFrom(Socket s, void* buffer, size_t length, SocketAddress* from, bool dontWait) {
    if (dontWait) {
        const int ready = WaitOne(s, false, 0);
        if (ready < 0) return -1;
        if (ready == 0) return Fail(WSAEWOULDBLOCK);
    }
    sockaddr_in sa{};
    int fromLen = sizeof sa;
    const int len = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    const int n = ::recvfrom(Native(s), static_cast<char*>(buffer), len, 0, reinterpret_cast<sockaddr*>(&sa), &fromLen);
    if (from) *from = FromNative(sa);
    return n == SOCKET_ERROR ? Fail() : n;
}

namespace {

// Appends a to the list unless it is there already; false when the list is full.
bool AddAddress(uint32_t a, uint32_t* addresses, size_t capacity, size_t* n) {
    for (size_t i = 0; i < *n; ++i) {
        if (addresses[i] == a) return true;
    }
    if (*n == capacity) return false;
    addresses[(*n)++] = a;
    return true;
}

// The IPv4 unicast addresses of the adapters that are up. The resolver's
// answer for the host name is not enough on its own: a hosts file or a
// resolver that does not treat its own name specially (Wine hands the name
// to the host system's resolver, which on Debian answers 127.0.1.1) gives
// only loopback addresses, and a printer's connection table would then never
// name this computer. False when the adapters cannot be listed.
bool AdapterAddresses(uint32_t* addresses, size_t capacity, size_t* n) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buffer;
    ULONG size = 16 * 1024;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few rounds settle it.
    for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
        try {
            buffer.assign(size, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        r = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                   &size);
    }
    if (r == ERROR_NO_DATA) return true;
    if (r != NO_ERROR) return false;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET) continue;
            const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
            if (!AddAddress(a, addresses, capacity, n)) return true;
        }
    }
    return true;
}

// The addresses the host name resolves to.
bool HostNameAddresses(uint32_t* addresses, size_t capacity, size_t* n) {
    char name[256];
    if (::gethostname(name, sizeof name) != 0) return false;
    name[sizeof name - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
    for (addrinfo* it = list; it; it = it->ai_next) {
        if (it->ai_family != AF_INET || !it->ai_addr) continue;
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr);
        if (!AddAddress(a, addresses, capacity, n)) break;
    }
    ::freeaddrinfo(list);
    return true;
}

}  // namespace

// The adapters' addresses first, then any further ones the host name
// resolves to; true when either source could be read.
bool LocalAddresses(uint32_t* addresses, size_t capacity, size_t* count) {
    if (count) *count = 0;
    if (!addresses) capacity = 0;
    if (SocketStartup() != 0) return false;
    size_t n = 0;
    const bool adapters = AdapterAddresses(addresses, capacity, &n);
    const bool named = HostNameAddresses(addresses, capacity, &n);
    if (count) *count = n;
    return adapters || named;
}

namespace {

// The IP helper's table already numbers states as tcpConnState
// (MIB_TCP_STATE_CLOSED 1 ... MIB_TCP_STATE_DELETE_TCB 12).
int StateFromTable(DWORD state) { return state >= 1 && state <= 12 ? static_cast<int>(state) : tcpstate::kClosed; }

}  // namespace

// The IP helper's IPv4 TCP table; addresses in network order, ports in
// network order in the low 16 bits.
int TcpConnectionState(const SocketAddress& local, const SocketAddress& remote) {
    std::vector<unsigned char> buffer;
    ULONG size = 16 * 1024;
    DWORD r = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the two calls; a few rounds settle it.
    for (int attempt = 0; attempt < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        try {
            buffer.assign(size, 0);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        r = ::GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
    }
    if (r == ERROR_NO_DATA) return 0;
    if (r != NO_ERROR) return -1;
    const MIB_TCPTABLE* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    int state = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        if (ntohl(row.dwLocalAddr) != local.address || ntohs(static_cast<u_short>(row.dwLocalPort)) != local.port)
            continue;
        if (ntohl(row.dwRemoteAddr) != remote.address || ntohs(static_cast<u_short>(row.dwRemotePort)) != remote.port)
            continue;
        state = StateFromTable(row.dwState);
        // Several sockets can share a pair (one in time-wait, a new one
        // established): an established one wins.
        if (state == tcpstate::kEstablished) break;
    }
    return state;
}

}  // namespace plat
