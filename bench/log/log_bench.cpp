// Records per second through the binding into the logging library, on one
// and on several threads; the baseline writes a line of the same length
// with fprintf into a buffered file under a lock, as the plainest logger would.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "log/log_wrapper.h"
#include "platform/library.h"
#include "system.h"

namespace {

// `u8string()` gives a std::string only up to C++17; from C++20 it returns std::u8string and this
// return no longer compiles.
std::string TempLog(const char* name) { return (std::filesystem::temp_directory_path() / name).u8string(); }

struct Bound {
    Bound() {
        // Set before Initialize, so the log path is already in the environment when the binding
        // comes up.
        tessvane::sys::SetEnv("TESSVANE_LOG", TempLog("marvane-log-bench.log").c_str());
        ok = CLogWrapper::Instance().Initialize(plat::ModuleSelf(), PLAT_W("PORT")) == 0;
    }
    bool ok;
};

// The function-local static is built once, even when several benchmark threads arrive together:
// the others wait for the first. A failed bind is remembered too and not tried again.
bool BindOnce() {
    static Bound bound;
    return bound.ok;
}

const uint8_t kData[4096] = {};

void BM_ApiRecord(benchmark::State& state) {
    if (!BindOnce()) {
        state.SkipWithError("logging library not found next to the program");
        return;
    }
    for (auto _ : state) {
        CLogWrapper::APILog(1, PLAT_W("setsockopt"), 0, 0x2747, PLAT_W("CEthernetSNMP::Open"),
                            {LogArg(4, 0x1a4), LogArg(0, 0xFFFFu), LogArg(0, 0x1001)});
    }
    state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2, 4 and 8 threads. The iteration count holds per thread, so the last run writes 8
// * 200000 = 1600000 records; real time makes the rate one of wall time.
BENCHMARK(BM_ApiRecord)->ThreadRange(1, 8)->Iterations(200000)->UseRealTime();

void BM_WriteRecordWith4096Bytes(benchmark::State& state) {
    if (!BindOnce()) {
        state.SkipWithError("logging library not found next to the program");
        return;
    }
    for (auto _ : state) CLogWrapper::WriteLog(1, 4096, 4096, kData);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRecordWith4096Bytes)->ThreadRange(1, 8)->Iterations(200000)->UseRealTime();

void BM_UnboundRecord(benchmark::State& state) {
    CLogWrapper log;  // never bound: the cost of a record when no library is there
    for (auto _ : state) {
        // The text is already formatted, so unlike BM_ApiRecord no argument list is built here.
        log.Emit(PLAT_W("API,1,,setsockopt,0,2747,CEthernetSNMP::Open,1a4,ffff,1001"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnboundRecord);

std::mutex g_fileLock;
FILE* g_file = nullptr;

void BM_BaselineFprintf(benchmark::State& state) {
    // Only thread 0 opens the file. The library holds all threads at the start of the loop until
    // each has reached it, so g_file is set before anyone reads it. The null test keeps one file
    // open over all thread counts; main closes it.
    if (state.thread_index() == 0 && g_file == nullptr)
        g_file = std::fopen(TempLog("marvane-log-baseline.log").c_str(), "ab");
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(g_fileLock);
        if (g_file != nullptr)
            std::fprintf(g_file, "%s %u %s API,%x,,%s,%x,%x,%s,%x,%x,%x\n", "2026-01-01T00:00:00.000Z", 1234u, "PORT",
                         1u, "setsockopt", 0u, 0x2747u, "CEthernetSNMP::Open", 0x1a4u, 0xFFFFu, 0x1001u);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineFprintf)->ThreadRange(1, 8)->Iterations(200000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both logs are closed before the removal below, since some platforms refuse to delete an open
    // file.
    CLogWrapper::Instance().Terminate();
    if (g_file != nullptr) std::fclose(g_file);
    // The files only served the measurement.
    std::error_code ignored;
    // With the error_code overload a failed delete does not throw, and a name that does not exist
    // is no error.
    for (const char* name : {"marvane-log-bench.log", "marvane-log-bench.log.1", "marvane-log-bench.log.2",
                             "marvane-log-bench.log.3", "marvane-log-baseline.log"})
        std::filesystem::remove(TempLog(name), ignored);
    return 0;
}
