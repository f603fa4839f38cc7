// The system bus of the logind tests: a dbus-daemon of the test's own, a
// stand-in for logind that owns its name, hands out inhibitors and sends
// PrepareForSleep, and an impostor that sends the same signal under another
// name. The test program links the bus library directly; the module still
// loads it at run time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "power_ports.h"

extern char** environ;

namespace powertest {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

// dbus-daemon on a socket in a scratch folder, with the test policy; while
// it runs, DBUS_SYSTEM_BUS_ADDRESS of this process names it.
class PrivateBus {
public:
    PrivateBus() {
        char folder[] = "/tmp/marvane-power-XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        const std::string socket = folder_ + "/bus";
        std::ifstream in(MARVANE_POWER_BUS_CONFIG);
        std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string mark = "@SOCKET@";
        const size_t at = config.find(mark);
        if (at == std::string::npos) return;
        config.replace(at, mark.size(), socket);
        const std::string configFile = folder_ + "/bus.conf";
        std::ofstream(configFile) << config;

        const std::string configArg = "--config-file=" + configFile;
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        // The socket file exists from the daemon's bind, before it listens:
        // ready is when a connection is taken.
        if (!WaitUntil([&] { return Accepts(socket); })) return;
        address_ = "unix:path=" + socket;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus() {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (!folder_.empty()) {
            unlink((folder_ + "/bus").c_str());
            unlink((folder_ + "/bus.conf").c_str());
            rmdir(folder_.c_str());
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool Running() const { return !address_.empty(); }

private:
    static bool Accepts(const std::string& path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path) return false;
        path.copy(a.sun_path, path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    pid_t pid_ = -1;
    std::string folder_;
    std::string address_;
};

// Plays logind: owns org.freedesktop.login1, answers Inhibit with the write
// end of a pipe and writes "inhibitor taken", notices when every copy of
// that end is closed and writes "inhibitor closed", and sends
// PrepareForSleep on request. Its bus is used under mutex_ by its own thread
// and by the test's.
class FakeLogind {
public:
    FakeLogind() {
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
        if (sd_bus_open_system(&bus_) < 0) return;
        if (sd_bus_add_object(bus_, &slot_, kLogindPath, &FakeLogind::OnMessage, this) < 0) return;
        if (sd_bus_request_name(bus_, kLogind, 0) < 0) return;
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus_, &unique) >= 0 && unique != nullptr) uniqueName_ = unique;
        ready_ = true;
        thread_ = std::thread([this] { Loop(); });
    }
    ~FakeLogind() {
        stop_ = true;
        Wake();
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) close(fd);
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
        close(wake_[0]);
        close(wake_[1]);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool Ready() const { return ready_; }
    const std::string& UniqueName() const { return uniqueName_; }

    void Emit(bool sleeping) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sd_bus_emit_signal(bus_, kLogindPath, kLogindManager, "PrepareForSleep", "b", sleeping ? 1 : 0);
            sd_bus_flush(bus_);
        }
        Wake();
    }
    void RefuseInhibit(bool refuse) { refuse_ = refuse; }
    // Runs on the stand-in's thread the moment it notices that an inhibitor
    // was closed, before "inhibitor closed" is written; set it before the
    // module is initialised.
    void OnInhibitorClosed(std::function<void()> hook) { onClosed_ = std::move(hook); }
    int Inhibits() const { return inhibits_.load(); }  // descriptors handed out
    int Held() const { return held_count_.load(); }    // of those, still open somewhere
    std::string LastRequest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastRequest_;
    }

private:
    static int OnMessage(sd_bus_message* m, void* context, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(context);
        if (!sd_bus_message_is_method_call(m, kLogindManager, "Inhibit")) return 0;
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return 0;
        self->lastRequest_ = std::string(what) + " " + mode;
        if (self->refuse_.load()) {
            return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied", "refused by the test");
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
        const int r = sd_bus_reply_method_return(m, "h", fds[1]);  // the reply holds its own copy
        close(fds[1]);
        self->held_.push_back(fds[0]);
        self->held_count_.fetch_add(1);
        self->inhibits_.fetch_add(1);
        TheJournal().Add("inhibitor taken");
        return r < 0 ? r : 1;
    }

    void Wake() { (void)!write(wake_[1], "x", 1); }

    void Loop() {
        while (!stop_.load()) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                fds.push_back({sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0});
                for (int fd : held_) fds.push_back({fd, 0, 0});
            }
            fds.push_back({wake_[0], POLLIN, 0});
            poll(fds.data(), fds.size(), 100);
            char buffer[16];
            while (read(wake_[0], buffer, sizeof(buffer)) > 0) {
            }
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 1; i + 1 < fds.size(); ++i) {
                if ((fds[i].revents & (POLLHUP | POLLERR)) == 0) continue;
                if (onClosed_) onClosed_();
                TheJournal().Add("inhibitor closed");
                close(fds[i].fd);
                for (auto it = held_.begin(); it != held_.end(); ++it) {
                    if (*it == fds[i].fd) {
                        held_.erase(it);
                        break;
                    }
                }
                held_count_.fetch_sub(1);
            }
        }
    }

    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::string uniqueName_;
    std::string lastRequest_;  // "what mode" of the last Inhibit
    std::vector<int> held_;    // read ends of the inhibitors handed out
    std::function<void()> onClosed_;
    std::atomic<int> held_count_{0};
    std::atomic<int> inhibits_{0};
    std::atomic<bool> refuse_{false};
    std::atomic<bool> stop_{false};
    bool ready_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Sends PrepareForSleep under a name of its own: broadcast, and addressed to
// every other connection on the bus. Then it pings each of them, so that
// when Emit returns they have read its signals.
class Impostor {
public:
    Impostor() { sd_bus_open_system(&bus_); }
    ~Impostor() { sd_bus_flush_close_unref(bus_); }
    Impostor(const Impostor&) = delete;
    Impostor& operator=(const Impostor&) = delete;

    bool Emit(bool sleeping, const std::string& skip) {
        if (bus_ == nullptr) return false;
        const char* own = nullptr;
        sd_bus_get_unique_name(bus_, &own);
        sd_bus_emit_signal(bus_, kLogindPath, kLogindManager, "PrepareForSleep", "b", sleeping ? 1 : 0);
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", nullptr, &reply, "") < 0)
            return false;
        char** names = nullptr;
        sd_bus_message_read_strv(reply, &names);
        sd_bus_message_unref(reply);
        std::vector<std::string> peers;
        for (char** n = names; n != nullptr && *n != nullptr; ++n) {
            if ((*n)[0] == ':' && skip != *n && (own == nullptr || std::string(own) != *n)) peers.push_back(*n);
            free(*n);
        }
        free(names);
        for (const std::string& peer : peers) {
            sd_bus_message* m = nullptr;
            if (sd_bus_message_new_signal(bus_, &m, kLogindPath, kLogindManager, "PrepareForSleep") < 0) return false;
            sd_bus_message_set_destination(m, peer.c_str());
            sd_bus_message_append(m, "b", sleeping ? 1 : 0);
            sd_bus_send(bus_, m, nullptr);
            sd_bus_message_unref(m);
        }
        for (const std::string& peer : peers) {
            sd_bus_call_method(bus_, peer.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, "");
        }
        return !peers.empty();
    }

private:
    sd_bus* bus_ = nullptr;
};

}  // namespace powertest
