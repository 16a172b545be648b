// What the network and drive collectors cost beyond their sampling steps on
// this machine: the on-request queries (adapter list, mounted drives, disk
// activity), and the sampling steps on large hosts (hundreds of container
// interfaces, hundreds of loop devices), whose /proc files are made up here.

#include "data/DriveCollector.h"
#include "data/DriveTypes.h"
#include "data/NetworkCollector.h"
#include "data/NetworkTypes.h"
#include "util/FileSystem.h"
#include "util/IFileDownloader.h"
#include "util/IPackageManager.h"
#include "util/IProcessFactory.h"
#include "util/ISystemApiWrapper.h"
#include "util/ITimer.h"
#include "util/UtilFactory.h"

#include <benchmark/benchmark.h>
#include <map>
#include <mutex>

namespace
{
// A timer that only remembers its callback, so one sampling step runs at will.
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

// The real file system, except for the files given here.
class OverlaidFileSystem : public Util::FileSystem
{
  public:
    explicit OverlaidFileSystem(std::map<std::string, std::string> files) : m_files(std::move(files)) {}
    std::optional<std::string> ReadFile(const std::filesystem::path& path) const noexcept override
    {
        const auto found = m_files.find(path.string());
        if (found != m_files.end())
            return found->second;
        return Util::FileSystem::ReadFile(path);
    }

  private:
    std::map<std::string, std::string> m_files;
};

class BenchUtilFactory : public Util::IUtilFactory
{
  public:
    explicit BenchUtilFactory(std::map<std::string, std::string> files = {}) : m_files(std::move(files)) {}

    std::unique_ptr<Util::IFileDownloader> CreateFileDownloader() const override { return nullptr; }
    std::unique_ptr<Util::IFileSystem> CreateFileSystem() const override
    {
        return std::make_unique<OverlaidFileSystem>(m_files);
    }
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
    std::map<std::string, std::string> m_files;
    Util::UtilFactory m_real;
};

void BM_AdapterList(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::NetworkCollector collector(factory, std::chrono::seconds(10));
    std::size_t count = 0;
    for (auto _ : state)
        count = collector.GetAdapterList().value_or(std::vector<Types::NetworkAdapter>()).size();
    state.counters["adapters"] = static_cast<double>(count);
}
BENCHMARK(BM_AdapterList)->Unit(benchmark::kMicrosecond);

void BM_DrivesList(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::DriveCollector collector(factory, std::chrono::seconds(10));
    std::size_t count = 0;
    for (auto _ : state)
        count = collector.GetDrivesList().value_or(std::vector<Types::DriveInfo>()).size();
    state.counters["drives"] = static_cast<double>(count);
}
BENCHMARK(BM_DrivesList)->Unit(benchmark::kMicrosecond);

// Read by the alerts and report threads: one sector-size file per device.
void BM_DiskActivityRead(benchmark::State& state)
{
    BenchUtilFactory factory;
    Data::DriveCollector collector(factory, std::chrono::seconds(10));
    factory.lastTimer->Fire();
    std::size_t count = 0;
    for (auto _ : state)
        count = collector.GetDiskActivity().value_or(std::vector<Types::DiskActivity>()).size();
    state.counters["devices"] = static_cast<double>(count);
}
BENCHMARK(BM_DiskActivityRead)->Unit(benchmark::kMicrosecond);

std::string MakeNetDev(int interfaces)
{
    std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n";
    for (int i = 0; i < interfaces; ++i)
        text +=
            "veth" + std::to_string(i) +
            ": 123456789012  98765432    0    0    0     0          0         0 987654321098  87654321    0 "
            "   0    0     0       0          0\n";
    return text;
}

std::string MakeDiskStats(int devices)
{
    std::string text;
    for (int i = 0; i < devices; ++i)
        text += "   7       " + std::to_string(i) + " loop" + std::to_string(i) +
                " 1234567 0 98765432 1234 7654321 0 87654321 4321 0 5678 9012 0 0 0 0 1 2\n";
    return text;
}

void BM_NetworkSamplingStepInterfaces(benchmark::State& state)
{
    BenchUtilFactory factory({{"/proc/net/dev", MakeNetDev(static_cast<int>(state.range(0)))}});
    Data::NetworkCollector collector(factory, std::chrono::seconds(10));
    auto* timer = factory.lastTimer;
    for (auto _ : state)
        timer->Fire();
}
BENCHMARK(BM_NetworkSamplingStepInterfaces)->Arg(8)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_DriveSamplingStepDevices(benchmark::State& state)
{
    BenchUtilFactory factory({{"/proc/diskstats", MakeDiskStats(static_cast<int>(state.range(0)))}});
    Data::DriveCollector collector(factory, std::chrono::seconds(10));
    auto* timer = factory.lastTimer;
    for (auto _ : state)
        timer->Fire();
}
BENCHMARK(BM_DriveSamplingStepDevices)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
} // namespace
