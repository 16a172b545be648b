#include "services/ServiceMonitor.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "data/IDataFactory.h"
#include "data/IServices.h"
#include "data/ServiceTypes.h"
#include "monitoring/ProcessLookup.h"
#include "policy/GroupPolicyStore.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"

#include <utility>

namespace Monitoring
{
namespace
{
// systemd lists units with their suffix; policies and configurations name the
// service alone.
const Data::ServiceInfo* FindInstalled(const std::vector<Data::ServiceInfo>& installed,
                                       const std::string& name)
{
    const std::string unit = name + ".service";
    for (const auto& service : installed)
        if (service.Name == name || service.Name == unit)
            return &service;
    return nullptr;
}

bool TakesProfile(const MonitoredServicesProfile& profile)
{
    return profile.SendNotificationOnServiceStop.value_or(false) ||
           profile.SendNotificationOnServiceMissed.value_or(false);
}

class PassGuard
{
  public:
    explicit PassGuard(std::function<void()> end) : m_end(std::move(end)) {}
    ~PassGuard() { m_end(); }
    PassGuard(const PassGuard&) = delete;
    PassGuard& operator=(const PassGuard&) = delete;

  private:
    std::function<void()> m_end;
};
} // namespace

bool UsesConfiguredServices(const std::vector<MonitoredServicesProfile>& profiles)
{
    if (profiles.empty())
        return true;
    for (const auto& profile : profiles)
        if (!profile.SendNotificationOnServiceStop)
            return true;
    return false;
}

Services::Services(const Data::IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
                   NotificationManager* notificationManager, Sources sources)
    : m_services(dataFactory.CreateServices(utilFactory)),
      m_processFactory(utilFactory.CreateProcessFactory()), m_sources(std::move(sources)),
      m_notificationManager(notificationManager)
{
}

Services::~Services() = default;

std::vector<MonitoredServicesProfile> Services::Profiles() const
{
    return m_sources.profiles ? m_sources.profiles()
                              : GroupPolicyStore::Instance().GetMonitoredServicesProfiles();
}

std::vector<MonitoredServiceEntry> Services::ConfiguredServices() const
{
    return m_sources.configuredServices ? m_sources.configuredServices()
                                        : Configuration::Instance().GetMonitoredServices();
}

std::optional<std::vector<std::int32_t>> Services::FindPids(const std::string& name) const
{
    return m_sources.findPids ? m_sources.findPids(name) : find_pids_by_name(name);
}

std::chrono::system_clock::time_point Services::Now() const
{
    return m_sources.now ? m_sources.now() : std::chrono::system_clock::now();
}

bool Services::BeginPass()
{
    const auto now = Now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_collecting)
        return false;
    // A clock set back behind the last start counts as due: otherwise the state
    // would freeze until the clock caught up again, hours later perhaps.
    if (now >= m_lastCollectTime && now - m_lastCollectTime < CollectInterval)
        return false;
    m_lastCollectTime = now;
    m_collecting = true;
    return true;
}

void Services::EndPass()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_collecting = false;
}

void Services::CollectData()
{
    if (!BeginPass())
        return;
    const PassGuard guard([this] { EndPass(); });

    if (!m_services)
        return;
    const auto installed = m_services->GetServices();
    if (!installed)
        return;
    const auto managerType = static_cast<std::int32_t>(m_services->GetServiceManagerType());

    StateMap newStates;
    const auto profiles = Profiles();
    for (const auto& profile : profiles)
    {
        if (!TakesProfile(profile))
            continue;
        for (const auto& policyService : profile.Services)
        {
            Types::MonitoredServiceStatus status;
            status.Service.Name = policyService.Name;
            status.Service.DisplayName = policyService.Description;
            status.Service.DaemonType = managerType;
            status.Service.IsDaemon = true;
            status.Service.CanBeStopped = true;
            const auto* found = FindInstalled(*installed, policyService.Name);
            status.IsRunning = found && found->State == Data::ServiceState::Running;
            status.IsMissing = found == nullptr;
            newStates[policyService.Name] = std::move(status);
        }
    }

    if (UsesConfiguredServices(profiles))
    {
        for (auto& entry : ConfiguredServices())
        {
            Types::MonitoredServiceStatus status;
            if (!entry.IsDaemon || entry.DaemonType == 0)
            {
                entry.Pids = FindPids(entry.Name).value_or(std::vector<std::int32_t>());
                std::string pidText;
                for (const auto pid : entry.Pids)
                    pidText += std::to_string(pid) + " ";
                OVIK_LOG(debug) << "Checking service " << entry.DisplayName << " status: "
                                << (entry.Pids.empty() ? std::string("stopped")
                                                       : "running with pid(s): " + pidText);
                status.IsRunning = !entry.Pids.empty();
            }
            else
            {
                const auto* found = FindInstalled(*installed, entry.Name);
                if (!found)
                    continue;
                status.IsRunning = found->State == Data::ServiceState::Running;
            }
            const std::string name = entry.Name;
            status.Service = std::move(entry);
            newStates[name] = std::move(status);
        }
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    m_monitoredServices = std::move(newStates);
}

std::vector<Types::MonitoredServiceStatus> Services::GetMonitoredServices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Types::MonitoredServiceStatus> services;
    services.reserve(m_monitoredServices.size());
    for (const auto& entry : m_monitoredServices)
        services.push_back(entry.second);
    return services;
}

void Services::MarkStoppedByCommand(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stoppedByCommand[name] = true;
}

bool Services::IsStoppedByCommand(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stoppedByCommand.count(name) != 0;
}
} // namespace Monitoring
