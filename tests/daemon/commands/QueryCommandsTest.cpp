// The monitoring result uploads: how web sites, certificates, ports and ping
// targets become the server's records, and each command on its way from the
// dispatcher to the loopback server with real watcher results.

#include "daemon/commands/QueryCommands.h"

#include "config/Configuration.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/monitoring/DataCollection.h"
#include "data/OsCollector.h"
#include "soap/client/Connection.h"
#include "tests/monitoring/ProbeTargets.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/FakeDataSource.h"
#include "tests/support/FakeSystemApiWrapper.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "util/UtilFactory.h"

#include <cstring>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <utmpx.h>

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
url_check_result Answered(int code, double elapsed, const std::string& text)
{
    url_check_result result;
    result.response_code = code;
    result.elapsed_ms = elapsed;
    result.status_text = text;
    return result;
}

TEST(QueryRows, WebSitesByCodeTimeAndFailure)
{
    url_check_result failed;
    failed.status_text = "Couldn't resolve host name";
    failed.error_text = "Couldn't resolve host name";
    WebSiteStatusMap statuses;
    statuses[{1, "http://shop/", "Shop"}] = Answered(302, 12.9, "Redirection (302 Found)");
    statuses[{0, "http://a/404", "a"}] = Answered(404, 3, "Client Error (404 Not Found)");
    statuses[{0, "http://a/503", "a"}] = Answered(503, 3, "x");
    statuses[{0, "http://a/101", "a"}] = Answered(101, 3, "x");
    statuses[{0, "http://a/600", "a"}] = Answered(600, 3, "");
    statuses[{0, "http://a/fast", "a"}] = Answered(200, 0.4, "Success (200 OK)");
    statuses[{0, "http://down/", "down"}] = failed;

    std::map<std::string, WebUrlRow> rows;
    for (const WebUrlRow& row : WebUrlRows(statuses))
        rows[row.url] = row;
    const WebUrlRow& shop = rows.at("http://shop/");
    EXPECT_EQ(shop.key, "Shop_http://shop/_HEAD");
    EXPECT_EQ(shop.status, ns1__WebUrlStatus__SUCCESS);
    EXPECT_EQ(shop.responseTime, 12);
    EXPECT_EQ(shop.responseCode, 302);
    EXPECT_EQ(shop.statusString, "Redirection (302 Found) 12.900000ms response time");
    EXPECT_EQ(rows.at("http://a/404").status, ns1__WebUrlStatus__ERROR);
    EXPECT_EQ(rows.at("http://a/503").status, ns1__WebUrlStatus__ERROR);
    EXPECT_EQ(rows.at("http://a/101").status, ns1__WebUrlStatus__UNKNOWN);
    EXPECT_EQ(rows.at("http://a/600").status, ns1__WebUrlStatus__UNKNOWN);
    EXPECT_EQ(rows.at("http://a/fast").status, ns1__WebUrlStatus__SUCCESS)
        << "an answer within a millisecond";
    EXPECT_EQ(rows.at("http://a/fast").responseTime, 0);
    const WebUrlRow& down = rows.at("http://down/");
    EXPECT_EQ(down.status, ns1__WebUrlStatus__ERROR);
    EXPECT_EQ(down.statusString, "Error: Couldn't resolve host name");
    EXPECT_EQ(down.responseTime, 0);
    EXPECT_EQ(down.responseCode, 0);
}

TEST(QueryRows, CertificatesWithTheirExpiryTexts)
{
    auto result = [](int days, std::optional<std::string> status, std::optional<std::string> warning,
                     std::optional<std::string> error)
    {
        ssl_check_result r;
        r.days_left = days;
        r.status = std::move(status);
        r.identity_error = std::move(warning);
        r.error = std::move(error);
        return r;
    };
    CertificateStatusMap statuses;
    statuses[{"expired", 1}] = result(-3, "Valid", "Identity not verified", std::nullopt);
    statuses[{"ten", 2}] = result(10, "Valid", std::nullopt, std::nullopt);
    statuses[{"today", 3}] = result(0, "Valid", std::nullopt, std::nullopt);
    statuses[{"tomorrow", 4}] = result(1, "Valid", std::nullopt, std::nullopt);
    statuses[{"untrusted", 5}] = result(5, "Valid", "Identity not verified", std::nullopt);
    statuses[{"down", 6}] = result(0, std::nullopt, std::nullopt, "Failed connection");
    statuses[{"blank", 7}] = result(0, std::nullopt, std::nullopt, std::nullopt);

    std::vector<std::tuple<std::string, int, std::string>> rows;
    for (const CertificateRow& row : CertificateRows(statuses, false))
        rows.emplace_back(row.server, row.status, row.statusString);
    EXPECT_THAT(
        rows,
        ElementsAre(std::make_tuple("expired", ns1__SSLCertificateStatus__INVALID, "Expired 3 days ago"),
                    std::make_tuple("ten", ns1__SSLCertificateStatus__VALID, "Valid, expires in 10 days"),
                    std::make_tuple("today", ns1__SSLCertificateStatus__VALID, "Valid, expire today"),
                    std::make_tuple("tomorrow", ns1__SSLCertificateStatus__VALID, "Valid"),
                    std::make_tuple("untrusted", ns1__SSLCertificateStatus__WARNING,
                                    "Identity not verified, expires in 5 days"),
                    std::make_tuple("down", ns1__SSLCertificateStatus__INVALID, "Failed connection"),
                    std::make_tuple("blank", ns1__SSLCertificateStatus__UNKNOWN, "Unknown")));
}

// The error and status texts come from the remote peer: each debug line stays
// one record of bounded length.
TEST(QueryRows, CertificateTextsAreEscapedInTheLog)
{
    const std::string text = "bad\n2026-Dec-15 [error]: forged\xe2\x80\xa8" + std::string(1000, 'x');
    CertificateStatusMap statuses;
    statuses[{"a", 1}].error = text;
    statuses[{"b", 2}].identity_error = text;
    statuses[{"b", 2}].status = "Valid";
    statuses[{"c", 3}].status = text;
    ::Test::LogCapture log;
    CertificateRows(statuses, true);
    const auto lines = log.Messages(boost::log::trivial::debug);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
    {
        EXPECT_THAT(line, HasSubstr("bad\\n2026-Dec-15 [error]: forged\\u2028xxx"));
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_LT(line.size(), 600u);
    }
}

TEST(QueryRows, PortsAndPingTargets)
{
    PortStatusMap ports;
    ports[{1, 53, "dns", "10.0.0.1"}] = true;
    ports[{0, 22, "ssh", ""}] = false;
    ports[{0, 443, "web", "10.0.0.2"}] = true;
    const std::vector<PortRow> rows = PortRows(ports);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].localComputer && !rows[0].open && !rows[0].udp) << "TCP 22 without address is local";
    EXPECT_TRUE(rows[1].localComputer && rows[1].udp && rows[1].remoteComputer.empty())
        << "UDP is always local";
    EXPECT_FALSE(rows[2].localComputer);
    EXPECT_EQ(rows[2].remoteComputer, "10.0.0.2");

    PingResponseEntry measured;
    measured.Alias = "gw";
    measured.Address = "10.0.0.1";
    measured.Milliseconds = 100;
    measured.Seconds = 120;
    PingResponseEntry fresh;
    fresh.Address = "10.0.0.9";
    const std::vector<PingResponseRow> pings =
        PingResponseRows({measured, fresh}, {{"10.0.0.1_100_2", {Monitoring::PingResultError, "Error"}}});
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].identifier, "10.0.0.1_100_2");
    EXPECT_EQ(pings[0].name, "gw");
    EXPECT_EQ(pings[0].lastResult, ns1__PingResponseResultType__ERROR) << "the monitor's own verdict";
    EXPECT_EQ(pings[1].name, "10.0.0.9");
    EXPECT_EQ(pings[1].lastResultText, "Checking...");
}

// Each command through the dispatcher to the loopback server, with the results
// of real watcher runs over loopback targets.
class QueryCommandUpload : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ClearTargetWatcherResults();
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        environment.computerId = [] { return std::string("computer-1"); };
        environment.isRunning = [] { return true; };
        environment.isDebug = [] { return false; };
        environment.createConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
        dispatcher = std::make_unique<CommandDispatcher>(environment);
        InstallQueryCommandHandlers(*dispatcher);
    }
    void TearDown() override
    {
        CommandDispatcher::WaitForCommandThreads(60s);
        std::atomic_store(&g_ping, {});
        ClearTargetWatcherResults();
    }

    std::string Upload(int code, std::optional<std::string> argument, const std::string& operation)
    {
        ns1__Request request;
        request.Command = static_cast<ns1__Command>(code);
        std::string text = argument.value_or("");
        if (argument)
            request.Arguments = &text;
        dispatcher->DispatchCommands({&request});
        EXPECT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
        const auto requests = server->Requests(operation);
        return requests.empty() ? std::string() : requests.back().body;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    CommandEnvironment environment;
    std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(QueryCommandUpload, PortsWebSitesAndCertificates)
{
    ProbeTargets::TcpListener open;
    CheckMonitoredPorts({MonitoredPortEntry{0, open.Port(), "web", ""}});
    const std::string ports =
        Upload(ns1__Command__GET_USCOREPORT_USCORESTATUS, std::nullopt, "SetPortStatuses");
    EXPECT_THAT(ports, HasSubstr("<ns1:computerIdentifier>computer-1</ns1:computerIdentifier>"));
    EXPECT_THAT(ports, HasSubstr("<ns1:Number>" + std::to_string(open.Port()) + "</ns1:Number>"));
    EXPECT_THAT(ports, HasSubstr("<ns1:Status>OPENED</ns1:Status>"));

    ::Test::LoopbackServer site;
    site.SetFallback([](const ::Test::RecordedRequest&)
                     { return ::Test::Reply::Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); });
    const WebSiteEntry entry{0, "http://127.0.0.1:" + std::to_string(site.Port()) + "/x", "shop"};
    CheckMonitoredWebSites({entry});
    const std::string urls = Upload(ns1__Command__GET_USCOREURLS, std::nullopt, "SetUrls");
    EXPECT_THAT(urls, HasSubstr("<ns1:Key>" + UrlResponseHistoryKey(entry) + "</ns1:Key>"));
    EXPECT_THAT(urls, HasSubstr("<ns1:Status>ERROR</ns1:Status>"));
    EXPECT_THAT(urls, HasSubstr("<ns1:ResponseCode>404</ns1:ResponseCode>"));

    const std::string history = Upload(ns1__Command__GET_USCOREURL_USCORERESPONSE_USCORETIME_USCOREHISTORY,
                                       UrlResponseHistoryKey(entry), "SetUrlResponseHistory");
    EXPECT_THAT(history, HasSubstr(UrlResponseHistoryKey(entry)));
    EXPECT_TRUE(Upload(ns1__Command__GET_USCOREURL_USCORERESPONSE_USCORETIME_USCOREHISTORY, "",
                       "SetUrlResponseHistory") == history)
        << "no key: nothing new is sent";

    SslCheckOptions options;
    options.caFile = ProbeTargets::TestCaFile();
    ::Test::LoopbackServer tls(::Test::LoopbackServer::Https, ::Test::TestPki::Get().fiveDaysLeft);
    CheckMonitoredCertificates({CertificateEntry{"127.0.0.1", tls.Port()}}, false, options);
    const std::string certificates =
        Upload(ns1__Command__GET_USCORESSL_USCORECERTIFICATES, std::nullopt, "SetSSLCertificates");
    EXPECT_THAT(certificates, HasSubstr("<ns1:Status>VALID</ns1:Status>"));
    EXPECT_THAT(certificates, HasSubstr("Valid, expires in 5 days"));
}

TEST_F(QueryCommandUpload, PingResultsAndHistories)
{
    auto system = std::make_shared<::Test::FakeSystem>();
    system->SetExecutable("ping", "/usr/bin/ping");
    system->Answer("/usr/bin/ping", {"-c", "1", "127.0.0.1"}, "64 bytes from 127.0.0.1: time=3.5 ms\n");
    ::Test::FakeUtilFactory factory(system);
    PingResponseEntry target;
    target.Alias = "loop";
    target.Address = "127.0.0.1";
    target.Milliseconds = 100;
    target.Seconds = 60;
    NetworkProfile profile;
    profile.MonitorPing = true;
    profile.PingServer = "127.0.0.1";
    Monitoring::Ping::Sources sources;
    sources.networkProfiles = [&] { return std::vector<NetworkProfile>{profile}; };
    sources.pingResponses = [&] { return std::vector<PingResponseEntry>{target}; };
    auto ping = std::make_shared<Monitoring::Ping>(factory, sources);
    ping->CheckPingTargets();
    ping->CheckForPingResponses("computer-1");
    std::atomic_store(&g_ping, ping);

    SendPingResponses(ping, {target}, "computer-1", environment.createConnection);
    const auto responses = server->Requests("SetPingResponses");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_THAT(responses[0].body, HasSubstr("<ns1:Identifier>127.0.0.1_100_1</ns1:Identifier>"));
    EXPECT_THAT(responses[0].body, HasSubstr("<ns1:LastResult>NORMAL</ns1:LastResult>"));
    EXPECT_THAT(responses[0].body, HasSubstr("<ns1:LastResultText>3 ms</ns1:LastResultText>"));

    const std::string history = Upload(ns1__Command__GET_USCOREPING_USCORERESPONSE_USCOREHISTORY,
                                       "127.0.0.1_100_1", "SetPingResponseHistory");
    EXPECT_THAT(history, HasSubstr("127.0.0.1_100_1"));
    EXPECT_THAT(history, HasSubstr(">3<"));

    SendPingHistory(
        ping, [] { return false; }, "computer-1", environment.createConnection);
    const auto single = server->Requests("SetPingHistory");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_THAT(single[0].body, HasSubstr("127.0.0.1"));
    SendPingHistory(
        ping, [] { return true; }, "computer-1", environment.createConnection);
    EXPECT_EQ(server->Count("SetPingHistories"), 1u);
}
} // namespace

namespace
{
TEST_F(QueryCommandUpload, CpuAndMemoryHistoriesAsTheyStand)
{
    ClearMonitoringData();
    const std::string empty =
        Upload(ns1__Command__GET_USCORECPU_USCOREHISTORY, std::nullopt, "SetCPUHistory");
    EXPECT_THAT(empty, HasSubstr("computer-1")) << "an empty history is sent too";
    for (const double idle : {90.0, 75.4, 50.0})
        RecordCpuSample(Types::CpuUsage{0, 0, 0, idle});
    RecordMemorySample(Types::MemoryData{8000000000, 2000000000, 0, 0});
    const std::string cpu = Upload(ns1__Command__GET_USCORECPU_USCOREHISTORY, std::nullopt, "SetCPUHistory");
    EXPECT_THAT(cpu, HasSubstr(">10<"));
    EXPECT_THAT(cpu, HasSubstr(">25<"));
    EXPECT_THAT(cpu, HasSubstr(">50<"));
    const std::string memory =
        Upload(ns1__Command__GET_USCOREMEMORY_USCOREHISTORY, std::nullopt, "SetMemoryHistory");
    EXPECT_THAT(memory, HasSubstr(">75<"));
    ClearMonitoringData();
}

TEST_F(QueryCommandUpload, InstalledApplicationsFromThePackageManager)
{
    const Util::UtilFactory real;
    SendInstalledApplications(real, "computer-1", environment.createConnection);
    const auto sent = server->Requests("SetInstalledApplications");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0].body, HasSubstr("<ns1:Name>dpkg</ns1:Name>"));
    EXPECT_THAT(sent[0].body, HasSubstr("<ns1:CanUninstall>false</ns1:CanUninstall>"));

    // No package manager tool found: nothing is sent.
    ::Test::FakeUtilFactory none(std::make_shared<::Test::FakeSystem>());
    SendInstalledApplications(none, "computer-1", environment.createConnection);
    EXPECT_EQ(server->Count("SetInstalledApplications"), 1u);
}

TEST_F(QueryCommandUpload, ChangeGroupRewritesTheConfigurationAndUploadsNothing)
{
    ASSERT_TRUE(
        ::Test::WriteAndLoadConfig("Token=\"\" Username=\"sample-operator\" Password=\"sample-password\"",
                                   "<ComputerInformation Name=\"host\" Group=\"Default\"/>\n"));
    Upload(ns1__Command__CHANGE_USCOREGROUP, std::nullopt, "none");
    EXPECT_EQ(Configuration::Instance().GetComputerGroup(), "Default") << "no argument, no change";
    Upload(ns1__Command__CHANGE_USCOREGROUP, "Lab", "none");
    EXPECT_EQ(Configuration::Instance().GetComputerGroup(), "Lab");
    EXPECT_THAT(::Test::ReadAll(Configuration::DefaultPath), HasSubstr("Group=\"Lab\""));
    EXPECT_EQ(server->Count(), 0u);
}
} // namespace

namespace
{
TEST(QueryRows, DrivesAndNetworkStatuses)
{
    Types::DriveInfo data;
    data.device = "/dev/sda1";
    data.fileSystemType = "ext4";
    data.mountPoint = "/data";
    data.fileSystemId = 4711;
    data.totalBytes = 500000000000;
    data.freeBytes = 123456789012;
    Types::DriveInfo empty = data;
    empty.mountPoint = "/empty";
    empty.totalBytes = 0;
    empty.freeBytes = 0;
    Types::DriveInfo vast = data;
    vast.totalBytes = vast.freeBytes = std::uint64_t{1} << 62;
    const std::vector<HardDriveRow> drives = HardDriveRows({data, empty, vast});
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].id, "4711");
    EXPECT_EQ(drives[0].description, "/dev/sda1, ext4");
    EXPECT_EQ(drives[0].freeSizeMB, 123457);
    EXPECT_EQ(drives[0].freePercentage, 24);
    EXPECT_EQ(drives[0].totalSize, "500 GB");
    EXPECT_EQ(drives[1].freePercentage, 0) << "no size, no NaN";
    EXPECT_EQ(drives[2].freeSizeMB, std::numeric_limits<int>::max()) << "more megabytes than an int holds";
    EXPECT_EQ(drives[2].freePercentage, 100);

    Types::NetworkAdapter eth;
    eth.name = "eth0";
    eth.type = "eth";
    eth.isUp = true;
    eth.addresses = {{"fe80::1", true, ""}, {"10.0.0.5", false, "255.0.0.0"}};
    Types::NetworkAdapter tun = eth;
    tun.name = "tun0";
    const std::vector<NetworkStatusRow> statuses = NetworkStatusRows({eth, tun}, {{"eth0", 2500, 120}});
    ASSERT_EQ(statuses.size(), 1u) << "an adapter without usage is left out";
    EXPECT_EQ(statuses[0].ipAddresses, "10.0.0.5");
    EXPECT_EQ(statuses[0].status, "Up");
    EXPECT_EQ(statuses[0].downloadPerSecond, "2.50 KB/s");
    EXPECT_EQ(statuses[0].uploadPerSecondValue, 120);
}

TEST_F(QueryCommandUpload, NetworkHistoryByInterfaceName)
{
    ClearMonitoringData();
    RecordNetworkUsage(std::vector<Types::NetworkUsage>{{"lo", 100, 7}});
    RecordNetworkUsage(std::vector<Types::NetworkUsage>{{"lo", 200, 8}});
    const std::string lo = Upload(ns1__Command__GET_USCORENETWORK_USCOREHISTORY, "lo", "SetNetworkHistory");
    EXPECT_THAT(lo, HasSubstr("lo"));
    EXPECT_THAT(lo, HasSubstr(">200<"));
    EXPECT_THAT(lo, HasSubstr(">8<"));

    const std::string unknown =
        Upload(ns1__Command__GET_USCORENETWORK_USCOREHISTORY, std::string(10000, 'x'), "SetNetworkHistory");
    EXPECT_THAT(unknown, Not(HasSubstr(">200<"))) << "an unknown name sends empty lists";
    const std::size_t sent = server->Count("SetNetworkHistory");
    Upload(ns1__Command__GET_USCORENETWORK_USCOREHISTORY, "", "SetNetworkHistory");
    EXPECT_EQ(server->Count("SetNetworkHistory"), sent) << "no name, nothing sent";
    ClearMonitoringData();
}

TEST_F(QueryCommandUpload, CollectorQueriesSendNothingWithoutTheDataSource)
{
    SendLoggedInUsers(nullptr, "computer-1", environment.createConnection);
    SendHardDrives(nullptr, "computer-1", environment.createConnection);
    SendNetworkStatuses(nullptr, "computer-1", environment.createConnection);
    EXPECT_EQ(server->Count(), 0u);
}
} // namespace

namespace
{
utmpx Session(short type, const std::string& user, const std::string& line, const std::string& host,
              pid_t pid)
{
    utmpx record{};
    record.ut_type = type;
    record.ut_pid = pid;
    std::memcpy(record.ut_user, user.data(), std::min(user.size(), sizeof record.ut_user));
    std::memcpy(record.ut_line, line.data(), std::min(line.size(), sizeof record.ut_line));
    std::memcpy(record.ut_host, host.data(), std::min(host.size(), sizeof record.ut_host));
    record.ut_tv.tv_sec = 1700000000;
    return record;
}

// The session table of a fake system, read by the real collector, on its way
// to the server.
TEST_F(QueryCommandUpload, LoggedInUsersFromTheSessionTable)
{
    auto api = std::make_shared<::Test::FakeSystemApiWrapper>();
    api->SetUtmpRecords({Session(USER_PROCESS, "alice", "tty7", ":0", 100),
                         Session(DEAD_PROCESS, "carol", "pts/2", "", 150),
                         Session(USER_PROCESS, "bob", "pts/1", "10.0.0.7", 200)});
    ::Test::FakeUtilFactory factory(std::make_shared<::Test::FakeSystem>());
    factory.makeSystemApiWrapper = [api] { return api->Share(); };
    auto source = std::make_unique<::Test::FakeDataSource>();
    source->os = std::make_unique<Data::OsCollector>(factory);
    ::Test::FakeDataSource* fake = source.get();
    g_dataSource = std::move(source);

    const std::string users = Upload(ns1__Command__GET_USCORELOGGEDINUSERS, std::nullopt, "SetLoggedInUsers");
    EXPECT_THAT(users, HasSubstr("<ns1:computerIdentifier>computer-1</ns1:computerIdentifier>"));
    EXPECT_THAT(users, HasSubstr("<ns1:SessionId>100</ns1:SessionId><ns1:Username>alice - Current "
                                 "Display</ns1:Username><ns1:ClientIPAddress>Local</ns1:ClientIPAddress>"));
    EXPECT_THAT(users, HasSubstr("<ns1:SessionId>200</ns1:SessionId><ns1:Username>bob - pts/1</ns1:Username>"
                                 "<ns1:ClientIPAddress>10.0.0.7</ns1:ClientIPAddress>"));
    EXPECT_THAT(users, HasSubstr("<ns1:ConnectionState>Active</ns1:ConnectionState>"));
    EXPECT_THAT(users, Not(HasSubstr("carol"))) << "a closed session is no user";
    EXPECT_THAT(users, HasSubstr("<ns1:IdleTime>?</ns1:IdleTime>")) << "no terminal to read the idle time of";

    api->SetUtmpRecords({});
    const std::string none = Upload(ns1__Command__GET_USCORELOGGEDINUSERS, std::nullopt, "SetLoggedInUsers");
    EXPECT_THAT(none, Not(HasSubstr("SessionId"))) << "nobody logged in: an empty list";
    EXPECT_EQ(server->Count("SetLoggedInUsers"), 2u);

    fake->running = false;
    Upload(ns1__Command__GET_USCORELOGGEDINUSERS, std::nullopt, "SetLoggedInUsers");
    EXPECT_EQ(server->Count("SetLoggedInUsers"), 2u) << "a stopped data source sends nothing";
    g_dataSource.reset();
}

TEST_F(QueryCommandUpload, InstalledApplicationsFromTheToolsOutput)
{
    struct Case
    {
        std::string name;
        std::vector<std::pair<std::string, ::Test::ProcessRun>> runs;
        bool sent;
        std::vector<std::string> records;
    };
    const std::string garbage("\0\xff\xfe/\x01 \x80\n\x1b[0m", 12);
    const std::vector<Case> cases = {
        {"a listing",
         {{"/usr/bin/apt list --installed",
           {0, ::Test::ReadFixture("util/packages/apt-list-installed.txt")}}},
         true,
         {"<ns1:Name>adduser</ns1:Name><ns1:Version>3.134</ns1:Version><ns1:Publisher/>"
          "<ns1:CanUninstall>false</ns1:CanUninstall>",
          "<ns1:Name>zlib1g</ns1:Name><ns1:Version>1:1.2.13.dfsg-1</ns1:Version>"}},
        {"garbage", {{"/usr/bin/apt list --installed", {0, garbage}}}, true, {}},
        {"both tools fail",
         {{"/usr/bin/apt list --installed", {100, "E: broken\n"}}, {"/usr/bin/dpkg --list", {2, ""}}},
         false,
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        server->ClearRequests();
        auto system = std::make_shared<::Test::FakeSystem>();
        system->SetExecutable("apt", "/usr/bin/apt");
        system->SetExecutable("dpkg", "/usr/bin/dpkg");
        for (const auto& [key, run] : c.runs)
            system->AnswerSequence(key, {run});
        const ::Test::FakeUtilFactory factory(system);
        ::Test::LogCapture log;
        SendInstalledApplications(factory, "computer-1", environment.createConnection);
        const auto sent = server->Requests("SetInstalledApplications");
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (!c.sent)
        {
            EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                        Contains("No application list to send: the package manager gave none"));
            continue;
        }
        if (c.records.empty())
        {
            EXPECT_THAT(sent[0].body, Not(HasSubstr("<ns1:Name>")));
        }
        for (const std::string& record : c.records)
            EXPECT_THAT(sent[0].body, HasSubstr(record));
    }
}

// Keys and identifiers that name nothing, the longest ones included, send
// their empty lists; a missing one sends nothing.
TEST_F(QueryCommandUpload, HistoryKeysThatNameNothing)
{
    const std::string huge(10000, 'k');
    for (const std::string& key : {std::string("nobody"), huge})
    {
        SCOPED_TRACE(key.size());
        const std::string urls = Upload(ns1__Command__GET_USCOREURL_USCORERESPONSE_USCORETIME_USCOREHISTORY,
                                        key, "SetUrlResponseHistory");
        EXPECT_THAT(urls, HasSubstr("<ns1:Key>" + key + "</ns1:Key>"));
        EXPECT_THAT(urls, Not(HasSubstr("<ns1:long>")));
    }

    const ::Test::FakeUtilFactory factory(std::make_shared<::Test::FakeSystem>());
    std::atomic_store(&g_ping, std::make_shared<Monitoring::Ping>(factory));
    for (const std::string& key : {std::string("10.0.0.1_100_1"), huge})
    {
        SCOPED_TRACE(key.size());
        const std::string pings =
            Upload(ns1__Command__GET_USCOREPING_USCORERESPONSE_USCOREHISTORY, key, "SetPingResponseHistory");
        EXPECT_THAT(pings, HasSubstr("<ns1:Identifier>" + key + "</ns1:Identifier>"));
        EXPECT_THAT(pings, Not(HasSubstr("<ns1:long>")));
    }
    const std::size_t sent = server->Count();
    Upload(ns1__Command__GET_USCOREPING_USCORERESPONSE_USCOREHISTORY, "", "none");
    Upload(ns1__Command__GET_USCOREPING_USCORERESPONSE_USCOREHISTORY, std::nullopt, "none");
    EXPECT_EQ(server->Count(), sent) << "no identifier, nothing sent";
}
} // namespace

namespace
{
// 51 passes into a history of 50: the oldest is gone, the rest go out whole,
// oldest first, received as download and sent as upload.
TEST_F(QueryCommandUpload, AFullNetworkHistory)
{
    ClearMonitoringData();
    std::string download = "<ns1:Download>", upload = "<ns1:Upload>";
    for (int pass = 0; pass <= 50; ++pass)
    {
        RecordNetworkUsage(std::vector<Types::NetworkUsage>{{"eth0", 1000u + pass, 0u + pass}});
        if (pass == 0)
            continue;
        download += "<ns1:decimal>" + std::to_string(1000 + pass) + "</ns1:decimal>";
        upload += "<ns1:decimal>" + std::to_string(pass) + "</ns1:decimal>";
    }
    const std::string body =
        Upload(ns1__Command__GET_USCORENETWORK_USCOREHISTORY, "eth0", "SetNetworkHistory");
    EXPECT_THAT(body, HasSubstr(download + "</ns1:Download>"));
    EXPECT_THAT(body, HasSubstr(upload + "</ns1:Upload>"));
    ClearMonitoringData();
}
} // namespace
