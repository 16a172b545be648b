// The ping monitor: how one ping's output and exit status become a result,
// which host texts never reach ping, the bounded histories of both target
// lists, and the timing of the error, slow-answer and recovery rules.

#include "monitoring/Ping.h"

#include "tests/support/FakeUtilFactory.h"
#include "util/UtilFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Monitoring::Ping;
using Monitoring::PingAlert;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{
constexpr const char* PingPath = "/usr/bin/ping";

std::string Reply(const std::string& time)
{
    return "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"
           "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=" +
           time +
           " ms\n\n--- 10.0.0.1 ping statistics ---\n"
           "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n";
}

NetworkProfile Target(const std::string& host, std::optional<bool> monitor = true)
{
    NetworkProfile profile;
    profile.ProfileId = 1;
    profile.MonitorPing = monitor;
    profile.PingServer = host;
    return profile;
}

PingResponseEntry ResponseTarget(const std::string& address, std::int64_t limitMs = 100,
                                 std::int64_t span = 60)
{
    PingResponseEntry entry;
    entry.Alias = "gw";
    entry.Address = address;
    entry.Milliseconds = limitMs;
    entry.Seconds = span;
    return entry;
}

struct Fixture
{
    Fixture()
    {
        system->SetExecutable("ping", PingPath);
        Ping::Sources sources;
        sources.networkProfiles = [this] { return profiles; };
        sources.pingResponses = [this] { return responses; };
        sources.now = [this] { return now; };
        sources.fireAlert = [this](const PingAlert& alert)
        {
            alerts.push_back(alert);
            return accept;
        };
        ping = std::make_unique<Ping>(factory, sources);
    }
    void Answer(const std::string& host, std::string output, int exitCode = 0)
    {
        system->Answer(PingPath, {"-c", "1", host}, std::move(output), exitCode);
    }
    std::vector<PingAlert::Kind> Kinds() const
    {
        std::vector<PingAlert::Kind> kinds;
        for (const PingAlert& alert : alerts)
            kinds.push_back(alert.kind);
        return kinds;
    }

    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory factory{system};
    std::vector<NetworkProfile> profiles;
    std::vector<PingResponseEntry> responses;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1700000000s);
    bool accept = true;
    std::vector<PingAlert> alerts;
    std::unique_ptr<Ping> ping;
};

TEST(Ping, OutputAndExitStatusGiveTheResult)
{
    struct Case
    {
        const char* name;
        std::string output;
        int exitCode;
        std::int64_t result;
        const char* text;
    };
    const Case cases[] = {
        {"sub-millisecond", Reply("0.045"), 0, 0, "0 ms"},
        {"truncated", Reply("23.9"), 0, 23, "23 ms"},
        {"no reply", "1 packets transmitted, 0 received, 100% packet loss\n", 1, Monitoring::PingNoReply,
         "No packets received, 100.0% packet loss"},
        {"error", "ping: unknown host\n", 2, Monitoring::PingFailed, "Error"},
        {"killed", "", 137, Monitoring::PingFailed, "Error"},
        {"success without a time", "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64\n", 0, Monitoring::PingFailed,
         "Error"},
        {"time without ms", "time=12.5\n", 0, Monitoring::PingFailed, "Error"},
        {"first match counts", "x time= ms time=7.2 ms\ntime=9 ms\n", 0, 7, "7 ms"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.Answer("10.0.0.1", c.output, c.exitCode);
        const std::int64_t result = f.ping->PingHost("10.0.0.1");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Ping::StatusOf(result, 100).resultText, c.text);
        EXPECT_THAT(f.system->Commands(), ElementsAre("/usr/bin/ping -c 1 10.0.0.1"));
    }
}

TEST(Ping, RefusedHostsRunNothing)
{
    Fixture f;
    for (const std::string& host :
         {std::string(""), std::string("-f"), std::string("--help"), std::string("10.0.0.1; reboot"),
          std::string("$(reboot)"), std::string("a b"), std::string("host\n"), std::string("`id`"),
          std::string("h|x"), std::string(4096, 'a')})
        EXPECT_EQ(f.ping->PingHost(host), Monitoring::PingFailed) << host.substr(0, 20);
    EXPECT_THAT(f.system->Commands(), IsEmpty());

    for (const char* host : {"fe80::1%eth0", "host_name.example-1.org", "192.168.0.1"})
    {
        f.Answer(host, Reply("1.0"));
        EXPECT_EQ(f.ping->PingHost(host), 1) << host;
    }
}

TEST(Ping, WithoutThePingToolEveryPingFailsAndItIsLookedUpOnce)
{
    auto system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory factory(system);
    Ping ping(factory);
    EXPECT_EQ(ping.PingHost("10.0.0.1"), Monitoring::PingFailed);
    system->SetExecutable("ping", PingPath);
    EXPECT_EQ(ping.PingHost("10.0.0.1"), Monitoring::PingFailed) << "found once, at the first ping";
    EXPECT_THAT(system->Commands(), IsEmpty());
}

TEST(Ping, RealPingOfTheLoopbackAddress)
{
    const Util::UtilFactory factory;
    const auto processes = factory.CreateProcessFactory();
    if (!processes || !processes->FindExecutable("ping"))
        GTEST_SKIP() << "ping is not installed";
    Ping ping(factory);
    EXPECT_GE(ping.PingHost("127.0.0.1"), 0);
}

TEST(Ping, PolicyTargetsKeepFiftyResultsAndLoseTheirHistoryWithTheirProfile)
{
    Fixture f;
    f.Answer("a", Reply("1.5"));
    f.Answer("b", "", 1);
    f.profiles = {Target("a"), Target("b"), Target("c", false), Target("d", std::nullopt), Target("")};
    EXPECT_TRUE(Ping::HasEnabledTargets(f.profiles));
    EXPECT_FALSE(Ping::HasEnabledTargets({Target("c", false), Target("d", std::nullopt), Target("")}));

    for (int i = 0; i < 51; ++i)
        f.ping->CheckPingTargets();
    auto history = f.ping->GetPingHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history["a"].size(), 50u);
    EXPECT_EQ(history["a"].front(), 1);
    EXPECT_EQ(history["b"], std::list<std::int64_t>(50, Monitoring::PingNoReply));

    // b only switches monitoring off: it keeps its history; a's profile is gone.
    f.profiles = {Target("b", false)};
    f.ping->CheckPingTargets();
    history = f.ping->GetPingHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.begin()->first, "b");
    EXPECT_TRUE(f.ping->HasPingTargetWork()) << "a history left to forget";
    f.profiles.clear();
    f.ping->CheckPingTargets();
    EXPECT_FALSE(f.ping->HasPingTargetWork());
}

TEST(Ping, ResponseTargetsKeepTheLastStatusAndFiftyResults)
{
    Fixture f;
    f.Answer("10.0.0.1", Reply("100.9"));
    f.Answer("10.0.0.2", Reply("101.2"));
    f.responses = {ResponseTarget("10.0.0.1"), ResponseTarget("10.0.0.2")};
    for (int i = 0; i < 51; ++i)
        f.ping->CheckForPingResponses("computer");

    const auto responses = f.ping->GetPingResponses();
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses.at("10.0.0.1_100_1").resultType, Monitoring::PingResultNormal)
        << "100 ms is within 100";
    EXPECT_EQ(responses.at("10.0.0.1_100_1").resultText, "100 ms");
    EXPECT_EQ(responses.at("10.0.0.2_100_1").resultType, Monitoring::PingResultWarning);
    EXPECT_EQ(f.ping->GetPingResponseHistory().at("10.0.0.2_100_1"), std::list<std::int64_t>(50, 101));

    // An empty list leaves the last statuses; a removed target loses its status only.
    f.responses.clear();
    f.ping->CheckForPingResponses("computer");
    EXPECT_EQ(f.ping->GetPingResponses().size(), 2u);
    f.responses = {ResponseTarget("10.0.0.1")};
    f.ping->CheckForPingResponses("computer");
    EXPECT_EQ(f.ping->GetPingResponses().size(), 1u);
    EXPECT_EQ(f.ping->GetPingResponseHistory().size(), 2u);
}

TEST(Ping, ErrorAfterTheSpanThenRecoveryAfterAMinuteOfAnswers)
{
    Fixture f;
    const PingResponseEntry target = ResponseTarget("10.0.0.1", 100, 60);
    auto result = [&](std::int64_t value, std::chrono::seconds later)
    {
        f.now += later;
        f.ping->CheckPingResponseAlert(target, value, Ping::StatusOf(value, 100), "computer");
    };

    result(-2, 0s);  // records the first failure
    result(-2, 59s); // not yet a span
    EXPECT_THAT(f.alerts, IsEmpty());
    result(-2, 1s);
    ASSERT_THAT(f.Kinds(), ElementsAre(PingAlert::Error));
    EXPECT_EQ(f.alerts[0].status.resultText, "No packets received, 100.0% packet loss");
    EXPECT_EQ(f.alerts[0].computerId, "computer");

    result(-2, 15s); // a new span starts after the accepted error
    result(-2, 15s);
    EXPECT_EQ(f.alerts.size(), 1u);

    result(12, 15s); // first answer after the outage
    result(-1, 15s); // failures in between do not restart the minute
    result(12, 30s);
    EXPECT_EQ(f.alerts.size(), 1u);
    result(12, 15s);
    ASSERT_THAT(f.Kinds(), ElementsAre(PingAlert::Error, PingAlert::Recovery));
    EXPECT_EQ(f.alerts[1].result, 12);

    result(12, 120s);
    EXPECT_EQ(f.alerts.size(), 2u) << "no recovery without a reported outage";
}

TEST(Ping, RefusedNotificationsAreTriedAgainAndSlowAnswersFireOncePerSpan)
{
    Fixture f;
    const PingResponseEntry target = ResponseTarget("10.0.0.1", 100, 60);
    auto result = [&](std::int64_t value, std::chrono::seconds later)
    {
        f.now += later;
        f.ping->CheckPingResponseAlert(target, value, Ping::StatusOf(value, 100), "computer");
    };
    f.accept = false;
    result(-1, 0s);
    result(-1, 60s);
    result(-1, 15s);
    EXPECT_THAT(f.Kinds(), ElementsAre(PingAlert::Error, PingAlert::Error));
    f.alerts.clear();
    f.accept = true;

    result(101, 15s); // slow: timing starts
    result(101, 59s);
    EXPECT_THAT(f.alerts, IsEmpty());
    result(100, 1s); // within the limit: timing stops
    result(101, 1s);
    result(101, 60s);
    ASSERT_THAT(f.Kinds(), ElementsAre(PingAlert::HighPingTime));
    EXPECT_EQ(f.alerts[0].status.resultType, Monitoring::PingResultWarning);

    // A span below one second never fires.
    f.alerts.clear();
    const PingResponseEntry noSpan = ResponseTarget("10.0.0.9", 100, 0);
    for (int i = 0; i < 5; ++i)
    {
        f.now += 100s;
        f.ping->CheckPingResponseAlert(noSpan, -1, Ping::StatusOf(-1, 100), "computer");
        f.ping->CheckPingResponseAlert(noSpan, 500, Ping::StatusOf(500, 100), "computer");
    }
    EXPECT_THAT(f.alerts, IsEmpty());
}
// The stop ends ping tools in flight; what follows must neither ping again
// (each ping may take the tool's whole time-out) nor read the cut-short runs as
// an unreachable target.
TEST(Ping, AStoppedMonitorPingsNothingAndFiresNothing)
{
    Fixture f;
    f.Answer("10.0.0.1", "", 1);
    f.Answer("10.0.0.2", "", 1);
    f.responses = {ResponseTarget("10.0.0.1", 100, 60), ResponseTarget("10.0.0.2", 100, 60)};
    f.profiles = {Target("10.0.0.1")};
    f.ping->CheckForPingResponses("computer"); // the failures' span starts
    f.ping->CheckPingTargets();
    ASSERT_EQ(f.system->Commands().size(), 3u);
    const auto history = f.ping->GetPingHistory();
    const auto responseHistory = f.ping->GetPingResponseHistory();

    f.ping->Stop();
    f.system->ClearCalls();
    f.now += 120s; // past the span: a pass would report both targets
    f.ping->CheckForPingResponses("computer");
    f.ping->CheckPingTargets();
    EXPECT_THAT(f.system->Commands(), IsEmpty());
    EXPECT_THAT(f.alerts, IsEmpty());
    EXPECT_EQ(f.ping->GetPingHistory(), history);
    EXPECT_EQ(f.ping->GetPingResponseHistory(), responseHistory);
}
} // namespace
