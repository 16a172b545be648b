// What the inventory collectors cost on this machine: each sampling step that
// a collector's timer runs every period, each refresh of the two caches, and
// one process listing. Runs with at least 300 processes on the machine (idle
// children are added when there are fewer), since that is the load the
// budget is set for: all periodic work together within 5 ms of processor
// time per 10 s period. Processor time of child processes (ps, dmidecode) is
// reported separately as child_cpu_ms per iteration.

#include "data/CachedCollector.h"
#include "data/DmiDecode.h"
#include "data/DriveCollector.h"
#include "data/DriveTypes.h"
#include "data/HardwareCollector.h"
#include "data/NetworkCollector.h"
#include "data/NetworkTypes.h"
#include "data/Processes.h"
#include "data/SystemCollector.h"
#include "data/SystemTypes.h"
#include "util/IFileDownloader.h"
#include "util/IFileSystem.h"
#include "util/IPackageManager.h"
#include "util/IProcessFactory.h"
#include "util/ISystemApiWrapper.h"
#include "util/ITimer.h"
#include "util/UtilFactory.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// A timer that only remembers its callback, so the benchmark can run one
// sampling step at will on its own thread.
class ManualTimer : public Util::ITimer
{
  public:
    void FireOnce(std::chrono::milliseconds, std::function<void()> callback) override
    {
        m_callback = callback;
    }
    void FireRepeatedly(std::chrono::milliseconds, std::function<void()> callback) override
    {
        m_callback = callback;
    }
    void Stop() override {}
    void Fire()
    {
        if (m_callback)
            m_callback();
    }

  private:
    std::function<void()> m_callback;
};

// The real platform services, except timers fired by hand and no package
// manager (so nothing is ever installed by a benchmark).
class BenchUtilFactory : public Util::IUtilFactory
{
  public:
    std::unique_ptr<Util::IFileDownloader> CreateFileDownloader() const override { return nullptr; }
    std::unique_ptr<Util::IFileSystem> CreateFileSystem() const override { return m_real.CreateFileSystem(); }
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() const override { return nullptr; }
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() const override
    {
        return m_real.CreateProcessFactory();
    }
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() const override
    {
        return m_real.CreateSystemApiWrapper();
    }
    std::unique_ptr<Util::ITimer> CreateTimer() const override
    {
        auto timer = std::make_unique<ManualTimer>();
        lastTimer = timer.get();
        return timer;
    }

    mutable ManualTimer* lastTimer = nullptr;

  private:
    Util::UtilFactory m_real;
};

// Idle children that bring the machine to 300 processes while the benchmarks run.
class ProcessLoad
{
  public:
    ProcessLoad()
    {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
        {
            const auto name = entry.path().filename().string();
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
                ++count;
        }
        for (; count < 300; ++count)
        {
            const pid_t child = fork();
            if (child == 0)
            {
                pause();
                _exit(0);
            }
            if (child < 0)
                break;
            m_children.push_back(child);
        }
    }
    ~ProcessLoad()
    {
        for (pid_t child : m_children)
            kill(child, SIGKILL);
        for (pid_t child : m_children)
            waitpid(child, nullptr, 0);
    }

  private:
    std::vector<pid_t> m_children;
};

const ProcessLoad load;

double ChildCpuMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
           usage.ru_stime.tv_usec / 1000.0;
}

// Runs body, then reports the children's processor time per iteration.
template <typename Body> void WithChildCpu(benchmark::State& state, Body body)
{
    const double before = ChildCpuMilliseconds();
    for (auto _ : state)
        body();
    state.counters["child_cpu_ms"] =
        benchmark::Counter((ChildCpuMilliseconds() - before) / state.iterations());
}

// The hardware collector's step: /proc/stat read, parsed, load computed.
void BM_HardwareSamplingStep(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::HardwareCollector collector(factory, std::chrono::seconds(10));
    auto* timer = factory.lastTimer;
    for (auto _ : state)
        timer->Fire();
    benchmark::DoNotOptimize(collector.GetCpuUsage());
}
BENCHMARK(BM_HardwareSamplingStep)->Unit(benchmark::kMicrosecond);

void BM_MemoryFigures(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::HardwareCollector collector(factory, std::chrono::seconds(10));
    for (auto _ : state)
        benchmark::DoNotOptimize(collector.GetMemoryData());
}
BENCHMARK(BM_MemoryFigures)->Unit(benchmark::kMicrosecond);

void BM_NetworkSamplingStep(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::NetworkCollector collector(factory, std::chrono::seconds(10));
    auto* timer = factory.lastTimer;
    for (auto _ : state)
        timer->Fire();
    benchmark::DoNotOptimize(collector.GetNetworkUsage());
}
BENCHMARK(BM_NetworkSamplingStep)->Unit(benchmark::kMicrosecond);

void BM_DriveSamplingStep(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::DriveCollector collector(factory, std::chrono::seconds(10));
    auto* timer = factory.lastTimer;
    for (auto _ : state)
        timer->Fire();
    benchmark::DoNotOptimize(collector.GetDiskActivity());
}
BENCHMARK(BM_DriveSamplingStep)->Unit(benchmark::kMicrosecond);

// The network cache's refresh (every 120 s in the daemon).
void BM_NetworkCacheRefresh(benchmark::State& state)
{
    BenchUtilFactory factory;
    std::unique_ptr<Data::INetworkCollector> network =
        std::make_unique<Data::NetworkCollector>(factory, std::chrono::seconds(10));
    Data::CachedNetworkCollector cache(factory, std::chrono::seconds(120), network);
    cache.StartCollection();
    auto* timer = factory.lastTimer;
    WithChildCpu(state, [timer] { timer->Fire(); });
    benchmark::DoNotOptimize(cache.GetAdapterList());
}
BENCHMARK(BM_NetworkCacheRefresh)->Unit(benchmark::kMicrosecond);

// The system cache's refresh (every 300 s in the daemon): runs dmidecode when
// it is there.
void BM_SystemCacheRefresh(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::DmiDecode dmi(factory);
    std::unique_ptr<Data::ISystemCollector> system = std::make_unique<Data::SystemCollector>(dmi, factory);
    Data::CachedSystemCollector cache(factory, std::chrono::seconds(300), system);
    cache.StartCollection();
    auto* timer = factory.lastTimer;
    WithChildCpu(state, [timer] { timer->Fire(); });
    benchmark::DoNotOptimize(cache.GetSystemData());
}
BENCHMARK(BM_SystemCacheRefresh)->Unit(benchmark::kMillisecond);

// One process listing as the alerts and the process command take it.
void BM_ProcessListRunAndParse(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::Processes processes(factory);
    std::size_t count = 0;
    WithChildCpu(state,
                 [&] { count = processes.GetProcessesSortedBy(Data::IProcesses::SortOrder::Cpu).size(); });
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcessListRunAndParse)->Unit(benchmark::kMillisecond);

// Parsing alone, on a listing of 300 processes with long command lines.
void BM_ProcessListParse300(benchmark::State& state)
{
    std::string listing = "  PID %CPU %MEM   RSS     TIME NLWP USER     COMMAND\n";
    for (int pid = 1; pid <= 300; ++pid)
        listing += std::to_string(pid) +
                   "  1.5  0.3 12800 1-02:03:04   4 www-data /usr/bin/some-daemon --option=" +
                   std::string(static_cast<std::size_t>(pid % 7) * 40, 'x') + " --flag\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(Data::Processes::ParseListing(listing));
}
BENCHMARK(BM_ProcessListParse300)->Unit(benchmark::kMicrosecond);
} // namespace
