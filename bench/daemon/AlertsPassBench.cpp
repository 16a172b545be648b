// One pass of the alerts thread over 50 resource rules, with a list of 500
// processes for the notifications that fire. The inputs are canned, so this
// measures the rules and the records, not /proc or the process listing.

#include "daemon/monitoring/Alerts.h"

#include <benchmark/benchmark.h>

namespace
{
void AlertsPass(benchmark::State& state)
{
    std::vector<PerformanceProfile> profiles;
    for (int i = 0; i < 25; ++i)
    {
        PerformanceProfile p;
        p.ProfileId = i;
        p.SendNotificationOnCPUUsage = true;
        p.CPUUsagePercentage = 50 + i;
        p.CPUUsageTimeInterval = 0; // fires on every second pass
        p.SendNotificationOnLowMemory = true;
        p.LowMemoryPercentage = 30 + i;
        p.LowMemoryTimeInterval = 0;
        profiles.push_back(p);
    }
    std::vector<Types::ProcessInfo> processes(500);
    for (int i = 0; i < 500; ++i)
    {
        processes[i].pid = 1000 + i;
        processes[i].cpuPercent = 500.0 / (i + 1);
        processes[i].residentSize = 1'000'000'000ull / (i + 1);
        processes[i].memoryPercent = 50.0 / (i + 1);
        processes[i].command = "/usr/lib/some/program --option=" + std::to_string(i);
    }
    std::time_t now = 1'700'000'000;
    std::size_t fired = 0;

    AlertRules::Sources sources;
    sources.now = [&] { return now; };
    sources.performanceProfiles = [&] { return profiles; };
    sources.storageProfiles = [] { return std::vector<StorageProfile>{}; };
    sources.lowDiskRules = [] { return std::vector<HddEntry>{}; };
    sources.memory = [] {
        return std::optional<MemoryFigures>(MemoryFigures{16'000'000'000, 1'000'000'000});
    };
    sources.cpuUsage = [] { return std::optional<std::int32_t>(97); };
    sources.drives = [] { return std::optional<std::vector<Types::DriveInfo>>(); };
    sources.processes = [&](Data::IProcesses::SortOrder) { return processes; };
    sources.portStatuses = [] { return PortStatusMap{}; };
    sources.webSiteStatuses = [] { return WebSiteStatusMap{}; };
    sources.webSiteRuleEnabled = [] { return false; };
    sources.certificateRuleEnabled = [] { return false; };
    sources.computer = [] { return std::make_pair(std::string("host"), std::string("group")); };
    sources.fire = [&](const NotificationRecord&)
    {
        ++fired;
        return true;
    };
    sources.serviceRules = [](const std::string&) {};
    sources.pingRules = [](const std::string&) {};
    AlertRules rules(sources);

    for (auto _ : state)
    {
        rules.RunPass("pc-1");
        now += 15;
    }
    state.counters["fired"] =
        benchmark::Counter(static_cast<double>(fired), benchmark::Counter::kAvgIterations);
}
BENCHMARK(AlertsPass);
} // namespace
