// What the group policy costs the agent: every monitor pass copies records out
// of the store, and a reload parses the profiles or the policy message while
// readers wait only for the final swap.
#include "policy/GroupPolicyConversion.h"
#include "policy/GroupPolicyStore.h"
#include "protobuf/GroupPolicyData.pb.h"

#include <benchmark/benchmark.h>
#include <map>
#include <string>

namespace
{
std::map<int, std::string> ProfileSet(int services)
{
    std::string list;
    for (int i = 0; i < services; ++i)
        list += std::string(i ? "," : "") + R"({"Name": "service-)" + std::to_string(i) +
                R"(", "Description": "A monitored service", "NotStartedAction": 1})";
    return {
        {1, R"([{"ProfileId": 1, "Settings": {"AllowRestart": true, "AllowShutDown": false}}])"},
        {6,
         R"([{"ProfileId": 6, "Settings": {"EnableSyslog": true, "SyslogServer": "logs", "SyslogPort": 514}}])"},
        {12, R"([{"ProfileId": 12, "Settings": {"MonitorPing": true, "PingServer": "gw"}}])"},
        {13,
         R"([{"ProfileId": 13, "Settings": {"SendNotificationOnLowMemory": true, "LowMemoryPercentage": 10,
                  "LowMemoryTimeInterval": 5, "PrioritySendNotificationOnLowMemory": 2}}])"},
        {16, R"([{"ProfileId": 16, "Settings": {"SendNotificationOnServiceStop": true, "Services": [)" +
                 list + "]}}]"},
        {18, R"([{"ProfileId": 18, "Settings": {"SendNotificationOnStartUp": true}}])"},
        {19, R"([{"ProfileId": 19, "Settings": {"SendNotificationOnLowStorageSpaceSystem": true,
                  "LowStorageSpaceSystem": 10.0, "Disks": [{"Disk": "/var", "Value": 5.0}]}}])"},
    };
}

void BM_LoadProfiles(benchmark::State& state)
{
    const auto profiles = ProfileSet(static_cast<int>(state.range(0)));
    const PolicySettings local;
    GroupPolicyStore store;
    for (auto _ : state)
        store.LoadProfiles(local, profiles);
}
BENCHMARK(BM_LoadProfiles)->Arg(10)->Arg(1000);

void BM_ParseGroupPolicyData(benchmark::State& state)
{
    ZN::Monitor::Types::GroupPolicies::GroupPolicyData data;
    data.mutable_allowrestart()->set_value(true);
    data.set_pingserver("gw");
    data.mutable_lowstoragespacesystem()->set_units(10);
    for (int i = 0; i < state.range(0); ++i)
        data.add_services()->set_name("service-" + std::to_string(i));
    std::string bytes;
    data.SerializeToString(&bytes);
    for (auto _ : state)
    {
        PolicySettings settings;
        benchmark::DoNotOptimize(GroupPolicy::ParseGroupPolicyData(settings, bytes));
    }
}
BENCHMARK(BM_ParseGroupPolicyData)->Arg(10)->Arg(1000);

// The getters the monitors call on every pass, from several threads at once.
void BM_ReadProfiles(benchmark::State& state)
{
    static GroupPolicyStore store;
    if (state.thread_index() == 0)
        store.LoadProfiles(PolicySettings(), ProfileSet(10));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(store.GetPerformanceProfiles());
        benchmark::DoNotOptimize(store.GetStatusProfiles());
        benchmark::DoNotOptimize(store.GetNetworkProfiles());
    }
}
BENCHMARK(BM_ReadProfiles)->Threads(1)->Threads(4);
} // namespace
