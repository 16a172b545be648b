// The query commands on their whole road: the real ovik program, started as
// root in the sandbox, gets them from the loopback management server and
// answers with the server's Set operations from its collectors, its collection
// passes and its watchers' results over loopback targets.

#include "monitoring/TargetWatchers.h"
#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/monitoring/ProbeTargets.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The texts of every element of that name, in body order.
std::vector<std::string> Elements(const std::string& body, const std::string& name)
{
    std::vector<std::string> texts;
    const std::string open = "<ns1:" + name + ">", close = "</ns1:" + name + ">";
    for (auto at = body.find(open); at != std::string::npos; at = body.find(open, at))
    {
        at += open.size();
        const auto end = body.find(close, at);
        if (end == std::string::npos)
            break;
        texts.push_back(body.substr(at, end - at));
    }
    return texts;
}

std::string Element(const std::string& body, const std::string& name)
{
    const auto texts = Elements(body, name);
    return texts.empty() ? "<absent>" : texts.front();
}

// How many times the part stands in the text.
std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The interfaces that are up, loopback aside: the ones with traffic rates.
std::vector<std::string> UpInterfaces()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", error))
    {
        const std::string name = entry.path().filename().string();
        const long flags = std::strtol(::Test::ReadAll(entry.path() / "flags").c_str(), nullptr, 16);
        // IFF_UP without IFF_LOOPBACK and IFF_POINTOPOINT.
        if ((flags & 0x1) != 0 && (flags & 0x18) == 0)
            names.push_back(name);
    }
    return names;
}

bool RootIsOnADisk()
{
    const std::string mounts = ::Test::ReadAll("/proc/self/mounts");
    for (const std::string type : {"ext4", "ext3", "xfs", "btrfs"})
        if (mounts.find(" / " + type + " ") != std::string::npos)
            return true;
    return false;
}

// The installed version of a package, from dpkg's own table.
std::string DpkgVersion(const std::string& package)
{
    const std::string status = ::Test::ReadAll("/var/lib/dpkg/status");
    const auto stanza = status.find("Package: " + package + "\n");
    if (stanza == std::string::npos)
        return {};
    const auto end = status.find("\n\n", stanza);
    const auto version = status.find("\nVersion: ", stanza);
    if (version == std::string::npos || version > end)
        return {};
    const auto from = version + 10;
    return status.substr(from, status.find('\n', from) - from);
}

class QueryCommandsEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        ::Test::AnswerServerInfo(*server);
        AnswerEveryRegistration({});
    }

    void WriteConfig(const std::string& fileBrowsing, const std::string& monitoring)
    {
        std::string config = ::Test::AgentConfigText(server->Address());
        config.replace(config.find("<FileBrowsing Enabled=\"false\"/>"), 30,
                       "<FileBrowsing Enabled=\"" + fileBrowsing + "\"/>");
        config.replace(config.find("</config>"), 9, monitoring + "</config>");
        ::Test::WriteAgentConfig(config);
    }

    void AnswerEveryRegistration(const std::vector<::Test::AgentCommand>& commands)
    {
        server->Answer("RegisterOnline", ::Test::AgentCommandsAnswer("RegisterOnline", commands));
        server->Answer("RegisterLinuxComputer",
                       ::Test::AgentCommandsAnswer("RegisterLinuxComputer", commands));
    }

    std::string Upload(const std::string& operation)
    {
        std::string body;
        WaitFor(
            [&]
            {
                const auto requests = server->Requests(operation);
                if (!requests.empty())
                    body = requests.front().body;
                return !body.empty();
            },
            60s);
        return body;
    }

    // The latest upload of the operation that satisfies the check.
    std::string UploadWhere(const std::string& operation,
                            const std::function<bool(const std::string&)>& check)
    {
        std::string found;
        WaitFor(
            [&]
            {
                for (const auto& request : server->Requests(operation))
                    if (check(request.body))
                        found = request.body;
                return !found.empty();
            },
            60s);
        return found;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};
} // namespace

// The collector queries answer once each; the group change afterwards rewrites
// config.xml and sends nothing.
TEST_F(QueryCommandsEndToEnd, CollectorQueriesAndTheGroupChange)
{
    // Nobody is logged in to the sandbox, whatever the machine's own session
    // table says: an empty table is bound over it for this namespace.
    if (fs::exists("/run/utmp"))
    {
        ::Test::WriteAll("/etc/ovik/empty-utmp", "");
        ASSERT_EQ(mount("/etc/ovik/empty-utmp", "/run/utmp", nullptr, MS_BIND, nullptr), 0);
    }
    WriteConfig("true", "");
    server->AnswerOnce(
        "RegisterLinuxComputer",
        ::Test::AgentCommandsAnswer("RegisterLinuxComputer", {{"GET_LOGGEDINUSERS", {}},
                                                              {"GET_HARDDRIVES", {}},
                                                              {"GET_SYSTEM_FIELDS", {}},
                                                              {"GET_INSTALLED_APPLICATIONS", {}}}));
    Agent agent;

    const std::string users = Upload("SetLoggedInUsers");
    ASSERT_FALSE(users.empty()) << Log();
    EXPECT_THAT(users, HasSubstr("<ns1:computerIdentifier>"));
    EXPECT_THAT(Elements(users, "SessionId"), IsEmpty()) << users;

    const std::string drives = Upload("SetHardDrives");
    ASSERT_FALSE(drives.empty()) << Log();
    EXPECT_EQ(Element(drives, "FileBrowsingEnabled"), "true") << "from config.xml";
    EXPECT_EQ(Element(drives, "EmailEnabled"), "false");
    // A machine whose root is a disk file system lists it; an overlay root
    // (a container) may leave no drive at all.
    if (RootIsOnADisk())
    {
        EXPECT_THAT(Elements(drives, "Name"), Contains("/")) << drives;
    }
    const auto percentages = Elements(drives, "FreePercentage");
    EXPECT_EQ(Elements(drives, "TotalSize").size(), percentages.size());
    for (const auto& percentage : percentages)
        EXPECT_TRUE(std::atoi(percentage.c_str()) >= 0 && std::atoi(percentage.c_str()) <= 100) << percentage;
    EXPECT_THAT(Elements(drives, "TotalSizeBytes"), Each(std::string("0")));
    EXPECT_THAT(Elements(drives, "SizeWarning"), Each(std::string("false")));
    EXPECT_THAT(Elements(drives, "TotalSize"), Each(AllOf(Not(IsEmpty()), HasSubstr("B"))));

    const std::string fields = Upload("SetAdaptedSystemFields");
    ASSERT_FALSE(fields.empty()) << Log();
    // The reboot state and the assets are always there; the hash is logged.
    EXPECT_THAT(Elements(fields, "FieldType"), AllOf(Contains("2"), Contains("4"))) << fields;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_THAT(fields, AllOf(HasSubstr("DeviceName"), HasSubstr(host))) << fields;
    EXPECT_TRUE(::Test::LogHas("Sending system fields data with hash "));

    const std::string applications = Upload("SetInstalledApplications");
    ASSERT_FALSE(applications.empty()) << Log();
    const std::string version = DpkgVersion("dpkg");
    ASSERT_FALSE(version.empty()) << "a Debian machine has dpkg";
    // The listing runs to a hundred kilobytes: a failure shows the record's neighbourhood.
    const std::string record = "<ns1:Name>dpkg</ns1:Name><ns1:Version>" + version +
                               "</ns1:Version><ns1:Publisher/><ns1:CanUninstall>false</ns1:CanUninstall>";
    const auto dpkg = applications.find("<ns1:Name>dpkg</ns1:Name>");
    EXPECT_NE(applications.find(record), std::string::npos)
        << (dpkg == std::string::npos ? "no dpkg record" : applications.substr(dpkg, 200));
    EXPECT_GT(Elements(applications, "Name").size(), 50u);

    // Once everything above is in, the group change alone.
    server->ClearRequests();
    server->AnswerOnce("RegisterOnline",
                       ::Test::AgentCommandsAnswer("RegisterOnline", {{"CHANGE_GROUP", "Lab"}}));
    server->AnswerOnce("RegisterLinuxComputer",
                       ::Test::AgentCommandsAnswer("RegisterLinuxComputer", {{"CHANGE_GROUP", "Lab"}}));
    ASSERT_TRUE(WaitFor(
        [] { return ::Test::ReadAll(::Test::AgentConfigFile).find("Group=\"Lab\"") != std::string::npos; },
        60s))
        << ::Test::ReadAll(::Test::AgentConfigFile);
    // Two more cycles: time for an upload that should not come.
    const std::size_t seen = server->Count();
    ASSERT_TRUE(server->WaitForRequests(seen + 2, 60s));
    for (const auto& request : server->Requests())
        EXPECT_THAT(request.operation, Not(HasSubstr("Set"))) << "the group change uploads nothing";
    EXPECT_TRUE(::Test::LogHas("Change group name to: Lab"));
}

// The data of collection passes and watcher runs over one loopback target
// each: the commands are asked again at every registration until an upload
// shows what the passes and runs measured.
TEST_F(QueryCommandsEndToEnd, HistoriesAndMonitoringResults)
{
    ProbeTargets::TcpListener port;
    ::Test::LoopbackServer site;
    site.SetFallback([](const ::Test::RecordedRequest&)
                     { return ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    ::Test::LoopbackServer tls(::Test::LoopbackServer::Https, ::Test::TestPki::Get().fiveDaysLeft);
    const std::string url = "http://127.0.0.1:" + std::to_string(site.Port()) + "/x";
    const std::string siteKey = "shop_" + url + "_GET";
    const std::string pingKey = "127.0.0.1_100_1";
    WriteConfig(
        "false",
        "<Network><Ping Enabled=\"true\" Server=\"127.0.0.1\"/><MonitoredPorts><Port Enabled=\"true\" "
        "Number=\"" +
            std::to_string(port.Port()) +
            "\" Type=\"TCP\" Name=\"db\"/></MonitoredPorts></Network>"
            "<Web><Certificates><Certificate Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
            std::to_string(tls.Port()) + "\"/></Certificates><WebSites><WebSite Enabled=\"true\" Url=\"" +
            url +
            "\" Type=\"GET\" Name=\"shop\"/></WebSites></Web>"
            "<Notifications><PingResponses><PingResponse Enabled=\"true\" Address=\"127.0.0.1\" "
            "Alias=\"loop\" Milliseconds=\"100\" Minutes=\"1\"/></PingResponses></Notifications>");
    Agent agent;
    // A few collection passes first: the third has begun once the log says so.
    ASSERT_TRUE(WaitFor([] { return Occurrences(Log(), "Start collect data: ") >= 3; }, 60s)) << Log();

    const std::vector<std::string> up = UpInterfaces();
    std::vector<::Test::AgentCommand> commands = {{"GET_NETWORKSTATUS", {}},
                                                  {"GET_NETWORK_HISTORY", "lo"},
                                                  {"GET_CPU_HISTORY", {}},
                                                  {"GET_MEMORY_HISTORY", {}},
                                                  {"GET_PING_HISTORY", {}},
                                                  {"GET_PING_RESPONSES", {}},
                                                  {"GET_PING_RESPONSE_HISTORY", pingKey},
                                                  {"GET_PORT_STATUS", {}},
                                                  {"GET_URLS", {}},
                                                  {"GET_URL_RESPONSE_TIME_HISTORY", siteKey},
                                                  {"GET_SSL_CERTIFICATES", {}}};
    if (!up.empty())
        commands.push_back({"GET_NETWORK_HISTORY", up.front()});
    AnswerEveryRegistration(commands);

    // The interfaces with rates need two samples of the network collector.
    const std::string statuses = UploadWhere("SetNetworkStatuses", [&](const std::string& body)
                                             { return up.empty() || !Elements(body, "Id").empty(); });
    ASSERT_FALSE(statuses.empty()) << Log();
    for (const std::string& id : Elements(statuses, "Id"))
        EXPECT_THAT(up, Contains(id)) << "only interfaces that are up and not loopback: " << statuses;
    EXPECT_THAT(Elements(statuses, "Status"), Each(std::string("Up")));
    EXPECT_THAT(Elements(statuses, "DownloadPerSecond"), Each(HasSubstr("/s")));

    // No rates are kept for the loopback interface: two empty lists.
    const std::string lo = UploadWhere("SetNetworkHistory", [](const std::string& body)
                                       { return Element(body, "NetworkInterfaceId") == "lo"; });
    ASSERT_FALSE(lo.empty()) << Log();
    EXPECT_THAT(Elements(lo, "decimal"), IsEmpty()) << lo;
    if (!up.empty())
    {
        const std::string rates = UploadWhere("SetNetworkHistory",
                                              [&](const std::string& body) {
                                                  return Element(body, "NetworkInterfaceId") == up.front() &&
                                                         !Elements(body, "decimal").empty();
                                              });
        EXPECT_FALSE(rates.empty()) << "the rates of " << up.front();
    }

    // Whole percentages of the passes so far.
    for (const std::string operation : {"SetCPUHistory", "SetMemoryHistory"})
    {
        const std::string history =
            UploadWhere(operation, [](const std::string& body) { return Elements(body, "int").size() >= 2; });
        ASSERT_FALSE(history.empty()) << operation << Log();
        for (const auto& value : Elements(history, "int"))
            EXPECT_TRUE(std::atoi(value.c_str()) >= 0 && std::atoi(value.c_str()) <= 100)
                << operation << value;
    }

    // The ping watcher's round trips to the policy's ping server; the server
    // knows no per-host histories, so the one host goes alone.
    const std::string pings = UploadWhere("SetPingHistory", [](const std::string& body)
                                          { return !Elements(body, "long").empty(); });
    ASSERT_FALSE(pings.empty()) << Log();
    EXPECT_EQ(Element(pings, "Address"), "127.0.0.1");
    EXPECT_THAT(Elements(pings, "long"), Each(Not(HasSubstr("-"))));

    // The alerts thread pings the ping-response targets: the loopback target
    // is measured once it has had its first turn.
    const std::string responses = UploadWhere("SetPingResponses", [](const std::string& body)
                                              { return body.find(" ms<") != std::string::npos; });
    ASSERT_FALSE(responses.empty()) << Log();
    EXPECT_EQ(Element(responses, "Identifier"), pingKey);
    EXPECT_EQ(Element(responses, "Address"), "127.0.0.1");
    EXPECT_EQ(Element(responses, "Name"), "loop");
    EXPECT_THAT(Element(responses, "LastResultText"), EndsWith(" ms"));
    const std::string responseHistory = Upload("SetPingResponseHistory");
    ASSERT_FALSE(responseHistory.empty()) << Log();
    EXPECT_EQ(Element(responseHistory, "Identifier"), pingKey);

    const std::string ports = UploadWhere("SetPortStatuses", [](const std::string& body)
                                          { return !Elements(body, "Number").empty(); });
    ASSERT_FALSE(ports.empty()) << Log();
    EXPECT_EQ(Element(ports, "Number"), std::to_string(port.Port()));
    EXPECT_EQ(Element(ports, "Name"), "db");
    EXPECT_EQ(Element(ports, "Status"), "OPENED");
    EXPECT_EQ(Element(ports, "LocalComputer"), "true");

    const std::string urls =
        UploadWhere("SetUrls", [](const std::string& body) { return !Elements(body, "Key").empty(); });
    ASSERT_FALSE(urls.empty()) << Log();
    EXPECT_EQ(Element(urls, "Key"), siteKey);
    EXPECT_EQ(Element(urls, "Status"), "SUCCESS");
    EXPECT_EQ(Element(urls, "ResponseCode"), "200");
    EXPECT_THAT(Element(urls, "StatusString"), HasSubstr("ms response time"));
    const std::string times = UploadWhere("SetUrlResponseHistory", [](const std::string& body)
                                          { return !Elements(body, "long").empty(); });
    ASSERT_FALSE(times.empty()) << Log();
    EXPECT_EQ(Element(times, "Key"), siteKey);

    const std::string certificates = UploadWhere("SetSSLCertificates", [](const std::string& body)
                                                 { return !Elements(body, "ServerName").empty(); });
    ASSERT_FALSE(certificates.empty()) << Log();
    EXPECT_EQ(Element(certificates, "ServerName"), "127.0.0.1");
    EXPECT_EQ(Element(certificates, "Port"), std::to_string(tls.Port()));
    EXPECT_EQ(Element(certificates, "Status"), "VALID");
    EXPECT_EQ(Element(certificates, "StatusString"), "Valid, expires in 5 days");

    AnswerEveryRegistration({});
}

// The certificate watcher checks a monitored site against the system's
// authorities as their files hold them at each check: an authority cut from
// the bundle makes the next check, the watcher's gap after the first, say
// that the site's certificate is untrusted, and the server hears it. The
// management server's own authority stays: the site's is another one.
TEST_F(QueryCommandsEndToEnd, AnAuthorityCutFromTheBundleIsUntrustedAtTheWatchersNextCheck)
{
    const std::string& authority = ::Test::TestPki::Get().untrustedCaPem;
    ASSERT_TRUE(::Test::SetAuthorityTrustedInSandbox(authority, true));
    ::Test::LoopbackServer site(::Test::LoopbackServer::Https, ::Test::TestPki::Get().unknownCa);
    WriteConfig("false", "<Web><Certificates><Certificate Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" +
                             std::to_string(site.Port()) + "\"/></Certificates></Web>");
    // The watcher's checks of the site, one line each in the debug log.
    const auto checks = [] { return Occurrences(Log(), "Check SSL certificate: url: 127.0.0.1,"); };
    const auto hasRecord = [](const std::string& body) { return !Elements(body, "ServerName").empty(); };
    AnswerEveryRegistration({{"GET_SSL_CERTIFICATES", {}}});
    Agent agent;

    // The first collection pass starts the watcher at once.
    const std::string first = UploadWhere("SetSSLCertificates", hasRecord);
    ASSERT_FALSE(first.empty()) << Log();
    EXPECT_EQ(Element(first, "Status"), "VALID") << first;
    EXPECT_THAT(Element(first, "StatusString"), StartsWith("Valid, expires in ")) << first;

    // Cut while the watcher waits out its gap; nothing is asked meanwhile.
    AnswerEveryRegistration({});
    const std::size_t before = checks();
    ASSERT_TRUE(::Test::SetAuthorityTrustedInSandbox(authority, false));
    // The next check comes at the first collection pass once the gap since the
    // last one's end has passed (the passes come seconds apart). The log is
    // looked at once a second: the wait costs next to nothing.
    const auto gap = std::chrono::seconds(static_cast<long>(CertificateWatcherGapSeconds));
    ASSERT_TRUE(::Test::WaitUntil([&] { return checks() > before; }, ::Test::AgentWait(gap + 60s), 1s))
        << Log();
    server->ClearRequests();
    AnswerEveryRegistration({{"GET_SSL_CERTIFICATES", {}}});
    // An upload read a moment before the check's results were swapped in
    // may still show the first check's.
    const std::string next = UploadWhere("SetSSLCertificates", [](const std::string& body)
                                         { return Element(body, "Status") == "WARNING"; });
    ASSERT_FALSE(next.empty()) << "the uploads after the check said: "
                               << Element(UploadWhere("SetSSLCertificates", hasRecord), "StatusString")
                               << "\n"
                               << Log();
    EXPECT_EQ(checks(), before + 1) << "the check right after the cut";
    EXPECT_EQ(Element(next, "ServerName"), "127.0.0.1");
    EXPECT_THAT(Element(next, "StatusString"), StartsWith("Identity not verified, expires in ")) << next;
    AnswerEveryRegistration({});
}
