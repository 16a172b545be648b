// What one periodic collection of each reporting module costs on this
// machine: the fold of one sample and the save of the stored data file (a
// temporary file, fsync and rename). Memory is read live from /proc/meminfo;
// the processor share and the interface rates are fixed, since their
// collectors sample on their own timers. After the run the size of each
// stored file after 48 collections is reported as stored_bytes_after_48.

#include "data/HardwareTypes.h"
#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "reporting/CoreReportingModule.h"
#include "reporting/NetworkReportingModule.h"
#include "tests/support/FakeDataSource.h"
#include "util/UtilFactory.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace
{
namespace fs = std::filesystem;

class LiveMemory : public Data::IHardwareCollector
{
  public:
    void Stop() override {}
    std::optional<Types::CpuUsage> GetCpuUsage() override
    {
        Types::CpuUsage usage;
        usage.idle = m_random() % 100;
        return usage;
    }
    std::optional<Types::MemoryData> GetMemoryData() override
    {
        std::ifstream in("/proc/meminfo");
        Types::MemoryData data;
        std::string key;
        std::uint64_t value = 0;
        std::string unit;
        while (in >> key >> value >> unit)
        {
            if (key == "MemTotal:")
                data.totalBytes = value * 1024;
            else if (key == "MemAvailable:")
                data.availableBytes = value * 1024;
        }
        return data;
    }

  private:
    std::mt19937 m_random{1};
};

// Eight interfaces, as on a host with a few bridges and containers.
class Interfaces : public Data::INetworkCollector
{
  public:
    void Stop() override {}
    std::optional<std::string> GetMacAddress(const std::string&) const override { return std::nullopt; }
    std::optional<std::vector<Types::NetworkAdapter>> GetAdapterList() const override { return std::nullopt; }
    std::optional<std::vector<Types::NetworkUsage>> GetNetworkUsage() override
    {
        std::vector<Types::NetworkUsage> usage;
        for (int i = 0; i < 8; ++i)
            usage.push_back({"veth" + std::to_string(i), m_random() % 100'000'000, m_random() % 10'000'000});
        return usage;
    }

  private:
    std::mt19937 m_random{2};
};

struct Folder
{
    Folder()
    {
        char name[] = "/tmp/ovik-reporting-bench.XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder() { fs::remove_all(path); }
    std::string path;
};

template <typename Module> void Collect(benchmark::State& state)
{
    const Util::UtilFactory utilFactory;
    Test::FakeDataSource source;
    source.hardware = std::make_unique<LiveMemory>();
    source.network = std::make_unique<Interfaces>();
    Folder folder;
    Module module(utilFactory, source, folder.path);
    for (auto _ : state)
        if (!module.UpdatePeriodicalData())
            state.SkipWithError("collection failed");

    Module fresh(utilFactory, source, folder.path + "/fresh");
    for (int i = 0; i < 48; ++i)
        fresh.UpdatePeriodicalData();
    state.counters["stored_bytes_after_48"] = static_cast<double>(fs::file_size(fresh.GetStoredDataPath()));
}

void BM_CoreCollection(benchmark::State& state)
{
    Collect<Data::CoreReportingModule>(state);
}
BENCHMARK(BM_CoreCollection)->MeasureProcessCPUTime()->UseRealTime();

void BM_NetworkCollection(benchmark::State& state)
{
    Collect<Data::NetworkReportingModule>(state);
}
BENCHMARK(BM_NetworkCollection)->MeasureProcessCPUTime()->UseRealTime();
} // namespace
