// The port, web-site and certificate watchers against real loopback targets:
// what each run publishes, the response-time history across runs, the debug
// lines, and when the collection pass starts a watcher.

#include "monitoring/TargetWatchers.h"

#include "tests/monitoring/ProbeTargets.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Sev = boost::log::trivial::severity_level;

namespace
{
class TargetWatchers : public ::testing::Test
{
  protected:
    void SetUp() override { ClearTargetWatcherResults(); }
    void TearDown() override
    {
        ResumeTargetWatchers();
        ClearTargetWatcherResults();
    }
};

TEST_F(TargetWatchers, PortRunPublishesOneEntryPerDistinctTarget)
{
    ProbeTargets::TcpListener open;
    ProbeTargets::UdpSocket udpInUse;
    const std::uint16_t closed = ::Test::ClosedPort();
    const std::uint16_t udpFree = ProbeTargets::FreeUdpPort();
    const MonitoredPortEntry openTcp{0, open.Port(), "web", ""};
    const MonitoredPortEntry closedTcp{0, closed, "db", ""};
    const MonitoredPortEntry remoteClosed{0, closed, "db", "127.0.0.1"};
    const MonitoredPortEntry usedUdp{1, udpInUse.Port(), "dns", "ignored.invalid"};
    const MonitoredPortEntry freeUdp{1, udpFree, "ntp", ""};

    ::Test::LogCapture log;
    CheckMonitoredPorts({openTcp, closedTcp, remoteClosed, usedUdp, freeUdp, openTcp});
    const PortStatusMap statuses = GetPortStatuses();
    ASSERT_EQ(statuses.size(), 5u) << "two identical entries share one result";
    EXPECT_TRUE(statuses.at(openTcp));
    EXPECT_FALSE(statuses.at(closedTcp));
    EXPECT_FALSE(statuses.at(remoteClosed));
    EXPECT_TRUE(statuses.at(usedUdp)) << "a UDP port bound by another program is in use";
    EXPECT_FALSE(statuses.at(freeUdp));

    const auto lines = log.Messages(Sev::debug);
    const std::string port = std::to_string(closed);
    EXPECT_THAT(lines,
                Contains(HasSubstr(
                    "Connect error (-5, 111, Connection refused) while checking TCP port local:" + port)));
    EXPECT_THAT(lines, Contains(HasSubstr("while checking TCP port 127.0.0.1:" + port)));
    EXPECT_THAT(lines, Contains(HasSubstr("Unknown error (-1, ")));
    EXPECT_THAT(lines, Contains(HasSubstr("while checking UDP port local:" + std::to_string(udpFree))));

    // The next run replaces the map as a whole.
    CheckMonitoredPorts({openTcp});
    EXPECT_EQ(GetPortStatuses().size(), 1u);
    CheckMonitoredPorts({});
    EXPECT_TRUE(GetPortStatuses().empty());
}

TEST_F(TargetWatchers, WebSiteRunKeepsFiftyResponseTimesPerNameUrlAndMethod)
{
    ::Test::LoopbackServer server;
    server.SetFallback(
        [](const ::Test::RecordedRequest& request)
        {
            return ::Test::Reply::Raw(request.target == "/ok"
                                          ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                          : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    const WebSiteEntry get{0, base + "/ok", "shop"};
    const WebSiteEntry head{1, base + "/ok", "shop"};
    const WebSiteEntry missing{0, base + "/gone", "old"};
    const WebSiteEntry unresolvable{0, "http://no-such-host.invalid/", "nowhere"};
    const WebSiteEntry otherScheme{0, "file:///etc/shadow", "file"};

    ::Test::LogCapture log;
    for (int run = 0; run < 50; ++run)
        CheckMonitoredWebSites({get});
    CheckMonitoredWebSites({get, head, missing, unresolvable, otherScheme});

    const WebSiteStatusMap statuses = GetWebSiteStatuses();
    ASSERT_EQ(statuses.size(), 5u);
    EXPECT_EQ(statuses.at(get).response_code, 200);
    EXPECT_EQ(statuses.at(head).use_head, 1);
    EXPECT_EQ(statuses.at(missing).status_text, "Client Error (404 Not Found)");
    EXPECT_EQ(statuses.at(unresolvable).response_code, 0);
    EXPECT_TRUE(statuses.at(unresolvable).error_text);
    EXPECT_EQ(statuses.at(otherScheme).status_text, "Unsupported protocol");
    EXPECT_EQ(statuses.at(otherScheme).url, "file:///etc/shadow");

    const UrlResponseHistory history = GetUrlResponseHistory();
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history.at("shop_" + base + "/ok_GET").size(), 50u);
    EXPECT_EQ(GetUrlResponseHistory("shop_" + base + "/ok_HEAD").size(), 1u);
    EXPECT_THAT(history.at("nowhere_http://no-such-host.invalid/_GET"), ElementsAre(0));
    EXPECT_TRUE(GetUrlResponseHistory("no such key").empty());

    // Renaming a site starts a new key; the old one keeps its values.
    CheckMonitoredWebSites({WebSiteEntry{0, base + "/ok", "store"}});
    EXPECT_EQ(GetWebSiteStatuses().size(), 1u);
    EXPECT_EQ(GetUrlResponseHistory().size(), 6u);
    EXPECT_THAT(log.Messages(Sev::debug), Contains("Found 5 monitored sites"));
    EXPECT_THAT(log.Messages(Sev::debug),
                Contains(HasSubstr("Website name: old, url " + base +
                                   "/gone, status Client Error (404 Not Found), time ")));
}

TEST_F(TargetWatchers, CertificateRunRecordsEachServerAndLogsOnlyWithTheDebugSwitch)
{
    const ::Test::TestPki& pki = ::Test::TestPki::Get();
    ::Test::LoopbackServer valid(::Test::LoopbackServer::Https, pki.fiveDaysLeft);
    ::Test::LoopbackServer selfSigned(::Test::LoopbackServer::Https, pki.selfSigned);
    const CertificateEntry good{"127.0.0.1", valid.Port()};
    const CertificateEntry bad{"127.0.0.1", selfSigned.Port()};
    const CertificateEntry closed{"127.0.0.1", ::Test::ClosedPort()};
    SslCheckOptions options;
    options.caFile = ProbeTargets::TestCaFile();

    ::Test::LogCapture quiet;
    CheckMonitoredCertificates({good, bad, closed}, false, options);
    EXPECT_THAT(quiet.Messages(Sev::debug), ElementsAre("Found 3 monitored certificates"));

    const CertificateStatusMap statuses = GetCertificateStatuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses.at(good).days_left, 5);
    EXPECT_EQ(statuses.at(good).identity_error, std::nullopt);
    EXPECT_EQ(statuses.at(bad).status, "Valid");
    EXPECT_EQ(statuses.at(bad).identity_error, "Identity not verified");
    EXPECT_EQ(statuses.at(closed).error, "Failed connection");
    EXPECT_EQ(statuses.at(closed).host, "127.0.0.1");

    ::Test::LogCapture debug;
    CheckMonitoredCertificates({good, bad, closed}, true, options);
    EXPECT_THAT(debug.Messages(Sev::debug),
                ElementsAre("Found 3 monitored certificates",
                            "Check SSL certificate: url: 127.0.0.1, days until expire: 5, status: Valid",
                            HasSubstr(", warrning: Identity not verified"),
                            "Check SSL certificate: url: 127.0.0.1, error: Failed connection"));
}

// A run checks against the system's authorities as their files hold them at
// that run: an authority cut from the bundle makes the next run say that the
// site's certificate is not verified, and once it is back, verified again.
TEST_F(TargetWatchers, ACertificateRunTrustsWhatTheSystemBundleHoldsNow)
{
    ASSERT_TRUE(::Test::TrustTestCaInSandbox());
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().fiveDaysLeft);
    const CertificateEntry site{"127.0.0.1", server.Port()};
    struct Step
    {
        const char* name;
        bool trusted;
    };
    const Step steps[] = {{"the authority in the bundle", true}, {"cut from it", false}, {"put back", true}};
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(::Test::SetTestCaTrustedInSandbox(step.trusted));
        CheckMonitoredCertificates({site}, false);
        const ssl_check_result result = GetCertificateStatuses().at(site);
        EXPECT_EQ(result.error, std::nullopt);
        EXPECT_EQ(result.days_left, 5);
        EXPECT_EQ(result.verify_error,
                  step.trusted ? std::nullopt
                               : std::optional<std::string>("ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY"));
    }
}

TEST_F(TargetWatchers, AStopRequestEndsARunWithoutReplacingItsResults)
{
    ProbeTargets::TcpListener open;
    const MonitoredPortEntry port{0, open.Port(), "web", ""};
    CheckMonitoredPorts({port});
    StopTargetWatchers();
    CheckMonitoredPorts({});
    CheckMonitoredWebSites({WebSiteEntry{0, "http://127.0.0.1:1/", "x"}});
    EXPECT_EQ(GetPortStatuses().size(), 1u) << "an empty run was cut short, not published";
    EXPECT_TRUE(GetUrlResponseHistory().empty());
}

TEST_F(TargetWatchers, ThePassStartsAWatcherOnlyWhenConfiguredIdleAndDue)
{
    const std::time_t now = 1700000000;
    struct Case
    {
        const char* name;
        bool configured;
        bool running;
        bool firstPassDone;
        std::time_t finishedAgo;
        bool startSucceeds;
        bool started;
        bool runningAfter;
    };
    const Case cases[] = {
        {"first pass, whatever the finish time", true, false, false, 1, true, true, true},
        {"finished 10 s ago", true, false, true, 10, true, false, false},
        {"finished 15 s ago", true, false, true, 15, true, true, true},
        {"a run in progress", true, true, true, 100, true, false, true},
        {"nothing configured", false, false, false, 100, true, false, false},
        {"the thread could not be made", true, false, true, 100, false, false, false},
        {"the clock was set back", true, false, true, -3600, true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::atomic<bool> running{c.running};
        const std::atomic<std::time_t> finished{now - c.finishedAgo};
        int starts = 0;
        const bool started = StartWatcherWhenDue(running, finished, c.configured, c.firstPassDone, 15, now,
                                                 [&]
                                                 {
                                                     ++starts;
                                                     EXPECT_TRUE(running) << "set before the thread starts";
                                                     return c.startSucceeds;
                                                 });
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(running, c.runningAfter);
        EXPECT_LE(starts, 1);
    }
}

TEST_F(TargetWatchers, AWatcherThreadClearsItsFlagAndRecordsItsFinish)
{
    // Nothing configured in this process: the run publishes an empty map.
    g_portWatcherRunning = true;
    const std::time_t before = std::time(nullptr);
    port_watcher_thread(nullptr);
    EXPECT_FALSE(g_portWatcherRunning);
    EXPECT_GE(g_portWatcherFinishTime.load(), before);
}
} // namespace
