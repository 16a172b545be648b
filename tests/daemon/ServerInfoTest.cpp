// The server settings and the registrations of the publish loop against a
// real SOAP peer on loopback, with the agent's configuration in the sandbox.

#include "config/Configuration.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/PublishLoop.h"
#include "data/DataFactory.h"
#include "data/IDataSource.h"
#include "soap/client/Connection.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "util/ScopeGuard.h"

#include <atomic>
#include <boost/log/core.hpp>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <thread>

namespace
{
std::string ServerInfo(const std::string& minInterval, const std::string& maxInterval,
                       const std::string& features = "")
{
    return ::Test::Reply::Element(
        "GetServerInfoForAccount",
        "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
        "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>" +
            minInterval + "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>" + maxInterval +
            "</ns1:MaxRefreshInterval><ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>" +
            (features.empty() ? "" : "<ns1:Features>" + features + "</ns1:Features>") +
            "</ns1:GetServerInfoForAccountResult>");
}

bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class ServerInfoTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        boost::log::core::get()->reset_filter();
        std::string text = ::Test::ReadAll(::Test::SourceDir() / "tests/fixtures/daemon/config.xml");
        ::Test::WriteAll(Configuration::DefaultPath,
                         std::regex_replace(text, std::regex("@SERVER@"), server.Address()));
        ASSERT_TRUE(Configuration::Instance().Load());
        g_minRefreshInterval = 5;
        g_maxRefreshInterval = 15;
        ResetRegistrationState();
    }

    ::Test::LoopbackServer server{::Test::LoopbackServer::Https, ::Test::TestPki::Get().server};
    ::Test::LogCapture log;
};
} // namespace

TEST_F(ServerInfoTest, IntervalsFromTheServerWithDefaultsForNonPositiveOnes)
{
    struct Case
    {
        std::string min, max;
        int expectedMin, expectedMax;
    };
    const Case cases[] = {{"2", "3", 2, 3}, {"0", "-4", 5, 15}, {"-1", "30", 5, 30}, {"7", "0", 7, 15}};
    for (const Case& c : cases)
    {
        server.Answer("GetServerInfoForAccount", ::Test::Reply::Soap(ServerInfo(c.min, c.max)));
        Connection connection;
        EXPECT_NE(RefreshServerInfo(connection), 0) << c.min << "/" << c.max;
        EXPECT_EQ(g_minRefreshInterval.load(), c.expectedMin) << c.min;
        EXPECT_EQ(g_maxRefreshInterval.load(), c.expectedMax) << c.max;
    }
}

TEST_F(ServerInfoTest, FailureKeepsTheIntervals)
{
    server.Answer("GetServerInfoForAccount", ::Test::Reply::Fault("soap:Server", "no account"));
    g_minRefreshInterval = 3;
    Connection connection;
    EXPECT_EQ(RefreshServerInfo(connection), 0);
    EXPECT_EQ(g_minRefreshInterval.load(), 3);
    EXPECT_TRUE(Has(log.Messages(boost::log::trivial::error), "Could not get server info "));
}

TEST_F(ServerInfoTest, OnlyTheFifthFeatureAsksForTheCustomServerAddress)
{
    const std::pair<const char*, bool> cases[] = {
        {"00001", true}, {"000010000111", true}, {"0000", false}, {"0000x", false}, {"11110", false}};
    for (const auto& [features, asks] : cases)
    {
        log.Clear();
        server.Answer("GetServerInfoForAccount", ::Test::Reply::Soap(ServerInfo("5", "15", features)));
        Connection connection;
        ASSERT_NE(RefreshServerInfo(connection), 0);
        EXPECT_EQ(Has(log.Messages(boost::log::trivial::debug), "Requesting custom server URL..."), asks)
            << features;
    }
}

TEST_F(ServerInfoTest, RegistrationErrorsBringAFullRegistrationBack)
{
    // Without a running data source no full registration is made, and the
    // fingerprint stays empty: the next cycle tries a full one again.
    EXPECT_TRUE(IsFullRegistrationNeeded());
    EXPECT_FALSE(RegisterComputerAndDispatch());
    EXPECT_EQ(server.Count("RegisterLinuxComputer"), 0u);

    // A full registration the server accepts makes the next cycles online ones...
    auto system = std::make_shared<::Test::FakeSystem>();
    const ::Test::FakeUtilFactory utilFactory(system);
    g_dataSource = Data::DataFactory::Instance().CreateDataSource(utilFactory, std::chrono::seconds(10));
    ASSERT_TRUE(g_dataSource);
    const auto release = Util::MakeScopeGuard(
        []
        {
            g_dataSource->Stop();
            g_dataSource.reset();
        });
    server.Answer("RegisterLinuxComputer",
                  ::Test::Reply::Soap(
                      ::Test::Reply::Element("RegisterLinuxComputer", "<ns1:RegisterLinuxComputerResult/>")));
    EXPECT_FALSE(RegisterComputerAndDispatch());
    ASSERT_EQ(server.Count("RegisterLinuxComputer"), 1u);
    ASSERT_FALSE(IsFullRegistrationNeeded());

    // ...until an online registration fails: then the next one is a full one.
    server.Answer("RegisterOnline", ::Test::Reply::Fault("soap:Server", "try later"));
    EXPECT_FALSE(RegisterOnlineAndDispatch());
    EXPECT_TRUE(Has(log.Messages(boost::log::trivial::error), "Error while registering online: "));
    EXPECT_TRUE(IsFullRegistrationNeeded());
}

// The status report hook says whether it started; one that could not yet (no
// syslog profile asks for it) is asked again in later cycles, and not after.
TEST_F(ServerInfoTest, PublishLoopAsksForTheStatusReportUntilItStarts)
{
    g_minRefreshInterval = 0;
    std::atomic<int> asked{0};
    PublishHooks hooks;
    hooks.StartStatusReport = [&] { return ++asked >= 3; };
    SetPublishHooks(hooks);
    const auto cycles = [this]
    {
        int count = 0;
        for (const auto& line : log.Messages(boost::log::trivial::debug))
            count += line.rfind("Start publish: ", 0) == 0 ? 1 : 0;
        return count;
    };
    // Two cycles after the one in which the report started, or a minute.
    std::thread watcher(
        [&]
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (cycles() < 5 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            RequestShutdown();
        });
    ASSERT_TRUE(StartRunning());
    RunPublishLoop(std::time(nullptr) - 60, true, Configuration::Instance().GetFileStamp(), {});
    watcher.join();
    SetPublishHooks({});
    EXPECT_GE(cycles(), 5);
    EXPECT_EQ(asked.load(), 3);
}

// An update check that could not start (no place for its thread) is tried
// again in the next cycle, as the first check still, not 30 hours later.
TEST_F(ServerInfoTest, PublishLoopTriesAnUpdateCheckThatCouldNotStartNextCycle)
{
    g_minRefreshInterval = 0;
    std::mutex mutex;
    std::vector<bool> asked;
    PublishHooks hooks;
    hooks.StartUpdateCheck = [&](bool firstCycle)
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(firstCycle);
        return asked.size() >= 3;
    };
    SetPublishHooks(hooks);
    const auto cycles = [this]
    {
        int count = 0;
        for (const auto& line : log.Messages(boost::log::trivial::debug))
            count += line.rfind("Start publish: ", 0) == 0 ? 1 : 0;
        return count;
    };
    std::thread watcher(
        [&]
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (cycles() < 5 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            RequestShutdown();
        });
    ASSERT_TRUE(StartRunning());
    RunPublishLoop(std::time(nullptr) - 60, true, Configuration::Instance().GetFileStamp(), {});
    watcher.join();
    SetPublishHooks({});
    EXPECT_GE(cycles(), 5);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(asked, std::vector<bool>({true, true, true}));
}

// The start time is a whole second: taken just before a second ends, with
// the loop starting in the next, it must not bring the start-up
// notifications forward by that second.
TEST_F(ServerInfoTest, StartupNotificationsWaitFiveSecondsFromAStartTimeEndingASecond)
{
    g_minRefreshInterval = 0;
    using Clock = std::chrono::system_clock;
    while (Clock::now().time_since_epoch() % std::chrono::seconds(1) < std::chrono::milliseconds(900))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::time_t startTime = std::time(nullptr);
    const auto started = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> sentAfterMs{-1};
    PublishHooks hooks;
    hooks.SendStartupNotifications = [&]
    {
        sentAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            started)
                          .count();
        RequestShutdown();
    };
    SetPublishHooks(hooks);
    std::thread watchdog(
        [&]
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (sentAfterMs < 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            RequestShutdown();
        });
    while (std::time(nullptr) == startTime)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(StartRunning());
    RunPublishLoop(startTime, false, Configuration::Instance().GetFileStamp(), {});
    watchdog.join();
    SetPublishHooks({});
    EXPECT_GE(sentAfterMs.load(), 5000);
}
