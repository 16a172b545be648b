#pragma once

#include "data/IHardwareCollector.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Util
{
class IFileSystem;
class ITimer;
class IUtilFactory;
} // namespace Util

namespace Data
{
// Samples /proc/stat on its own timer and keeps the processor load between
// the last two samples; memory figures are read on demand.
class HardwareCollector : public IHardwareCollector
{
  public:
    HardwareCollector(const Util::IUtilFactory& utilFactory, std::chrono::seconds samplingPeriod);
    ~HardwareCollector() override;
    HardwareCollector(const HardwareCollector&) = delete;
    HardwareCollector& operator=(const HardwareCollector&) = delete;

    void Stop() override;
    std::optional<Types::CpuUsage> GetCpuUsage() override;
    std::optional<Types::MemoryData> GetMemoryData() override;

    // Exposed for tests and benchmarks: the aggregate line of a /proc/stat
    // text, the figures of a /proc/meminfo text, and the load between two samples.
    static std::optional<Types::CpuSample> ParseCpuSample(const std::string& procStat);
    static std::optional<Types::MemoryData> ParseMemoryData(const std::string& procMeminfo);
    static Types::CpuUsage ComputeUsage(const Types::CpuSample& previous, const Types::CpuSample& current);

  private:
    std::optional<Types::CpuSample> ReadCpuSample();
    void UpdateCpuUsage();

    std::mutex m_mutex;
    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::unique_ptr<Util::ITimer> m_timer;
    std::chrono::seconds m_samplingPeriod;
    std::optional<Types::CpuUsage> m_cpuUsage;
    std::optional<Types::CpuSample> m_previousSample;
    // Touched only on the sampling thread (and by the constructor before it
    // starts), so a broken /proc/stat is reported once, not every period.
    bool m_readFailureLogged = false;
    // Memory figures are read on any thread.
    std::atomic<bool> m_memoryFailureLogged{false};
};
} // namespace Data
