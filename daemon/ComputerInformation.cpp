#include "daemon/ComputerInformation.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "core/UptimeText.h"
#include "daemon/AgentFeatures.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/monitoring/DataCollection.h"
#include "policy/GroupPolicyStore.h"
#include "util/TextSanitizer.h"

#include <cmath>

namespace
{
std::string NameOrHost(const std::string& configured, const std::optional<std::string>& host)
{
    const std::string cleaned = Util::RemoveControlCharacters(configured);
    if (!cleaned.empty())
        return cleaned;
    if (host && !host->empty())
        return *host;
    return "Unknown";
}

std::optional<std::string> HostName()
{
    const auto dataSource = std::atomic_load(&g_dataSource);
    if (!dataSource)
        return std::nullopt;
    auto& system = dataSource->GetSystemCollector();
    if (!system)
        return std::nullopt;
    return system->GetHostname();
}

} // namespace

std::string MakeRegistrationFingerprint(const FingerprintInputs& inputs)
{
    return NameOrHost(inputs.ComputerName, inputs.HostName) + "-" +
           (inputs.Group.empty() ? std::string("Default") : inputs.Group) + "-forever-" + inputs.Features +
           "-" + (inputs.Maintenance ? "1" : "0");
}

std::string BuildRegistrationFingerprint()
{
    const auto dataSource = std::atomic_load(&g_dataSource);
    if (!dataSource || !dataSource->IsRunning())
        return {};
    Configuration& config = Configuration::Instance();
    FingerprintInputs inputs;
    inputs.ComputerName = config.GetComputerName();
    if (Util::RemoveControlCharacters(inputs.ComputerName).empty())
        inputs.HostName = HostName();
    inputs.Group = config.GetComputerGroup();
    inputs.Features = AgentFeaturesText(CurrentAgentFeatures());
    inputs.Maintenance = config.GetMaintenanceMode();
    return MakeRegistrationFingerprint(inputs);
}

std::string GetUptimeText()
{
    return GetUptimeText(std::atomic_load(&g_dataSource).get());
}

ComputerInformationRecord::ComputerInformationRecord() = default;
ComputerInformationRecord::~ComputerInformationRecord() = default;

std::unique_ptr<ComputerInformationRecord> BuildComputerInformation()
{
    const auto systemFields = std::atomic_load(&g_systemFields);
    const auto dataSource = std::atomic_load(&g_dataSource);
    auto info = std::make_unique<ComputerInformationRecord>();
    Configuration& config = Configuration::Instance();
    GroupPolicyStore& store = GroupPolicyStore::Instance();

    info->Identifier = Util::RemoveControlCharacters(ComputerId());
    const std::string configuredName = config.GetComputerName();
    info->Name = NameOrHost(
        configuredName, Util::RemoveControlCharacters(configuredName).empty() ? HostName() : std::nullopt);

    std::optional<Types::OsData> osData;
    std::optional<std::string> architecture;
    if (dataSource)
    {
        if (auto& os = dataSource->GetOsCollector())
            osData = os->GetOsData();
        if (auto& system = dataSource->GetSystemCollector())
            architecture = system->GetMachineArchitecture();
    }
    info->Description = osData ? osData->name : "Unknown";
    if (architecture)
        info->Description += " (" + *architecture + ")";

    info->Features = Util::RemoveControlCharacters(AgentFeaturesText(CurrentAgentFeatures()));
    info->ClientVersion = Util::RemoveControlCharacters(AgentVersionText);
    info->Group = Util::RemoveControlCharacters(config.GetComputerGroup());
    if (info->Group.empty())
        info->Group = "Default";
    info->UpTime = Util::RemoveControlCharacters(GetUptimeText());
    info->SerialNumber = Util::RemoveControlCharacters(store.GetSerialNumber());

    int memory = 0;
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        if (g_lastTotalMemory != 0)
            memory = static_cast<int>(std::round(static_cast<double>(g_lastFreeMemory) * 100.0 /
                                                 static_cast<double>(g_lastTotalMemory)));
    }

    ns1__ComputerInformation& r = info->m_record;
    r.Identifier = &info->Identifier;
    r.Name = &info->Name;
    r.Group = &info->Group;
    r.Description = &info->Description;
    r.UpTime = &info->UpTime;
    r.IsOnline = true;
    r.ComputerType = 2;
    r.IsReadOnly = false;
    const std::vector<StatusProfile> profiles = store.GetStatusProfiles();
    for (const StatusProfile& profile : profiles)
    {
        if (profile.SendNotificationWhenOffline)
            r.NotifyWhenOffline = *profile.SendNotificationWhenOffline;
        if (profile.SendNotificationWhenIPChanged)
            r.NotifyIPChange = *profile.SendNotificationWhenIPChanged;
    }
    r.CPU = g_lastCpuUsage;
    r.Memory = memory;
    r.ClientVersion = &info->ClientVersion;
    r.Features = &info->Features;
    r.GroupPolicySerialNumber = &info->SerialNumber;
    r.UpTimeSeconds = 0;
    r.ComputerID = 0;

    r.Maintenance = config.GetMaintenanceMode();
    r.WoWPort = config.GetWoWANEnabled() ? static_cast<int>(config.GetWoWANPort()) : -1;
    r.Users = 0;
    if (dataSource)
        if (auto& os = dataSource->GetOsCollector())
            if (const auto users = os->GetLoggedInUsers())
                r.Users = static_cast<int>(users->size());

    if (systemFields)
    {
        info->SystemFieldsHash = systemFields->GetHash();
        r.SystemFieldsHash = &info->SystemFieldsHash;
        OVIK_LOG(debug) << "Sending system fields hash " << info->SystemFieldsHash;
    }
    return info;
}
