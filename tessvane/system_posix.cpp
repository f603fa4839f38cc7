#include "system.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <pthread.h>

#include <new>

namespace tessvane {
namespace sys {

struct FileObject {
    int fd;
};

uint64_t CurrentThreadId() {
#if defined(__linux__)
    // Asked of the system at every record, not kept per thread: the library
    // is loaded and unloaded at run time, and thread-local storage of an
    // unloaded library leaves stale entries in every thread's table, on
    // which the leak checker's scan at exit has crashed. A forked child
    // gets its own id this way too.
    return static_cast<uint64_t>(syscall(SYS_gettid));
#else
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pthread_self()));
#endif
}

namespace {
void Anchor() {}
}  // namespace

std::string OwnLibraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Anchor), &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) {
        return std::string();
    }
    char* resolved = realpath(info.dli_fname, nullptr);
    if (resolved == nullptr) return info.dli_fname[0] == '/' ? std::string(info.dli_fname) : std::string();
    std::string path(resolved);
    free(resolved);
    return path;
}

bool IsPathSeparator(char c) { return c == '/'; }

namespace {
// Makes every missing folder of path (absolute) for its owner only.
bool MakeFolders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
}  // namespace

std::string DefaultLogFolder(const std::string&) {
    std::string state;
    const char* xdg = getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        state = WithoutTrailingSlashes(xdg);
    } else {
        const char* home = getenv("HOME");
        if (home == nullptr || home[0] != '/') return std::string();
        const std::string folder = WithoutTrailingSlashes(home);
        if (folder == "/") return std::string();  // no home of its own: a system account
        state = folder + "/.local/state";
    }
    if (state == "/") return std::string();
    const std::string folder = state + "/tessvane";
    if (!MakeFolders(folder) || access(folder.c_str(), W_OK | X_OK) != 0) return std::string();
    return folder + "/";
}

bool GetEnv(const char* name, std::string* value) {
    const char* v = getenv(name);
    if (v == nullptr) return false;
    *value = v;
    return true;
}

bool SetEnv(const char* name, const char* value) {
    return (value != nullptr ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

File OpenAppend(const std::string& path, bool truncate, uint64_t* size, bool* rotatable) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    if (truncate) flags |= O_TRUNC;
    int fd;
    do {
        fd = open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    *rotatable = S_ISREG(st.st_mode);
    *size = *rotatable ? static_cast<uint64_t>(st.st_size) : 0;
    // A log file of our own that an older version or a wider umask left
    // readable by others is closed down to its owner too.
    if (*rotatable && st.st_uid == geteuid() && (st.st_mode & 077) != 0) fchmod(fd, 0600);
    return new FileObject{fd};
}

bool WriteAll(File file, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(file->fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void Close(File file) {
    if (file == nullptr) return;
    close(file->fd);
    delete file;
}

bool RenameReplace(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

struct ThreadObject {
    pthread_t thread;
};

namespace {
struct ThreadStart {
    void (*body)(void*);
    void* argument;
};

void* ThreadMain(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.body(start.argument);
    return nullptr;
}
}  // namespace

Thread StartThread(void (*body)(void*), void* argument) {
    auto* t = new (std::nothrow) ThreadObject{};
    auto* start = new (std::nothrow) ThreadStart{body, argument};
    if (t == nullptr || start == nullptr || pthread_create(&t->thread, nullptr, &ThreadMain, start) != 0) {
        delete t;
        delete start;
        return nullptr;
    }
    return t;
}

void JoinThread(Thread thread) {
    if (thread == nullptr) return;
    pthread_join(thread->thread, nullptr);
    delete thread;
}

void ReleaseThread(Thread thread) {
    if (thread == nullptr) return;
    pthread_detach(thread->thread);
    delete thread;
}

bool ThreadHoldsLibrary(Thread) { return false; }

bool ProcessExiting() { return false; }

void SetProcessExiting() {}

}  // namespace sys
}  // namespace tessvane
