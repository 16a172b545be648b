#pragma once

#include "common/NotificationPriority.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the service monitor does about a monitored service that has not started.
enum class NotStartedAction : std::int32_t
{
    // The service monitor reports the service but raises no alert.
    Ignore = 0,
    // The service monitor raises an alert while the service is not running.
    Alert = 1,
};

inline std::optional<NotStartedAction> NotStartedActionFromInt(std::int32_t value)
{
    if (value != 0 && value != 1)
        return std::nullopt;
    return static_cast<NotStartedAction>(value);
}

// -1: the record does not come from a server profile (local settings, defaults,
// the fallback record of a list merge).
constexpr std::int32_t NoProfileId = -1;

#define OVIK_GENERAL_PROFILE_SWITCHES(X)                                                                     \
    X(AllowLogin)                                                                                            \
    X(AllowLock)                                                                                             \
    X(AllowLogoff)                                                                                           \
    X(AllowRestart)                                                                                          \
    X(AllowShutDown)                                                                                         \
    X(AllowPowerOff)                                                                                         \
    X(AllowSuspend)                                                                                          \
    X(AllowHibernate)                                                                                        \
    X(ForceLogoff)                                                                                           \
    X(ForceRestart)                                                                                          \
    X(ForceShutDown)                                                                                         \
    X(ForcePowerOff)                                                                                         \
    X(ForceSuspend)                                                                                          \
    X(ForceHibernate)                                                                                        \
    X(HideKnownSystemProcesses)

struct GeneralProfile
{
    std::int32_t ProfileId = NoProfileId;
#define X(name) std::optional<bool> name;
    OVIK_GENERAL_PROFILE_SWITCHES(X)
#undef X
    std::optional<std::int32_t> EventLogEventsPerPage;
    std::optional<std::int32_t> UnitOfMeasure;

    // Takes the other record's identifier, and every value the other record sets.
    void MergeFrom(const GeneralProfile& other);
};

#define OVIK_SYSTEM_DETAILS_SWITCHES(X)                                                                      \
    X(DisplayCPU)                                                                                            \
    X(DisplayMemory)                                                                                         \
    X(DisplayIPAddress)                                                                                      \
    X(DisplayLocalIPAddresses)                                                                               \
    X(DisplayPing)                                                                                           \
    X(DisplayAssets)                                                                                         \
    X(DisplayNotes)                                                                                          \
    X(DisplayHardwareInformation)                                                                            \
    X(DisplayNetwork)                                                                                        \
    X(DisplayPorts)                                                                                          \
    X(DisplayPingResponses)                                                                                  \
    X(DisplayHardDisks)                                                                                      \
    X(DisplayPrinters)                                                                                       \
    X(DisplayServices)                                                                                       \
    X(DisplayProcesses)                                                                                      \
    X(DisplayCertificates)                                                                                   \
    X(DisplayWebSites)                                                                                       \
    X(DisplayScheduledTasks)                                                                                 \
    X(DisplayPerformanceCounters)                                                                            \
    X(DisplayUsers)                                                                                          \
    X(DisplayUserChats)                                                                                      \
    X(DisplayLiveScreen)                                                                                     \
    X(DisplayWebCam)                                                                                         \
    X(DisplayEventLog)                                                                                       \
    X(DisplayTerminal)                                                                                       \
    X(DisplayPowerShell)                                                                                     \
    X(DisplayScripts)                                                                                        \
    X(DisplayRemoteDesktop)                                                                                  \
    X(DisplayIIS)                                                                                            \
    X(DisplayActiveDirectory)                                                                                \
    X(DisplayExchange)                                                                                       \
    X(DisplayHyperV)                                                                                         \
    X(DisplayVMware)                                                                                         \
    X(DisplaySqlServer)                                                                                      \
    X(DisplayXenServer)                                                                                      \
    X(DisplayAmazon)                                                                                         \
    X(DisplayAzure)                                                                                          \
    X(DisplaySNMP)                                                                                           \
    X(DisplayWindowsServerBackup)                                                                            \
    X(DisplaySCOM)                                                                                           \
    X(DisplayERA)                                                                                            \
    X(DisplayStorageCraft)                                                                                   \
    X(DisplayWSUS)                                                                                           \
    X(DisplayWindowsUpdates)                                                                                 \
    X(DisplayInstalledApplications)                                                                          \
    X(DisplayTesmarkVersion)                                                                                 \
    X(DisplaySecurityCenter)                                                                                 \
    X(DisplayLogin)                                                                                          \
    X(DisplayLock)                                                                                           \
    X(DisplayLogoff)                                                                                         \
    X(DisplayRestart)                                                                                        \
    X(DisplayShutDown)                                                                                       \
    X(DisplayPowerOff)                                                                                       \
    X(DisplaySuspend)                                                                                        \
    X(DisplayHibernate)                                                                                      \
    X(DisplayWakeUp)                                                                                         \
    X(DisplayMaintenanceMode)

struct SystemDetailsProfile
{
    std::int32_t ProfileId = NoProfileId;
#define X(name) std::optional<bool> name;
    OVIK_SYSTEM_DETAILS_SWITCHES(X)
#undef X

    void MergeFrom(const SystemDetailsProfile& other);
};

struct SyslogProfile
{
    std::int32_t ProfileId = NoProfileId;
    std::optional<bool> EnableSyslog;
    std::string SyslogServer;
    std::optional<std::uint16_t> SyslogPort;
    bool EnableSyslogReport = false;
    std::int64_t SyslogReportIntervalMinutes = 0;
    bool EnableSyslogProcessorReport = false;
    bool EnableSyslogMemoryReport = false;
    bool EnableSyslogDiskReport = false;
    bool EnableSyslogUsersReport = false;
    bool EnableSyslogNetworkReport = false;
    bool EnableSyslogPingReport = false;
    bool EnableSyslogPingResponseReport = false;
    bool SyslogReportUseCustomServer = false;
    std::string SyslogReportCustomServer;
    std::optional<std::uint16_t> SyslogReportCustomServerPort;

    // A source that says whether syslog is on decides the whole record.
    void MergeFrom(const SyslogProfile& other);
};

struct NetworkProfile
{
    std::int32_t ProfileId = NoProfileId;
    std::optional<bool> MonitorPing;
    std::string PingServer;
};

struct PerformanceProfile
{
    std::int32_t ProfileId = NoProfileId;
    std::optional<bool> SendNotificationOnPortNotAccessible;
    std::optional<std::int64_t> PortInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnPortNotAccessible;
    std::optional<bool> SendNotificationOnLowMemory;
    std::optional<std::int32_t> LowMemoryPercentage;
    std::optional<std::int64_t> LowMemoryTimeInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnLowMemory;
    std::optional<bool> SendNotificationOnCPUUsage;
    std::optional<std::int32_t> CPUUsagePercentage;
    std::optional<std::int64_t> CPUUsageTimeInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnCPUUsage;
    std::optional<bool> SendNotificationOnBelowCPUUsage;
    std::optional<std::int32_t> BelowCPUUsagePercentage;
    std::optional<std::int64_t> BelowCPUUsageTimeInterval;
    std::optional<NotificationPriority> PrioritySendNotificationOnBelowCPUUsage;
};

struct PolicyService
{
    std::string Name;
    std::string Description;
    ::NotStartedAction NotStartedAction = ::NotStartedAction::Ignore;
};

struct MonitoredServicesProfile
{
    MonitoredServicesProfile();

    std::int32_t ProfileId;
    std::optional<bool> SendNotificationOnServiceStop;
    std::optional<std::int64_t> NotificationOnServiceStopMinutes;
    std::optional<NotificationPriority> PrioritySendNotificationOnServiceStop;
    ::NotStartedAction AutomaticallyStartedServicesNotStartedAction;
    std::optional<bool> SendNotificationOnServiceMissed;
    std::optional<NotificationPriority> PrioritySendNotificationOnServiceMissed;
    std::vector<PolicyService> Services;
};

// The switches of the status profile that carry a priority of their own, in
// record order; SendNotificationWhenOffline and
// SendNotificationOnWindowsUpdatesIgnoreImportant stand alone.
#define OVIK_STATUS_PRIORITISED_SWITCHES(X)                                                                  \
    X(WhenIPChanged)                                                                                         \
    X(OnStartUp)                                                                                             \
    X(OnShutDown)                                                                                            \
    X(OnSuspend)                                                                                             \
    X(OnWakeUp)                                                                                              \
    X(OnLowBattery)                                                                                          \
    X(OnUserLogin)                                                                                           \
    X(OnUserLogout)                                                                                          \
    X(OnWindowsUpdates)                                                                                      \
    X(OnApplicationInstall)                                                                                  \
    X(OnApplicationUninstall)                                                                                \
    X(OnUSBDeviceInsert)                                                                                     \
    X(OnUSBDeviceRemove)                                                                                     \
    X(OnSMARTWarning)                                                                                        \
    X(OnAntivirusDisabled)                                                                                   \
    X(OnAntivirusOutOfDate)                                                                                  \
    X(OnFirewallDisabled)                                                                                    \
    X(OnRebootRequired)

struct StatusProfile
{
    std::int32_t ProfileId = NoProfileId;
    std::optional<bool> SendNotificationWhenOffline;
    std::optional<bool> SendNotificationWhenIPChanged;
    std::optional<NotificationPriority> PrioritySendNotificationWhenIPChanged;
    std::optional<bool> SendNotificationOnStartUp;
    std::optional<NotificationPriority> PrioritySendNotificationOnStartUp;
    std::optional<bool> SendNotificationOnShutDown;
    std::optional<NotificationPriority> PrioritySendNotificationOnShutDown;
    std::optional<bool> SendNotificationOnSuspend;
    std::optional<NotificationPriority> PrioritySendNotificationOnSuspend;
    std::optional<bool> SendNotificationOnWakeUp;
    std::optional<NotificationPriority> PrioritySendNotificationOnWakeUp;
    std::optional<bool> SendNotificationOnLowBattery;
    std::optional<NotificationPriority> PrioritySendNotificationOnLowBattery;
    std::optional<bool> SendNotificationOnUserLogin;
    std::optional<NotificationPriority> PrioritySendNotificationOnUserLogin;
    std::optional<bool> SendNotificationOnUserLogout;
    std::optional<NotificationPriority> PrioritySendNotificationOnUserLogout;
    std::optional<bool> SendNotificationOnWindowsUpdates;
    std::optional<NotificationPriority> PrioritySendNotificationOnWindowsUpdates;
    std::optional<bool> SendNotificationOnWindowsUpdatesIgnoreImportant;
    std::optional<bool> SendNotificationOnApplicationInstall;
    std::optional<NotificationPriority> PrioritySendNotificationOnApplicationInstall;
    std::optional<bool> SendNotificationOnApplicationUninstall;
    std::optional<NotificationPriority> PrioritySendNotificationOnApplicationUninstall;
    std::optional<bool> SendNotificationOnUSBDeviceInsert;
    std::optional<NotificationPriority> PrioritySendNotificationOnUSBDeviceInsert;
    std::optional<bool> SendNotificationOnUSBDeviceRemove;
    std::optional<NotificationPriority> PrioritySendNotificationOnUSBDeviceRemove;
    std::optional<bool> SendNotificationOnSMARTWarning;
    std::optional<NotificationPriority> PrioritySendNotificationOnSMARTWarning;
    std::optional<bool> SendNotificationOnAntivirusDisabled;
    std::optional<NotificationPriority> PrioritySendNotificationOnAntivirusDisabled;
    std::optional<bool> SendNotificationOnAntivirusOutOfDate;
    std::optional<NotificationPriority> PrioritySendNotificationOnAntivirusOutOfDate;
    std::optional<bool> SendNotificationOnFirewallDisabled;
    std::optional<NotificationPriority> PrioritySendNotificationOnFirewallDisabled;
    std::optional<bool> SendNotificationOnRebootRequired;
    std::optional<NotificationPriority> PrioritySendNotificationOnRebootRequired;
};

struct PolicyDisk
{
    std::string Disk;
    bool UsePercentage = false;
    double Value = 0.0;
    NotificationPriority Priority = NotificationPriority::Elevated;
};

struct StorageProfile
{
    StorageProfile();

    std::int32_t ProfileId;
    bool SendNotificationOnLowStorageSpaceSystem;
    double LowStorageSpaceSystem;
    bool LowStorageSpaceSystemPercentage;
    NotificationPriority PrioritySendNotificationOnLowStorageSpaceSystem;
    bool SendNotificationOnLowStorageSpaceOther;
    double LowStorageSpaceOther;
    bool LowStorageSpaceOtherPercentage;
    NotificationPriority PrioritySendNotificationOnLowStorageSpaceOther;
    bool DisableLocalStorageNotifications;
    std::vector<PolicyDisk> Disks;
};

// One record of each profile kind; each part can be handed to code that takes
// that profile.
struct PolicySettings : GeneralProfile,
                        MonitoredServicesProfile,
                        NetworkProfile,
                        PerformanceProfile,
                        StatusProfile,
                        StorageProfile,
                        SyslogProfile,
                        SystemDetailsProfile
{
    GeneralProfile& General() { return *this; }
    const GeneralProfile& General() const { return *this; }
    MonitoredServicesProfile& MonitoredServices() { return *this; }
    const MonitoredServicesProfile& MonitoredServices() const { return *this; }
    NetworkProfile& Network() { return *this; }
    const NetworkProfile& Network() const { return *this; }
    PerformanceProfile& Performance() { return *this; }
    const PerformanceProfile& Performance() const { return *this; }
    StatusProfile& Status() { return *this; }
    const StatusProfile& Status() const { return *this; }
    StorageProfile& Storage() { return *this; }
    const StorageProfile& Storage() const { return *this; }
    SyslogProfile& Syslog() { return *this; }
    const SyslogProfile& Syslog() const { return *this; }
    SystemDetailsProfile& SystemDetails() { return *this; }
    const SystemDetailsProfile& SystemDetails() const { return *this; }
};

namespace GroupPolicy
{
// The fallback record that carries the local rules into a list of server
// profiles: a rule group stays local unless every profile of the list decides
// its switch itself.
NetworkProfile MergeNetworkProfiles(const std::vector<NetworkProfile>& profiles, const NetworkProfile& local);
PerformanceProfile MergePerformanceProfiles(const std::vector<PerformanceProfile>& profiles,
                                            const PerformanceProfile& local);
StatusProfile MergeStatusProfiles(const std::vector<StatusProfile>& profiles, const StatusProfile& local);
} // namespace GroupPolicy
