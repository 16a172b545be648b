#include "policy/PolicySettings.h"

#include <gtest/gtest.h>

namespace
{
TEST(PolicySettings, Defaults)
{
    PolicySettings settings;
    EXPECT_EQ(settings.General().ProfileId, -1);
    EXPECT_EQ(settings.SystemDetails().ProfileId, -1);
    EXPECT_EQ(settings.MonitoredServices().ProfileId, -1);
    EXPECT_EQ(settings.MonitoredServices().AutomaticallyStartedServicesNotStartedAction,
              NotStartedAction::Ignore);
    EXPECT_EQ(settings.Storage().ProfileId, -1);
    EXPECT_EQ(settings.Storage().PrioritySendNotificationOnLowStorageSpaceSystem,
              NotificationPriority::Elevated);
    EXPECT_EQ(settings.Storage().PrioritySendNotificationOnLowStorageSpaceOther,
              NotificationPriority::Elevated);
    EXPECT_FALSE(settings.Storage().SendNotificationOnLowStorageSpaceSystem);
    EXPECT_EQ(settings.Storage().LowStorageSpaceOther, 0.0);
    EXPECT_EQ(settings.Syslog().EnableSyslog, std::nullopt);
    EXPECT_EQ(PolicyDisk().Priority, NotificationPriority::Elevated);
}

TEST(PolicySettings, PriorityAndActionConversions)
{
    EXPECT_EQ(NotificationPriorityFromConfig(0), NotificationPriority::Critical);
    EXPECT_EQ(NotificationPriorityFromConfig(1), NotificationPriority::Elevated);
    EXPECT_EQ(NotificationPriorityFromConfig(2), NotificationPriority::Normal);
    EXPECT_EQ(NotificationPriorityFromConfig(3), NotificationPriority::Low);
    EXPECT_EQ(NotificationPriorityFromConfig(4), std::nullopt);
    EXPECT_EQ(NotificationPriorityFromConfig(-1), std::nullopt);
    EXPECT_EQ(NotificationPriorityFromInt(2), NotificationPriority::Elevated);
    EXPECT_EQ(NotificationPriorityFromInt(-1), std::nullopt);
    EXPECT_EQ(NotStartedActionFromInt(1), NotStartedAction::Alert);
    EXPECT_EQ(NotStartedActionFromInt(2), std::nullopt);
}

TEST(PolicySettings, GeneralAndSystemDetailsMergeTakeWhatIsSet)
{
    GeneralProfile local;
    local.AllowRestart = true;
    local.AllowShutDown = false;
    GeneralProfile server;
    server.ProfileId = 12;
    server.AllowShutDown = true;
    server.UnitOfMeasure = 3;
    local.MergeFrom(server);
    EXPECT_EQ(local.ProfileId, 12);
    EXPECT_EQ(local.AllowRestart, true);
    EXPECT_EQ(local.AllowShutDown, true);
    EXPECT_EQ(local.UnitOfMeasure, 3);

    GeneralProfile empty;
    empty.ProfileId = 40;
    local.MergeFrom(empty);
    EXPECT_EQ(local.ProfileId, 40);
    EXPECT_EQ(local.AllowRestart, true);

    SystemDetailsProfile details;
    details.DisplayCPU = true;
    SystemDetailsProfile other;
    other.ProfileId = 5;
    other.DisplayMaintenanceMode = false;
    details.MergeFrom(other);
    EXPECT_EQ(details.ProfileId, 5);
    EXPECT_EQ(details.DisplayCPU, true);
    EXPECT_EQ(details.DisplayMaintenanceMode, false);
}

TEST(PolicySettings, SyslogMergeIsAllOrNothing)
{
    SyslogProfile local;
    local.EnableSyslog = true;
    local.SyslogServer = "local.test";
    local.SyslogPort = 514;
    local.EnableSyslogReport = true;

    SyslogProfile silent;
    silent.ProfileId = 3;
    silent.SyslogServer = "ignored.test";
    SyslogProfile merged = local;
    merged.MergeFrom(silent);
    EXPECT_EQ(merged.ProfileId, -1);
    EXPECT_EQ(merged.SyslogServer, "local.test");

    SyslogProfile off;
    off.ProfileId = 4;
    off.EnableSyslog = false;
    merged.MergeFrom(off);
    EXPECT_EQ(merged.ProfileId, 4);
    EXPECT_EQ(merged.EnableSyslog, false);
    EXPECT_EQ(merged.SyslogServer, "");
    EXPECT_EQ(merged.SyslogPort, std::nullopt);
    EXPECT_FALSE(merged.EnableSyslogReport);
}

TEST(PolicySettings, NetworkFallback)
{
    NetworkProfile local;
    local.MonitorPing = true;
    local.PingServer = "gw.test";

    EXPECT_EQ(GroupPolicy::MergeNetworkProfiles({}, local).PingServer, "gw.test");

    NetworkProfile decides;
    decides.ProfileId = 7;
    decides.MonitorPing = false;
    NetworkProfile silent;
    silent.ProfileId = 8;

    NetworkProfile all = GroupPolicy::MergeNetworkProfiles({decides, decides}, local);
    EXPECT_EQ(all.ProfileId, -1);
    EXPECT_EQ(all.MonitorPing, std::nullopt);
    EXPECT_EQ(all.PingServer, "");

    NetworkProfile some = GroupPolicy::MergeNetworkProfiles({decides, silent}, local);
    EXPECT_EQ(some.ProfileId, -1);
    EXPECT_EQ(some.MonitorPing, true);
    EXPECT_EQ(some.PingServer, "gw.test");
}

TEST(PolicySettings, PerformanceFallbackPerRuleGroup)
{
    PerformanceProfile local;
    local.ProfileId = 99;
    local.SendNotificationOnLowMemory = true;
    local.LowMemoryPercentage = 10;
    local.SendNotificationOnCPUUsage = true;
    local.CPUUsagePercentage = 90;
    local.CPUUsageTimeInterval = 5; // its priority stays unset

    PerformanceProfile first;
    first.SendNotificationOnLowMemory = false;
    PerformanceProfile second;
    second.SendNotificationOnLowMemory = true;
    second.SendNotificationOnCPUUsage = true;

    PerformanceProfile merged = GroupPolicy::MergePerformanceProfiles({first, second}, local);
    EXPECT_EQ(merged.ProfileId, -1);
    EXPECT_EQ(merged.SendNotificationOnLowMemory, std::nullopt);
    EXPECT_EQ(merged.LowMemoryPercentage, std::nullopt);
    EXPECT_EQ(merged.SendNotificationOnCPUUsage, true);
    EXPECT_EQ(merged.CPUUsagePercentage, 90);
    EXPECT_EQ(merged.CPUUsageTimeInterval, 5);
    EXPECT_EQ(merged.PrioritySendNotificationOnCPUUsage, std::nullopt);
    EXPECT_EQ(merged.SendNotificationOnPortNotAccessible, std::nullopt); // local leaves it unset too

    EXPECT_EQ(GroupPolicy::MergePerformanceProfiles({}, local).ProfileId, 99);
}

TEST(PolicySettings, StatusFallbackCoversEveryGroup)
{
    StatusProfile local;
    local.SendNotificationWhenOffline = true;
    local.SendNotificationOnWindowsUpdatesIgnoreImportant = true;
    local.SendNotificationOnRebootRequired = true;
    local.PrioritySendNotificationOnRebootRequired = NotificationPriority::Critical;
    local.SendNotificationOnStartUp = true;
    local.PrioritySendNotificationOnStartUp = NotificationPriority::Low;

    StatusProfile server;
    server.ProfileId = 3;
    server.SendNotificationWhenOffline = false;
    server.SendNotificationOnStartUp = false;

    StatusProfile merged = GroupPolicy::MergeStatusProfiles({server}, local);
    EXPECT_EQ(merged.ProfileId, -1);
    EXPECT_EQ(merged.SendNotificationWhenOffline, std::nullopt);
    EXPECT_EQ(merged.SendNotificationOnStartUp, std::nullopt);
    EXPECT_EQ(merged.PrioritySendNotificationOnStartUp, std::nullopt);
    EXPECT_EQ(merged.SendNotificationOnWindowsUpdatesIgnoreImportant, true);
    EXPECT_EQ(merged.SendNotificationOnRebootRequired, true);
    EXPECT_EQ(merged.PrioritySendNotificationOnRebootRequired, NotificationPriority::Critical);
}
} // namespace
