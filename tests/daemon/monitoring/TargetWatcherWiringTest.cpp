// The collection pass and the watchers it starts: the port, web-site and
// certificate watchers at their gaps from the configured targets, never a
// second run of one kind while one is in progress, and the ping watcher
// through the daemon's ping monitor.

#include "config/Configuration.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/monitoring/DataCollection.h"
#include "monitoring/Ping.h"
#include "monitoring/TargetWatchers.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/FakeDataSource.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/Sandbox.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace
{
class TargetWatcherWiring : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        const std::string closed = std::to_string(::Test::ClosedPort());
        ::Test::WriteAll(
            Configuration::DefaultPath,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n"
            "<Account Token=\"\" Username=\"sample-operator\" Password=\"sample-password\"/>\n"
            "<ComputerInformation Name=\"host\" Group=\"\"/>\n<Network><MonitoredPorts><Port "
            "Enabled=\"true\" Number=\"" +
                closed +
                "\" Type=\"TCP\" Name=\"db\"/></MonitoredPorts></Network>\n"
                "<Web><Certificates><Certificate Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
                closed + "\"/></Certificates>\n<WebSites><WebSite Enabled=\"true\" Url=\"http://127.0.0.1:" +
                closed + "/\" Type=\"GET\" Name=\"site\"/></WebSites></Web>\n</config>\n");
        ASSERT_TRUE(Configuration::Instance().Load());
        ClearTargetWatcherResults();
        g_firstCollectionDone = false;
        g_dataSource = std::make_unique<::Test::FakeDataSource>();
    }
    void TearDown() override
    {
        WaitForWatcherThreads(60s);
        g_dataSource.reset();
        std::atomic_store(&g_ping, {});
        ClearTargetWatcherResults();
    }

    static void Pass()
    {
        RunDataCollectionPass();
        ASSERT_TRUE(WaitForWatcherThreads(60s));
    }
};

TEST_F(TargetWatcherWiring, ThePassStartsEachWatcherAtItsGapAndNeverTwoOfAKind)
{
    Pass();
    EXPECT_TRUE(g_firstCollectionDone);
    EXPECT_EQ(GetPortStatuses().size(), 1u) << "the first pass starts every configured watcher";
    EXPECT_EQ(GetWebSiteStatuses().size(), 1u);
    EXPECT_EQ(GetCertificateStatuses().size(), 1u);
    EXPECT_FALSE(g_portWatcherRunning || g_webSiteWatcherRunning || g_certificateWatcherRunning);

    // Finished 10 s, 15 s and 149 s ago: only the web-site watcher is due.
    const std::time_t now = std::time(nullptr);
    g_portWatcherFinishTime = now - 10;
    g_webSiteWatcherFinishTime = now - 15;
    g_certificateWatcherFinishTime = now - 149;
    Pass();
    EXPECT_EQ(g_portWatcherFinishTime.load(), now - 10);
    EXPECT_GE(g_webSiteWatcherFinishTime.load(), now);
    EXPECT_EQ(g_certificateWatcherFinishTime.load(), now - 149);

    // A run of the port watcher in progress: no second one, whatever its gap.
    g_portWatcherRunning = true;
    g_portWatcherFinishTime = now - 1000;
    Pass();
    EXPECT_EQ(g_portWatcherFinishTime.load(), now - 1000);
    EXPECT_TRUE(g_portWatcherRunning);
    g_portWatcherRunning = false;
}

TEST_F(TargetWatcherWiring, AStoppedDataSourceStartsNothing)
{
    static_cast<::Test::FakeDataSource&>(*g_dataSource).running = false;
    Pass();
    EXPECT_FALSE(g_firstCollectionDone);
    EXPECT_EQ(g_portWatcherFinishTime.load(), 0);
    EXPECT_TRUE(GetPortStatuses().empty());
}

TEST_F(TargetWatcherWiring, ThePingWatcherPingsThePolicyTargetsThroughTheMonitor)
{
    auto system = std::make_shared<::Test::FakeSystem>();
    system->SetExecutable("ping", "/usr/bin/ping");
    system->Answer("/usr/bin/ping", {"-c", "1", "10.0.0.1"}, "64 bytes from 10.0.0.1: time=4.2 ms\n");
    ::Test::FakeUtilFactory factory(system);
    std::vector<NetworkProfile> profiles;
    Monitoring::Ping::Sources sources;
    sources.networkProfiles = [&] { return profiles; };
    std::atomic_store(&g_ping, std::make_shared<Monitoring::Ping>(factory, sources));

    Pass();
    EXPECT_TRUE(system->Commands().empty()) << "no target, no ping";

    NetworkProfile profile;
    profile.MonitorPing = true;
    profile.PingServer = "10.0.0.1";
    profiles = {profile};
    Pass();
    const auto history = g_ping->GetPingHistory();
    ASSERT_EQ(history.count("10.0.0.1"), 1u);
    EXPECT_THAT(history.at("10.0.0.1"), ElementsAre(4));
}
} // namespace

namespace
{
// The shutdown wakes the collection thread from its pause and waits for the
// watchers it started; nothing sleeps the pause out (here an hour long, so a
// stop that only waited would never come back within the test's bound).
TEST_F(TargetWatcherWiring, ShutdownWakesTheCollectionThreadAndAwaitsItsWatchers)
{
    g_running = 1;
    DataCollectionThread collection([](int) { return 3600; });
    collection.Start();
    for (int i = 0; i < 600 && !g_firstCollectionDone; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(g_firstCollectionDone);

    g_running = 0;
    auto stopped = std::async(std::launch::async, [&] { collection.Stop(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "left to sleep its pause";
    StopTargetWatchers();
    EXPECT_TRUE(WaitForWatcherThreads(60s));
    ResumeTargetWatchers();
}
} // namespace
