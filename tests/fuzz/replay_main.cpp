// Replays fuzz inputs without libFuzzer, so that the gcc builds (plain,
// ASan+UBSan, TSan, Windows) run a target's committed corpus as a test:
//   <name>_fuzz_replay PATH...
// Each PATH is a file or a folder whose files are replayed in name order.
// As libFuzzer does, the empty input runs first, and each input is copied
// into a buffer of exactly its size so that a sanitizer sees any read past
// its end. A target's check aborts the program; the test then fails and the
// input under way is named on standard error.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define MARVANE_FUZZ_SANITIZER 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#ifdef MARVANE_FUZZ_HAS_INITIALIZE
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
#endif

namespace {

namespace fs = std::filesystem;

// The input under way, for the report of a run that dies on it.
std::string g_current = "(the empty input)";

// Once: a sanitizer's report calls it and then aborts.
void NameCurrent() {
    static bool named = false;
    if (!named) std::fprintf(stderr, "\nfailed on input %s\n", g_current.c_str());
    named = true;
}

void OnFatalSignal(int sig) {
    NameCurrent();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool ReadFile(const fs::path& path, std::vector<char>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void RunOne(const std::vector<char>& bytes) {
    // Never a null pointer, even for the empty input.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    for (int sig : {SIGABRT, SIGSEGV, SIGFPE, SIGILL}) std::signal(sig, OnFatalSignal);
#ifdef MARVANE_FUZZ_SANITIZER
    // A sanitizer's report may end the process without a signal.
    __sanitizer_set_death_callback(NameCurrent);
#endif
#ifdef MARVANE_FUZZ_HAS_INITIALIZE
    LLVMFuzzerInitialize(&argc, &argv);
#endif
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        std::error_code error;
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> files;
            for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
                if (entry.is_regular_file(error)) files.push_back(entry.path());
            }
            if (error) {
                std::fprintf(stderr, "cannot list %s: %s\n", argv[i], error.message().c_str());
                return 2;
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(path, error)) {
            inputs.push_back(path);
        } else {
            std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }

    RunOne({});
    std::vector<char> bytes;
    for (const fs::path& input : inputs) {
        if (!ReadFile(input, &bytes)) {
            std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
            return 2;
        }
        g_current = input.string();
        RunOne(bytes);
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
