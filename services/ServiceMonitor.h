#pragma once

// The service monitor: the state of the services that the group policy's
// monitored-services profiles and the configuration's MonitoredServices list
// watch.
//
//   Monitoring::Services monitor(g_dataFactory, g_utilFactory, notifications);
//   monitor.CollectData();                      // the watcher, every 5 s; works once a minute
//   auto services = monitor.GetMonitoredServices();

#include "common/NotificationPriority.h"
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
#include <utility>
#include <vector>

class NotificationManager;
struct NotificationRecord;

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

    // The configuration's stop rule for its own services.
    struct ServiceStoppedRule
    {
        bool enabled = false;
        std::int64_t minutes = 0;
        NotificationPriority priority = NotificationPriority::Low;
    };

    // Where the monitor reads what to watch, the time and the processes of a
    // program. An empty member means the agent's own: the group policy store,
    // the configuration, the system clock and the /proc look-up.
    struct Sources
    {
        std::function<std::vector<MonitoredServicesProfile>()> profiles;
        std::function<std::vector<MonitoredServiceEntry>()> configuredServices;
        Clock now;
        PidFinder findPids;
        // The configuration's stop rule for its own services.
        std::function<ServiceStoppedRule()> serviceStoppedRule;
        // Where alerts go; empty: the notification manager.
        std::function<bool(const NotificationRecord&)> fire;
        // The computer's name and group for the alert texts.
        std::function<std::pair<std::string, std::string>()> computer;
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
    // Whether CollectData would run a pass now: the watcher's thread is
    // started only then.
    bool PassDue() const;

    // A copy of the state of the last pass, ordered by service name.
    std::vector<Types::MonitoredServiceStatus> GetMonitoredServices() const;

    // The STOP_SERVICE command stopped this service: no stop alert for it until
    // it has been seen running again.
    void MarkStoppedByCommand(const std::string& name);
    bool IsStoppedByCommand(const std::string& name) const;

    // One alert pass (the alerts thread, every 15 s): stopped services after
    // their delay, missing policy services.
    void CheckStoppedServices(const std::string& computerId);

    // Service control of the server's commands: the init system's tool first,
    // then the configured services (a daemon through its own type, a program
    // started in the background or stopped by its process identifier).
    void StartService(const std::string& name);
    void StopService(const std::string& argument);
    void RestartService(const std::string& argument);

  private:
    bool CheckStoppedService(const Types::MonitoredServiceStatus& state, const std::string& computerId,
                             const std::string& key, bool notifyStop, bool notifyMissed,
                             std::chrono::seconds stopDelay, NotificationPriority stopPriority,
                             std::optional<NotificationPriority> missedPriority);
    bool Fire(const NotificationRecord& record) const;
    std::pair<std::string, std::string> Computer() const;
    ServiceStoppedRule StoppedRule() const;
    bool RunServiceCommand(const std::string& name, const std::string& word);
    void StartConfigured(const std::string& name);
    void StopConfigured(const std::string& argument);
    bool RunDaemonCommand(const MonitoredServiceEntry& entry, const std::string& word, const char* action);
    void StopProgram(const MonitoredServiceEntry& entry, const std::string& name, const std::string& pidText);
    bool IsProgramProcess(const MonitoredServiceEntry& entry, int pid) const;

    using StateMap = std::map<std::string, Types::MonitoredServiceStatus>;

    // Claims the pass and tells its start; false when it is not due or another one runs.
    bool BeginPass(std::chrono::system_clock::time_point& start);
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
    // When the pass that read m_monitoredServices started.
    std::chrono::system_clock::time_point m_statesTime{};
    // Service name to when the command stopped it. Only a state read after that
    // moment may clear it: the state of an earlier pass still shows it running.
    std::map<std::string, std::chrono::system_clock::time_point> m_stoppedByCommand;
    // Only the alerts thread uses it.
    std::map<std::string, std::chrono::system_clock::time_point> m_stopServicesChecked;
    // m_statesTime of the states the current alert pass works on.
    std::chrono::system_clock::time_point m_alertStatesTime{};

    NotificationManager* m_notificationManager;
};

// Whether the configuration's own services are watched beside the profiles':
// when there is no profile, or one leaves its stop notification unset.
bool UsesConfiguredServices(const std::vector<MonitoredServicesProfile>& profiles);

// A name the init system's tool may be given: letters, digits and "@._:+-",
// not starting with "-", not "." or "..", at most 256 characters.
bool IsValidServiceName(const std::string& name);

// STOP_SERVICE's argument: the last space-ended word is the name and the text
// after the last space the process identifier; without such a word both are the
// whole text.
std::pair<std::string, std::string> SplitStopArgument(const std::string& argument);
// "(4242)" or "4242" as a process identifier above 1 that fits a pid; empty otherwise.
std::optional<int> ParseStopPid(const std::string& pidText);
} // namespace Monitoring
