// POSIX sockets behind the platform contract: errno values are turned into
// Winsock numbers at this boundary, option levels and names are taken as
// Winsock values and mapped to the native ones, waits use poll().
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace plat {

namespace {

// The last error of this thread in Winsock numbering. Errors found by this
// layer itself (bad arguments) are stored here too, so that callers always
// read one place.
thread_local int t_lastError = 0;

int MapErrno(int e) {
    switch (e) {
    case 0: return 0;
    case EINTR: return sockerr::kInterrupted;
    case EBADF: return sockerr::kBadFile;
    case EACCES:
    case EPERM: return sockerr::kAccess;
    case EFAULT: return sockerr::kFault;
    case EINVAL: return sockerr::kInvalid;
    case EMFILE:
    case ENFILE: return sockerr::kTooManyOpen;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return sockerr::kWouldBlock;
    case EINPROGRESS: return sockerr::kInProgress;
    case EALREADY: return sockerr::kAlready;
    case ENOTSOCK: return sockerr::kNotSocket;
    case EMSGSIZE: return sockerr::kMessageSize;
    case ENOPROTOOPT: return sockerr::kNoProtoOpt;
    case EADDRINUSE: return sockerr::kAddressInUse;
    case EADDRNOTAVAIL: return sockerr::kAddressNotAvailable;
    case ENETDOWN: return sockerr::kNetworkDown;
    case ENETUNREACH: return sockerr::kNetworkUnreachable;
    case ECONNABORTED: return sockerr::kConnectionAborted;
    case ECONNRESET: return sockerr::kConnectionReset;
    case ENOBUFS:
    case ENOMEM: return sockerr::kNoBuffers;
    case EISCONN: return sockerr::kIsConnected;
    case ENOTCONN: return sockerr::kNotConnected;
    // Linux reports EPIPE on a stream whose peer has gone (after a reset)
    // where Winsock reports the reset itself.
    case EPIPE: return sockerr::kConnectionReset;
    case ESHUTDOWN: return sockerr::kShutdown;
    case ETIMEDOUT: return sockerr::kTimedOut;
    case ECONNREFUSED: return sockerr::kConnectionRefused;
    case EHOSTDOWN: return sockerr::kHostDown;
    case EHOSTUNREACH: return sockerr::kHostUnreachable;
    default: return sockerr::kInvalid;
    }
}

// Records errno as the thread's last socket error; returns -1 for chaining.
int Fail() {
    t_lastError = MapErrno(errno);
    return -1;
}

int Fail(int winsockError) {
    t_lastError = winsockError;
    return -1;
}

bool ValidFd(Socket s) { return s != kInvalidSocket && s <= static_cast<Socket>(INT32_MAX); }
int Fd(Socket s) { return static_cast<int>(s); }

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

// Maps a Winsock level/name pair to the native pair; false when unknown.
bool MapOption(int level, int name, int* nativeLevel, int* nativeName) {
    if (level == sockopt::kSolSocket) {
        *nativeLevel = SOL_SOCKET;
        switch (name) {
        case sockopt::kReuseAddr: *nativeName = SO_REUSEADDR; return true;
        case sockopt::kKeepAlive: *nativeName = SO_KEEPALIVE; return true;
        case sockopt::kBroadcast: *nativeName = SO_BROADCAST; return true;
        case sockopt::kSendBuffer: *nativeName = SO_SNDBUF; return true;
        case sockopt::kReceiveBuffer: *nativeName = SO_RCVBUF; return true;
        default: return false;
        }
    }
    if (level == sockopt::kIpProtoTcp) {
        *nativeLevel = IPPROTO_TCP;
        if (name == sockopt::kTcpNoDelay) {
            *nativeName = TCP_NODELAY;
            return true;
        }
    }
    return false;
}

// Milliseconds since an arbitrary start, for re-arming interrupted polls.
uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// poll() with EINTR retried on the time left.
int PollRetry(pollfd* fds, nfds_t count, uint32_t timeoutMs) {
    const uint64_t start = NowMs();
    for (;;) {
        int wait = -1;
        if (timeoutMs != kInfinite) {
            const uint64_t elapsed = NowMs() - start;
            wait = elapsed >= timeoutMs ? 0 : static_cast<int>(timeoutMs - elapsed);
        }
        const int r = ::poll(fds, count, wait);
        if (r >= 0) return r;
        if (errno != EINTR) return Fail();
    }
}

int WaitOne(Socket s, short events, uint32_t timeoutMs) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    pollfd p{Fd(s), events, 0};
    const int r = PollRetry(&p, 1, timeoutMs);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) return Fail(sockerr::kNotSocket);
    // An error or hang-up counts as ready: the next call on the socket
    // reports what happened, as it does after select() on Windows.
    return 1;
}

}  // namespace

int SocketStartup() { return 0; }

int SocketLastError() { return t_lastError; }

static Socket OpenSocket(int type, int protocol) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        Fail();
        return kInvalidSocket;
    }
    return static_cast<Socket>(fd);
}

Socket SocketOpenTcp() { return OpenSocket(SOCK_STREAM, IPPROTO_TCP); }
Socket SocketOpenUdp() { return OpenSocket(SOCK_DGRAM, IPPROTO_UDP); }

int SocketClose(Socket s) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    // close() must not be retried after EINTR on Linux: the descriptor is
    // already released and may belong to another thread by now.
    if (::close(Fd(s)) != 0 && errno != EINTR) return Fail();
    return 0;
}

int SocketShutdown(Socket s, ShutdownHow how) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    const int native = how == ShutdownHow::Receive ? SHUT_RD : how == ShutdownHow::Send ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(Fd(s), native) != 0) return Fail();
    return 0;
}

int SocketSetOptionInt(Socket s, int level, int name, int value) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    int nativeLevel = 0, nativeName = 0;
    if (level == sockopt::kSolSocket && (name == sockopt::kSendTimeout || name == sockopt::kReceiveTimeout)) {
        // Winsock takes these as a DWORD of milliseconds.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(static_cast<uint32_t>(value) / 1000u);
        tv.tv_usec = static_cast<suseconds_t>((static_cast<uint32_t>(value) % 1000u) * 1000u);
        const int n = name == sockopt::kSendTimeout ? SO_SNDTIMEO : SO_RCVTIMEO;
        if (::setsockopt(Fd(s), SOL_SOCKET, n, &tv, sizeof tv) != 0) return Fail();
        return 0;
    }
    if (!MapOption(level, name, &nativeLevel, &nativeName)) {
        // As Winsock: an unknown level is an invalid argument, an unknown
        // option of a known level is "no such option".
        const bool knownLevel = level == sockopt::kSolSocket || level == sockopt::kIpProtoTcp;
        return Fail(knownLevel ? sockerr::kNoProtoOpt : sockerr::kInvalid);
    }
    if (::setsockopt(Fd(s), nativeLevel, nativeName, &value, sizeof value) != 0) return Fail();
    return 0;
}

int SocketSetLinger(Socket s, bool on, uint16_t seconds) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    if (::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return Fail();
    return 0;
}

int SocketSendQueue(Socket s, SendQueue* queue) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    if (queue == nullptr) return Fail(sockerr::kFault);
    // SIOCOUTQ is the send queue from the oldest unacknowledged byte on
    // (write_seq - snd_una), SIOCOUTQNSD its part not sent yet (write_seq -
    // snd_nxt); TCP_INFO's tcpi_unacked counts segments, not bytes.
    int queued = 0, unsent = 0;
    if (::ioctl(Fd(s), SIOCOUTQ, &queued) != 0 || ::ioctl(Fd(s), SIOCOUTQNSD, &unsent) != 0) return Fail();
    queue->unacknowledged = queued > 0 ? static_cast<uint64_t>(queued) : 0;
    queue->unsent = unsent > 0 ? static_cast<uint64_t>(unsent) : 0;
    return 0;
}

int SocketSetNonBlocking(Socket s, bool on) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    const int flags = ::fcntl(Fd(s), F_GETFL);
    if (flags < 0) return Fail();
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(Fd(s), F_SETFL, wanted) != 0) return Fail();
    return 0;
}

int SocketBind(Socket s, const SocketAddress& local) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    const sockaddr_in sa = ToNative(local);
    if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Fail();
    return 0;
}

int SocketListen(Socket s, int backlog) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    if (::listen(Fd(s), backlog) != 0) return Fail();
    return 0;
}

Socket SocketAccept(Socket s, SocketAddress* peer) {
    if (!ValidFd(s)) {
        Fail(sockerr::kNotSocket);
        return kInvalidSocket;
    }
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const int fd = ::accept4(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer) *peer = FromNative(sa);
            return static_cast<Socket>(fd);
        }
        if (errno != EINTR) {
            Fail();
            return kInvalidSocket;
        }
    }
}

int SocketConnect(Socket s, const SocketAddress& remote) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    const sockaddr_in sa = ToNative(remote);
    if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno != EINTR) return Fail();
    // An interrupted connect goes on in the background; wait for its end
    // and read its outcome instead of starting it again.
    pollfd p{Fd(s), POLLOUT, 0};
    if (PollRetry(&p, 1, kInfinite) < 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail();
    if (err != 0) return Fail(MapErrno(err));
    return 0;
}

int SocketPendingError(Socket s) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail();
    return err == 0 ? 0 : MapErrno(err);
}

int SocketGetName(Socket s, SocketAddress* local) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Fail();
    if (local) *local = FromNative(sa);
    return 0;
}

int SocketGetPeerName(Socket s, SocketAddress* remote) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Fail();
    if (remote) *remote = FromNative(sa);
    return 0;
}

int SocketWaitReadable(Socket s, uint32_t timeoutMs) { return WaitOne(s, POLLIN, timeoutMs); }
int SocketWaitWritable(Socket s, uint32_t timeoutMs) { return WaitOne(s, POLLOUT, timeoutMs); }

struct WakerObject {
    int readEnd = -1;
    int writeEnd = -1;
};

Waker WakerCreate() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        Fail();
        return nullptr;
    }
    auto* waker = new (std::nothrow) WakerObject{fds[0], fds[1]};
    if (waker == nullptr) {
        ::close(fds[0]);
        ::close(fds[1]);
        Fail(sockerr::kNoBuffers);
    }
    return waker;
}

void WakerClose(Waker waker) {
    if (waker == nullptr) return;
    ::close(waker->readEnd);
    ::close(waker->writeEnd);
    delete waker;
}

void WakerSignal(Waker waker) {
    if (waker == nullptr) return;
    const char byte = 1;
    // A full pipe is signalled already; nothing else can go wrong here.
    while (::write(waker->writeEnd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void WakerClear(Waker waker) {
    if (waker == nullptr) return;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(waker->readEnd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

int SocketWaitReadableOrWoken(Socket s, Waker waker, uint32_t timeoutMs) {
    if (waker == nullptr) return SocketWaitReadable(s, timeoutMs);
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    pollfd p[2] = {{Fd(s), POLLIN, 0}, {waker->readEnd, POLLIN, 0}};
    const int r = PollRetry(p, 2, timeoutMs);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p[0].revents & POLLNVAL) return Fail(sockerr::kNotSocket);
    // An error or hang-up on the socket counts as readable, as in WaitOne.
    if (p[0].revents != 0) return 1;
    return 2;
}

int SocketPoll(SocketPollEntry* entries, size_t count, uint32_t timeoutMs) {
    if (!entries && count != 0) return Fail(sockerr::kFault);
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        if (!ValidFd(entries[i].socket)) return Fail(sockerr::kNotSocket);
        fds[i].fd = Fd(entries[i].socket);
        fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    const int r = PollRetry(fds.data(), static_cast<nfds_t>(count), timeoutMs);
    if (r < 0) return -1;
    for (size_t i = 0; i < count; ++i) {
        const short re = fds[i].revents;
        entries[i].readable = (re & POLLIN) != 0;
        entries[i].writable = (re & POLLOUT) != 0;
        entries[i].failed = (re & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    return r;
}

int64_t SocketSend(Socket s, const void* data, size_t length, bool dontWait) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    for (;;) {
        const ssize_t n = ::send(Fd(s), data, length, flags);
        if (n >= 0) return n;
        if (errno != EINTR) return Fail();
    }
}

int64_t SocketReceive(Socket s, void* buffer, size_t length, bool dontWait) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    const int flags = dontWait ? MSG_DONTWAIT : 0;
    for (;;) {
        const ssize_t n = ::recv(Fd(s), buffer, length, flags);
        if (n >= 0) return n;
        if (errno != EINTR) return Fail();
    }
}

int64_t SocketSendTo(Socket s, const void* data, size_t length, const SocketAddress& to, bool dontWait) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    const sockaddr_in sa = ToNative(to);
    const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    for (;;) {
        const ssize_t n = ::sendto(Fd(s), data, length, flags, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return n;
        if (errno != EINTR) return Fail();
    }
}

int64_t SocketReceiveFrom(Socket s, void* buffer, size_t length, SocketAddress* from, bool dontWait) {
    if (!ValidFd(s)) return Fail(sockerr::kNotSocket);
    const int flags = MSG_TRUNC | (dontWait ? MSG_DONTWAIT : 0);
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // MSG_TRUNC makes the result the datagram's full size, so a datagram
        // longer than the buffer is reported as too long, as on Windows.
        const ssize_t n = ::recvfrom(Fd(s), buffer, length, flags, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n >= 0) {
            if (from) *from = FromNative(sa);
            if (static_cast<size_t>(n) > length) return Fail(sockerr::kMessageSize);
            return n;
        }
        if (errno != EINTR) return Fail();
    }
}

bool LocalAddresses(uint32_t* addresses, size_t capacity, size_t* count) {
    if (count) *count = 0;
    if (!addresses) capacity = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        Fail();
        return false;
    }
    size_t n = 0;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP)) continue;
        const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        bool seen = false;
        for (size_t i = 0; i < n; ++i) seen = seen || addresses[i] == a;
        if (seen) continue;
        if (n == capacity) break;
        addresses[n++] = a;
    }
    ::freeifaddrs(list);
    if (count) *count = n;
    return true;
}

namespace {

// The kernel's state numbers (include/net/tcp_states.h) as tcpConnState.
int StateFromKernel(unsigned kernel) {
    switch (kernel) {
    case 0x01: return tcpstate::kEstablished;
    case 0x02: return tcpstate::kSynSent;
    case 0x03: return tcpstate::kSynReceived;
    case 0x04: return tcpstate::kFinWait1;
    case 0x05: return tcpstate::kFinWait2;
    case 0x06: return tcpstate::kTimeWait;
    case 0x07: return tcpstate::kClosed;
    case 0x08: return tcpstate::kCloseWait;
    case 0x09: return tcpstate::kLastAck;
    case 0x0A: return tcpstate::kListen;
    case 0x0B: return tcpstate::kClosing;
    case 0x0C: return tcpstate::kSynReceived;  // a request socket not yet accepted
    default: return tcpstate::kClosed;
    }
}

// /proc/net/tcp prints an address as the 32-bit word that holds it in
// network order, in the machine's own byte order.
uint32_t AddressFromKernel(unsigned long word) {
    const uint32_t w = static_cast<uint32_t>(word);
    unsigned char bytes[4];
    std::memcpy(bytes, &w, sizeof bytes);
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

// The kernel's table of this network namespace: one line per socket,
// "sl: local rem st ..." with addresses and ports in hexadecimal.
int TcpConnectionState(const SocketAddress& local, const SocketAddress& remote) {
    FILE* table = std::fopen("/proc/net/tcp", "re");
    if (!table) return -1;
    char line[512];
    int state = 0;
    bool header = true;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        unsigned long la = 0, ra = 0;
        unsigned lp = 0, rp = 0, st = 0;
        if (std::sscanf(line, " %*u: %lx:%x %lx:%x %x", &la, &lp, &ra, &rp, &st) != 5) continue;
        if (AddressFromKernel(la) != local.address || lp != local.port) continue;
        if (AddressFromKernel(ra) != remote.address || rp != remote.port) continue;
        state = StateFromKernel(st);
        // Several sockets can share a pair (one in time-wait, a new one
        // established): an established one wins.
        if (state == tcpstate::kEstablished) break;
    }
    std::fclose(table);
    return state;
}

}  // namespace plat
