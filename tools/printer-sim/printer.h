// Simulated network printers of the Rova and ZAZ families.
//
// A Simulator runs one I/O thread that serves any number of printers, each on
// its own IPv4 address: TCP 9100 for print data, the control protocol on UDP
// 3289 (Rova only) and an SNMPv1 agent on UDP 161. Faults can be switched on
// at any time from any thread; accessors report what each printer received.
//
// Files: printer.cpp (construction, sockets, UDP requests in and replies out,
// restarts and timers), printer_tcp.cpp (print data: connections, jobs, the
// buffer and its drain, the stream back), printer_control.cpp (the control
// protocol), printer_snmp.cpp (the SNMP agent), printer_faults.cpp (faults
// and settings), printer_readings.cpp (what tests and the command line read),
// simulator.cpp (the printers' I/O threads). printer_parts.h holds what they
// share; command.cpp the command lines that drive all of it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "sha256.h"

namespace printersim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

enum class Family { Rova, Zaz };

struct StatusWords {
    std::array<uint8_t, 4> word1{{0, 0, 0, 0}};
    std::array<uint8_t, 4> word2{{0, 0, 0, 0}};
    std::array<uint8_t, 4> word3{{0, 0, 0, 0}};
    bool operator==(const StatusWords& o) const { return word1 == o.word1 && word2 == o.word2 && word3 == o.word3; }
};

struct PrinterConfig {
    Family family = Family::Rova;
    uint32_t address = 0;  // host order
    uint16_t tcpPort = 9100;
    uint16_t controlPort = 3289;
    uint16_t snmpPort = 161;

    uint32_t capacity = 65536;  // bytes the print buffer holds
    uint32_t drainRate = 0;     // bytes per second taken from the buffer; 0 = at once
    // Keep reading when the buffer is full, as a printer whose host ignored
    // its free space would have to: the bytes beyond the capacity are
    // counted (OverflowBytes) and still kept in the job. A buffer-state
    // answer then first takes in what the connection holds, so that its
    // pending count covers what the printer's network stack accepted.
    bool readPastCapacity = false;

    // Identification text (first 32 bytes of the identification reply).
    std::string board = "NV-K100 printer-sim";
    uint8_t deviceInfoLevel = 4;  // byte 1 of the device information; 0xFF = not available
    StatusWords status;
    std::string sysDescr;               // empty: a text naming the family
    std::vector<uint32_t> sysObjectId;  // empty: an identifier naming the family
    std::string community = "vantor";
    Bytes rovaObject = {'R', 'O', 'V', 'A', 0x00, 0x01};  // value of the Rova SNMP object

    // After a reset command: wait resetDelayMs, drop TCP and the buffer, and
    // answer nothing for resetDownMs.
    uint32_t resetDelayMs = 100;
    uint32_t resetDownMs = 1500;

    // Status echo: once data has been idle for echoIdleMs and the buffer is
    // empty, the job ends and echoBlock is sent back on the connection.
    bool echoStatus = false;
    uint32_t echoIdleMs = 300;
    Bytes echoBlock = {'S', 'T', 'A', 'T', 'U', 'S', '\n'};

    uint16_t udpEchoPort = 0;    // a UDP port that sends every datagram back; 0: none
    uint32_t receiveBuffer = 0;  // receive buffer of accepted connections in bytes; 0: the system's
    Bytes connectData;           // sent on every new connection as soon as it is accepted

    bool keepData = false;  // keep the bytes of each job (for tests)
    // Request records kept (the oldest go first): a long run with many
    // printers in one process keeps its memory flat with a smaller number.
    size_t requestRecords = 100000;
    uint32_t otherSourceAddress = 0;  // source of "reply from another address"; 0: chosen from address
    // A broadcast address on which the printer also takes SNMP and control
    // requests (answered from its own address, as a printer does); 0: none.
    uint32_t broadcastAddress = 0;
};

enum class Offline { None, All, UdpOnly };
// How a silent outage keeps the printer quiet (SetOutage).
enum class Outage { Off, OwnDrop, Nftables };
// Reply faults of the control protocol. Short, LengthBeyond and Oversized
// break the framing: a datagram of 13 bytes, a length field that claims more
// bytes than the datagram carries, a datagram of 600 bytes.
enum class Malformed {
    WrongSize,
    WrongMagic,
    WrongCommand,
    WrongType,
    Stray,
    OtherSource,
    Short,
    LengthBeyond,
    Oversized
};
// SNMP faults, for every request or for one object (a subtree).
// NoSuchName and ErrorStatus answer with that error-status and the request's
// bindings; WrongObject names an object nobody asked for; Missing takes the
// object out of the tree (GetNext steps over it); Drop answers nothing;
// Truncate cuts the reply; StaleId sends a copy of the reply with the
// previous request's id before the right reply; WrongId sends only a reply
// whose id matches no request.
enum class SnmpFault { None, NoSuchName, WrongObject, Missing, ErrorStatus, Drop, Truncate, StaleId, WrongId };

// Text a request record and its log line keep at most (an SNMP request can
// name an identifier of tens of thousands of characters).
constexpr size_t kMaxRequestText = 256;

// States of the SNMP TCP connection table (tcpConnState).
namespace tcpstate {
constexpr uint32_t kClosed = 1;
constexpr uint32_t kListen = 2;
constexpr uint32_t kSynSent = 3;
constexpr uint32_t kSynReceived = 4;
constexpr uint32_t kEstablished = 5;
constexpr uint32_t kFinWait1 = 6;
constexpr uint32_t kFinWait2 = 7;
constexpr uint32_t kCloseWait = 8;
constexpr uint32_t kLastAck = 9;
constexpr uint32_t kClosing = 10;
constexpr uint32_t kTimeWait = 11;
constexpr uint32_t kDeleteTcb = 12;
}  // namespace tcpstate

// A row of the connection table besides those of the printer's real
// connections (another computer's connection, one on another local port, one
// lingering in time-wait). The local address is the printer's.
struct TableRow {
    uint32_t state = tcpstate::kEstablished;
    uint16_t localPort = 9100;
    uint32_t remoteAddress = 0;  // host order
    uint16_t remotePort = 0;
};

struct JobRecord {
    uint64_t id = 0;
    plat::SocketAddress peer;
    uint64_t bytes = 0;
    Sha256::Digest sha256{};  // valid when finished
    bool finished = false;
    Clock::time_point start, end;
    Bytes data;  // only with keepData
    std::string Hex() const { return Sha256::Hex(sha256); }
};

enum class Proto { Control, Snmp, Echo };

// Byte number index of the data stream a printer sends (SetStream): a fixed
// sequence, so that the receiver can check order and loss.
inline uint8_t StreamByte(uint64_t index) { return static_cast<uint8_t>((index * 0x9E3779B97F4A7C15ull) >> 56); }

struct RequestRecord {
    Clock::time_point when;
    Proto proto = Proto::Control;
    plat::SocketAddress from;
    char type = 0;          // control: request type letter
    uint32_t command = 0;   // control: command code; SNMP: PDU tag
    Bytes data;             // control: request data
    std::string oid;        // SNMP: first requested name
    bool answered = false;  // a reply was sent (or queued with a delay)
};

class Simulator;

class Printer {
public:
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    ~Printer();

    uint32_t Address() const { return config_.address; }
    std::string AddressText() const;
    Family GetFamily() const { return config_.family; }

    // Faults and settings; each takes effect at once.
    void SetBusy(bool on);
    void SetOffline(Offline mode);
    void SetLockHeldBy(uint32_t address);  // 0 clears
    void DropReplies(uint32_t count);
    void DelayReplies(uint32_t count, uint32_t ms);
    void MalformReplies(Malformed kind, uint32_t count);
    void ResetConnection();              // RST
    void CloseConnection();              // orderly close
    void Reboot(uint32_t downMs);        // status words change when it comes back
    void SetSnmpFault(SnmpFault fault);  // every request; None clears every SNMP fault
    // A fault for the requests that name the object's subtree or are answered
    // from it; an empty object means every request; None clears the object's
    // fault. arg: the error-status for ErrorStatus (0: genErr), the length for
    // Truncate (0: half the reply).
    // false when kMaxFaults objects already have one.
    static constexpr size_t kMaxFaults = 64;
    bool SetSnmpObjectFault(const std::vector<uint32_t>& object, SnmpFault fault, uint32_t arg = 0);
    void SetStatusWords(const StatusWords& words);
    void SetDeviceInfoLevel(uint8_t level);
    void SetBoard(const std::string& text);
    void SetCapacity(uint32_t bytes);
    void SetDrainRate(uint32_t bytesPerSecond);
    // Also starts the overflow count at 0.
    void SetReadPastCapacity(bool on);
    void SetRovaObject(const Bytes& value);
    void SetEchoStatus(bool on);
    // Replies to this command code carry this result (with their usual data)
    // for the next count requests, or until cleared with result 0 when count
    // is 0. A command answered with an error is not carried out (a reset does
    // not happen, a keep-alive does not count).
    // false when kMaxFaults commands already have one.
    bool SetCommandResult(uint32_t command, uint16_t result, uint32_t count = 0);
    // Drops the lock (closes the connection) once ms pass without a
    // keep-alive request; 0 switches it off.
    void SetIdleRelease(uint32_t ms);
    // A new connection shows in the lock-owner reply and the connection table
    // only ms after it arrived; kNever: never; 0: at once.
    static constexpr uint32_t kNever = 0xFFFFFFFFu;
    void SetConfirmDelay(uint32_t ms);
    // The printer forgets its connection without FIN or reset: nobody owns
    // it, its table row is gone, the host's socket still looks connected. A
    // later segment from the host is answered with a reset, as a restarted
    // printer does; with silent nothing is ever answered.
    void ForgetConnection(bool silent);
    // Rows besides the real ones; false when the table already has
    // kMaxTableRows. A remote port of 0 becomes 50001, 50002, ...
    static constexpr size_t kMaxTableRows = 64;
    bool AddTableRow(const TableRow& row);
    void ClearTableRows();
    // After a real connection closes, its row stays in the table in this
    // state for ms (0: the row goes at once).
    void SetLingeringRows(uint32_t state, uint32_t ms);
    size_t ForgottenCount() const;
    // Replies a reply fault changed so far (malformed, dropped, delayed, or
    // changed by an SNMP fault): proof that the fault reached a request.
    uint64_t FaultedReplies() const;
    // Opens (or with 0 closes) a UDP port that echoes datagrams, beside 161 and 3289.
    bool SetUdpEchoPort(uint16_t port, std::string* error = nullptr);
    void SetConnectData(const Bytes& bytes);
    // Sends StreamByte(0), StreamByte(1), ... on the connection at this many
    // bytes per second (never more; less while the host does not read); 0 stops.
    void SetStream(uint32_t bytesPerSecond);
    uint64_t StreamSent() const;  // stream bytes queued on the current connection
    void SetReceiveBuffer(uint32_t bytes);
    // A silent outage, as of a printer that lost power: no datagram is
    // answered, connects time out (no reset), the connection gets no answer
    // and the printer reads and sends nothing. Inside the test namespace
    // nftables drops every packet to and from the printer's address; without
    // it (or with preferNftables false) the simulator drops on its own: it
    // stops serving, and a listener whose queue is filled by a connection of
    // its own lets the kernel drop new connection requests. The connection
    // survives the outage. Returns the way it is done.
    Outage SetOutage(bool on, bool preferNftables = true);
    void ClearFaults();
    // Queues bytes to send back on the current connection; false when there is none.
    bool SendData(const Bytes& bytes);

    // What the printer saw.
    uint64_t TotalBytes() const;
    std::vector<JobRecord> Jobs() const;  // finished and current, oldest first
    // Hands over the finished jobs at the head of the list and forgets them,
    // so that a long run keeps its records bounded; Jobs() then starts at
    // the first job still running (or the next one). Ids keep counting.
    std::vector<JobRecord> TakeFinishedJobs();
    std::vector<RequestRecord> Requests() const;
    size_t RequestCount(Proto proto, uint32_t command) const;
    uint32_t LockOwner() const;      // as the lock-owner reply gives it, host order
    uint32_t Pending() const;        // bytes in the print buffer now
    uint64_t OverflowBytes() const;  // bytes that did not fit the buffer (readPastCapacity)
    size_t ConnectionCount() const;
    uint64_t RejectedConnections() const;
    StatusWords CurrentStatus() const;
    bool IsDown() const;  // resetting or rebooting

    // Waits until pred() is true; pred may call the accessors.
    bool WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) const;

private:
    friend class Simulator;
    struct Connection {
        uint64_t id = 0;
        plat::Socket socket = plat::kInvalidSocket;
        plat::SocketAddress peer;
        uint64_t job = 0;  // job number: jobs_[job - firstJob_]
        Sha256 hash;
        Bytes out;
        size_t outSent = 0;
        Clock::time_point lastData;
        Clock::time_point keepAliveAt;  // accepted, or the last keep-alive request
        Clock::time_point since;        // accepted
        uint64_t streamed = 0;          // stream bytes queued so far
        bool dataSinceEcho = false;
    };
    struct Forgotten {
        plat::Socket socket = plat::kInvalidSocket;
        plat::SocketAddress peer;
        bool silent = false;
    };
    struct LingeringRow {
        TableRow row;
        Clock::time_point until;
    };
    struct ObjectFault {
        std::vector<uint32_t> object;
        SnmpFault fault = SnmpFault::None;
        uint32_t arg = 0;
    };
    struct ResultFault {
        uint16_t result = 0;
        uint32_t count = 0;  // 0: until cleared
    };
    struct Delayed {
        Clock::time_point due;
        Proto proto;
        plat::SocketAddress to;
        Bytes bytes;
    };

    Printer(Simulator* sim, const PrinterConfig& config);
    bool OpenSockets(std::string* error);
    bool OpenListener(std::string* error, int backlog = 16);
    void PlugListener();
    bool OpenUdp(uint16_t port, plat::Socket* out, std::string* error);
    plat::Socket UdpSocket(Proto proto) const;
    void UpdateStream(Clock::time_point now);
    void CloseAll();
    void CloseListener();
    void CloseConnectionLocked(size_t index, bool reset, const char* why);
    void StartJob(Connection& c, Clock::time_point now);
    void FinishJob(Connection& c);
    void UpdateDrain(Clock::time_point now);
    uint32_t LockOwnerLocked() const;
    bool Confirmed(const Connection& c, Clock::time_point now) const;
    void CloseForgotten(size_t index, const char* why);
    void OnForgottenReadable(plat::Socket socket);
    bool Held() const;
    void Log(const std::string& line) const;

    // Called by the simulator's loop with its lock held.
    void OnAccept(Clock::time_point now);
    void OnConnectionReadable(uint64_t connId, Clock::time_point now, uint8_t* buffer, size_t bufferSize);
    void OnConnectionWritable(uint64_t connId);
    // Reads from the protocol's socket, or from source when it is given.
    void OnUdp(Proto proto, Clock::time_point now, plat::Socket source = plat::kInvalidSocket);
    void OnTimers(Clock::time_point now);
    Clock::time_point NextDeadline(Clock::time_point now) const;
    bool WantsRead(const Connection& c) const;

    void ServeControl(const uint8_t* bytes, size_t size, const plat::SocketAddress& from, Clock::time_point now);
    void ServeSnmp(const uint8_t* bytes, size_t size, const plat::SocketAddress& from, Clock::time_point now);
    // The objects an SNMP request can name now, in order (printer_snmp.cpp).
    struct SnmpObjects;
    void CollectSnmpObjects(Clock::time_point now, SnmpObjects* tree);
    void AddConnectionTable(Clock::time_point now, SnmpObjects* tree) const;
    // The fault that applies to a request and the answer it would get.
    const ObjectFault* SnmpFaultFor(const std::vector<uint32_t>* asked, const std::vector<uint32_t>* answered) const;
    void SendReply(Proto proto, const plat::SocketAddress& to, Bytes bytes, RequestRecord* rec, Clock::time_point now);
    void SendNow(Proto proto, const plat::SocketAddress& to, const Bytes& bytes);
    void SendFromOtherSource(const plat::SocketAddress& to, const Bytes& bytes);
    Bytes StatusReply() const;
    void Record(RequestRecord rec);
    void GoDown(Clock::time_point now, uint32_t ms, bool changeStatus);
    void Wake();

    Simulator* sim_;
    void* loop_ = nullptr;  // the Simulator::Loop that serves this printer
    PrinterConfig config_;

    plat::Socket listener_ = plat::kInvalidSocket;
    plat::Socket control_ = plat::kInvalidSocket;
    plat::Socket snmp_ = plat::kInvalidSocket;
    plat::Socket broadcastControl_ = plat::kInvalidSocket;  // bound to the broadcast address
    plat::Socket broadcastSnmp_ = plat::kInvalidSocket;
    plat::Socket otherSource_ = plat::kInvalidSocket;
    plat::Socket echo_ = plat::kInvalidSocket;
    plat::Socket plug_ = plat::kInvalidSocket;  // fills the listener's queue during an outage
    Outage outage_ = Outage::Off;
    std::vector<Connection> connections_;
    uint64_t nextConnId_ = 1;
    uint64_t rejected_ = 0;

    uint64_t pending_ = 0;
    uint64_t overflow_ = 0;
    Bytes takeIn_;             // receive space of a buffer-state answer's take-in
    uint64_t drainCarry_ = 0;  // byte-microseconds not yet worth a whole byte
    Clock::time_point lastDrain_;
    uint64_t totalBytes_ = 0;
    std::deque<JobRecord> jobs_;
    uint64_t firstJob_ = 0;  // job number (id - 1) of jobs_.front(); Connection::job counts the same way
    std::deque<RequestRecord> requests_;

    bool busy_ = false;
    Offline offline_ = Offline::None;
    uint32_t heldBy_ = 0;
    uint32_t dropCount_ = 0;
    uint32_t delayCount_ = 0;
    uint32_t delayMs_ = 0;
    Malformed malformed_ = Malformed::WrongSize;
    uint32_t malformedCount_ = 0;
    uint64_t faultedReplies_ = 0;
    std::vector<ObjectFault> snmpFaults_;
    int64_t lastSnmpId_ = 0;
    bool haveSnmpId_ = false;
    std::map<uint32_t, ResultFault> resultFaults_;
    uint32_t idleReleaseMs_ = 0;
    uint32_t confirmMs_ = 0;
    std::vector<Forgotten> forgotten_;
    std::vector<TableRow> extraRows_;
    std::vector<LingeringRow> lingering_;
    uint32_t lingerState_ = tcpstate::kTimeWait;
    uint32_t lingerMs_ = 0;
    uint32_t streamRate_ = 0;
    uint64_t streamCarry_ = 0;  // byte-microseconds not yet worth a whole byte
    Clock::time_point lastStream_;
    std::deque<Delayed> delayed_;
    bool resetPending_ = false;
    Clock::time_point resetAt_;
    bool down_ = false;
    bool changeStatusOnUp_ = false;
    Clock::time_point upAt_;
};

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds the printer's sockets; null (with error set) when that fails.
    Printer* AddPrinter(const PrinterConfig& config, std::string* error = nullptr);
    void RemovePrinter(Printer* printer);
    std::vector<Printer*> Printers() const;
    Printer* Find(uint32_t address) const;

    // One line per request served and per connection event. Called on a
    // simulator thread with its lock held: keep it short, call no printer.
    void SetLogger(std::function<void(const std::string&)> logger);

private:
    friend class Printer;
    // One I/O thread for up to kPrintersPerLoop printers: a wait on few
    // sockets costs far less than one wait on all of them.
    struct Loop {
        std::vector<Printer*> printers;
        std::vector<std::unique_ptr<Printer>> graveyard;  // removed, deleted by the next pass
        plat::Socket wakeReceiver = plat::kInvalidSocket;
        plat::Socket wakeSender = plat::kInvalidSocket;
        plat::SocketAddress wakeAddress;
        Bytes buffer;
        std::thread thread;
    };
    static constexpr size_t kPrintersPerLoop = 32;

    void Run(Loop* loop);
    void Wake(Loop* loop);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // signalled after each loop pass
    std::function<void(const std::string&)> logger_;
    std::vector<std::unique_ptr<Printer>> printers_;
    std::vector<std::unique_ptr<Loop>> loops_;
    bool stop_ = false;
};

std::string FormatAddress(uint32_t address);
std::string FormatEndpoint(const plat::SocketAddress& a);

}  // namespace printersim
