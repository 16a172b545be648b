#pragma once

#include <cstdint>

namespace Types
{
// One reading of the aggregate "cpu" line of /proc/stat, in clock ticks.
struct CpuSample
{
    std::uint64_t total = 0; // user + nice + system + idle + iowait
    std::uint64_t user = 0;  // user + nice
    std::uint64_t system = 0;
    std::uint64_t ioWait = 0;
    std::uint64_t idle = 0;
};

// Processor load between two samples, in percent of the ticks counted in total.
struct CpuUsage
{
    double user = 0.0;
    double system = 0.0;
    double ioWait = 0.0;
    double idle = 0.0;
};

// Figures of /proc/meminfo, in bytes.
struct MemoryData
{
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
    std::uint64_t buffersBytes = 0;
    std::uint64_t cachedBytes = 0;
};
} // namespace Types
