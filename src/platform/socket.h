// Blocking IPv4 TCP and UDP sockets.
//
// Error numbers are Winsock numbers on every platform, and option levels and
// names are given with their Winsock values, so that a log record or an event
// from Linux reads the same as one from Windows. POSIX waits use poll(), which
// handles descriptors at or above FD_SETSIZE. Sends never raise SIGPIPE and
// interrupted calls (EINTR) are retried, never reported.
#pragma once

#include "platform/types.h"

namespace plat {

using Socket = uint64_t;
constexpr Socket kInvalidSocket = ~static_cast<Socket>(0);

// Winsock error numbers (WSAGetLastError values).
namespace sockerr {
constexpr int kInterrupted = 10004;
constexpr int kBadFile = 10009;
constexpr int kAccess = 10013;
constexpr int kFault = 10014;
constexpr int kInvalid = 10022;
constexpr int kTooManyOpen = 10024;
constexpr int kWouldBlock = 10035;
constexpr int kInProgress = 10036;
constexpr int kAlready = 10037;
constexpr int kNotSocket = 10038;
constexpr int kMessageSize = 10040;
constexpr int kNoProtoOpt = 10042;
constexpr int kAddressInUse = 10048;
constexpr int kAddressNotAvailable = 10049;
constexpr int kNetworkDown = 10050;
constexpr int kNetworkUnreachable = 10051;
constexpr int kConnectionAborted = 10053;
constexpr int kConnectionReset = 10054;
constexpr int kNoBuffers = 10055;
constexpr int kIsConnected = 10056;
constexpr int kNotConnected = 10057;
constexpr int kShutdown = 10058;
constexpr int kTimedOut = 10060;
constexpr int kConnectionRefused = 10061;
constexpr int kHostDown = 10064;
constexpr int kHostUnreachable = 10065;
constexpr int kNotInitialised = 10093;
}  // namespace sockerr

// Option levels and names, Winsock values.
namespace sockopt {
constexpr int kSolSocket = 0xFFFF;
constexpr int kReuseAddr = 0x0004;
constexpr int kKeepAlive = 0x0008;
constexpr int kBroadcast = 0x0020;
constexpr int kLinger = 0x0080;
constexpr int kSendBuffer = 0x1001;
constexpr int kReceiveBuffer = 0x1002;
constexpr int kSendTimeout = 0x1005;
constexpr int kReceiveTimeout = 0x1006;
constexpr int kIpProtoTcp = 6;
constexpr int kTcpNoDelay = 0x0001;
}  // namespace sockopt

// An IPv4 address and port, both in host byte order.
struct SocketAddress {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const SocketAddress& o) const { return address == o.address && port == o.port; }
    bool operator!=(const SocketAddress& o) const { return !(*this == o); }
};

// Starts the socket library once per process (WSAStartup 2.0 on Windows;
// nothing to do elsewhere). Returns 0 or a Winsock error number.
int SocketStartup();

// The last socket error of the calling thread, as a Winsock number.
int SocketLastError();

Socket SocketOpenTcp();  // kInvalidSocket on failure
Socket SocketOpenUdp();
int SocketClose(Socket s);  // 0 or -1
enum class ShutdownHow { Receive = 0, Send = 1, Both = 2 };
int SocketShutdown(Socket s, ShutdownHow how);

// Option with a 4-byte integer value; level and name are Winsock values.
int SocketSetOptionInt(Socket s, int level, int name, int value);
int SocketSetLinger(Socket s, bool on, uint16_t seconds);
int SocketSetNonBlocking(Socket s, bool on);

// What of a TCP socket's stream the peer does not have yet.
struct SendQueue {
    uint64_t unacknowledged = 0;  // accepted and not acknowledged: unsent or on their way
    uint64_t unsent = 0;          // accepted and never sent; a reset keeps them from the peer
};
// 0 with *queue filled, or -1 when the system cannot tell (SocketLastError
// says why). A socket whose sending side was shut down counts its FIN as
// one byte until the peer acknowledges it. Where this fails, a caller
// cannot tell accepted bytes from delivered ones and must keep its send
// buffer small.
int SocketSendQueue(Socket s, SendQueue* queue);

int SocketBind(Socket s, const SocketAddress& local);
int SocketListen(Socket s, int backlog);
Socket SocketAccept(Socket s, SocketAddress* peer);
// Blocking on a blocking socket. On a non-blocking one it fails with
// kInProgress (kWouldBlock on Windows) while the connection is being made:
// wait until the socket is writable, then read the outcome with
// SocketPendingError.
int SocketConnect(Socket s, const SocketAddress& remote);
// The socket's pending error (SO_ERROR) as a Winsock number, 0 when there
// is none; -1 when it cannot be read.
int SocketPendingError(Socket s);
int SocketGetName(Socket s, SocketAddress* local);
int SocketGetPeerName(Socket s, SocketAddress* remote);

// Waits until the socket is readable (or writable). Returns 1 when ready,
// 0 on time-out, -1 on failure (SocketLastError tells why).
int SocketWaitReadable(Socket s, uint32_t timeoutMs);
int SocketWaitWritable(Socket s, uint32_t timeoutMs);

// Waits on several sockets. For each entry, wantRead/wantWrite say what to
// watch; on return readable/writable/failed say what happened. Returns the
// number of ready entries, 0 on time-out, -1 on failure.
struct SocketPollEntry {
    Socket socket = kInvalidSocket;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // error or hang-up reported for this socket
};
int SocketPoll(SocketPollEntry* entries, size_t count, uint32_t timeoutMs);

// Wakes a thread that waits on a socket: a waker is signalled until it is
// cleared, and a wait on a socket together with the waker ends as soon as
// either is ready. (A pipe on POSIX, a datagram socket that sends to itself
// on 127.0.0.1 on Windows, where select watches sockets only.)
struct WakerObject;
using Waker = WakerObject*;
Waker WakerCreate();           // null when the system has no resources left
void WakerClose(Waker waker);  // null is ignored
void WakerSignal(Waker waker);
void WakerClear(Waker waker);
// Waits until the socket is readable or the waker is signalled: 1 readable
// (also when the waker is signalled too), 2 woken, 0 time-out, -1 failure.
// A null waker waits on the socket alone.
int SocketWaitReadableOrWoken(Socket s, Waker waker, uint32_t timeoutMs);

// Byte counts, or -1 on failure. dontWait makes a single call fail with
// kWouldBlock instead of waiting when the socket is not ready (Windows has
// no such flag: there a blocking-mode send may still wait for buffer space
// once the socket is writable; SocketSetNonBlocking rules that out).
int64_t SocketSend(Socket s, const void* data, size_t length, bool dontWait);
int64_t SocketReceive(Socket s, void* buffer, size_t length, bool dontWait);
// With dontWait the datagram calls do not wait either: a receive with
// nothing queued and a send with no buffer space fail with kWouldBlock.
int64_t SocketSendTo(Socket s, const void* data, size_t length, const SocketAddress& to, bool dontWait = false);
int64_t SocketReceiveFrom(Socket s, void* buffer, size_t length, SocketAddress* from, bool dontWait = false);

// Parses exactly four decimal numbers 0-255 separated by points (leading
// zeros read as decimal); nothing else is accepted. Result in host order.
bool ParseDottedAddress(const char* text, uint32_t* address);
std::string FormatDottedAddress(uint32_t address);

// This computer's own IPv4 addresses (host order).
bool LocalAddresses(uint32_t* addresses, size_t capacity, size_t* count);

// States of a TCP connection, numbered as the SNMP connection table numbers
// them (tcpConnState), on every platform.
namespace tcpstate {
constexpr int kClosed = 1;
constexpr int kListen = 2;
constexpr int kSynSent = 3;
constexpr int kSynReceived = 4;
constexpr int kEstablished = 5;
constexpr int kFinWait1 = 6;
constexpr int kFinWait2 = 7;
constexpr int kCloseWait = 8;
constexpr int kLastAck = 9;
constexpr int kClosing = 10;
constexpr int kTimeWait = 11;
constexpr int kDeleteTcb = 12;
}  // namespace tcpstate

// The state in this computer's own TCP connection table (Windows: the IP
// helper's table; Linux: the kernel's socket table of the network namespace)
// of the IPv4 connection from local to remote, host order: a tcpstate value,
// 0 when the table lists no such connection, -1 when it cannot be read.
int TcpConnectionState(const SocketAddress& local, const SocketAddress& remote);

}  // namespace plat
