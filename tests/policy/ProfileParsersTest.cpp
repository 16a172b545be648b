#include "policy/ProfileParsers.h"

#include "policy/GroupPolicyLoading.h"
#include "tests/support/FakeUtilFactory.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace GroupPolicy;

namespace
{
std::string Fixture(const std::string& name)
{
    return ::Test::ReadFixture("policy/" + name);
}

// The message of what `parse` throws; empty when it does not throw.
std::string Thrown(const std::function<void()>& parse)
{
    try
    {
        parse();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return {};
}

TEST(ProfileParsers, GeneralProfilesCombineInArrayOrder)
{
    GeneralProfile profile;
    ParseGeneralProfile(Fixture("general.json"), profile);
    EXPECT_EQ(profile.ProfileId, 102);
    EXPECT_EQ(profile.AllowLogin, true);
    // The later profile overrides only what it carries.
    EXPECT_EQ(profile.AllowRestart, true);
    EXPECT_EQ(profile.AllowSuspend, true);
    EXPECT_EQ(profile.ForcePowerOff, false);
    EXPECT_EQ(profile.HideKnownSystemProcesses, true);
    EXPECT_EQ(profile.EventLogEventsPerPage, 50);
    // "1" is a string and "yes" no bool: ignored, the integer of the second profile wins.
    EXPECT_EQ(profile.UnitOfMeasure, 2);
    EXPECT_EQ(profile.AllowHibernate, std::nullopt);
    EXPECT_EQ(profile.AllowLock, std::nullopt);
}

TEST(ProfileParsers, SystemDetailsSwitches)
{
    SystemDetailsProfile profile;
    ParseSystemDetailsProfile(Fixture("systemdetails.json"), profile);
    EXPECT_EQ(profile.ProfileId, 7);
    EXPECT_EQ(profile.DisplayCPU, true);
    EXPECT_EQ(profile.DisplayTerminal, false);
    EXPECT_EQ(profile.DisplayMaintenanceMode, true);
    EXPECT_EQ(profile.DisplayLocalIPAddresses, true);
    EXPECT_EQ(profile.DisplayWebCam, std::nullopt);
    EXPECT_EQ(profile.DisplayMemory, std::nullopt);
}

TEST(ProfileParsers, SyslogEveryKey)
{
    SyslogProfile profile;
    ParseSyslogProfile(Fixture("syslog.json"), profile);
    EXPECT_EQ(profile.ProfileId, 55);
    EXPECT_EQ(profile.EnableSyslog, true);
    EXPECT_EQ(profile.SyslogServer, "logs.example.net");
    EXPECT_EQ(profile.SyslogPort, 4464); // the low 16 bits of 70000
    EXPECT_TRUE(profile.EnableSyslogReport);
    EXPECT_EQ(profile.SyslogReportIntervalMinutes, 15);
    EXPECT_TRUE(profile.EnableSyslogProcessorReport);
    EXPECT_FALSE(profile.EnableSyslogMemoryReport);
    EXPECT_TRUE(profile.EnableSyslogDiskReport);
    EXPECT_TRUE(profile.EnableSyslogUsersReport);
    EXPECT_TRUE(profile.EnableSyslogNetworkReport);
    EXPECT_TRUE(profile.EnableSyslogPingReport);
    EXPECT_TRUE(profile.EnableSyslogPingResponseReport);
    EXPECT_TRUE(profile.SyslogReportUseCustomServer);
    EXPECT_EQ(profile.SyslogReportCustomServer, "reports.example.net");
    EXPECT_EQ(profile.SyslogReportCustomServerPort, 1514);
}

TEST(ProfileParsers, NetworkListOneRecordPerProfile)
{
    auto profiles = ParseNetworkProfiles(Fixture("network.json"));
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].ProfileId, 7);
    EXPECT_EQ(profiles[0].MonitorPing, true);
    EXPECT_EQ(profiles[0].PingServer, "gw.example.net");
    // Each list record starts from the defaults, not from the one before.
    EXPECT_EQ(profiles[1].ProfileId, 9);
    EXPECT_EQ(profiles[1].MonitorPing, std::nullopt);
    EXPECT_EQ(profiles[1].PingServer, "8.8.8.8");
}

TEST(ProfileParsers, PerformanceRules)
{
    auto profiles = ParsePerformanceProfiles(Fixture("performance.json"));
    ASSERT_EQ(profiles.size(), 1u);
    const auto& p = profiles[0];
    EXPECT_EQ(p.ProfileId, 31);
    EXPECT_EQ(p.SendNotificationOnPortNotAccessible, true);
    EXPECT_EQ(p.PortInterval, 5);
    EXPECT_EQ(p.PrioritySendNotificationOnPortNotAccessible, NotificationPriority::Critical);
    EXPECT_EQ(p.SendNotificationOnLowMemory, true);
    EXPECT_EQ(p.LowMemoryPercentage, 10);
    EXPECT_EQ(p.LowMemoryTimeInterval, 15);
    EXPECT_EQ(p.PrioritySendNotificationOnLowMemory, NotificationPriority::Elevated);
    EXPECT_EQ(p.SendNotificationOnCPUUsage, false);
    EXPECT_EQ(p.CPUUsagePercentage, 95);
    EXPECT_EQ(p.CPUUsageTimeInterval, 30);
    EXPECT_EQ(p.PrioritySendNotificationOnCPUUsage, NotificationPriority::Low);
    EXPECT_EQ(p.SendNotificationOnBelowCPUUsage, true);
    EXPECT_EQ(p.BelowCPUUsagePercentage, 5);
    EXPECT_EQ(p.BelowCPUUsageTimeInterval, 60);
    EXPECT_EQ(p.PrioritySendNotificationOnBelowCPUUsage, NotificationPriority::Normal);
}

TEST(ProfileParsers, MonitoredServicesWithTheirServices)
{
    auto profiles = ParseMonitoredServicesProfiles(Fixture("services.json"));
    ASSERT_EQ(profiles.size(), 2u);
    const auto& p = profiles[0];
    EXPECT_EQ(p.ProfileId, 16);
    EXPECT_EQ(p.SendNotificationOnServiceStop, true);
    EXPECT_EQ(p.NotificationOnServiceStopMinutes, 3);
    EXPECT_EQ(p.PrioritySendNotificationOnServiceStop, NotificationPriority::Critical);
    EXPECT_EQ(p.AutomaticallyStartedServicesNotStartedAction, NotStartedAction::Alert);
    EXPECT_EQ(p.SendNotificationOnServiceMissed, false);
    EXPECT_EQ(p.PrioritySendNotificationOnServiceMissed, NotificationPriority::Low);
    // A non-object element still yields a default service, as every element does.
    ASSERT_EQ(p.Services.size(), 3u);
    EXPECT_EQ(p.Services[0].Name, "sshd");
    EXPECT_EQ(p.Services[0].Description, "OpenSSH server");
    EXPECT_EQ(p.Services[0].NotStartedAction, NotStartedAction::Alert);
    EXPECT_EQ(p.Services[1].Name, "cron");
    EXPECT_EQ(p.Services[1].NotStartedAction, NotStartedAction::Ignore); // 2 is no action
    EXPECT_EQ(p.Services[2].Name, "");
    EXPECT_TRUE(profiles[1].Services.empty()); // "Services" that is no array
    EXPECT_EQ(profiles[1].AutomaticallyStartedServicesNotStartedAction, NotStartedAction::Ignore);
}

// The same bound as the policy bytes', over all profiles of the text.
TEST(ProfileParsers, MonitoredServicesAreBoundedOverAllProfiles)
{
    const auto profile = [](int id, std::size_t services)
    {
        std::string list;
        for (std::size_t i = 0; i < services; ++i)
            list += i == 0 ? "1" : ",1";
        return R"({"ProfileId": )" + std::to_string(id) + R"(, "Settings": {"Services": [)" + list + "]}}";
    };
    const std::string refusal = "MonitoredServices: Bad JSON - more than 10000 services";
    EXPECT_EQ(Thrown([&] { ParseMonitoredServicesProfiles("[" + profile(1, 10001) + "]"); }), refusal);
    EXPECT_EQ(
        Thrown([&]
               { ParseMonitoredServicesProfiles("[" + profile(1, 6000) + "," + profile(2, 4001) + "]"); }),
        refusal);
    const auto profiles =
        ParseMonitoredServicesProfiles("[" + profile(1, 6000) + "," + profile(2, 4000) + "]");
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].Services.size() + profiles[1].Services.size(), MaxPolicyServices);
}

TEST(ProfileParsers, StatusSwitchesAndPriorities)
{
    auto profiles = ParseStatusProfiles(Fixture("status.json"));
    ASSERT_EQ(profiles.size(), 2u);
    const auto& p = profiles[0];
    EXPECT_EQ(p.SendNotificationWhenOffline, true);
    EXPECT_EQ(p.SendNotificationWhenIPChanged, true);
    EXPECT_EQ(p.PrioritySendNotificationWhenIPChanged, NotificationPriority::Normal);
    EXPECT_EQ(p.SendNotificationOnStartUp, true);
    EXPECT_EQ(p.PrioritySendNotificationOnStartUp, NotificationPriority::Critical);
    EXPECT_EQ(p.SendNotificationOnShutDown, false);
    EXPECT_EQ(p.PrioritySendNotificationOnShutDown, std::nullopt);
    EXPECT_EQ(p.SendNotificationOnUserLogin, true);
    EXPECT_EQ(p.PrioritySendNotificationOnUserLogin, std::nullopt); // 4 is out of range
    EXPECT_EQ(p.SendNotificationOnWindowsUpdatesIgnoreImportant, true);
    EXPECT_EQ(p.SendNotificationOnRebootRequired, true);
    EXPECT_EQ(p.PrioritySendNotificationOnRebootRequired, NotificationPriority::Elevated);
    // "Settings" that is an array: accepted, no values.
    EXPECT_EQ(profiles[1].ProfileId, 12);
    EXPECT_EQ(profiles[1].SendNotificationWhenOffline, std::nullopt);
}

TEST(ProfileParsers, StorageRealsAndDisks)
{
    auto profiles = ParseStorageProfiles(Fixture("storage.json"));
    ASSERT_EQ(profiles.size(), 1u);
    const auto& p = profiles[0];
    EXPECT_TRUE(p.SendNotificationOnLowStorageSpaceSystem);
    EXPECT_EQ(p.LowStorageSpaceSystem, 0.0); // 10 is an integer, not a real
    EXPECT_TRUE(p.LowStorageSpaceSystemPercentage);
    EXPECT_EQ(p.PrioritySendNotificationOnLowStorageSpaceSystem, NotificationPriority::Elevated); // 7 ignored
    EXPECT_TRUE(p.SendNotificationOnLowStorageSpaceOther);
    EXPECT_EQ(p.LowStorageSpaceOther, 7.5);
    EXPECT_FALSE(p.LowStorageSpaceOtherPercentage);
    EXPECT_EQ(p.PrioritySendNotificationOnLowStorageSpaceOther, NotificationPriority::Critical);
    EXPECT_TRUE(p.DisableLocalStorageNotifications);
    ASSERT_EQ(p.Disks.size(), 2u);
    EXPECT_EQ(p.Disks[0].Disk, "/var");
    EXPECT_TRUE(p.Disks[0].UsePercentage);
    EXPECT_EQ(p.Disks[0].Value, 12.5);
    EXPECT_EQ(p.Disks[0].Priority, NotificationPriority::Normal);
    EXPECT_EQ(p.Disks[1].Disk, "/home");
    EXPECT_FALSE(p.Disks[1].UsePercentage);
    EXPECT_EQ(p.Disks[1].Value, 20.0); // an exponent makes a real
    EXPECT_EQ(p.Disks[1].Priority, NotificationPriority::Elevated);
}

// Every parser behind one signature, with its message prefix.
struct ParserCase
{
    const char* prefix;
    std::function<void(const std::string&)> parse;
};

std::vector<ParserCase> AllParsers()
{
    return {
        {"GeneralProfile",
         [](const std::string& t)
         {
             GeneralProfile p;
             ParseGeneralProfile(t, p);
         }},
        {"SystemDetails",
         [](const std::string& t)
         {
             SystemDetailsProfile p;
             ParseSystemDetailsProfile(t, p);
         }},
        {"Syslog",
         [](const std::string& t)
         {
             SyslogProfile p;
             ParseSyslogProfile(t, p);
         }},
        {"Network", [](const std::string& t) { ParseNetworkProfiles(t); }},
        {"Performance", [](const std::string& t) { ParsePerformanceProfiles(t); }},
        {"MonitoredServices", [](const std::string& t) { ParseMonitoredServicesProfiles(t); }},
        {"Status", [](const std::string& t) { ParseStatusProfiles(t); }},
        {"Storage", [](const std::string& t) { ParseStorageProfiles(t); }},
    };
}

TEST(ProfileParsers, ErrorTextsOfEveryParser)
{
    const struct
    {
        std::string text;
        std::string suffix; // after the prefix
    } cases[] = {
        {"{}", ": Bad JSON"},
        {"not json", ": Bad JSON"},
        {"", ": Bad JSON"},
        {"[{\"ProfileId\": 1, ", ": Bad JSON"},
        {"\"[]\"", ": Bad JSON"},
        {"[{\"ProfileId\": \"5\", \"Settings\": {}}]", ": Bad JSON - no ProfileId field"},
        {"[{\"ProfileId\": 5.0, \"Settings\": {}}]", ": Bad JSON - no ProfileId field"},
        {"[{\"Settings\": {}}]", ": Bad JSON - no ProfileId field"},
        {"[42]", ": Bad JSON - no ProfileId field"},
        {"[{\"ProfileId\": 12}]", ": Bad JSON - no Settings field. ProfileID:12"},
        {"[{\"ProfileId\": -3, \"Settings\": {}}, {\"ProfileId\": 4}]",
         ": Bad JSON - no Settings field. ProfileID:4"},
        // Identifiers keep their low 32 bits.
        {"[{\"ProfileId\": 4294967297}]", ": Bad JSON - no Settings field. ProfileID:1"},
    };
    for (const auto& parser : AllParsers())
        for (const auto& c : cases)
            EXPECT_EQ(Thrown([&] { parser.parse(c.text); }), parser.prefix + c.suffix)
                << parser.prefix << " on " << c.text;
}

TEST(ProfileParsers, EmptyArrayGivesNothing)
{
    EXPECT_TRUE(ParseNetworkProfiles("[]").empty());
    EXPECT_TRUE(ParseStorageProfiles(" [ ] ").empty());
    GeneralProfile general;
    general.ProfileId = 8;
    general.AllowLock = false;
    ParseGeneralProfile("[]", general);
    EXPECT_EQ(general.ProfileId, 8);
    EXPECT_EQ(general.AllowLock, false);
}

TEST(ProfileParsers, ReadersIgnoreOutOfRangeAndWrongTypes)
{
    const struct
    {
        const char* settings;
        std::function<void(const PerformanceProfile&)> check;
    } performance[] = {
        {R"("PrioritySendNotificationOnLowMemory": 4)",
         [](const PerformanceProfile& p) { EXPECT_EQ(p.PrioritySendNotificationOnLowMemory, std::nullopt); }},
        {R"("PrioritySendNotificationOnLowMemory": -1)",
         [](const PerformanceProfile& p) { EXPECT_EQ(p.PrioritySendNotificationOnLowMemory, std::nullopt); }},
        {R"("PrioritySendNotificationOnLowMemory": 4294967298)", // low 32 bits: 2
         [](const PerformanceProfile& p)
         { EXPECT_EQ(p.PrioritySendNotificationOnLowMemory, NotificationPriority::Elevated); }},
        {R"("PortInterval": -5)",
         [](const PerformanceProfile& p) { EXPECT_EQ(p.PortInterval, std::nullopt); }},
        {R"("PortInterval": 0)", [](const PerformanceProfile& p) { EXPECT_EQ(p.PortInterval, 0); }},
        {R"("PortInterval": 2147483648)", // low 32 bits are negative
         [](const PerformanceProfile& p) { EXPECT_EQ(p.PortInterval, std::nullopt); }},
        {R"("PortInterval": "5")",
         [](const PerformanceProfile& p) { EXPECT_EQ(p.PortInterval, std::nullopt); }},
        {R"("LowMemoryPercentage": -20)",
         [](const PerformanceProfile& p) { EXPECT_EQ(p.LowMemoryPercentage, -20); }},
        {R"("SendNotificationOnLowMemory": null)",
         [](const PerformanceProfile& p) { EXPECT_EQ(p.SendNotificationOnLowMemory, std::nullopt); }},
        {R"("sendnotificationonlowmemory": true)", // names are case-sensitive
         [](const PerformanceProfile& p) { EXPECT_EQ(p.SendNotificationOnLowMemory, std::nullopt); }},
    };
    for (const auto& c : performance)
    {
        auto profiles =
            ParsePerformanceProfiles(std::string(R"([{"ProfileId": 1, "Settings": {)") + c.settings + "}}]");
        ASSERT_EQ(profiles.size(), 1u);
        SCOPED_TRACE(c.settings);
        c.check(profiles[0]);
    }

    SyslogProfile syslog;
    syslog.SyslogReportIntervalMinutes = 9;
    ParseSyslogProfile(
        R"([{"ProfileId": 1, "Settings": {"SyslogReportIntervalMinutes": -5, "SyslogPort": -1}}])", syslog);
    EXPECT_EQ(syslog.SyslogReportIntervalMinutes, 9);
    EXPECT_EQ(syslog.SyslogPort, 65535);
}

TEST(ProfileParsers, OversizedTextsAreRefusedBeforeParsing)
{
    // Many small containers: cheap to send, expensive to build.
    std::string many = "[";
    for (std::size_t i = 0; i <= MaxProfileJsonContainers; ++i)
        many += "{},";
    many.back() = ']';
    EXPECT_EQ(Thrown([&] { ParseNetworkProfiles(many); }), "Network: Bad JSON - text too large");

    // Brackets inside strings do not count.
    std::string quoted = R"([{"ProfileId": 1, "Settings": {"PingServer": ")" +
                         std::string(MaxProfileJsonContainers + 10, '[') + R"("}}])";
    auto profiles = ParseNetworkProfiles(quoted);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].PingServer.size(), MaxProfileJsonContainers + 10);

    std::string big = "[" + std::string(MaxProfileTextSize, ' ') + "]";
    EXPECT_EQ(Thrown([&] { ParseStatusProfiles(big); }), "Status: Bad JSON - text too large");

    // Deep nesting is the parser's to refuse, without a crash.
    std::string deep =
        R"([{"ProfileId": 1, "Settings": )" + std::string(20000, '[') + std::string(20000, ']') + "}]";
    EXPECT_EQ(Thrown([&] { ParseNetworkProfiles(deep); }), "Network: Bad JSON");
}
} // namespace
