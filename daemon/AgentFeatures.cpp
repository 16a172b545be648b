#include "daemon/AgentFeatures.h"

#include "config/Configuration.h"
#include "policy/GroupPolicyStore.h"

#include <initializer_list>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{
constexpr std::size_t Ping = 0, Restart = 9, ShutDown = 10, PowerOff = 11, Suspend = 12, Hibernate = 13,
                      Network = 15, Ports = 16, PingResponses = 41, Certificates = 44, WebSites = 45;

AgentFeatures DefaultFeatures()
{
    AgentFeatures features{};
    for (std::size_t position :
         {0, 9, 10, 11, 15, 16, 17, 18, 19, 22, 24, 26, 27, 28, 29, 30, 31, 34, 39, 41, 44, 45, 52, 62, 107})
        features[position] = true;
    for (std::size_t position : {58, 60, 61, 72, 77, 78, 83, 89, 93, 96, 112})
        features[position] = true;
    return features;
}

void Apply(bool& flag, const std::optional<bool>& setting)
{
    if (setting)
        flag = *setting;
}

std::mutex& FeaturesMutex()
{
    static std::mutex mutex;
    return mutex;
}

AgentFeatures& Features()
{
    // Filled on first use rather than during static initialisation, which
    // would read the configuration before main has loaded it.
    static AgentFeatures features = ComputeAgentFeatures({});
    return features;
}

// What "which <path>" tells, without a shell: a file that may be run. Not
// std::system, whose wait the reaper of adopted orphans could take.
bool IsProgram(const char* path)
{
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode) && ::access(path, X_OK) == 0;
}
} // namespace

AgentFeatures ComputeAgentFeatures(const AgentFeatureInputs& inputs)
{
    AgentFeatures f = DefaultFeatures();
    const SystemDetailsProfile& d = inputs.SystemDetails;
    const std::pair<std::size_t, const std::optional<bool>*> switches[] = {
        {Ping, &d.DisplayPing},
        {Restart, &d.DisplayRestart},
        {ShutDown, &d.DisplayShutDown},
        {PowerOff, &d.DisplayPowerOff},
        {Suspend, &d.DisplaySuspend},
        {Hibernate, &d.DisplayHibernate},
        {Network, &d.DisplayNetwork},
        {Ports, &d.DisplayPorts},
        {17, &d.DisplayHardDisks},
        {18, &d.DisplayServices},
        {19, &d.DisplayProcesses},
        {22, &d.DisplayUsers},
        {24, &d.DisplayTerminal},
        {26, &d.DisplayInstalledApplications},
        {27, &d.DisplayTesmarkVersion},
        {28, &d.DisplayCPU},
        {29, &d.DisplayMemory},
        {30, &d.DisplayIPAddress},
        {31, &d.DisplayWakeUp},
        {34, &d.DisplayMaintenanceMode},
        {39, &d.DisplayNotes},
        {PingResponses, &d.DisplayPingResponses},
        {Certificates, &d.DisplayCertificates},
        {WebSites, &d.DisplayWebSites},
        {52, &d.DisplayAssets},
        {62, &d.DisplayScripts},
        {107, &d.DisplayLocalIPAddresses},
    };
    for (const auto& [position, setting] : switches)
        Apply(f[position], *setting);

    const GeneralProfile& g = inputs.General;
    const std::pair<std::size_t, const std::optional<bool>*> permissions[] = {
        {Restart, &g.AllowRestart}, {PowerOff, &g.AllowPowerOff},   {ShutDown, &g.AllowShutDown},
        {Suspend, &g.AllowSuspend}, {Hibernate, &g.AllowHibernate},
    };
    for (const auto& [position, setting] : permissions)
        if (f[position])
            Apply(f[position], *setting);

    const std::pair<std::size_t, bool> lists[] = {
        {Network, inputs.HasNetworkInterfaces},   {Ports, inputs.HasMonitoredPorts},
        {WebSites, inputs.HasWebSites},           {Certificates, inputs.HasCertificates},
        {PingResponses, inputs.HasPingResponses},
    };
    for (const auto& [position, present] : lists)
        if (f[position])
            f[position] = present;

    bool monitorsPing = false;
    for (const NetworkProfile& profile : inputs.NetworkProfiles)
        if (profile.MonitorPing)
            monitorsPing = monitorsPing || *profile.MonitorPing;
    f[Ping] = f[Ping] && monitorsPing;
    return f;
}

AgentFeatures GetAgentFeatures()
{
    const GroupPolicyStore& store = GroupPolicyStore::Instance();
    Configuration& config = Configuration::Instance();
    AgentFeatureInputs inputs;
    inputs.SystemDetails = store.GetSystemDetailsProfile();
    inputs.General = store.GetGeneralProfile();
    inputs.NetworkProfiles = store.GetNetworkProfiles();
    inputs.HasNetworkInterfaces = !config.GetNetworkInterfaces().empty();
    inputs.HasMonitoredPorts = !config.GetMonitoredPorts().empty();
    inputs.HasPingResponses = !config.GetPingResponses().empty();
    inputs.HasCertificates = !config.GetCertificates().empty();
    inputs.HasWebSites = !config.GetWebSites().empty();
    return ComputeAgentFeatures(inputs);
}

PowerProbes SystemPowerProbes()
{
    return {[] { return IsProgram("/usr/sbin/pm-suspend"); }, [] { return IsProgram("/usr/sbin/pm-hibernate"); }};
}

AgentFeatures ApplyPowerProbes(AgentFeatures features, const PowerProbes& probes)
{
    if (features[Suspend])
        features[Suspend] = probes.SuspendAvailable && probes.SuspendAvailable();
    if (features[Hibernate])
        features[Hibernate] = probes.HibernateAvailable && probes.HibernateAvailable();
    return features;
}

void RefreshAgentFeatures()
{
    RefreshAgentFeatures(SystemPowerProbes());
}

void RefreshAgentFeatures(const PowerProbes& probes)
{
    // Computed outside the lock, stored whole: readers never see half a refresh.
    const AgentFeatures features = ApplyPowerProbes(GetAgentFeatures(), probes);
    std::lock_guard<std::mutex> lock(FeaturesMutex());
    Features() = features;
}

AgentFeatures CurrentAgentFeatures()
{
    std::lock_guard<std::mutex> lock(FeaturesMutex());
    return Features();
}

std::string AgentFeaturesText(const AgentFeatures& features)
{
    std::string text(AgentFeatureCount, '0');
    for (std::size_t i = 0; i < AgentFeatureCount; ++i)
        if (features[i])
            text[i] = '1';
    return text;
}
