// The control-protocol dissector, checked with tshark on a real capture.
//
// The test runs this program a second time with --capture inside a network
// namespace made for the run: there it starts a simulated Rova printer on
// 10.77.0.5, captures UDP 3289 on the loopback with dumpcap, exchanges
// requests of every command (and a few broken datagrams) with the printer,
// and writes what each datagram on the wire must decode to. The test then
// reads the capture with tshark as an unprivileged user (tshark refuses
// Lua scripts to root) and compares field by field.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "printer.h"
#include "support/test_network.h"

// Checks the dissector end to end with one program in two roles that share nothing but a folder.
// DissectorTest prepares the folder and starts the program again as Capture, which leaves
// capture.pcapng and expected.tsv there; the test then turns the capture into one field map per
// frame. Expectations and frames are paired by position, so Capture has to record its datagrams in
// the order they go out. The probe queries used for synchronising vary in number and are dropped
// before the pairing.
extern char** environ;

namespace {

using printersim::Bytes;
namespace veldo = printersim::veldo;

constexpr uint32_t kPrinter = 0x0A4D0005;      // 10.77.0.5
// An address other than the printer's own, set as lock holder to get a lock that is taken while no
// connection is open.
constexpr uint32_t kOtherHolder = 0x0A4D0009;  // 10.77.0.9
// Unknown query used to find out when dumpcap has written what came before.
constexpr uint32_t kProbeCommand = 0x7E57AB1E;
// Has to differ from the first probe: that one's bytes are already in the file, so searching for
// it again would succeed at once and prove nothing about later packets.
constexpr uint32_t kEndCommand = 0x7E57E0D0;

// Fields tshark prints, in this order, for every frame.
const std::vector<std::string> kFields = {
    "frame.number",          "frame.protocols",        "udp.srcport",        "veldo.type_letter",
    "veldo.request_type",    "veldo.command",          "veldo.command_name", "veldo.result",
    "veldo.result_error",    "veldo.length",           "veldo.data",         "veldo.ident.text",
    "veldo.devinfo.level",   "veldo.devinfo.extended", "veldo.status.flags", "veldo.status.busy",
    "veldo.status.word1",    "veldo.status.word2",     "veldo.status.word3", "veldo.buffer.pending",
    "veldo.buffer.capacity", "veldo.buffer.free",      "veldo.send_mode",    "veldo.lock_owner",
    "veldo.lock_free",       "veldo.request_in",       "veldo.response_in",  "_ws.expert.message",
};

// Lower case, zero-padded to eight digits, because the results are compared as text with what
// tshark prints. The test also uses it to recognise the probe commands.
std::string Hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}
std::string Hex16(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}
std::string Hex8(uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}
// Two digits per byte with no separator, so {0x00, 0x2c} gives "002c".
std::string HexBytes(const Bytes& b) {
    std::string s;
    char h[4];
    for (uint8_t c : b) {
        std::snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
    return s;
}
// Reads four bytes, high byte first: 00 00 01 2c gives 300. There is no bounds check, so callers
// test the size of the data before calling.
uint32_t Be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// ---- Capture mode (inside the namespace) -----------------------------------

// One datagram on the wire and the fields it must decode to. A field listed
// with an empty value must be absent.
struct Expected {
    // Names the entry in failure messages, but its ending matters too: the test treats a name
    // ending in " request" as a request whose reply is the next datagram.
    std::string what;
    // Keys are tshark field names, apart from the marker "not_veldo", which says that the frame
    // must not be decoded as this protocol at all.
    std::map<std::string, std::string> fields;
};

class Capture {
public:
    explicit Capture(const std::string& dir) : dir_(dir) {}

    // Returns the exit status that the test sees: 0 when both files are written, 1 for a failed
    // step, 2 when started outside the namespace. The order is fixed: printer, dumpcap, first
    // probe, exchanges, second probe, stop, and only then the expectations.
    int Run() {
        if (!testsupport::InsideTestNetwork()) {
            std::fprintf(stderr, "capture: not inside a test network namespace\n");
            return 2;
        }
        printersim::PrinterConfig c;
        c.family = printersim::Family::Rova;
        c.address = kPrinter;
        c.capacity = 8192;
        c.board = "NV-K200 desk printer";
        // Each word has its own byte pattern, so swapped words or a reversed byte order show up:
        // 01 02 03 04 must be decoded as 0x01020304.
        c.status.word1 = {{0x01, 0x02, 0x03, 0x04}};
        c.status.word2 = {{0x00, 0x00, 0x00, 0x10}};
        c.status.word3 = {{0xFF, 0xFF, 0xFF, 0xFF}};
        std::string error;
        printer_ = sim_.AddPrinter(c, &error);
        if (!printer_) {
            std::fprintf(stderr, "capture: printer: %s\n", error.c_str());
            return 1;
        }
        if (!StartDumpcap()) return 1;
        // A started dumpcap is not yet a capturing one. Without this wait the first exchanges
        // could be missing from the file and every later pair would be shifted.
        if (!WaitInFile(kProbeCommand)) {
            std::fprintf(stderr, "capture: dumpcap wrote no packet\n");
            StopDumpcap();
            return 1;
        }
        const bool ok = Exchanges();
        // Everything sent so far is in the file once a later probe is.
        const bool flushed = WaitInFile(kEndCommand);
        // Runs whether or not the exchanges succeeded, so the child process never outlives a
        // failed run.
        StopDumpcap();
        if (!ok || !flushed) return 1;
        std::ofstream out(dir_ + "/expected.tsv");
        for (const Expected& e : expected_) {
            out << e.what;
            // One line per datagram: the name, then tab-separated key=value pairs. Nothing is
            // escaped, so names and values must not contain a tab or a line break; a '=' inside a
            // value is fine, since the reader splits at the first one.
            for (const auto& kv : e.fields) out << '\t' << kv.first << '=' << kv.second;
            out << '\n';
        }
        // Sets the modes explicitly, because the capture has to be readable by the unprivileged
        // user that runs tshark.
        chmod((dir_ + "/expected.tsv").c_str(), 0644);
        chmod((dir_ + "/capture.pcapng").c_str(), 0644);
        return out ? 0 : 1;
    }

private:
    bool StartDumpcap() {
        const std::string file = dir_ + "/capture.pcapng";
        const std::string err = dir_ + "/dumpcap.err";
        std::vector<std::string> args = {"dumpcap", "-q", "-i", "lo", "-f", "udp port 3289", "-w", file};
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must stay unchanged until the spawn
        // call. The list has to end with a null pointer.
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // Kept in a file because the test prints dumpcap's messages when the capture run fails.
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Returns the error number itself instead of setting errno. Success only says that the
        // process exists, not that it captures yet.
        const int r = posix_spawnp(&dumpcap_, "dumpcap", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0) {
            std::fprintf(stderr, "capture: cannot start dumpcap (%d)\n", r);
            dumpcap_ = 0;
            return false;
        }
        return true;
    }

    // SIGINT lets dumpcap end its capture in an orderly way, and waitpid holds the caller until
    // the process is gone, so nobody reads a file still being written.
    void StopDumpcap() {
        // A pid of 0 would make kill signal the whole process group, this program included. Since
        // the pid is reset below, a second call does nothing.
        if (dumpcap_ <= 0) return;
        kill(dumpcap_, SIGINT);
        int status = 0;
        waitpid(dumpcap_, &status, 0);
        dumpcap_ = 0;
    }

    // Sends the probe query until its bytes are in the capture file: dumpcap
    // writes packets in the order it captured them, so everything sent
    // before the probe is in the file too.
    bool WaitInFile(uint32_t command) {
        const Bytes probe = veldo::Build('Q', command, 0, nullptr, 0);
        // Built from the iterator range because the datagram contains zero bytes, at which a C
        // string would end.
        const std::string needle(probe.begin(), probe.end());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            veldo::Message reply;
            // The result is ignored on purpose: only the file decides. The query is sent again in
            // each round, since one sent before dumpcap was listening never reaches the file.
            client_.Control(kPrinter, 'Q', command, {}, &reply, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Opened and read from the start in each round, so the search sees what dumpcap has
            // added since the last one.
            std::ifstream in(dir_ + "/capture.pcapng", std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(needle) != std::string::npos) return true;
        }
        return false;
    }

    // One request and its reply through the client; records both.
    bool Exchange(const std::string& what, char type, uint32_t command, const Bytes& data,
                  std::map<std::string, std::string> request, std::map<std::string, std::string> reply,
                  veldo::Message* got = nullptr) {
        veldo::Message m;
        // On a timeout nothing is recorded, and the false result makes Run fail before it writes
        // any expectations.
        if (!client_.Control(kPrinter, type, command, data, &m, 2000)) {
            std::fprintf(stderr, "capture: no reply to %s\n", what.c_str());
            return false;
        }
        // The maps are copies of the caller's, completed here with the fields common to all
        // exchanges. An assignment below replaces a value the caller gave for the same field.
        request["veldo.type_letter"] = std::string(1, type);
        request["veldo.command"] = Hex32(command);
        request["veldo.result"] = "0x0000";
        request["veldo.length"] = std::to_string(data.size());
        request["veldo.request_in"] = "";
        // The reply's header fields come from the message the client parsed, so the dissector is
        // compared with a second, independent reading of the same bytes.
        reply["veldo.type_letter"] = std::string(1, m.type);
        reply["veldo.request_type"] = std::string(1, type);
        reply["veldo.command"] = Hex32(m.command);
        reply["veldo.result"] = Hex16(m.result);
        reply["veldo.length"] = std::to_string(m.data.size());
        reply["udp.srcport"] = "3289";
        reply["veldo.response_in"] = "";
        // A placeholder: frame numbers are not known while sending. The test replaces the word
        // with the frame number of the request before this reply.
        reply["veldo.request_in"] = "request";
        if (!m.data.empty()) reply["veldo.data"] = HexBytes(m.data);
        // Request first, then reply, as on the wire. Callers also rely on the reply being last
        // when they add fields through expected_.back().
        expected_.push_back({what + " request", request});
        expected_.push_back({what + " reply", reply});
        if (got) *got = m;
        return true;
    }

    // A datagram the client sends without waiting for anything.
    bool Raw(const std::string& what, const Bytes& bytes, std::map<std::string, std::string> fields) {
        // The entry is added only after a successful send, so the list never contains a datagram
        // that did not go out. Only the caller's fields are checked, as a broken header may yield
        // none of the usual ones.
        if (!client_.Send({kPrinter, 3289}, bytes)) return false;
        expected_.push_back({what, fields});
        return true;
    }

    // Combining with &= still makes each call, so one missing reply does not hide problems in the
    // later exchanges. Printer states are set just before the query that shows them and most are
    // undone right after, which ties the steps to this order.
    bool Exchanges() {
        bool ok = true;
        ok &= Exchange("identification", 'Q', veldo::kIdentification, {}, {{"veldo.command_name", "Identification"}},
                       {{"veldo.command_name", "Identification"},
                        {"veldo.ident.text", "NV-K200 desk printer"},
                        {"veldo.result_error", "0"}});
        ok &= Exchange("device information", 'Q', veldo::kDeviceInfo, {}, {},
                       {{"veldo.command_name", "Device information"},
                        {"veldo.devinfo.level", "4"},
                        {"veldo.devinfo.extended", "1"}});
        printer_->SetBusy(true);
        ok &= Exchange("status", 'Q', veldo::kStatus, {}, {{"veldo.command_name", "Status"}},
                       {{"veldo.command_name", "Status"},
                        {"veldo.status.flags", "0x10"},
                        {"veldo.status.busy", "1"},
                        {"veldo.status.word1", "0x01020304"},
                        {"veldo.status.word2", "0x00000010"},
                        {"veldo.status.word3", "0xffffffff"}});
        printer_->SetBusy(false);
        // Pending bytes: a job on the data port fills the buffer that drains slowly.
        printer_->SetDrainRate(1);
        plat::Socket tcp = printersim::ConnectTcp(kPrinter);
        if (tcp == plat::kInvalidSocket) return false;
        const Bytes job(300, 'x');
        plat::SocketSend(tcp, job.data(), job.size(), false);
        // Waits until the printer has counted all 300 bytes; a query sent earlier could find the
        // buffer still empty.
        printer_->WaitUntil([&] { return printer_->TotalBytes() >= job.size(); }, 10000);
        veldo::Message state;
        ok &= Exchange("buffer state", 'Q', veldo::kBufferState, {}, {{"veldo.command_name", "Buffer state"}},
                       {{"veldo.command_name", "Buffer state"}, {"veldo.buffer.capacity", "8192"}}, &state);
        // Guards the read below. The pending count depends on how much has drained by then, so the
        // expectation is taken from the reply: 290 pending would mean 8192 - 290 = 7902 free.
        if (state.data.size() == 8) {
            const uint32_t pending = Be32(state.data, 0);
            expected_.back().fields["veldo.buffer.pending"] = std::to_string(pending);
            expected_.back().fields["veldo.buffer.free"] = std::to_string(8192 - pending);
            // Zero would mean that the job never showed up in the buffer, and more than 300 is
            // more than was sent.
            ok &= pending > 0 && pending <= 300;
        }
        // The connection makes its own end the lock owner.
        veldo::Message owner;
        ok &= Exchange("lock owner while connected", 'Q', veldo::kLockOwner, {}, {},
                       {{"veldo.command_name", "Lock owner"}, {"veldo.lock_free", "0"}}, &owner);
        // The client's own address is not fixed in this code, so it is taken from the reply and
        // turned into dotted text for comparison with tshark's output.
        if (owner.data.size() == 4)
            expected_.back().fields["veldo.lock_owner"] = printersim::FormatAddress(Be32(owner.data, 0));
        plat::SocketClose(tcp);
        // The lock belongs to the connection, so the printer must have noticed the close before
        // the later query that expects a free lock.
        printer_->WaitUntil([&] { return printer_->ConnectionCount() == 0; }, 10000);
        ok &= Exchange("send mode", 'C', veldo::kSendMode, {1}, {{"veldo.send_mode", "1"}},
                       {{"veldo.command_name", "Send mode"}, {"veldo.send_mode", "1"}});
        // An empty reply is normal for this command: the dissector must show no data field and
        // raise no expert message.
        ok &= Exchange("keep-alive", 'C', veldo::kKeepAlive, {}, {{"veldo.command_name", "Keep-alive"}},
                       {{"veldo.command_name", "Keep-alive"},
                        {"veldo.length", "0"},
                        {"veldo.data", ""},
                        {"_ws.expert.message", ""}});
        ok &= Exchange("lock owner free", 'Q', veldo::kLockOwner, {}, {},
                       {{"veldo.lock_owner", "0.0.0.0"}, {"veldo.lock_free", "1"}});
        printer_->SetLockHeldBy(kOtherHolder);
        ok &= Exchange("lock owner elsewhere", 'Q', veldo::kLockOwner, {}, {},
                       {{"veldo.lock_owner", "10.77.0.9"}, {"veldo.lock_free", "0"}});
        // Clears the foreign holder again, so the error cases that follow start from an unlocked
        // printer.
        printer_->SetLockHeldBy(0);
        // Error answers: the limit is 0xF000 for queries and 0x1000 for the rest.
        ok &= Exchange("unknown query", 'Q', 0x03000099, {}, {{"veldo.command_name", "Unknown 0x03000099"}},
                       {{"veldo.result_error", "1"}, {"_ws.expert.message", "Error answer"}});
        ok &= Exchange("unknown command", 'C', 0x03000098, {}, {},
                       {{"veldo.result_error", "1"}, {"_ws.expert.message", "Error answer"}});
        // A status reply cut short by the printer.
        printer_->MalformReplies(printersim::Malformed::WrongSize, 1);
        ok &= Exchange("short status", 'Q', veldo::kStatus, {}, {},
                       {{"veldo.length", "6"},
                        {"veldo.status.word1", ""},
                        {"_ws.expert.message", "Reply data of an unexpected size for this command"}});
        // Broken datagrams from the client side: the printer ignores them.
        Bytes shortOne = veldo::Build('Q', veldo::kStatus, 0, nullptr, 0);
        // One byte less than the header, the largest datagram that must still be rejected as too
        // short.
        shortOne.resize(13);
        ok &= Raw("13-byte datagram", shortOne,
                  {{"veldo.command", ""}, {"_ws.expert.message", "Datagram shorter than the 14-byte header"}});
        Bytes claims = veldo::Build('C', veldo::kSendMode, 0, Bytes{1, 2});
        // Byte 13 is the last of the header and the low byte of the length. The datagram carries 2
        // data bytes but now claims 20, so the length is still shown while the send mode must not
        // be decoded.
        claims[13] = 20;
        ok &= Raw("length past the datagram", claims,
                  {{"veldo.length", "20"},
                   {"veldo.send_mode", ""},
                   {"_ws.expert.message", "Length field runs past the datagram or past 512 bytes"}});
        Bytes notOurs = claims;
        // Changes one byte of the magic. The wrong length is still in there as well, so the magic
        // alone has to be enough to turn the datagram away.
        notOurs[4] = 'X';
        ok &= Raw("wrong magic", notOurs, {{"veldo.command", ""}, {"not_veldo", "1"}});
        return ok;
    }

    std::string dir_;
    printersim::Simulator sim_;
    printersim::Printer* printer_ = nullptr;
    printersim::UdpClient client_;
    // 0 while no dumpcap is running; StopDumpcap relies on that.
    pid_t dumpcap_ = 0;
    std::vector<Expected> expected_;
};

// ---- Test (outside the namespace) -------------------------------------------

bool OnPath(const char* tool) {
    // The name goes into a shell command unquoted, so pass plain tool names only. Any status other
    // than 0 counts as not found.
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Keeps empty parts, because a column's position says which field it is: "a\t\tb" gives three
// parts. The result has at least one element, even for an empty string.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// A file that cannot be opened gives an empty string, so failure messages can include logs that
// may not exist.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DissectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips before dir_ is set, so TearDown finds no folder to remove.
        if (!OnPath("tshark") || !OnPath("dumpcap")) GTEST_SKIP() << "tshark and dumpcap are not installed";
        char tmpl[] = "/tmp/veldo-dissector-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp creates the folder for its owner alone; the unprivileged user has to be able to
        // enter it.
        chmod(dir_.c_str(), 0755);
        mkdir((dir_ + "/home").c_str(), 0777);
        // The mode given to mkdir is reduced by the umask, for example to 0755 with 022, so it is
        // set again to let the other user write there.
        chmod((dir_ + "/home").c_str(), 0777);
        // The script is read by the unprivileged user, from a folder it can read.
        ASSERT_EQ(std::system(("cp " + std::string(VELDO_LUA) + " " + dir_ + "/veldo.lua").c_str()), 0);
        chmod((dir_ + "/veldo.lua").c_str(), 0644);
    }
    void TearDown() override {
        // After a failure the folder stays, with the capture, the expectations and the tool logs,
        // for a closer look.
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf " + dir_).c_str());
    }

    // tshark's fields of every frame, as the unprivileged user.
    std::vector<std::map<std::string, std::string>> Dissect() {
        std::string prefix;
        // Only root has to switch user; anyone else runs tshark as they are. If there is no such
        // user, the result is empty and tsharkStatus_ stays -1, which fails the test.
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody) return {};
            prefix = "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                     " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ";
        }
        // Two passes (-2) let a request show the number of a reply that comes later in the file.
        // The cleared environment and separate HOME keep personal settings out. The redirections
        // added below are opened by the calling shell, not by the unprivileged user, who could not
        // create files in this folder.
        std::string cmd = prefix + "env -i HOME=" + dir_ + "/home PATH=/usr/bin:/bin tshark -n -2 -r " + dir_ +
                          "/capture.pcapng -X lua_script:" + dir_ + "/veldo.lua -T fields -E separator=/t" +
                          " -E occurrence=a -E aggregator=,";
        for (const auto& f : kFields) cmd += " -e " + f;
        cmd += " >" + dir_ + "/fields.tsv 2>" + dir_ + "/tshark.err";
        tsharkStatus_ = std::system(cmd.c_str());
        std::vector<std::map<std::string, std::string>> frames;
        std::istringstream in(ReadFile(dir_ + "/fields.tsv"));
        std::string line;
        while (std::getline(in, line)) {
            const auto cols = Split(line, '\t');
            std::map<std::string, std::string> frame;
            // Empty columns are left out, so a field that tshark did not print is a missing key.
            for (size_t i = 0; i < kFields.size() && i < cols.size(); ++i)
                if (!cols[i].empty()) frame[kFields[i]] = cols[i];
            frames.push_back(frame);
        }
        return frames;
    }

    std::string dir_;
    // Stays -1 until tshark has been started, so a run that never got that far cannot pass as
    // success.
    int tsharkStatus_ = -1;
};

TEST_F(DissectorTest, DecodesEveryCommandOfACapturedExchangeAsSent) {
    // The pid is filled in here because /proc/self/exe would name whichever process opens it, such
    // as the shell, instead of this program.
    const std::string cmd = std::string(NETNS_RUN) + " --addresses 9 -- /proc/" + std::to_string(getpid()) +
                            "/exe --capture " + dir_ + " >" + dir_ + "/capture.log 2>&1";
    const int status = std::system(cmd.c_str());
    // Status 77 stands for an environment that cannot run the test, so it is a skip with the log
    // as its reason; any other status but 0 is a failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << ReadFile(dir_ + "/capture.log");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << ReadFile(dir_ + "/capture.log") << ReadFile(dir_ + "/dumpcap.err");

    const auto frames = Dissect();
    ASSERT_EQ(tsharkStatus_, 0) << ReadFile(dir_ + "/tshark.err");
    std::vector<std::map<std::string, std::string>> traffic;
    size_t decoded = 0;
    for (const auto& f : frames) {
        const auto proto = f.find("frame.protocols");
        const bool veldo = proto != f.end() && proto->second.find("veldo") != std::string::npos;
        // Probe frames count too, so a total of 0 means that the script decoded nothing at all,
        // not that one exchange went wrong.
        decoded += veldo;
        const auto command = f.find("veldo.command");
        // How many probes were sent depends on timing, so they would upset the pairing by
        // position. Frames without a command are kept, since broken datagrams have expectations as
        // well.
        if (command != f.end() && (command->second == Hex32(kProbeCommand) || command->second == Hex32(kEndCommand)))
            continue;
        traffic.push_back(f);
    }
    ASSERT_GT(decoded, 0u) << "tshark decoded no datagram as the control protocol: the script did not load\n"
                           << ReadFile(dir_ + "/tshark.err");

    std::vector<Expected> expected;
    std::istringstream in(ReadFile(dir_ + "/expected.tsv"));
    std::string line;
    while (std::getline(in, line)) {
        const auto cols = Split(line, '\t');
        Expected e;
        e.what = cols[0];
        for (size_t i = 1; i < cols.size(); ++i) {
            // The first '=' ends the key. An empty rest, as in "veldo.data=", is kept and means
            // that the field must be absent.
            const auto eq = cols[i].find('=');
            e.fields[cols[i].substr(0, eq)] = cols[i].substr(eq + 1);
        }
        expected.push_back(e);
    }
    // Pairing by index only makes sense with equal counts; one extra or lost frame would shift
    // everything after it.
    ASSERT_EQ(traffic.size(), expected.size()) << ReadFile(dir_ + "/fields.tsv");

    std::string lastRequestFrame;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        // Not const, because operator[] is used on it and adds an empty entry for a missing key.
        // The field checks use find instead, so that they can tell absent from present.
        auto& got = traffic[i];
        SCOPED_TRACE(e.what + " (frame " + got["frame.number"] + ")");
        const bool veldo = got["frame.protocols"].find("veldo") != std::string::npos;
        if (e.fields.count("not_veldo")) {
            EXPECT_FALSE(veldo);
            continue;
        }
        ASSERT_TRUE(veldo) << got["frame.protocols"];
        for (const auto& kv : e.fields) {
            std::string want = kv.second;
            // Replaces the placeholder with the real frame number of the latest request.
            if (kv.first == "veldo.request_in" && want == "request") want = lastRequestFrame;
            const auto it = got.find(kv.first);
            // The message reads the iterator, which is valid there: it is only built on failure,
            // when the field was found.
            if (want.empty()) EXPECT_EQ(it, got.end()) << kv.first << " should be absent, is " << it->second;
            else EXPECT_EQ(it == got.end() ? std::string("<absent>") : it->second, want) << kv.first;
        }
        // 8 is the length of " request", so "status request" matches and "status reply" does not.
        // The number is stored after the field checks, ready for the reply in the next round.
        if (e.what.size() > 8 && e.what.compare(e.what.size() - 8, 8, " request") == 0) {
            lastRequestFrame = got["frame.number"];
            // The request links forward to its reply, the next datagram.
            ASSERT_LT(i + 1, traffic.size());
            EXPECT_EQ(got["veldo.response_in"], traffic[i + 1]["frame.number"]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before GoogleTest sees the arguments: the second run only captures, and its result
    // becomes the exit status that the waiting test evaluates.
    if (argc == 3 && std::string(argv[1]) == "--capture") return Capture(argv[2]).Run();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
