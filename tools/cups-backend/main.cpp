// The "marvane" backend of CUPS: prints a queue's jobs through the module.
//
//   marvane                                   lists the scheme and the printers it finds
//   marvane job user title copies options [file]
//
// The device URI comes from DEVICE_URI (cupsd strips passwords from argv[0]).
// The module is loaded from MARVANE_MODULE when set, else from its installed
// place. The SNMP community reaches the module through the environment
// (MARVANE_SNMP_COMMUNITY, from SetEnv in cupsd.conf), never through the URI.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cups_messages.h"
#include "device_uri.h"
#include "module_library.h"
#include "print_job.h"
#include "printer_list.h"

#ifndef MARVANE_DEFAULT_MODULE
#define MARVANE_DEFAULT_MODULE "/usr/local/lib/libMarvane31.so"
#endif

using namespace cupsbackend;

namespace {

// A cancelled job gets SIGTERM from cupsd. The signal is blocked in every
// thread (the module's threads inherit the mask) and taken here, where the
// job's Send can be cancelled; a handler could not call the module.
void WatchTerm(PrintJob* job, sigset_t set) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    // The module clears a cancel that arrives between two Sends; repeating
    // it until the job ends makes sure the current one sees it.
    while (!job->Finished()) {
        job->Cancel();
        usleep(100 * 1000);
    }
}

bool ParseCopies(const char* text, unsigned* copies) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 9999) return false;
    *copies = static_cast<unsigned>(v);
    return true;
}

}  // namespace

// The module of the backend's own package: where the install put it beside
// the backend (the .deb, cmake --install under any prefix), else the path
// chosen at build time.
static std::string InstalledModule() {
    const std::string relative = MARVANE_BACKEND_TO_MODULE;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (!relative.empty() && n > 0) {
        std::string folder(self, static_cast<size_t>(n));
        folder.erase(folder.rfind('/') + 1);
        const std::string candidate = folder + relative;
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return MARVANE_DEFAULT_MODULE;
}

int main(int argc, char** argv) {
    CupsMessages messages;
    if (argc == 1) {
        std::printf("network marvane \"Unknown\" \"Marvane network printer (Rova or ZAZ family)\"\n");
        std::fflush(stdout);
        ListPrinters(stdout);
        return kBackendOk;
    }
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
        return kBackendFailed;
    }
    signal(SIGPIPE, SIG_IGN);

    const char* uriText = std::getenv("DEVICE_URI");
    DeviceUri uri;
    std::string error;
    if (!ParseDeviceUri(uriText ? uriText : argv[0], &uri, &error)) {
        messages.Error("bad device URI: " + error);
        return kBackendStop;
    }

    JobInput input;
    if (argc == 7) {
        input.fd = open(argv[6], O_RDONLY | O_CLOEXEC);
        if (input.fd < 0) {
            messages.Error(std::string("cannot open the print file: ") + std::strerror(errno));
            return kBackendFailed;
        }
        struct stat st;
        if (fstat(input.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            input.seekable = true;
            input.size = static_cast<uint64_t>(st.st_size);
        }
        // Copies are made here only for a file; cupsd makes them otherwise.
        if (!ParseCopies(argv[4], &input.copies)) {
            messages.Error(std::string("bad number of copies '") + argv[4] + "'");
            return kBackendFailed;
        }
        if (!input.seekable) input.copies = 1;
    }

    // The module logs only where TESSVANE_LOG says: cupsd's HOME is its
    // own scratch folder, which is no place for a log that outlives the job.
    const char* logFile = std::getenv("TESSVANE_LOG");
    if (logFile == nullptr || *logFile == '\0') {
        unsetenv("XDG_STATE_HOME");
        unsetenv("HOME");
    }

    const char* modulePath = std::getenv("MARVANE_MODULE");
    ModuleLibrary module;
    if (!module.Load(modulePath && *modulePath ? std::string(modulePath) : InstalledModule(), &error)) {
        messages.Error(error);
        return kBackendStop;
    }

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    char* end = nullptr;
    const uint64_t jobId = std::strtoull(argv[1], &end, 10);
    PrintJob job(uri, &module, &messages, jobId);
    std::thread(WatchTerm, &job, term).detach();
    const int code = job.Run(input);
    if (argc == 7) close(input.fd);
    // The watcher may still wait for a signal and holds the job: end the
    // process without destroying the locals of main.
    std::exit(code);
}
