// Idle cost of open ports: N ports on the scripted transport with the
// Ethernet poll intervals (status every 1000 ms, receive every 10 ms, idle
// tick every 1000 ms) and a printer that never has anything to say. The
// process CPU time over a stretch of wall time gives the cost per port; the
// run with 0 ports is the baseline of the harness itself, and plain threads
// that only sleep 10 ms in a loop (the same wake-up rate, nothing else) show
// what the operating system charges for the wake-ups alone.
//
// Two receive modes (second argument): 0 timed, a receive poll every 10 ms;
// 1 signalled, the transport offers its receive signal and the monitor polls
// when data was queued (here never), so it wakes only for the status polls
// and idle ticks.
//
// Target: well under 0.1 % of one core per port, i.e. well under 3.6 CPU
// seconds per port-hour.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "port/test_port.h"

namespace {

using porttest::OpenRecord;
using porttest::TestPort;

constexpr auto kMeasure = std::chrono::seconds(3);

void BM_IdleOpenPorts(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool signalled = state.range(1) != 0;
    state.SetLabel(signalled ? "signalled" : "timed");
    OpenRecord record(MV_FAMILY_ROVA, 1000);
    std::vector<std::unique_ptr<TestPort>> ports;
    for (int i = 0; i < count; ++i) {
        auto port = std::make_unique<TestPort>(nullptr);
        port->statusInterval = 1000;
        port->receiveInterval = 10;
        port->signalled = signalled;
        if (port->Open(&record.record, static_cast<uint64_t>(i + 1)) != MV_OK) {
            state.SkipWithError("Open failed");
            return;
        }
        ports.push_back(std::move(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first passes

    double cpuSeconds = 0;
    double wallSeconds = 0;
    uint64_t passes = 0;
    for (auto _ : state) {
        uint64_t passesBefore = 0;
        for (const auto& p : ports) passesBefore += p->MonitorPasses();
        const std::clock_t cpu0 = std::clock();  // process CPU time, all threads
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kMeasure);
        const std::clock_t cpu1 = std::clock();
        const auto wall1 = std::chrono::steady_clock::now();
        for (const auto& p : ports) passes += p->MonitorPasses();
        passes -= passesBefore;
        cpuSeconds += static_cast<double>(cpu1 - cpu0) / CLOCKS_PER_SEC;
        wallSeconds += std::chrono::duration<double>(wall1 - wall0).count();
    }
    for (auto& p : ports) p->Close();

    const double perPortCores = count > 0 ? cpuSeconds / wallSeconds / count : 0.0;
    state.counters["process_core_pct"] = 100.0 * cpuSeconds / wallSeconds;
    state.counters["cpu_s_per_port_hour"] = perPortCores * 3600.0;
    state.counters["core_pct_per_port"] = perPortCores * 100.0;
    state.counters["wakeups_per_port_s"] = count > 0 ? static_cast<double>(passes) / wallSeconds / count : 0.0;
}

BENCHMARK(BM_IdleOpenPorts)
    ->ArgNames({"ports", "signalled"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Baseline: threads that wake every 10 ms and do nothing else.
void BM_BareTimerThreads(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&stop] {
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double cpuSeconds = 0;
    double wallSeconds = 0;
    for (auto _ : state) {
        const std::clock_t cpu0 = std::clock();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kMeasure);
        cpuSeconds += static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    const double perThreadCores = cpuSeconds / wallSeconds / count;
    state.counters["cpu_s_per_port_hour"] = perThreadCores * 3600.0;
    state.counters["core_pct_per_port"] = perThreadCores * 100.0;
}

BENCHMARK(BM_BareTimerThreads)
    ->Arg(1)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
