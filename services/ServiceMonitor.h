#pragma once

// The service monitor: the state of the services that the group policy's
// monitored-services profiles and the configuration's MonitoredServices list
// watch.
//
//   Monitoring::Services monitor(g_dataFactory, g_utilFactory, notifications);
//   monitor.CollectData();                      // the watcher, every 5 s; works once a minute
//   auto services = monitor.GetMonitoredServices();

#include "config/ConfigurationValues.h"
#include "policy/PolicySettings.h"
#include "services/MonitoredServiceStatus.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class NotificationManager;

namespace Data
{
class IDataFactory;
class IServices;
} // namespace Data
namespace Util
{
class IProcessFactory;
class IUtilFactory;
} // namespace Util

namespace Monitoring
{
class Services
{
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using PidFinder = std::function<std::optional<std::vector<std::int32_t>>(const std::string& name)>;

    // Where the monitor reads what to watch, the time and the processes of a
    // program. An empty member means the agent's own: the group policy store,
    // the configuration, the system clock and the /proc look-up.
    struct Sources
    {
        std::function<std::vector<MonitoredServicesProfile>()> profiles;
        std::function<std::vector<MonitoredServiceEntry>()> configuredServices;
        Clock now;
        PidFinder findPids;
    };

    // A state pass lists every installed service, which costs several
    // processes on systemd; the watcher asks far more often than that.
    static constexpr std::chrono::seconds CollectInterval{60};

    // notificationManager is not owned and may be null.
    Services(const Data::IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
             NotificationManager* notificationManager, Sources sources = {});
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // One state pass, unless one runs already or the last one started less
    // than CollectInterval ago. May be called on several threads at once.
    void CollectData();

    // A copy of the state of the last pass, ordered by service name.
    std::vector<Types::MonitoredServiceStatus> GetMonitoredServices() const;

    // The STOP_SERVICE command stopped this service: no stop alert for it until
    // it has been seen running again.
    void MarkStoppedByCommand(const std::string& name);
    bool IsStoppedByCommand(const std::string& name) const;

  private:
    using StateMap = std::map<std::string, Types::MonitoredServiceStatus>;

    // Claims the pass; false when it is not due or another one runs.
    bool BeginPass();
    void EndPass();
    std::vector<MonitoredServicesProfile> Profiles() const;
    std::vector<MonitoredServiceEntry> ConfiguredServices() const;
    std::optional<std::vector<std::int32_t>> FindPids(const std::string& name) const;
    std::chrono::system_clock::time_point Now() const;

    std::unique_ptr<Data::IServices> m_services;
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    Sources m_sources;

    mutable std::mutex m_mutex;
    bool m_collecting = false;
    std::chrono::system_clock::time_point m_lastCollectTime{};
    StateMap m_monitoredServices;
    std::map<std::string, bool> m_stoppedByCommand;

    NotificationManager* m_notificationManager;
};

// Whether the configuration's own services are watched beside the profiles':
// when there is no profile, or one leaves its stop notification unset.
bool UsesConfiguredServices(const std::vector<MonitoredServicesProfile>& profiles);
} // namespace Monitoring
