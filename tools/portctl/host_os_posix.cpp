/*
 * Implements the host services with dlopen, POSIX signals and the terminal calls. The functions
 * are independent of each other except for the interrupt counter: InstallInterruptHandler stores
 * its address, and the signal handler raises it for other code to poll.
 */
#include "host_os.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace portctl {

void* LoadModuleFile(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later call; RTLD_LOCAL keeps
    // the module's symbols from libraries loaded afterwards.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr && error != nullptr) {
        // dlerror clears its message once read, so it is called once and the result kept.
        const char* why = dlerror();
        *error = why != nullptr ? why : "cannot be loaded";
    }
    return module;
}

void* FindSymbol(void* module, const char* name) { return dlsym(module, name); }

void UnloadModuleFile(void* module) {
    if (module != nullptr) dlclose(module);
}

const char* ModuleFileName() { return "libMarvane31.so"; }

std::string ProgramFolder() {
    char path[4096];
    ssize_t got = readlink("/proc/self/exe", path, sizeof path - 1);
    if (got <= 0) return std::string();
    // readlink writes no terminating null, so the string is built from the returned length.
    std::string text(path, static_cast<size_t>(got));
    size_t slash = text.rfind('/');
    if (slash == std::string::npos) return std::string();
    return text.substr(0, slash + 1);
}

std::string PathSeparator() { return "/"; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int TerminalColumns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

bool SetEnvironment(const std::string& name, const std::string& value) {
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

namespace {
std::atomic<int>* g_interrupts = nullptr;

extern "C" void OnInterruptSignal(int) {
    if (g_interrupts != nullptr) g_interrupts->fetch_add(1);
}
}  // namespace

void InstallInterruptHandler(std::atomic<int>* counter) {
    // Stored before the handlers are installed, so the first signal already finds it. The counter
    // must live as long as the process can receive signals.
    g_interrupts = counter;
    struct sigaction action {};
    action.sa_handler = OnInterruptSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (portctl ... | head) must not kill the
    // process in the middle of a print job; writes then just fail.
    signal(SIGPIPE, SIG_IGN);
}

void ExitNow(int code) {
    // _exit does not flush stdio, so buffered output would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace portctl
