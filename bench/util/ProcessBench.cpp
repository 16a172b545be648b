#include "util/ProcessFactory.h"
#include "util/Timer.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace
{
const Util::ProcessFactory factory;

// What one short tool run costs the calling thread: fork, exec, reading, reaping.
void BM_RunExecutable(benchmark::State& state)
{
    for (auto _ : state)
    {
        auto process = factory.CreateProcess("/bin/true", {});
        if (!process || !process->Succeeded())
            state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_RunExecutable)->Unit(benchmark::kMicrosecond);

// The same from a process with the daemon's resident size (the argument in
// MiB of touched heap): what starting a child costs grows with the memory the
// caller maps, unless the child borrows it until the exec.
void BM_RunExecutableFromALargeProcess(benchmark::State& state)
{
    std::vector<char> ballast(static_cast<std::size_t>(state.range(0)) << 20);
    for (std::size_t offset = 0; offset < ballast.size(); offset += 4096)
        ballast[offset] = 1;
    for (auto _ : state)
    {
        auto process = factory.CreateProcess("/bin/true", {});
        if (!process || !process->Succeeded())
            state.SkipWithError("run failed");
        // Written again as the daemon writes its heap between two runs.
        for (std::size_t offset = 0; offset < ballast.size(); offset += 4096)
            ++ballast[offset];
    }
    benchmark::DoNotOptimize(ballast.data());
}
BENCHMARK(BM_RunExecutableFromALargeProcess)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_RunShellCommand(benchmark::State& state)
{
    for (auto _ : state)
    {
        auto process = factory.CreateShellProcess("echo a; echo b >&2");
        if (!process || process->GetOutput() != "a\nb\n")
            state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_RunShellCommand)->Unit(benchmark::kMicrosecond);

// Capturing a large output (tool listings, script output).
void BM_CaptureOutput(benchmark::State& state)
{
    const auto bytes = state.range(0);
    const std::string command = "head -c " + std::to_string(bytes) + " /dev/zero";
    for (auto _ : state)
    {
        auto process = factory.CreateShellProcess(command);
        if (!process || process->GetOutput().size() != static_cast<std::size_t>(bytes))
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CaptureOutput)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// From arming a zero-delay timer to its callback running, thread start included.
void BM_TimerFireOnce(benchmark::State& state)
{
    Util::Timer timer;
    std::mutex mutex;
    std::condition_variable called;
    for (auto _ : state)
    {
        bool done = false;
        timer.FireOnce(std::chrono::milliseconds(0),
                       [&]
                       {
                           std::lock_guard<std::mutex> lock(mutex);
                           done = true;
                           called.notify_one();
                       });
        std::unique_lock<std::mutex> lock(mutex);
        called.wait(lock, [&] { return done; });
    }
}
BENCHMARK(BM_TimerFireOnce)->Unit(benchmark::kMicrosecond);

// Stop of a timer that waits for a long delay: immediate, not a tick later.
void BM_TimerStop(benchmark::State& state)
{
    Util::Timer timer;
    for (auto _ : state)
    {
        timer.FireOnce(std::chrono::hours(1), [] {});
        timer.Stop();
    }
}
BENCHMARK(BM_TimerStop)->Unit(benchmark::kMicrosecond);
} // namespace
