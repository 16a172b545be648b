#include "policy/PolicySettings.h"

#include <algorithm>

void GeneralProfile::MergeFrom(const GeneralProfile& other)
{
    ProfileId = other.ProfileId;
#define X(name)                                                                                              \
    if (other.name)                                                                                          \
        name = other.name;
    OVIK_GENERAL_PROFILE_SWITCHES(X)
#undef X
    if (other.EventLogEventsPerPage)
        EventLogEventsPerPage = other.EventLogEventsPerPage;
    if (other.UnitOfMeasure)
        UnitOfMeasure = other.UnitOfMeasure;
}

void SystemDetailsProfile::MergeFrom(const SystemDetailsProfile& other)
{
    ProfileId = other.ProfileId;
#define X(name)                                                                                              \
    if (other.name)                                                                                          \
        name = other.name;
    OVIK_SYSTEM_DETAILS_SWITCHES(X)
#undef X
}

void SyslogProfile::MergeFrom(const SyslogProfile& other)
{
    if (other.EnableSyslog)
        *this = other;
}

MonitoredServicesProfile::MonitoredServicesProfile()
    : ProfileId(NoProfileId), AutomaticallyStartedServicesNotStartedAction(NotStartedAction::Ignore)
{
}

StorageProfile::StorageProfile()
    : ProfileId(NoProfileId), SendNotificationOnLowStorageSpaceSystem(false), LowStorageSpaceSystem(0.0),
      LowStorageSpaceSystemPercentage(false),
      PrioritySendNotificationOnLowStorageSpaceSystem(NotificationPriority::Elevated),
      SendNotificationOnLowStorageSpaceOther(false), LowStorageSpaceOther(0.0),
      LowStorageSpaceOtherPercentage(false),
      PrioritySendNotificationOnLowStorageSpaceOther(NotificationPriority::Elevated),
      DisableLocalStorageNotifications(false)
{
}

namespace GroupPolicy
{
namespace
{
// True when at least one profile leaves the switch to someone else.
template <typename Profile, typename Switch>
bool AnyLeavesUnset(const std::vector<Profile>& profiles, Switch Profile::*member)
{
    return std::any_of(profiles.begin(), profiles.end(),
                       [member](const Profile& profile) { return !(profile.*member).has_value(); });
}
} // namespace

NetworkProfile MergeNetworkProfiles(const std::vector<NetworkProfile>& profiles, const NetworkProfile& local)
{
    if (profiles.empty())
        return local;
    NetworkProfile result;
    if (AnyLeavesUnset(profiles, &NetworkProfile::MonitorPing))
    {
        result.MonitorPing = local.MonitorPing;
        result.PingServer = local.PingServer;
    }
    return result;
}

PerformanceProfile MergePerformanceProfiles(const std::vector<PerformanceProfile>& profiles,
                                            const PerformanceProfile& local)
{
    if (profiles.empty())
        return local;
    PerformanceProfile result;
    if (AnyLeavesUnset(profiles, &PerformanceProfile::SendNotificationOnPortNotAccessible))
    {
        result.SendNotificationOnPortNotAccessible = local.SendNotificationOnPortNotAccessible;
        result.PortInterval = local.PortInterval;
        result.PrioritySendNotificationOnPortNotAccessible =
            local.PrioritySendNotificationOnPortNotAccessible;
    }
    if (AnyLeavesUnset(profiles, &PerformanceProfile::SendNotificationOnLowMemory))
    {
        result.SendNotificationOnLowMemory = local.SendNotificationOnLowMemory;
        result.LowMemoryPercentage = local.LowMemoryPercentage;
        result.LowMemoryTimeInterval = local.LowMemoryTimeInterval;
        result.PrioritySendNotificationOnLowMemory = local.PrioritySendNotificationOnLowMemory;
    }
    if (AnyLeavesUnset(profiles, &PerformanceProfile::SendNotificationOnCPUUsage))
    {
        result.SendNotificationOnCPUUsage = local.SendNotificationOnCPUUsage;
        result.CPUUsagePercentage = local.CPUUsagePercentage;
        result.CPUUsageTimeInterval = local.CPUUsageTimeInterval;
        result.PrioritySendNotificationOnCPUUsage = local.PrioritySendNotificationOnCPUUsage;
    }
    if (AnyLeavesUnset(profiles, &PerformanceProfile::SendNotificationOnBelowCPUUsage))
    {
        result.SendNotificationOnBelowCPUUsage = local.SendNotificationOnBelowCPUUsage;
        result.BelowCPUUsagePercentage = local.BelowCPUUsagePercentage;
        result.BelowCPUUsageTimeInterval = local.BelowCPUUsageTimeInterval;
        result.PrioritySendNotificationOnBelowCPUUsage = local.PrioritySendNotificationOnBelowCPUUsage;
    }
    return result;
}

StatusProfile MergeStatusProfiles(const std::vector<StatusProfile>& profiles, const StatusProfile& local)
{
    if (profiles.empty())
        return local;
    StatusProfile result;
    if (AnyLeavesUnset(profiles, &StatusProfile::SendNotificationWhenOffline))
        result.SendNotificationWhenOffline = local.SendNotificationWhenOffline;
    if (AnyLeavesUnset(profiles, &StatusProfile::SendNotificationOnWindowsUpdatesIgnoreImportant))
        result.SendNotificationOnWindowsUpdatesIgnoreImportant =
            local.SendNotificationOnWindowsUpdatesIgnoreImportant;
#define X(name)                                                                                              \
    if (AnyLeavesUnset(profiles, &StatusProfile::SendNotification##name))                                    \
    {                                                                                                        \
        result.SendNotification##name = local.SendNotification##name;                                        \
        result.PrioritySendNotification##name = local.PrioritySendNotification##name;                        \
    }
    OVIK_STATUS_PRIORITISED_SWITCHES(X)
#undef X
    return result;
}
} // namespace GroupPolicy
