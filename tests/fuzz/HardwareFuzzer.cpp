// libFuzzer target: /proc/stat and /proc/meminfo. The input's NUL-separated
// parts are a first /proc/stat, /proc/meminfo and a second /proc/stat, read by
// the hardware collector through its sampling timer and its memory query.

#include "data/HardwareCollector.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/FakeUtilFactory.h"

#include <cmath>
#include <cstdlib>

namespace
{
// Shares of the ticks counted: each within 0 to 100 % and together at most 100 %.
void CheckUsage(const Types::CpuUsage& usage)
{
    const double parts[] = {usage.user, usage.system, usage.ioWait, usage.idle};
    double sum = 0.0;
    for (const double part : parts)
    {
        if (!(part >= 0.0 && part <= 100.0))
            std::abort();
        sum += part;
    }
    if (sum > 100.0 + 1e-6)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = Fuzz::Parts(std::string(reinterpret_cast<const char*>(data), size), 3);
    Fuzz::Machine machine;
    machine.system->AddFile("/proc/stat", parts[0]);
    machine.system->AddFile("/proc/meminfo", parts[1]);
    Data::HardwareCollector collector(*machine.factory, std::chrono::seconds(1));
    machine.system->AddFile("/proc/stat", parts[2]);
    machine.system->FireTimers();
    if (const auto usage = collector.GetCpuUsage())
        CheckUsage(*usage);
    if (const auto memory = collector.GetMemoryData())
        Fuzz::Keep(memory->totalBytes + memory->availableBytes);
    collector.Stop();
    return 0;
}
