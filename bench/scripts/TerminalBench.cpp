// The remote terminal with its real polling: how long a command's output takes
// to reach a report, and what an idle session costs the agent. Run as
//   HOME=/tmp build/bench/bench_scripts_TerminalBench
// (root's own shell start-up files would otherwise be measured too).

#include "scripts/Terminal.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace
{
struct Reports
{
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;

    void Add(const TerminalReport& report)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            output += report.output;
        }
        changed.notify_all();
    }
    bool WaitFor(const std::string& text)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1),
                                [&] { return output.find(text) != std::string::npos; });
    }
};

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall time from RunCommand to the report that holds the command's output, the
// agent's default polling (a report every three seconds at most).
void BM_CommandToReport(benchmark::State& state)
{
    Reports reports;
    TerminalOptions options;
    options.send = [&](const TerminalReport& report) { reports.Add(report); };
    Terminal terminal(options);
    terminal.RunCommand("B", "agent", "echo ready-$((1+1))");
    reports.WaitFor("ready-2");
    int round = 0;
    for (auto _ : state)
    {
        ++round;
        const std::string marker = "done-" + std::to_string(round * 7);
        terminal.RunCommand("B", "agent", "echo done-$((" + std::to_string(round) + "*7))");
        if (!reports.WaitFor(marker))
            state.SkipWithError("no report");
    }
}
BENCHMARK(BM_CommandToReport)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The agent's processor time while one session sits idle for ten seconds.
void BM_IdleSessionCpu(benchmark::State& state)
{
    Reports reports;
    TerminalOptions options;
    options.send = [&](const TerminalReport& report) { reports.Add(report); };
    Terminal terminal(options);
    terminal.RunCommand("B", "agent", "echo ready-$((1+1))");
    reports.WaitFor("ready-2");
    double cpu = 0;
    for (auto _ : state)
    {
        const double before = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        cpu += CpuSeconds() - before;
    }
    state.counters["cpu_ms_per_10s"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleSessionCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
