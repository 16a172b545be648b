#pragma once

// The alerts thread: every 15 s one pass over the rules that no watcher
// evaluates itself. Low memory, high and low processor load and low disk space
// compare the data collection's last figures and the drive list with the
// policy's and the configuration's limits; closed ports and unavailable web
// sites judge the watchers' last results; expiring certificates are probed on
// every pass; the service monitor and the ping monitor run their own rules in
// between. A rule fires once its condition has held for the rule's span,
// measured from the first pass that saw it.
//
//   AlertsThread alerts;          // after the first collection pass
//   alerts.Start();
//   ...
//   alerts.Stop();                // wakes and joins; before the monitors go

#include "config/ConfigurationValues.h"
#include "data/DriveTypes.h"
#include "data/IProcesses.h"
#include "data/ProcessTypes.h"
#include "monitoring/NotificationRecord.h"
#include "monitoring/TargetWatchers.h"
#include "monitoring/probes/NetworkProbes.h"
#include "policy/PolicySettings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Monitoring
{
struct PingAlert;
}

// The threshold of one low-disk rule: a percentage or a byte count.
struct DiskSpaceLimit
{
    static DiskSpaceLimit Percentage(double percentage);
    static DiskSpaceLimit Bytes(std::uint64_t bytes);
    // Decimal gigabytes as a byte count; negative and not-a-number give 0, and
    // counts beyond the range saturate instead of wrapping.
    static DiskSpaceLimit Gigabytes(double gigabytes);

    bool isPercentage = true;
    double percentage = 0.0;
    std::uint64_t bytes = 0;
};

// The memory figures of the last collection pass.
struct MemoryFigures
{
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};

// The rules and their timers. Used by one thread only (the alerts thread, or a
// test), so nothing here is locked.
class AlertRules
{
  public:
    // Where the rules read their inputs and where notifications go. An empty
    // member means the agent's own: the group policy store, the configuration,
    // the data collection's figures, the data source's drive list, a fresh
    // process list, the watchers' results, a real certificate probe, the
    // notification manager and the monitors.
    struct Sources
    {
        std::function<std::time_t()> now;
        std::function<std::vector<PerformanceProfile>()> performanceProfiles;
        std::function<std::vector<StorageProfile>()> storageProfiles;
        std::function<std::vector<HddEntry>()> lowDiskRules;
        // Empty while no memory sample exists.
        std::function<std::optional<MemoryFigures>()> memory;
        // Empty while no processor sample exists.
        std::function<std::optional<std::int32_t>()> cpuUsage;
        // Empty when the data source is gone or stopped, or the list could not be read.
        std::function<std::optional<std::vector<Types::DriveInfo>>()> drives;
        std::function<std::vector<Types::ProcessInfo>(Data::IProcesses::SortOrder)> processes;
        std::function<PortStatusMap()> portStatuses;
        std::function<WebSiteStatusMap()> webSiteStatuses;
        std::function<std::vector<CertificateEntry>()> certificates;
        std::function<ssl_check_result(const CertificateEntry&)> probeCertificate;
        // The configuration's web-site and certificate rules.
        std::function<bool()> webSiteRuleEnabled;
        std::function<std::int64_t()> webSiteRuleMinutes;
        std::function<NotificationPriority()> webSiteRulePriority;
        std::function<bool()> certificateRuleEnabled;
        std::function<std::int64_t()> certificateRuleHours;
        std::function<NotificationPriority()> certificateRulePriority;
        std::function<bool()> debug;
        std::function<std::pair<std::string, std::string>()> computer;
        std::function<bool(const NotificationRecord&)> fire;
        // The service monitor's and the ping monitor's rules, given the computer id.
        std::function<void(const std::string&)> serviceRules;
        std::function<void(const std::string&)> pingRules;
    };

    // The disk rules' fixed span, and the certificate rule's repeat time.
    static constexpr std::int64_t DiskSpanSeconds = 30;
    static constexpr std::int64_t CertificateRepeatSeconds = 30;
    static constexpr std::int64_t DefaultPortSpanSeconds = 300;

    explicit AlertRules(Sources sources = {});

    // Every check once, in the pass's fixed order.
    void RunPass(const std::string& computerId);

    void CheckMemoryAlerts(const std::string& computerId);
    void CheckCpuAlerts(const std::string& computerId);
    void CheckDiskSpaceAlerts(const std::string& computerId);
    void CheckPortAlerts(const std::string& computerId);
    void CheckWebSiteAlerts(const std::string& computerId);
    void CheckCertificateAlerts(const std::string& computerId);

  private:
    using Timers = std::map<std::string, std::time_t>;

    // The timer of a rule with a span in minutes; true when it fires now.
    bool SpanElapsed(Timers& timers, const std::string& key, bool condition, std::int64_t minutes,
                     const char* lastCheckedLine);
    void CheckLowMemory(const MemoryFigures& memory, std::int32_t freePercentage, std::int64_t minutes,
                        std::int32_t threshold, NotificationPriority priority, std::int32_t profileId,
                        const std::string& computerId);
    void CheckHighCpuUsage(std::int32_t load, std::int64_t minutes, std::int32_t threshold,
                           NotificationPriority priority, std::int32_t profileId,
                           const std::string& computerId);
    void CheckLowCpuUsage(std::int32_t load, std::int64_t minutes, std::int32_t threshold,
                          NotificationPriority priority, std::int32_t profileId,
                          const std::string& computerId);
    void CheckDiskSpaceRule(const std::string& path, const DiskSpaceLimit& limit,
                            NotificationPriority priority, std::int32_t profileId,
                            const std::string& computerId);
    void CheckLowDiskSpace(const std::string& mountPoint, bool rootRule, const DiskSpaceLimit& limit,
                           NotificationPriority priority, const Types::DriveInfo& drive,
                           std::int32_t profileId, const std::string& computerId);
    void AddTopProcesses(NotificationRecord& record, Data::IProcesses::SortOrder order, std::int32_t load,
                         const MemoryFigures& memory);

    std::time_t Now() const;
    std::vector<PerformanceProfile> PerformanceProfiles() const;
    std::pair<std::string, std::string> Computer() const;
    void Fire(const NotificationRecord& record) const;

    Sources m_sources;
    Timers m_lowMemoryAlertTimes;
    Timers m_highCpuAlertTimes;
    Timers m_lowCpuAlertTimes;
    Timers m_diskAlertTimes;
    Timers m_portAlertTimes;
    Timers m_webSiteAlertTimes;
    Timers m_certificateAlertTimes;
};

// The notification of a due ping rule, and the sink the daemon gives the ping
// monitor: it fires that notification through the notification manager.
NotificationRecord MakePingAlertRecord(const Monitoring::PingAlert& alert, const std::string& computerName,
                                       const std::string& computerGroup);
bool FirePingAlert(const Monitoring::PingAlert& alert);

// The clock of the alert rules. It is the system clock unless a test asked the
// agent to run its alert time faster ("OVIK_TEST_ALERT_TIME_SCALE": rule spans
// and the alerts thread's period shrink by that factor, so a five-minute rule
// can be watched end to end in seconds).
std::chrono::system_clock::time_point AlertClockNow();
// The factor from the variable's text: 1 to 600; 1 for no text or a bad one.
int AlertTimeScale(const char* text);
void SetAlertTimeScale(int scale);

// Owns the thread; Stop wakes it from its pause and joins it.
class AlertsThread
{
  public:
    explicit AlertsThread(AlertRules::Sources sources = {});
    ~AlertsThread();
    AlertsThread(const AlertsThread&) = delete;
    AlertsThread& operator=(const AlertsThread&) = delete;

    void Start();
    void Stop();
    // Waits at most timeout for the thread to end; false when it still runs
    // (a pass blocked on a mount that does not answer): the object must then
    // outlive it, and the agent's stop ends the process instead.
    bool Stop(std::chrono::milliseconds timeout);

  private:
    void Run();

    AlertRules m_rules;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    // Run has returned.
    bool m_done = false;
    std::condition_variable m_ended;
    std::thread m_thread;
};
