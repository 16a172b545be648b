#include "policy/GroupPolicyStore.h"

#include "tests/support/LogCapture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace
{
using boost::log::trivial::warning;

// What config.xml typically gives: power permissions, a ping, syslog, a
// low-memory rule and start-up notifications.
PolicySettings LocalSettings()
{
    PolicySettings local;
    local.General().AllowRestart = true;
    local.General().AllowShutDown = false;
    local.Network().MonitorPing = true;
    local.Network().PingServer = "local.example";
    local.Syslog().EnableSyslog = true;
    local.Syslog().SyslogServer = "syslog.local";
    local.Syslog().SyslogPort = 514;
    local.Performance().SendNotificationOnLowMemory = true;
    local.Performance().LowMemoryPercentage = 10;
    local.Performance().LowMemoryTimeInterval = 5;
    local.Performance().SendNotificationOnCPUUsage = true;
    local.Performance().CPUUsagePercentage = 90;
    local.Status().SendNotificationOnStartUp = true;
    local.Status().PrioritySendNotificationOnStartUp = NotificationPriority::Critical;
    return local;
}

void ExpectLocalState(const GroupPolicyStore& store, const PolicySettings& local)
{
    EXPECT_EQ(store.GetGeneralProfile().ProfileId, -1);
    EXPECT_EQ(store.GetGeneralProfile().AllowRestart, local.General().AllowRestart);
    EXPECT_EQ(store.GetSyslogProfile().SyslogServer, local.Syslog().SyslogServer);
    ASSERT_EQ(store.GetNetworkProfiles().size(), 1u);
    EXPECT_EQ(store.GetNetworkProfiles()[0].PingServer, local.Network().PingServer);
    ASSERT_EQ(store.GetPerformanceProfiles().size(), 1u);
    EXPECT_EQ(store.GetPerformanceProfiles()[0].LowMemoryPercentage, local.Performance().LowMemoryPercentage);
    ASSERT_EQ(store.GetStatusProfiles().size(), 1u);
    EXPECT_EQ(store.GetStatusProfiles()[0].SendNotificationOnStartUp,
              local.Status().SendNotificationOnStartUp);
    EXPECT_TRUE(store.GetMonitoredServicesProfiles().empty());
    EXPECT_TRUE(store.GetStorageProfiles().empty());
}

TEST(GroupPolicyStore, FreshStoreHoldsDefaults)
{
    GroupPolicyStore store;
    EXPECT_EQ(store.GetSerialNumber(), "");
    EXPECT_EQ(store.GetGeneralProfile().AllowRestart, std::nullopt);
    EXPECT_TRUE(store.GetNetworkProfiles().empty());
    EXPECT_TRUE(store.GetStatusProfiles().empty());
    EXPECT_EQ(&GroupPolicyStore::Instance(), &GroupPolicyStore::Instance());
}

TEST(GroupPolicyStore, ClearAndEmptyProfileSetGiveTheLocalSettings)
{
    const auto local = LocalSettings();
    GroupPolicyStore store;
    store.SetSerialNumber("S-1");
    store.Clear(local);
    ExpectLocalState(store, local);
    store.LoadProfiles(local, {});
    ExpectLocalState(store, local);
    EXPECT_EQ(store.GetSerialNumber(), "S-1");
}

TEST(GroupPolicyStore, PolicySettingsOverTheLocalOnes)
{
    const auto local = LocalSettings();
    PolicySettings policy;
    policy.General().AllowShutDown = true;
    policy.Syslog().SyslogServer = "ignored without EnableSyslog";
    policy.Network().MonitorPing = false;
    policy.Status().SendNotificationOnShutDown = true;
    policy.MonitoredServices().Services.push_back({"sshd", "", NotStartedAction::Alert});
    policy.Storage().SendNotificationOnLowStorageSpaceSystem = true;

    GroupPolicyStore store;
    store.SetSerialNumber("S-2");
    store.ApplyPolicySettings(local, policy);
    EXPECT_EQ(store.GetGeneralProfile().AllowRestart, true);
    EXPECT_EQ(store.GetGeneralProfile().AllowShutDown, true);
    EXPECT_EQ(store.GetSyslogProfile().SyslogServer, "syslog.local");

    auto status = store.GetStatusProfiles();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].SendNotificationOnStartUp, true); // local first
    EXPECT_EQ(status[1].SendNotificationOnShutDown, true);
    auto network = store.GetNetworkProfiles();
    ASSERT_EQ(network.size(), 2u);
    EXPECT_EQ(network[0].MonitorPing, true);
    EXPECT_EQ(network[1].MonitorPing, false);
    ASSERT_EQ(store.GetMonitoredServicesProfiles().size(), 1u);
    EXPECT_EQ(store.GetMonitoredServicesProfiles()[0].Services.size(), 1u);
    ASSERT_EQ(store.GetStorageProfiles().size(), 1u);
    EXPECT_TRUE(store.GetStorageProfiles()[0].SendNotificationOnLowStorageSpaceSystem);

    // A syslog policy that decides EnableSyslog replaces the whole record.
    policy.Syslog().EnableSyslog = false;
    store.ApplyPolicySettings(local, policy);
    EXPECT_EQ(store.GetSyslogProfile().EnableSyslog, false);
    EXPECT_EQ(store.GetSyslogProfile().SyslogServer, "ignored without EnableSyslog");
    EXPECT_EQ(store.GetSyslogProfile().SyslogPort, std::nullopt);

    // Each load starts again from the local settings.
    store.LoadProfiles(local, {{1, R"([{"ProfileId": 3, "Settings": {}}])"}});
    EXPECT_EQ(store.GetGeneralProfile().AllowShutDown, false);
    EXPECT_TRUE(store.GetMonitoredServicesProfiles().empty());
    EXPECT_EQ(store.GetStatusProfiles().size(), 1u);
    EXPECT_EQ(store.GetSerialNumber(), "S-2");
}

TEST(GroupPolicyStore, ProfilesMergeWithTheLocalRules)
{
    const auto local = LocalSettings();
    GroupPolicyStore store;
    ::Test::LogCapture log;
    store.LoadProfiles(local,
                       {
                           {1, R"([{"ProfileId": 41, "Settings": {"AllowShutDown": true}}])"},
                           {2, "whatever"},
                           {6, R"([{"ProfileId": 42, "Settings": {"SyslogServer": "server.example"}}])"},
                           {12, R"([{"ProfileId": 7, "Settings": {"MonitorPing": false}},
                                    {"ProfileId": 9, "Settings": {"MonitorPing": true, "PingServer": "h"}}])"},
                           {13, "[]"},
                           {16, R"([{"ProfileId": 16, "Settings": {"Services": [{"Name": "cron"}]}}])"},
                           {18, R"([{"ProfileId": 18, "Settings": {"SendNotificationOnStartUp": false}},
                                    {"ProfileId": 19, "Settings": {}}])"},
                           {19, R"([{"ProfileId": 19, "Settings": {"LowStorageSpaceOther": 3.5}}])"},
                           {20, "[]"},
                       });
    EXPECT_TRUE(log.Lines().empty()); // unknown types 2 and 20 pass silently

    const auto general = store.GetGeneralProfile();
    EXPECT_EQ(general.ProfileId, 41);
    EXPECT_EQ(general.AllowRestart, true);
    EXPECT_EQ(general.AllowShutDown, true);
    // Without EnableSyslog the profile leaves the local syslog in force.
    EXPECT_EQ(store.GetSyslogProfile().SyslogServer, "syslog.local");

    // Every network profile decides MonitorPing: the local ping is out.
    auto network = store.GetNetworkProfiles();
    ASSERT_EQ(network.size(), 3u);
    EXPECT_EQ(network[0].ProfileId, 7);
    EXPECT_EQ(network[1].ProfileId, 9);
    EXPECT_EQ(network[2].ProfileId, -1);
    EXPECT_EQ(network[2].MonitorPing, std::nullopt);
    EXPECT_EQ(network[2].PingServer, "");

    // An empty performance list keeps the local record as it is.
    auto performance = store.GetPerformanceProfiles();
    ASSERT_EQ(performance.size(), 1u);
    EXPECT_EQ(performance[0].ProfileId, -1);
    EXPECT_EQ(performance[0].LowMemoryPercentage, 10);

    // One status profile leaves start-up open: the local start-up rule stays
    // in the fallback record, with its priority.
    auto status = store.GetStatusProfiles();
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0].SendNotificationOnStartUp, false);
    EXPECT_EQ(status[2].ProfileId, -1);
    EXPECT_EQ(status[2].SendNotificationOnStartUp, true);
    EXPECT_EQ(status[2].PrioritySendNotificationOnStartUp, NotificationPriority::Critical);

    ASSERT_EQ(store.GetMonitoredServicesProfiles().size(), 1u); // no fallback record
    EXPECT_EQ(store.GetMonitoredServicesProfiles()[0].Services[0].Name, "cron");
    ASSERT_EQ(store.GetStorageProfiles().size(), 1u);
    EXPECT_EQ(store.GetStorageProfiles()[0].LowStorageSpaceOther, 3.5);
}

TEST(GroupPolicyStore, BadTextCostsOnlyItsKindWhichKeepsWhatWasInForce)
{
    const auto local = LocalSettings();
    GroupPolicyStore store;
    store.Clear(local);
    {
        ::Test::LogCapture log;
        store.LoadProfiles(local,
                           {{1, "{}"}, {12, R"([{"ProfileId": 7, "Settings": {"PingServer": "p"}}])"}});
        EXPECT_EQ(log.Messages(warning),
                  std::vector<std::string>{"Failed to load profile GeneralProfile: Bad JSON"});
    }
    EXPECT_EQ(store.GetGeneralProfile().ProfileId, -1);
    EXPECT_EQ(store.GetGeneralProfile().AllowRestart, true);
    ASSERT_EQ(store.GetNetworkProfiles().size(), 2u);

    // A policy in force keeps its rules of a kind whose new text is broken,
    // while the other kinds take the new texts.
    store.LoadProfiles(local, {{1, R"([{"ProfileId": 5, "Settings": {"AllowLock": false}}])"},
                               {16, R"([{"ProfileId": 16, "Settings": {}}])"}});
    {
        ::Test::LogCapture log;
        store.LoadProfiles(
            local, {{1, R"([{"ProfileId": 6, "Settings": {"AllowLock": true}}, {"ProfileId": 7}])"},
                    {16, R"([{"ProfileId": "16", "Settings": {}}])"},
                    {18, R"([{"ProfileId": 18, "Settings": {"SendNotificationWhenOffline": true}}])"}});
        EXPECT_EQ(log.Messages(warning),
                  (std::vector<std::string>{
                      "Failed to load profile GeneralProfile: Bad JSON - no Settings field. "
                      "ProfileID:7",
                      "Failed to load profile MonitoredServices: Bad JSON - no ProfileId field"}));
    }
    EXPECT_EQ(store.GetGeneralProfile().ProfileId, 5);
    EXPECT_EQ(store.GetGeneralProfile().AllowLock, false);
    ASSERT_EQ(store.GetMonitoredServicesProfiles().size(), 1u);
    EXPECT_EQ(store.GetMonitoredServicesProfiles()[0].ProfileId, 16);
    ASSERT_EQ(store.GetStatusProfiles().size(), 2u);
    EXPECT_EQ(store.GetStatusProfiles()[0].SendNotificationWhenOffline, true);
    EXPECT_EQ(store.GetNetworkProfiles().size(), 1u); // no text: back to local
}

// Readers on several threads while the writer swaps between two policies:
// every copy a reader gets belongs wholly to one of the states.
TEST(GroupPolicyStore, ConcurrentReadersDuringReload)
{
    const auto local = LocalSettings();
    PolicySettings policyA;
    policyA.General().ProfileId = 500;
    policyA.General().AllowLogin = true;
    policyA.Network().ProfileId = 500;
    policyA.Network().PingServer = "a.example";
    policyA.MonitoredServices().Services.assign(50, PolicyService{"a", "", NotStartedAction::Alert});
    const std::map<int, std::string> profilesB = {
        {1, R"([{"ProfileId": 600, "Settings": {"AllowLogin": false}}])"},
        {12, R"([{"ProfileId": 600, "Settings": {"MonitorPing": true, "PingServer": "b1"}},
                 {"ProfileId": 601, "Settings": {"MonitorPing": true, "PingServer": "b2"}}])"},
    };

    GroupPolicyStore store;
    store.Clear(local);
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back(
            [&]
            {
                while (!stop.load())
                {
                    const auto general = store.GetGeneralProfile();
                    const bool generalOk = (general.ProfileId == -1 && !general.AllowLogin) ||
                                           (general.ProfileId == 500 && general.AllowLogin == true) ||
                                           (general.ProfileId == 600 && general.AllowLogin == false);
                    const auto network = store.GetNetworkProfiles();
                    bool networkOk = false;
                    if (network.size() == 1)
                        networkOk = network[0].PingServer == "local.example";
                    else if (network.size() == 2)
                        networkOk =
                            network[0].PingServer == "local.example" && network[1].PingServer == "a.example";
                    else if (network.size() == 3)
                        networkOk = network[0].PingServer == "b1" && network[1].PingServer == "b2" &&
                                    network[2].ProfileId == -1 && !network[2].MonitorPing;
                    const auto services = store.GetMonitoredServicesProfiles();
                    const bool servicesOk =
                        services.empty() || (services.size() == 1 && services[0].Services.size() == 50);
                    if (!generalOk || !networkOk || !servicesOk)
                        ++inconsistent;
                    ++reads;
                    std::this_thread::yield();
                }
            });
    int i = 0;
    // Enough rounds that the readers really overlap with the writes.
    for (; i < 600 || reads.load() < 5000; ++i)
    {
        if (i % 3 == 0)
            store.ApplyPolicySettings(local, policyA);
        else if (i % 3 == 1)
            store.LoadProfiles(local, profilesB);
        else
            store.Clear(local);
        store.SetSerialNumber("S-" + std::to_string(i));
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(store.GetSerialNumber(), "S-" + std::to_string(i - 1));
}
} // namespace
