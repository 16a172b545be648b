#include "services/ServiceMonitor.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "data/IDataFactory.h"
#include "data/IServices.h"
#include "data/ServiceTypes.h"
#include "monitoring/NotificationManager.h"
#include "monitoring/NotificationTemplates.h"
#include "monitoring/probes/ProcessLookup.h"
#include "policy/GroupPolicyStore.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/LogText.h"
#include "util/Process.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>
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

// A configured daemon of a known type is looked up in the service listing;
// every other configured entry is a program found by its processes.
bool IsListedDaemon(const MonitoredServiceEntry& entry)
{
    return entry.IsDaemon && entry.DaemonType != 0;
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

bool Services::PassDue() const
{
    const auto now = Now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A clock set back behind the last start counts as due: otherwise the state
    // would freeze until the clock caught up again, hours later perhaps.
    return !m_collecting && (now < m_lastCollectTime || now - m_lastCollectTime >= CollectInterval);
}

bool Services::BeginPass(std::chrono::system_clock::time_point& start)
{
    const auto now = Now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_collecting || (now >= m_lastCollectTime && now - m_lastCollectTime < CollectInterval))
        return false;
    m_lastCollectTime = now;
    m_collecting = true;
    start = now;
    return true;
}

void Services::EndPass()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_collecting = false;
}

void Services::CollectData()
{
    std::chrono::system_clock::time_point passStart;
    if (!BeginPass(passStart))
        return;
    const PassGuard guard([this] { EndPass(); });

    if (!m_services)
        return;
    const auto profiles = Profiles();
    std::vector<MonitoredServiceEntry> configured;
    if (UsesConfiguredServices(profiles))
        configured = ConfiguredServices();

    // Only the watched services are asked for, and nothing at all when none
    // is: listing every service costs a process per service on SysV.
    std::vector<std::string> names;
    for (const auto& profile : profiles)
        if (TakesProfile(profile))
            for (const auto& policyService : profile.Services)
                names.push_back(policyService.Name);
    for (const auto& entry : configured)
        if (IsListedDaemon(entry))
            names.push_back(entry.Name);
    std::vector<Data::ServiceInfo> installed;
    if (!names.empty())
    {
        auto listed = m_services->GetNamedServices(names);
        if (!listed)
            return;
        installed = std::move(*listed);
    }
    const auto managerType = static_cast<std::int32_t>(m_services->GetServiceManagerType());

    StateMap newStates;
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
            const auto* found = FindInstalled(installed, policyService.Name);
            status.IsRunning = found && found->State == Data::ServiceState::Running;
            status.IsMissing = found == nullptr;
            newStates[policyService.Name] = std::move(status);
        }
    }

    for (auto& entry : configured)
    {
        Types::MonitoredServiceStatus status;
        if (!IsListedDaemon(entry))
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
            const auto* found = FindInstalled(installed, entry.Name);
            if (!found)
                continue;
            status.IsRunning = found->State == Data::ServiceState::Running;
        }
        const std::string name = entry.Name;
        status.Service = std::move(entry);
        newStates[name] = std::move(status);
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    m_monitoredServices = std::move(newStates);
    m_statesTime = passStart;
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
    const auto now = Now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stoppedByCommand[name] = now;
}

bool Services::IsStoppedByCommand(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stoppedByCommand.count(name) != 0;
}
} // namespace Monitoring

// --- Alerts ---

namespace Monitoring
{
namespace
{
constexpr std::chrono::seconds DefaultStopDelay{300};
constexpr std::int64_t LongestDelayMinutes = 100LL * 365 * 24 * 60;

std::string PolicyKey(std::int32_t profileId, const MonitoredServiceEntry& entry)
{
    return std::to_string(profileId) + "_" + entry.Name + "_" + entry.Path;
}

std::string ConfigurationKey(const MonitoredServiceEntry& entry)
{
    return entry.Name + "_" + entry.Path;
}

std::chrono::seconds MinutesDelay(std::int64_t minutes)
{
    return std::chrono::seconds(std::clamp<std::int64_t>(minutes, 0, LongestDelayMinutes) * 60);
}

std::string ForLog(const std::string& text)
{
    return Util::LogSafeText(text);
}
} // namespace

bool Services::Fire(const NotificationRecord& record) const
{
    if (m_sources.fire)
        return m_sources.fire(record);
    return m_notificationManager && m_notificationManager->Fire(record);
}

std::pair<std::string, std::string> Services::Computer() const
{
    if (m_sources.computer)
        return m_sources.computer();
    const Configuration& config = Configuration::Instance();
    return {config.GetComputerName(), config.GetComputerGroup()};
}

Services::ServiceStoppedRule Services::StoppedRule() const
{
    if (m_sources.serviceStoppedRule)
        return m_sources.serviceStoppedRule();
    const Configuration& config = Configuration::Instance();
    return {config.GetServiceStoppedEnabled(), config.GetServiceStoppedMinutes(),
            config.GetServiceStoppedPriority()};
}

void Services::CheckStoppedServices(const std::string& computerId)
{
    StateMap states;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        states = m_monitoredServices;
        m_alertStatesTime = m_statesTime;
    }
    std::set<std::string> passKeys;
    const auto profiles = Profiles();
    for (const auto& profile : profiles)
    {
        const bool notifyStop = profile.SendNotificationOnServiceStop.value_or(false);
        const bool notifyMissed = profile.SendNotificationOnServiceMissed.value_or(false);
        if (!notifyStop && !notifyMissed)
            continue;
        for (const auto& policyService : profile.Services)
        {
            if (policyService.NotStartedAction != NotStartedAction::Alert)
                continue;
            const auto state = states.find(policyService.Name);
            if (state == states.end())
                continue;
            const std::string key = PolicyKey(profile.ProfileId, state->second.Service);
            passKeys.insert(key);
            const auto delay = profile.NotificationOnServiceStopMinutes
                                   ? MinutesDelay(*profile.NotificationOnServiceStopMinutes)
                                   : DefaultStopDelay;
            CheckStoppedService(
                state->second, computerId, key, notifyStop, notifyMissed, delay,
                profile.PrioritySendNotificationOnServiceStop.value_or(NotificationPriority::Normal),
                profile.PrioritySendNotificationOnServiceMissed.value_or(NotificationPriority::Normal));
        }
    }

    if (UsesConfiguredServices(profiles))
    {
        const ServiceStoppedRule rule = StoppedRule();
        if (rule.enabled)
        {
            for (const auto& entry : ConfiguredServices())
            {
                const auto state = states.find(entry.Name);
                if (state == states.end())
                    continue;
                const std::string key = ConfigurationKey(state->second.Service);
                passKeys.insert(key);
                CheckStoppedService(state->second, computerId, key, true, false, MinutesDelay(rule.minutes),
                                    rule.priority, std::nullopt);
            }
        }
    }

    for (auto checked = m_stopServicesChecked.begin(); checked != m_stopServicesChecked.end();)
        checked = passKeys.count(checked->first) ? std::next(checked) : m_stopServicesChecked.erase(checked);
}

bool Services::CheckStoppedService(const Types::MonitoredServiceStatus& state, const std::string& computerId,
                                   const std::string& key, bool notifyStop, bool notifyMissed,
                                   std::chrono::seconds stopDelay, NotificationPriority stopPriority,
                                   std::optional<NotificationPriority> missedPriority)
{
    const MonitoredServiceEntry& service = state.Service;
    const std::string& name = service.Name;
    if (state.IsRunning)
    {
        OVIK_LOG(debug) << "Check for service: " << ForLog(name) << " is running";
        m_stopServicesChecked.erase(key);
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto stopped = m_stoppedByCommand.find(name);
        if (stopped != m_stoppedByCommand.end() && m_alertStatesTime > stopped->second)
            m_stoppedByCommand.erase(stopped);
        return false;
    }

    NotificationType type;
    NotificationPriority priority;
    std::string serviceText = name;
    if (state.IsMissing)
    {
        if (!notifyMissed || !missedPriority)
            return false;
        OVIK_LOG(debug) << "Check for service: " << ForLog(name) << " is missing";
        type = NotificationType::SERVICE_MISSED;
        priority = *missedPriority;
    }
    else
    {
        if (!notifyStop)
            return false;
        const auto now = Now();
        const auto checked = m_stopServicesChecked.find(key);
        if (checked == m_stopServicesChecked.end())
        {
            OVIK_LOG(debug) << ForLog(name) << " not on m_stopServicesChecked. Added.";
            m_stopServicesChecked[key] = now;
            return false;
        }
        if (now - checked->second < stopDelay)
        {
            OVIK_LOG(debug) << "Check for stopped services: " << ForLog(name) << " is not running less than "
                            << stopDelay.count() << " sec. Skipping";
            return false;
        }
        OVIK_LOG(debug) << "Check for service: " << ForLog(name) << " is not running for more than "
                        << stopDelay.count() << " sec";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stoppedByCommand.count(name))
                return false;
        }
        type = NotificationType::SERVICE_STOP;
        priority = stopPriority;
        if (!service.IsDaemon)
            serviceText = name + " (" + service.Path + " )";
    }

    const auto [computerName, computerGroup] = Computer();
    NotificationRecord record(type, key, priority, computerId);
    NotificationMessagePart part;
    part.messageTemplate = static_cast<std::int32_t>(type == NotificationType::SERVICE_STOP
                                                         ? NotificationTemplate::ServiceStopped
                                                         : NotificationTemplate::ServiceMissed);
    part.controlValue = 0;
    part.newLine = true;
    part.parameters = {serviceText, computerName, computerGroup};
    record.AddTitle(part);
    record.AddMessage(part);
    record.SetParametersString(
        MakeNotificationParameters({{"name", serviceText}, {"displayName", serviceText}}));
    Fire(record);
    return true;
}

// --- Service control ---

bool IsValidServiceName(const std::string& name)
{
    if (name.empty() || name.size() > 256 || name.front() == '-' || name == "." || name == "..")
        return false;
    for (char c : name)
    {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '@' || c == '.' || c == '_' || c == ':' || c == '+' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

std::pair<std::string, std::string> SplitStopArgument(const std::string& argument)
{
    std::string name;
    std::size_t start = 0;
    for (std::size_t space = argument.find(' '); space != std::string::npos;
         space = argument.find(' ', start))
    {
        if (space > start)
            name = argument.substr(start, space - start);
        start = space + 1;
    }
    std::string pidText = argument.substr(start);
    if (name.empty())
        name = pidText;
    return {name, pidText};
}

std::optional<int> ParseStopPid(const std::string& pidText)
{
    std::string text = pidText;
    if (const auto open = text.find('('); open != std::string::npos)
        text.erase(open, 1);
    if (const auto close = text.find(')'); close != std::string::npos)
        text.erase(close, 1);
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    // pid_max is at most 2^22; 1 is init.
    if (end == start || errno == ERANGE || value <= 1 || value > (1 << 22))
        return std::nullopt;
    return static_cast<int>(value);
}

bool Services::RunServiceCommand(const std::string& name, const std::string& word)
{
    if (!m_services || m_services->GetServiceManagerType() == Data::ServiceManagerType::None)
    {
        OVIK_LOG(error) << "RunServiceCommand with " << word << ": Bad service type";
        return false;
    }
    if (!IsValidServiceName(name))
    {
        OVIK_LOG(warning) << "Refusing to " << word << " service with the name '" << ForLog(name) << "'";
        return false;
    }
    return m_services->Control(name, word);
}

void Services::StartService(const std::string& name)
{
    if (!RunServiceCommand(name, "start"))
        StartConfigured(name);
}

void Services::StopService(const std::string& argument)
{
    if (!RunServiceCommand(argument, "stop"))
        StopConfigured(argument);
    MarkStoppedByCommand(argument);
}

void Services::RestartService(const std::string& argument)
{
    if (RunServiceCommand(argument, "restart"))
        return;
    StopConfigured(argument);
    StartConfigured(argument);
}

bool Services::RunDaemonCommand(const MonitoredServiceEntry& entry, const std::string& word,
                                const char* action)
{
    const char* tool = nullptr;
    std::vector<std::string> arguments;
    switch (static_cast<Data::ServiceManagerType>(entry.DaemonType))
    {
    case Data::ServiceManagerType::Systemd:
        tool = "systemctl";
        arguments = {word, entry.Name};
        break;
    case Data::ServiceManagerType::SysV:
    case Data::ServiceManagerType::Bsd:
        tool = "service";
        arguments = {entry.Name, word};
        break;
    case Data::ServiceManagerType::Upstart:
        tool = "initctl";
        arguments = {word, entry.Name};
        break;
    default:
        OVIK_LOG(error) << "start_service_thread: bad service type";
        return false;
    }
    if (!IsValidServiceName(entry.Name))
    {
        OVIK_LOG(warning) << "Refusing to " << word << " configured daemon '" << ForLog(entry.Name) << "'";
        return false;
    }
    OVIK_LOG(debug) << action << " daemon " << entry.Name << " : " << tool << " " << arguments[0] << " "
                    << arguments[1];
    const auto path = m_processFactory ? m_processFactory->FindExecutable(tool) : std::nullopt;
    // The daemon the tool starts is the service's, not the agent's work.
    auto process = path && !path->empty()
                       ? m_processFactory->CreateServiceProcess(*path, arguments, {}, nullptr)
                       : nullptr;
    if (!process)
    {
        OVIK_LOG(error) << "start_service_thread: can't run " << tool;
        return false;
    }
    OVIK_LOG(debug) << "Command output: " << ForLog(process->GetOutput());
    return process->Succeeded();
}

void Services::StartConfigured(const std::string& name)
{
    for (const auto& entry : ConfiguredServices())
    {
        if (!entry.IsDaemon)
        {
            const std::string path = Util::Trim(entry.Path);
            if (path.empty() || entry.Path != name)
                continue;
            // No shell: the parameters are split at white space, and the program
            // runs detached in a session of its own with /dev/null for its
            // standard streams, so this thread does not wait for it.
            std::vector<std::string> parameters;
            std::istringstream words(entry.StartParameters);
            for (std::string word; words >> word;)
                parameters.push_back(word);
            const bool started = m_processFactory && m_processFactory->RunDetached(path, parameters);
            if (!started)
                OVIK_LOG(error) << "start_service_thread: can't start " << ForLog(path);
            OVIK_LOG(debug) << "Command output: ";
        }
        else if (!Util::Trim(entry.Name).empty() && entry.Name == name)
            RunDaemonCommand(entry, "start", "Starting");
    }
}

void Services::StopConfigured(const std::string& argument)
{
    const auto [name, pidText] = SplitStopArgument(argument);
    for (const auto& entry : ConfiguredServices())
    {
        if (!entry.IsDaemon)
        {
            if (Util::Trim(entry.Path).empty() || entry.Path != name || Util::Trim(pidText).empty())
                continue;
            StopProgram(entry, name, pidText);
        }
        else if (!Util::Trim(entry.Name).empty() && entry.Name == name)
            RunDaemonCommand(entry, "stop", "Stopping");
    }
}

bool Services::IsProgramProcess(const MonitoredServiceEntry& entry, int pid) const
{
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string path = Util::Trim(entry.Path);
    char target[4096];
    const ssize_t length = ::readlink((folder + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path)
        return true;
    std::ifstream commandLine(folder + "/cmdline", std::ios::binary);
    std::string first;
    if (commandLine && std::getline(commandLine, first, '\0') && first == path)
        return true;
    const auto pids = FindPids(entry.Name);
    return pids && std::find(pids->begin(), pids->end(), pid) != pids->end();
}

void Services::StopProgram(const MonitoredServiceEntry& entry, const std::string& name,
                           const std::string& pidText)
{
    const auto pid = ParseStopPid(pidText);
    if (!pid || *pid == ::getpid())
    {
        OVIK_LOG(warning) << "Not stopping " << ForLog(name) << ": '" << ForLog(pidText)
                          << "' is not a process it may stop";
        return;
    }
    // Checked once pinned, where the kernel can pin it: the identifier cannot
    // pass to another process between the check and the signals.
    const auto result = Util::Process::StopProcess(*pid, std::chrono::seconds(2),
                                                   [&]
                                                   {
                                                       if (!IsProgramProcess(entry, *pid))
                                                           return false;
                                                       OVIK_LOG(debug) << "Killing service " << name
                                                                       << " with PID: " << *pid;
                                                       return true;
                                                   });
    if (result == Util::Process::StopResult::NoProcess)
        OVIK_LOG(warning) << "Not stopping " << ForLog(name) << ": no process " << *pid;
    else if (result == Util::Process::StopResult::Refused)
        OVIK_LOG(warning) << "Not stopping " << ForLog(name) << ": process " << *pid << " is another program";
}
} // namespace Monitoring
