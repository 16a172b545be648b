#include "daemon/AgentFeatures.h"

#include "policy/GroupPolicyStore.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace
{
AgentFeatureInputs AllListsFilled()
{
    AgentFeatureInputs inputs;
    inputs.HasNetworkInterfaces = inputs.HasMonitoredPorts = inputs.HasPingResponses =
        inputs.HasCertificates = inputs.HasWebSites = true;
    NetworkProfile ping;
    ping.MonitorPing = true;
    inputs.NetworkProfiles.push_back(ping);
    return inputs;
}
} // namespace

TEST(AgentFeatures, WithoutPolicyAndListsOnlyTheFixedAndDisplayDefaultsAreOn)
{
    const std::string text = AgentFeaturesText(ComputeAgentFeatures({}));
    ASSERT_EQ(text.size(), 113u);
    const std::set<std::size_t> expected = {9,  10, 11, 17, 18, 19, 22, 24, 26, 27, 28, 29, 30, 31,  34,
                                            39, 52, 58, 60, 61, 62, 72, 77, 78, 83, 89, 93, 96, 107, 112};
    for (std::size_t i = 0; i < text.size(); ++i)
        EXPECT_EQ(text[i], expected.count(i) ? '1' : '0') << "position " << i;
}

TEST(AgentFeatures, ListsAndPingProfilesTurnOnTheirPositions)
{
    const AgentFeatures features = ComputeAgentFeatures(AllListsFilled());
    for (std::size_t position : {0, 15, 16, 41, 44, 45})
        EXPECT_TRUE(features[position]) << position;
    EXPECT_FALSE(features[12]);
    EXPECT_FALSE(features[13]);
}

TEST(AgentFeatures, SettingsDecideTheirPositions)
{
    struct Case
    {
        const char* name;
        std::function<void(AgentFeatureInputs&)> change;
        std::size_t position;
        bool expected;
    };
    const Case cases[] = {
        {"display ping off beats a monitoring profile",
         [](auto& in) { in.SystemDetails.DisplayPing = false; }, 0, false},
        {"ping profile present but false", [](auto& in) { in.NetworkProfiles[0].MonitorPing = false; }, 0,
         false},
        {"one of two profiles monitors ping",
         [](auto& in)
         {
             NetworkProfile off;
             off.MonitorPing = false;
             in.NetworkProfiles.insert(in.NetworkProfiles.begin(), off);
         },
         0, true},
        {"no network profile", [](auto& in) { in.NetworkProfiles.clear(); }, 0, false},
        {"restart forbidden by the general profile", [](auto& in) { in.General.AllowRestart = false; }, 9,
         false},
        {"restart hidden, allowed",
         [](auto& in)
         {
             in.SystemDetails.DisplayRestart = false;
             in.General.AllowRestart = true;
         },
         9, false},
        {"suspend shown and allowed",
         [](auto& in)
         {
             in.SystemDetails.DisplaySuspend = true;
             in.General.AllowSuspend = true;
         },
         12, true},
        {"suspend shown, permission absent", [](auto& in) { in.SystemDetails.DisplaySuspend = true; }, 12,
         true},
        {"allow alone does not show hibernate", [](auto& in) { in.General.AllowHibernate = true; }, 13,
         false},
        {"empty web site list", [](auto& in) { in.HasWebSites = false; }, 45, false},
        {"web sites hidden though listed", [](auto& in) { in.SystemDetails.DisplayWebSites = false; }, 45,
         false},
        {"hard disks hidden", [](auto& in) { in.SystemDetails.DisplayHardDisks = false; }, 17, false},
        {"local addresses hidden", [](auto& in) { in.SystemDetails.DisplayLocalIPAddresses = false; }, 107,
         false},
        {"a fixed flag ignores display switches", [](auto& in) { in.SystemDetails.DisplayPrinters = true; },
         20, false},
    };
    for (const Case& c : cases)
    {
        AgentFeatureInputs inputs = AllListsFilled();
        c.change(inputs);
        EXPECT_EQ(ComputeAgentFeatures(inputs)[c.position], c.expected) << c.name;
    }
}

TEST(AgentFeatures, ProbesOnlyRunForFlagsThatAreOn)
{
    AgentFeatures features = ComputeAgentFeatures({});
    int probed = 0;
    PowerProbes probes{[&] { return ++probed, true; }, [&] { return ++probed, true; }};
    AgentFeatures result = ApplyPowerProbes(features, probes);
    EXPECT_EQ(probed, 0);
    EXPECT_FALSE(result[12]);

    features[12] = features[13] = true;
    result = ApplyPowerProbes(features, {[] { return true; }, [] { return false; }});
    EXPECT_TRUE(result[12]);
    EXPECT_FALSE(result[13]);
    result = ApplyPowerProbes(features, {});
    EXPECT_FALSE(result[12]) << "a missing probe counts as a missing tool";
}

TEST(AgentFeatures, ConcurrentRefreshesAndReaders)
{
    // Refreshes from two threads (the main thread and the group policy reload)
    // while others read. With suspend and hibernate shown by the policy, the two
    // threads' probes give two different sets, so a reader that saw half of one
    // refresh and half of the other would see neither.
    PolicySettings policy;
    policy.SystemDetails().DisplaySuspend = true;
    policy.SystemDetails().DisplayHibernate = true;
    GroupPolicyStore::Instance().ApplyPolicySettings(PolicySettings(), policy);
    const PowerProbes yes{[] { return true; }, [] { return true; }};
    const PowerProbes no{[] { return false; }, [] { return false; }};
    RefreshAgentFeatures(yes);
    const std::string withTools = AgentFeaturesText(CurrentAgentFeatures());
    RefreshAgentFeatures(no);
    const std::string withoutTools = AgentFeaturesText(CurrentAgentFeatures());
    ASSERT_NE(withTools, withoutTools);
    ASSERT_EQ(withTools.substr(12, 2), "11");
    ASSERT_EQ(withoutTools.substr(12, 2), "00");

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back(
            [&, i]
            {
                while (!stop)
                    RefreshAgentFeatures(i == 0 ? yes : no);
            });
    std::atomic<int> torn{0};
    for (int i = 0; i < 2; ++i)
        threads.emplace_back(
            [&]
            {
                for (int n = 0; n < 2000; ++n)
                {
                    const std::string seen = AgentFeaturesText(CurrentAgentFeatures());
                    if (seen != withTools && seen != withoutTools)
                        ++torn;
                }
            });
    for (std::size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    stop = true;
    threads[0].join();
    threads[1].join();
    GroupPolicyStore::Instance().Clear(PolicySettings());
    EXPECT_EQ(torn.load(), 0);
}
