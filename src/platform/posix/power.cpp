/*
 * Reports the system's sleep and wake-up signals on Linux by listening to logind over the system
 * bus; the window functions are stubs. SleepBus::Open loads the bus library at run time, connects
 * and subscribes. Wait then runs the bus, whose callback OnPrepareForSleep queues signals in
 * pending_, and passes on those sent by logind's current owner. Inhibit holds sleep back until
 * Release, and Wake ends a Wait from another thread through a pipe. The bus calls take no lock, so
 * apart from Wake the methods of one object must not run at the same time.
 */
#include "platform/power.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <type_traits>

namespace plat {

PowerSourceKind PowerSource() { return PowerSourceKind::LoginBus; }

// ---- Hidden window: Linux has none -----------------------------------------

namespace {
// Shared by the stubs that report an error, so that a caller sees the same code from both.
bool NoWindows(uint32_t* error) {
    if (error) *error = kWindowsUnsupported;
    return false;
}
}  // namespace

bool WindowClassRegister(const wchar*, ModuleHandle, uint32_t* error) { return NoWindows(error); }
void WindowClassUnregister(const wchar*, ModuleHandle) {}
WindowHandle WindowCreateHidden(const wchar*, ModuleHandle, WindowProcedure, void*, uint32_t* error) {
    NoWindows(error);
    return nullptr;
}
int WindowPump(WindowHandle) { return -1; }
bool WindowPostClose(WindowHandle) { return false; }
void WindowDestroy(WindowHandle) {}
void WindowPostQuit(int) {}
intptr_t WindowDefault(WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }
WindowHandle WindowFind(const wchar*) { return nullptr; }
intptr_t WindowSend(WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

// ---- logind on the system bus ---------------------------------------------

namespace {

constexpr char kDefaultLibrary[] = "libsystemd.so.0";
// Holds the pointer, not a copy: the text given to SetLibraryName must stay valid while Load may
// still read it. Null selects the default.
std::atomic<const char*> g_libraryName{nullptr};

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
// A call to logind or the bus that gets no answer gives up after this long.
constexpr uint64_t kCallTimeoutUs = 5u * 1000u * 1000u;

// Takes both forms of an error: sd-bus returns it negated (-2 gives 2), errno holds it positive.
uint32_t Errno(int r) { return static_cast<uint32_t>(r < 0 ? -r : r); }

}  // namespace

// The library's functions, resolved when the connection opens. Their types
// come from the library's own header, so a mismatch does not compile.
struct SleepBus::Api {
    LibraryHandle library = nullptr;
    decltype(&sd_bus_open_system) open_system = nullptr;
    decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
    decltype(&sd_bus_match_signal) match_signal = nullptr;
    decltype(&sd_bus_slot_unref) slot_unref = nullptr;
    decltype(&sd_bus_process) process = nullptr;
    decltype(&sd_bus_get_fd) get_fd = nullptr;
    decltype(&sd_bus_get_events) get_events = nullptr;
    decltype(&sd_bus_get_timeout) get_timeout = nullptr;
    decltype(&sd_bus_call_method) call_method = nullptr;
    decltype(&sd_bus_message_read) message_read = nullptr;
    decltype(&sd_bus_message_get_sender) message_get_sender = nullptr;
    decltype(&sd_bus_message_unref) message_unref = nullptr;
    decltype(&sd_bus_error_free) error_free = nullptr;
    // Optional (newer libraries): the time limit of method calls.
    decltype(&sd_bus_set_method_call_timeout) set_method_call_timeout = nullptr;

    ~Api() { LibraryFree(library); }

    // When a required function is absent, library stays set although the result is false; Open
    // tells "dlsym" from "dlopen" by that.
    bool Load() {
        const char* name = g_libraryName.load();
        library = LibraryLoadSystem(name != nullptr ? name : kDefaultLibrary);
        if (library == nullptr) return false;
        bool all = true;
        auto get = [&](auto& fn, const char* symbol, bool required = true) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(LibrarySymbol(library, symbol));
            if (fn == nullptr && required) all = false;
        };
        get(open_system, "sd_bus_open_system");
        get(flush_close_unref, "sd_bus_flush_close_unref");
        get(match_signal, "sd_bus_match_signal");
        get(slot_unref, "sd_bus_slot_unref");
        get(process, "sd_bus_process");
        get(get_fd, "sd_bus_get_fd");
        get(get_events, "sd_bus_get_events");
        get(get_timeout, "sd_bus_get_timeout");
        get(call_method, "sd_bus_call_method");
        get(message_read, "sd_bus_message_read");
        get(message_get_sender, "sd_bus_message_get_sender");
        get(message_unref, "sd_bus_message_unref");
        get(error_free, "sd_bus_error_free");
        get(set_method_call_timeout, "sd_bus_set_method_call_timeout", false);
        return all;
    }
};

void SleepBus::SetLibraryName(const char* name) { g_libraryName.store(name); }

SleepBus::SleepBus() {
    int fds[2];
    // Both ends are non-blocking: Wait reads until the pipe is empty, and Wake must not hang on a
    // full one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

SleepBus::~SleepBus() {
    Close();
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

bool SleepBus::Open(Failure* failure) {
    Failure scratch;
    if (failure == nullptr) failure = &scratch;
    if (bus_ != nullptr) return true;
    if (wakeRead_ < 0) {
        *failure = {u"pipe2", Errno(errno)};
        return false;
    }
    api_ = new (std::nothrow) Api;
    if (api_ == nullptr) {
        *failure = {u"new", ENOMEM};
        return false;
    }
    if (!api_->Load()) {
        // Read before Close, which deletes api_.
        const bool loaded = api_->library != nullptr;
        *failure = {loaded ? u"dlsym" : u"dlopen", loaded ? static_cast<uint32_t>(ENOSYS) : ENOENT};
        Close();
        return false;
    }
    sd_bus* bus = nullptr;
    int r = api_->open_system(&bus);
    if (r < 0) {
        *failure = {u"sd_bus_open_system", Errno(r)};
        Close();
        return false;
    }
    // Stored before the subscription, so that Close can release the connection if a later step
    // fails.
    bus_ = bus;
    if (api_->set_method_call_timeout != nullptr) api_->set_method_call_timeout(bus, kCallTimeoutUs);
    // The bus passes on only what the owner of logind's name sends; Wait
    // checks the sender again, since anyone may address a signal to us.
    sd_bus_slot* slot = nullptr;
    // The lambda has the exact signature the library wants and forwards to the member, which takes
    // untyped pointers. The subscription keeps this, so the object must stay at its address while
    // open.
    r = api_->match_signal(
        bus, &slot, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
        [](sd_bus_message* m, void* self, sd_bus_error* e) { return OnPrepareForSleep(m, self, e); }, this);
    if (r < 0) {
        *failure = {u"sd_bus_match_signal", Errno(r)};
        Close();
        return false;
    }
    match_ = slot;
    return true;
}

// Runs inside sd_bus_process, thus on the thread that is in Wait. It only queues: the sender is
// checked later, outside the callback.
int SleepBus::OnPrepareForSleep(void* message, void* self, void*) {
    auto* bus = static_cast<SleepBus*>(self);
    auto* m = static_cast<sd_bus_message*>(message);
    // An int, not a bool, because sd-bus writes a full int for the type "b".
    int sleeping = 0;
    if (bus->api_->message_read(m, "b", &sleeping) < 0) return 0;  // malformed: dropped
    const char* sender = bus->api_->message_get_sender(m);
    // An exception must not travel through the C library that called this function.
    try {
        bus->pending_.emplace_back(sender != nullptr ? sender : "", sleeping != 0);
    } catch (...) {
        // Out of memory: the signal is lost.
    }
    return 0;
}

bool SleepBus::OwnerOfLogind(std::string* owner, Failure* failure) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = api_->call_method(static_cast<sd_bus*>(bus_), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s", kLogind);
    const char* name = nullptr;
    if (r >= 0) r = api_->message_read(reply, "s", &name);
    // name points into reply, so it is copied before the reply is released.
    if (r >= 0 && name != nullptr) *owner = name;
    api_->message_unref(reply);
    api_->error_free(&error);
    if (r < 0) {
        // Nobody owns the name (logind is not running): no signal is genuine.
        owner->clear();
        // These errors just mean that the name has no owner. The result is still false, but
        // failure is left untouched.
        if (r != -ENXIO && r != -ENOENT && r != -EADDRNOTAVAIL) {
            if (failure) *failure = {u"GetNameOwner", Errno(r)};
        }
    }
    return r >= 0;
}

bool SleepBus::Wait(uint32_t timeoutMs, std::vector<bool>* sleeping, Failure* failure) {
    Failure scratch;
    if (failure == nullptr) failure = &scratch;
    if (bus_ == nullptr) {
        *failure = {u"sd_bus_process", ENOTCONN};
        return false;
    }
    auto* bus = static_cast<sd_bus*>(bus_);
    auto drain = [&]() -> bool {
        // Runs until the library reports nothing left to do. Messages it has already read into its
        // own queue no longer make the descriptor readable, so polling earlier could sleep on top
        // of them.
        for (;;) {
            const int r = api_->process(bus, nullptr);
            if (r < 0) {
                *failure = {u"sd_bus_process", Errno(r)};
                return false;
            }
            if (r == 0) return true;
        }
    };
    if (!drain()) return false;
    if (pending_.empty()) {
        // poll takes a signed int, and a negative value would wait without end; 0xFFFFFFFF becomes
        // 0x7FFFFFFF, about 24.8 days.
        int wait = static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutMs);
        uint64_t due = 0;
        // The library's own deadline is an absolute CLOCK_MONOTONIC time in microseconds;
        // UINT64_MAX means it has none.
        if (api_->get_timeout(bus, &due) >= 0 && due != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                   static_cast<uint64_t>(now.tv_nsec) / 1000u;
            // Rounded up, so 1500 us give 2 ms. Rounding down would wake before the deadline, with
            // nothing to do yet.
            const uint64_t leftMs = due > nowUs ? (due - nowUs + 999u) / 1000u : 0;
            if (leftMs < static_cast<uint64_t>(wait)) wait = static_cast<int>(leftMs);
        }
        const int events = api_->get_events(bus);
        pollfd fds[2] = {{api_->get_fd(bus), static_cast<short>(events > 0 ? events : POLLIN), 0},
                         {wakeRead_, POLLIN, 0}};
        const int n = poll(fds, 2, wait);
        // An interrupted poll counts as an early wake-up: the bus is drained once more and Wait
        // returns normally.
        if (n < 0 && errno != EINTR) {
            *failure = {u"poll", Errno(errno)};
            return false;
        }
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            char buffer[64];
            // Empties the pipe, so several Wake calls end one Wait and leave no byte behind to end
            // the next.
            while (read(wakeRead_, buffer, sizeof(buffer)) > 0) {
            }
        }
        if (!drain()) return false;
    }
    // True with nothing added covers a time-out, a Wake and an interruption alike; the caller
    // can't tell them apart here.
    if (pending_.empty()) return true;

    std::vector<std::pair<std::string, bool>> received;
    received.swap(pending_);
    std::string owner;
    // If the query fails, owner stays empty and the whole batch is dropped.
    OwnerOfLogind(&owner, nullptr);
    for (const auto& signal : received) {
        // With owner ":1.5", the signals (":1.5", true) and (":1.9", false) add just true. Results
        // are appended in order of arrival; earlier contents of sleeping remain.
        if (!owner.empty() && signal.first == owner) sleeping->push_back(signal.second);
    }
    return true;
}

bool SleepBus::Inhibit(Failure* failure) {
    Failure scratch;
    if (failure == nullptr) failure = &scratch;
    if (inhibitor_ >= 0) return true;
    if (bus_ == nullptr) {
        *failure = {u"Inhibit", ENOTCONN};
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // "delay" only postpones sleep, for as long as the returned descriptor is open and at most for
    // logind's own limit.
    int r = api_->call_method(static_cast<sd_bus*>(bus_), kLogind, kLogindPath, kLogindManager, "Inhibit", &error,
                              &reply, "ssss", "sleep", "Marvane printer port", "Releasing printers before sleep",
                              "delay");
    int fd = -1;
    if (r >= 0) r = api_->message_read(reply, "h", &fd);
    // The copy is numbered 3 or higher, which keeps it off the standard streams, and it is not
    // inherited by programs started with exec.
    if (r >= 0) {
        // The descriptor belongs to the reply; ours is a copy.
        inhibitor_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // errno is taken at once, before the clean-up calls below can change it.
        if (inhibitor_ < 0) r = -errno;
    }
    api_->message_unref(reply);
    api_->error_free(&error);
    if (r < 0) {
        *failure = {u"Inhibit", Errno(r)};
        return false;
    }
    return true;
}

void SleepBus::Release() {
    if (inhibitor_ >= 0) close(inhibitor_);
    // Makes a second Release harmless and lets Inhibit take a new lock.
    inhibitor_ = -1;
}

// Touches only the pipe, since the bus connection may not be used from two threads. The byte stays
// in the pipe, so a Wake that comes just before the poll is not lost.
void SleepBus::Wake() {
    if (wakeWrite_ < 0) return;
    const char byte = 1;
    // A full pipe already wakes the waiter.
    (void)!write(wakeWrite_, &byte, 1);
}

void SleepBus::Close() {
    Release();
    if (api_ != nullptr) {
        // The subscription goes first, while its connection still exists. Both pointers are set
        // only after Load succeeded, so the functions called here are resolved.
        if (match_ != nullptr) api_->slot_unref(static_cast<sd_bus_slot*>(match_));
        if (bus_ != nullptr) api_->flush_close_unref(static_cast<sd_bus*>(bus_));
    }
    match_ = nullptr;
    bus_ = nullptr;
    pending_.clear();
    // Comes last because it unloads the library whose functions were just called.
    delete api_;
    api_ = nullptr;
}

}  // namespace plat
