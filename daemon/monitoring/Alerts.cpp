#include "daemon/monitoring/Alerts.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "config/MonitoringEntries.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/RecordHelpers.h"
#include "daemon/monitoring/DataCollection.h"
#include "monitoring/NotificationManager.h"
#include "monitoring/NotificationTemplates.h"
#include "monitoring/Ping.h"
#include "policy/GroupPolicyStore.h"
#include "services/ServiceMonitor.h"
#include "util/Encoding.h"
#include "util/LogText.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <set>

namespace
{
using Order = Data::IProcesses::SortOrder;

constexpr std::int64_t PassSeconds = 15;

// Spans come from the policy in minutes; one beyond the range never elapses
// instead of wrapping into a negative span that would fire at once.
std::int64_t MinutesToSeconds(std::int64_t minutes)
{
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 60;
    if (minutes > limit)
        return std::numeric_limits<std::int64_t>::max();
    if (minutes < -limit)
        return std::numeric_limits<std::int64_t>::min();
    return minutes * 60;
}

// A double as an int without the undefined behaviour of an out-of-range cast.
std::int32_t ClampToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::int32_t RoundToInt(double value)
{
    return ClampToInt(std::round(value));
}

std::uint64_t RoundedMegabytes(std::uint64_t bytes)
{
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / 1'000'000.0));
}

std::int32_t ControlValue(std::int64_t minutes)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        minutes, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

NotificationMessagePart Part(NotificationTemplate messageTemplate, std::int32_t controlValue,
                             std::vector<std::string> parameters)
{
    NotificationMessagePart part;
    part.messageTemplate = static_cast<std::int32_t>(messageTemplate);
    part.controlValue = controlValue;
    part.newLine = true;
    part.parameters = std::move(parameters);
    return part;
}

// The record with its main part as title and as first message.
NotificationRecord MainRecord(NotificationType type, const std::string& subject,
                              NotificationPriority priority, const std::string& computerId,
                              const NotificationMessagePart& main)
{
    NotificationRecord record(type, subject, priority, computerId);
    record.AddTitle(main);
    record.AddMessage(main);
    return record;
}

std::optional<MemoryFigures> LastMemory()
{
    std::lock_guard<std::mutex> lock(g_memoryMutex);
    // No pass has read /proc/meminfo yet: a zero total would look like no free memory.
    if (g_lastTotalMemory == 0)
        return std::nullopt;
    return MemoryFigures{g_lastTotalMemory, g_lastFreeMemory};
}

std::optional<std::int32_t> LastCpuUsage()
{
    std::lock_guard<std::mutex> lock(g_cpuMutex);
    // Without a sample the load reads 0, which every low-load rule would take as idle.
    if (g_cpuHistory.empty())
        return std::nullopt;
    return g_lastCpuUsage.load();
}

std::optional<std::vector<Types::DriveInfo>> CurrentDrives()
{
    const auto dataSource = std::atomic_load(&g_dataSource);
    if (!dataSource || !dataSource->IsRunning())
        return std::nullopt;
    auto& drives = dataSource->GetDriveCollector();
    if (!drives)
        return std::nullopt;
    return drives->GetDrivesList();
}

std::vector<Types::ProcessInfo> CurrentProcesses(Order order)
{
    auto processes = g_dataFactory.CreateProcesses(g_utilFactory);
    if (!processes)
        return {};
    return processes->GetProcessesSortedBy(order);
}

// The scale of the alert clock and the moments it counts from.
struct AlertClock
{
    std::atomic<int> scale{1};
    std::mutex mutex;
    std::chrono::system_clock::time_point wallStart;
    std::chrono::steady_clock::time_point steadyStart;
};
AlertClock& TheAlertClock()
{
    static AlertClock clock;
    return clock;
}
} // namespace

DiskSpaceLimit DiskSpaceLimit::Percentage(double percentage)
{
    DiskSpaceLimit limit;
    limit.isPercentage = true;
    limit.percentage = percentage;
    return limit;
}

DiskSpaceLimit DiskSpaceLimit::Bytes(std::uint64_t bytes)
{
    DiskSpaceLimit limit;
    limit.isPercentage = false;
    limit.bytes = bytes;
    return limit;
}

DiskSpaceLimit DiskSpaceLimit::Gigabytes(double gigabytes)
{
    const double bytes = gigabytes * 1'000'000'000.0;
    if (std::isnan(bytes) || bytes <= 0)
        return Bytes(0);
    // 2^64 is exactly representable; anything at or above it saturates.
    if (bytes >= 18446744073709551616.0)
        return Bytes(std::numeric_limits<std::uint64_t>::max());
    return Bytes(static_cast<std::uint64_t>(bytes));
}

AlertRules::AlertRules(Sources sources) : m_sources(std::move(sources)) {}

std::time_t AlertRules::Now() const
{
    if (m_sources.now)
        return m_sources.now();
    return std::chrono::system_clock::to_time_t(AlertClockNow());
}

std::vector<PerformanceProfile> AlertRules::PerformanceProfiles() const
{
    return m_sources.performanceProfiles ? m_sources.performanceProfiles()
                                         : GroupPolicyStore::Instance().GetPerformanceProfiles();
}

std::pair<std::string, std::string> AlertRules::Computer() const
{
    if (m_sources.computer)
        return m_sources.computer();
    const Configuration& config = Configuration::Instance();
    return {config.GetComputerName(), config.GetComputerGroup()};
}

void AlertRules::Fire(const NotificationRecord& record) const
{
    if (m_sources.fire)
    {
        m_sources.fire(record);
        return;
    }
    if (const auto manager = std::atomic_load(&g_notificationManager))
        manager->Fire(record);
}

void AlertRules::RunPass(const std::string& computerId)
{
    // One failing check must not cost the others their pass.
    const auto guarded = [](const char* what, const std::function<void()>& check)
    {
        try
        {
            check();
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(error) << "Alert check " << what << " failed: " << error.what();
        }
    };
    guarded("memory", [&] { CheckMemoryAlerts(computerId); });
    guarded("cpu", [&] { CheckCpuAlerts(computerId); });
    guarded("disk", [&] { CheckDiskSpaceAlerts(computerId); });
    guarded("ports", [&] { CheckPortAlerts(computerId); });
    guarded("services",
            [&]
            {
                if (m_sources.serviceRules)
                    m_sources.serviceRules(computerId);
                else if (const auto monitor = std::atomic_load(&g_serviceMonitor))
                    monitor->CheckStoppedServices(computerId);
            });
    guarded("ping",
            [&]
            {
                if (m_sources.pingRules)
                    m_sources.pingRules(computerId);
                else if (const auto ping = std::atomic_load(&g_ping))
                    ping->CheckForPingResponses(computerId);
            });
    guarded("certificates", [&] { CheckCertificateAlerts(computerId); });
    guarded("web sites", [&] { CheckWebSiteAlerts(computerId); });
}

bool AlertRules::SpanElapsed(Timers& timers, const std::string& key, bool condition, std::int64_t minutes,
                             const char* lastCheckedLine)
{
    if (!condition)
    {
        timers.erase(key);
        return false;
    }
    const std::time_t now = Now();
    const auto found = timers.find(key);
    if (found == timers.end())
    {
        timers.emplace(key, now);
        return false;
    }
    const double elapsed = std::difftime(now, found->second);
    OVIK_LOG(debug) << lastCheckedLine << elapsed << " sec ago";
    if (elapsed < static_cast<double>(MinutesToSeconds(minutes)))
        return false;
    timers.erase(found);
    return true;
}

// --- Memory and processor ---------------------------------------------------

void AlertRules::CheckMemoryAlerts(const std::string& computerId)
{
    const auto memory = m_sources.memory ? m_sources.memory() : LastMemory();
    if (!memory || memory->total == 0)
        return;
    const std::int32_t freePercentage =
        RoundToInt(static_cast<double>(memory->free) * 100.0 / static_cast<double>(memory->total));
    for (const PerformanceProfile& profile : PerformanceProfiles())
    {
        if (!profile.SendNotificationOnLowMemory.value_or(false) || !profile.LowMemoryPercentage ||
            !profile.LowMemoryTimeInterval)
            continue;
        CheckLowMemory(*memory, freePercentage, *profile.LowMemoryTimeInterval, *profile.LowMemoryPercentage,
                       profile.PrioritySendNotificationOnLowMemory.value_or(NotificationPriority::Normal),
                       profile.ProfileId, computerId);
    }
}

void AlertRules::CheckLowMemory(const MemoryFigures& memory, std::int32_t freePercentage,
                                std::int64_t minutes, std::int32_t threshold, NotificationPriority priority,
                                std::int32_t profileId, const std::string& computerId)
{
    OVIK_LOG(debug) << "Check for low memory: trigger values: percentage: " << threshold
                    << ", minutes: " << minutes << ", lastFreeMemory: " << memory.free
                    << ", lastTotalMemory: " << memory.total << ", free memory percentage: " << freePercentage
                    << "%";
    const std::string key = MakeAlertKey(profileId, threshold, minutes);
    if (!SpanElapsed(m_lowMemoryAlertTimes, key, freePercentage < threshold, minutes,
                     "Last time checked for low memory: "))
        return;
    const auto [name, group] = Computer();
    NotificationRecord record =
        MainRecord(NotificationType::LOW_MEMORY, key, priority, computerId,
                   Part(NotificationTemplate::LowMemory, ControlValue(minutes),
                        {name, group, std::to_string(threshold), Util::FormatByteSize(memory.free, true),
                         Util::FormatByteSize(memory.total, true), std::to_string(minutes)}));
    AddTopProcesses(record, Order::Memory, 0, memory);
    Fire(record);
}

void AlertRules::CheckCpuAlerts(const std::string& computerId)
{
    const auto load = m_sources.cpuUsage ? m_sources.cpuUsage() : LastCpuUsage();
    if (!load)
        return;
    for (const PerformanceProfile& profile : PerformanceProfiles())
    {
        if (profile.SendNotificationOnCPUUsage.value_or(false) && profile.CPUUsagePercentage &&
            profile.CPUUsageTimeInterval)
            CheckHighCpuUsage(
                *load, *profile.CPUUsageTimeInterval, *profile.CPUUsagePercentage,
                profile.PrioritySendNotificationOnCPUUsage.value_or(NotificationPriority::Normal),
                profile.ProfileId, computerId);
        if (profile.SendNotificationOnBelowCPUUsage.value_or(false) && profile.BelowCPUUsagePercentage &&
            profile.BelowCPUUsageTimeInterval)
            CheckLowCpuUsage(
                *load, *profile.BelowCPUUsageTimeInterval, *profile.BelowCPUUsagePercentage,
                profile.PrioritySendNotificationOnBelowCPUUsage.value_or(NotificationPriority::Normal),
                profile.ProfileId, computerId);
    }
}

void AlertRules::CheckHighCpuUsage(std::int32_t load, std::int64_t minutes, std::int32_t threshold,
                                   NotificationPriority priority, std::int32_t profileId,
                                   const std::string& computerId)
{
    OVIK_LOG(debug) << "Check for high CPU: trigger values: percentage: " << threshold
                    << ", minutes: " << minutes << ", Last CPU usage: " << load << "%";
    const std::string key = MakeAlertKey(profileId, threshold, minutes);
    if (!SpanElapsed(m_highCpuAlertTimes, key, load > threshold, minutes, "Last time checked for high cpu: "))
        return;
    const auto [name, group] = Computer();
    NotificationRecord record =
        MainRecord(NotificationType::HIGH_CPU_USAGE, key, priority, computerId,
                   Part(NotificationTemplate::HighCPUUsage, ControlValue(minutes),
                        {name, group, std::to_string(threshold), std::to_string(minutes)}));
    AddTopProcesses(record, Order::Cpu, load, {});
    Fire(record);
}

void AlertRules::CheckLowCpuUsage(std::int32_t load, std::int64_t minutes, std::int32_t threshold,
                                  NotificationPriority priority, std::int32_t profileId,
                                  const std::string& computerId)
{
    OVIK_LOG(debug) << "Check for low CPU: trigger values: percentage: " << threshold
                    << ", minutes: " << minutes << ", Last CPU usage: " << load << "%";
    const std::string key = MakeAlertKey(profileId, threshold, minutes);
    if (!SpanElapsed(m_lowCpuAlertTimes, key, load < threshold, minutes, "Last time checked for low cpu: "))
        return;
    const auto [name, group] = Computer();
    Fire(MainRecord(NotificationType::LOW_CPU_USAGE, key, priority, computerId,
                    Part(NotificationTemplate::LowCPUUsage, ControlValue(minutes),
                         {name, group, std::to_string(threshold), std::to_string(minutes)})));
}

void AlertRules::AddTopProcesses(NotificationRecord& record, Order order, std::int32_t load,
                                 const MemoryFigures& memory)
{
    std::vector<Types::ProcessInfo> processes =
        m_sources.processes ? m_sources.processes(order) : CurrentProcesses(order);
    if (processes.empty())
        return;
    record.AddMessage(Part(NotificationTemplate::TopProcesses, 0, {}));
    if (processes.size() > 5)
        processes.resize(5);
    const bool byMemory = order == Order::Memory;
    for (const Types::ProcessInfo& process : processes)
    {
        if (byMemory ? process.residentSize == 0 : process.cpuPercent == 0.0)
            continue;
        const std::string pid = std::to_string(process.pid);
        if (byMemory)
            record.AddMessage(Part(NotificationTemplate::ProcessUsage, 0,
                                   {pid, process.command, Util::FormatByteSize(process.residentSize, true)}));
        else
            record.AddMessage(Part(NotificationTemplate::ProcessUsagePercentage, 0,
                                   {pid, process.command, Util::FormatDouble(2, process.cpuPercent)}));
        if (!record.parametersText.empty())
            continue;
        if (byMemory)
        {
            const std::int32_t used = memory.total == 0 || memory.free > memory.total
                                          ? 0
                                          : RoundToInt(static_cast<double>(memory.total - memory.free) *
                                                       100.0 / static_cast<double>(memory.total));
            record.SetParametersString(MakeNotificationParameters(
                {{"totalMemory", std::to_string(memory.total)},
                 {"freeMemoryMB", std::to_string(memory.free)},
                 {"totalUsagePercentage", std::to_string(used)},
                 {"processName", pid},
                 {"processFileName", process.command},
                 {"processUsagePercentage", std::to_string(RoundToInt(process.memoryPercent))}}));
        }
        else if (load != 0)
        {
            record.SetParametersString(MakeNotificationParameters(
                {{"usage", std::to_string(load)},
                 {"topProcessId", pid},
                 {"topProcessName", pid},
                 {"topProcessFileName", process.command},
                 {"topProcessUsage", std::to_string(ClampToInt(process.cpuPercent))}}));
        }
    }
}

// --- Disk space -------------------------------------------------------------

void AlertRules::CheckDiskSpaceAlerts(const std::string& computerId)
{
    const auto storage = m_sources.storageProfiles ? m_sources.storageProfiles()
                                                   : GroupPolicyStore::Instance().GetStorageProfiles();
    const auto limitOf = [](double value, bool percentage)
    { return percentage ? DiskSpaceLimit::Percentage(value) : DiskSpaceLimit::Gigabytes(value); };
    bool localRules = true;
    for (const StorageProfile& profile : storage)
    {
        for (const PolicyDisk& disk : profile.Disks)
            CheckDiskSpaceRule(disk.Disk, limitOf(disk.Value, disk.UsePercentage), disk.Priority,
                               profile.ProfileId, computerId);
        if (profile.SendNotificationOnLowStorageSpaceSystem)
            CheckDiskSpaceRule(
                "/", limitOf(profile.LowStorageSpaceSystem, profile.LowStorageSpaceSystemPercentage),
                profile.PrioritySendNotificationOnLowStorageSpaceSystem, profile.ProfileId, computerId);
        if (profile.SendNotificationOnLowStorageSpaceOther)
            CheckDiskSpaceRule(
                "^/", limitOf(profile.LowStorageSpaceOther, profile.LowStorageSpaceOtherPercentage),
                profile.PrioritySendNotificationOnLowStorageSpaceOther, profile.ProfileId, computerId);
        if (profile.DisableLocalStorageNotifications)
            localRules = false;
    }
    if (!localRules)
        return;
    const auto entries =
        m_sources.lowDiskRules ? m_sources.lowDiskRules() : Configuration::Instance().GetLowHDDSpace();
    for (const HddEntry& entry : entries)
        CheckDiskSpaceRule(entry.Path, DiskSpaceLimit::Percentage(entry.Percentage), entry.Priority, 0,
                           computerId);
}

void AlertRules::CheckDiskSpaceRule(const std::string& path, const DiskSpaceLimit& limit,
                                    NotificationPriority priority, std::int32_t profileId,
                                    const std::string& computerId)
{
    const auto drives = m_sources.drives ? m_sources.drives() : CurrentDrives();
    if (!drives)
        return;
    const bool everyButRoot = path == "^/";
    for (const Types::DriveInfo& drive : *drives)
    {
        if (everyButRoot ? drive.mountPoint == "/" : drive.mountPoint != path)
            continue;
        if (drive.totalBytes == 0)
        {
            const bool debug = m_sources.debug ? m_sources.debug() : Configuration::Instance().GetDebug();
            if (debug)
                OVIK_LOG(error) << "Could not find hdd info with path: "
                                << Util::LogSafeText(drive.mountPoint);
            continue;
        }
        if (IsExcludedMountPoint(drive.mountPoint))
            continue;
        CheckLowDiskSpace(drive.mountPoint, path == "/", limit, priority, drive, profileId, computerId);
    }
}

void AlertRules::CheckLowDiskSpace(const std::string& mountPoint, bool rootRule, const DiskSpaceLimit& limit,
                                   NotificationPriority priority, const Types::DriveInfo& drive,
                                   std::int32_t profileId, const std::string& computerId)
{
    std::uint64_t free = drive.freeBytes;
    // XFS reserves blocks the free count includes; what users can write is the honest figure there.
    if (drive.fileSystemType == "xfs" && drive.freeBytes < drive.availableBytes)
        free = drive.availableBytes;
    const double freePercentage = Util::CalculatePercentage(free, drive.totalBytes);
    const std::string limitText =
        limit.isPercentage ? std::to_string(ClampToInt(limit.percentage)) : std::to_string(limit.bytes);
    const bool low = limit.isPercentage ? freePercentage < limit.percentage : free < limit.bytes;
    const std::string key = std::to_string(profileId) + "_" + mountPoint + "_" + limitText;

    if (!low)
    {
        m_diskAlertTimes.erase(key);
        return;
    }
    const std::time_t now = Now();
    const auto found = m_diskAlertTimes.find(key);
    if (found == m_diskAlertTimes.end())
    {
        m_diskAlertTimes.emplace(key, now);
        return;
    }
    if (std::difftime(now, found->second) < static_cast<double>(DiskSpanSeconds))
        return;
    m_diskAlertTimes.erase(found);

    const auto [name, group] = Computer();
    const std::string shownLimit = limit.isPercentage ? limitText : Util::FormatByteSize(limit.bytes, true);
    NotificationRecord record = MainRecord(
        NotificationType::LOW_HDD_FREE_SPACE, key, priority, computerId,
        Part(rootRule ? NotificationTemplate::LowStorageSpaceSystem : NotificationTemplate::LowStorageSpace,
             0,
             {mountPoint, name, group, shownLimit, limit.isPercentage ? "%" : "",
              Util::FormatByteSize(free, true), Util::FormatByteSize(drive.totalBytes, true)}));
    record.SetParametersString(
        MakeNotificationParameters({{"partitionId", mountPoint},
                                    {"partitionName", mountPoint},
                                    {"totalSize", std::to_string(RoundedMegabytes(drive.totalBytes))},
                                    {"freeSizeInPercentage", std::to_string(ClampToInt(freePercentage))},
                                    {"freeSizeInMB", std::to_string(RoundedMegabytes(free))}}));
    Fire(record);
}

// --- Ports, web sites, certificates ---------------------------------------

void AlertRules::CheckPortAlerts(const std::string& computerId)
{
    const PortStatusMap statuses = m_sources.portStatuses ? m_sources.portStatuses() : GetPortStatuses();
    std::set<std::string> seen;
    const std::time_t now = Now();
    for (const PerformanceProfile& profile : PerformanceProfiles())
    {
        if (!profile.SendNotificationOnPortNotAccessible.value_or(false))
            continue;
        for (const auto& [entry, available] : statuses)
        {
            const std::string address = entry.Address.empty() ? "local" : entry.Address;
            const std::string protocol = entry.Type == 1 ? "UDP" : "TCP";
            const std::string number = std::to_string(entry.Number);
            const std::string key = number + "_" + address + "_" + protocol;
            seen.insert(key);
            if (available)
            {
                m_portAlertTimes.erase(key);
                continue;
            }
            const auto found = m_portAlertTimes.find(key);
            if (found == m_portAlertTimes.end())
            {
                m_portAlertTimes.emplace(key, now);
                continue;
            }
            const std::int64_t span =
                profile.PortInterval ? MinutesToSeconds(*profile.PortInterval) : DefaultPortSpanSeconds;
            if (std::difftime(now, found->second) < static_cast<double>(span))
                continue;
            const auto [name, group] = Computer();
            NotificationRecord record = MainRecord(
                NotificationType::PORT_NOT_AVAILABLE, key,
                profile.PrioritySendNotificationOnPortNotAccessible.value_or(NotificationPriority::Normal),
                computerId,
                Part(NotificationTemplate::PortClosed, 0,
                     {entry.Name + " (" + protocol + " " + number + ")", name, group}));
            record.SetParametersString(
                MakeNotificationParameters({{"portNumber", number}, {"ipAddress", address}}));
            Fire(record);
        }
    }
    for (auto timer = m_portAlertTimes.begin(); timer != m_portAlertTimes.end();)
        timer = seen.count(timer->first) ? std::next(timer) : m_portAlertTimes.erase(timer);
}

void AlertRules::CheckWebSiteAlerts(const std::string& computerId)
{
    const Configuration& config = Configuration::Instance();
    const bool enabled = m_sources.webSiteRuleEnabled ? m_sources.webSiteRuleEnabled()
                                                      : config.GetWebSiteNotAvailableEnabled();
    if (!enabled)
        return;
    const std::int64_t minutes = m_sources.webSiteRuleMinutes ? m_sources.webSiteRuleMinutes()
                                                              : config.GetWebSiteNotAvailableMinutes();
    const WebSiteStatusMap statuses =
        m_sources.webSiteStatuses ? m_sources.webSiteStatuses() : GetWebSiteStatuses();
    std::set<std::string> seen;
    const std::time_t now = Now();
    for (const auto& [site, result] : statuses)
    {
        const std::string key = site.Name + "_" + site.Url;
        seen.insert(key);
        const bool available =
            result.elapsed_ms != 0.0 && result.response_code > 100 && result.response_code < 400;
        if (available)
        {
            m_webSiteAlertTimes.erase(key);
            continue;
        }
        const auto found = m_webSiteAlertTimes.find(key);
        if (found == m_webSiteAlertTimes.end())
        {
            m_webSiteAlertTimes.emplace(key, now);
            continue;
        }
        if (std::difftime(now, found->second) < static_cast<double>(MinutesToSeconds(minutes)))
            continue;
        const auto [name, group] = Computer();
        NotificationRecord record =
            MainRecord(NotificationType::WEB_SITE_ERROR, key,
                       m_sources.webSiteRulePriority ? m_sources.webSiteRulePriority()
                                                     : config.GetWebSiteNotAvailablePriority(),
                       computerId,
                       Part(NotificationTemplate::WebsiteUnavailable, 0,
                            {site.Name, site.Url, name, group, result.status_text}));
        record.SetParametersString(MakeNotificationParameters({{"url", site.Url}}));
        Fire(record);
    }
    for (auto timer = m_webSiteAlertTimes.begin(); timer != m_webSiteAlertTimes.end();)
        timer = seen.count(timer->first) ? std::next(timer) : m_webSiteAlertTimes.erase(timer);
}

void AlertRules::CheckCertificateAlerts(const std::string& computerId)
{
    const Configuration& config = Configuration::Instance();
    const bool enabled = m_sources.certificateRuleEnabled ? m_sources.certificateRuleEnabled()
                                                          : config.GetSSLCertificateExpirationEnabled();
    if (!enabled)
        return;
    const auto certificates = m_sources.certificates ? m_sources.certificates() : config.GetCertificates();
    for (const CertificateEntry& certificate : certificates)
    {
        const std::string port = std::to_string(certificate.Port);
        ssl_check_result result;
        {
            std::lock_guard<std::mutex> lock(CertificateProbeMutex());
            if (m_sources.probeCertificate)
                result = m_sources.probeCertificate(certificate);
            else
            {
                SslCheckOptions options;
                options.stopRequested = [] { return g_running != 1; };
                result = check_ssl_certificate(certificate.Server, port, options);
            }
        }
        if (result.error)
            continue;
        const std::int64_t days = result.days_left;
        const NotificationType type = days < 0 ? NotificationType::SSL_CERTIFICATE_HAS_EXPIRED
                                               : NotificationType::SSL_CERTIFICATE_WILL_EXPIRE;
        const std::string key = certificate.Server + "_" + port;
        const std::int64_t hours = m_sources.certificateRuleHours ? m_sources.certificateRuleHours()
                                                                  : config.GetSSLCertificateExpirationHours();
        OVIK_LOG(debug) << "Certificate daydiff: " << days
                        << ", NotificationOnCertificateExpirationInterval days: " << hours / 24;
        if (days * 24 > hours)
        {
            m_certificateAlertTimes.erase(key);
            continue;
        }
        const std::time_t now = Now();
        const auto found = m_certificateAlertTimes.find(key);
        if (found == m_certificateAlertTimes.end())
        {
            m_certificateAlertTimes.emplace(key, now);
            continue;
        }
        if (std::difftime(now, found->second) >= static_cast<double>(CertificateRepeatSeconds))
            m_certificateAlertTimes.erase(found);
        OVIK_LOG(debug) << "Send certificate expiration notification for "
                        << Util::LogSafeText(certificate.Server);

        NotificationTemplate messageTemplate = NotificationTemplate::SSLExpires;
        std::vector<std::string> parameters{certificate.Server};
        if (days >= 2)
            parameters.push_back(std::to_string(days));
        else if (days == 1)
            messageTemplate = NotificationTemplate::SSLExpiresTomorrow;
        else if (days == 0)
            messageTemplate = NotificationTemplate::SSLExpiredToday;
        else if (days == -1)
            messageTemplate = NotificationTemplate::SSLExpiredYesterday;
        else
        {
            messageTemplate = NotificationTemplate::SSLExpired;
            parameters.push_back(std::to_string(-days));
        }
        Fire(MainRecord(type, key,
                        m_sources.certificateRulePriority ? m_sources.certificateRulePriority()
                                                          : config.GetSSLCertificateExpirationPriority(),
                        computerId, Part(messageTemplate, 0, std::move(parameters))));
    }
}

// --- Ping rules -------------------------------------------------------------

NotificationRecord MakePingAlertRecord(const Monitoring::PingAlert& alert, const std::string& computerName,
                                       const std::string& computerGroup)
{
    const PingResponseEntry& entry = alert.entry;
    const std::string key = PingResponseEntryKey(entry);
    const std::string display = PingResponseEntryDisplayName(entry);
    const std::int64_t minutes = entry.Seconds / 60;
    const std::string result = std::to_string(alert.result);
    switch (alert.kind)
    {
    case Monitoring::PingAlert::Error:
    {
        NotificationRecord record =
            MainRecord(NotificationType::PING_ERROR, key, entry.PriorityOnNoResponse, alert.computerId,
                       Part(NotificationTemplate::PingError, ControlValue(minutes),
                            {display, computerName, computerGroup, std::to_string(minutes)}));
        record.AddMessage(Part(NotificationTemplate::ErrorMessage, 0, {alert.status.resultText}));
        record.SetParametersString(MakeNotificationParameters({{"pingUrl", display}}));
        return record;
    }
    case Monitoring::PingAlert::HighPingTime:
    {
        NotificationRecord record =
            MainRecord(NotificationType::HIGH_PING_TIME, key, entry.PriorityOnSlowResponse, alert.computerId,
                       Part(NotificationTemplate::HighPing, ControlValue(minutes),
                            {display, computerName, computerGroup, std::to_string(entry.Milliseconds),
                             std::to_string(minutes)}));
        record.AddMessage(Part(NotificationTemplate::LastPingTime, 0, {result}));
        record.AddMessage(Part(NotificationTemplate::HighPingNote, 0, {}));
        record.SetParametersString(MakeNotificationParameters({{"pingUrl", display}}));
        return record;
    }
    case Monitoring::PingAlert::Recovery:
        break;
    }
    return MainRecord(
        NotificationType::PING_RECOVERY, key, NotificationPriority::Normal, alert.computerId,
        Part(NotificationTemplate::PingSuccess, 0, {display, computerName, computerGroup, result}));
}

bool FirePingAlert(const Monitoring::PingAlert& alert)
{
    const auto manager = std::atomic_load(&g_notificationManager);
    if (!manager)
        return false;
    const Configuration& config = Configuration::Instance();
    return manager->Fire(MakePingAlertRecord(alert, config.GetComputerName(), config.GetComputerGroup()));
}

// --- The clock and the thread -------------------------------------------------

std::chrono::system_clock::time_point AlertClockNow()
{
    AlertClock& clock = TheAlertClock();
    const int scale = clock.scale.load();
    if (scale <= 1)
        return std::chrono::system_clock::now();
    std::lock_guard<std::mutex> lock(clock.mutex);
    const auto elapsed = std::chrono::steady_clock::now() - clock.steadyStart;
    return clock.wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed * scale);
}

int AlertTimeScale(const char* text)
{
    if (!text || !*text)
        return 1;
    const std::string digits(text);
    const bool decimal = digits.size() <= 3 && std::all_of(digits.begin(), digits.end(),
                                                           [](char c) { return c >= '0' && c <= '9'; });
    const int scale = decimal ? std::stoi(digits) : 0;
    if (scale < 1 || scale > 600)
    {
        OVIK_LOG(warning) << "Ignoring alert time scale " << Util::LogSafeText(text) << ": 1 to 600";
        return 1;
    }
    return scale;
}

void SetAlertTimeScale(int scale)
{
    AlertClock& clock = TheAlertClock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    clock.wallStart = std::chrono::system_clock::now();
    clock.steadyStart = std::chrono::steady_clock::now();
    clock.scale = std::clamp(scale, 1, 600);
}

AlertsThread::AlertsThread(AlertRules::Sources sources) : m_rules(std::move(sources)) {}

AlertsThread::~AlertsThread()
{
    Stop();
}

void AlertsThread::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_done = false;
    m_thread = std::thread(
        [this]
        {
            Run();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_done = true;
            }
            m_ended.notify_all();
        });
}

void AlertsThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool AlertsThread::Stop(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        if (m_thread.joinable() && !m_ended.wait_for(lock, timeout, [this] { return m_done; }))
            return false;
    }
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

void AlertsThread::Run()
{
    while (g_running == 1)
    {
        const std::time_t start = std::time(nullptr);
        const std::string when = LocalTimeText(start);
        if (!when.empty())
            OVIK_LOG(debug) << "Start check for alerts: " << when;
        m_rules.RunPass(ComputerId());
        const std::int64_t took = static_cast<std::int64_t>(std::difftime(std::time(nullptr), start));
        OVIK_LOG(debug) << "Check for alerts took: " << took << "s";

        const std::chrono::milliseconds pause(
            took < PassSeconds ? (PassSeconds - took) * 1000 / TheAlertClock().scale.load() : 0);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, pause, [this] { return m_stopping; }))
            return;
    }
}
