// Reporting on its whole road: the real ovik program in the sandbox, its
// stored statistics under /var/ovik/data and the statistics commands of a
// loopback management server.

#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/NetworkReportData.pb.h"
#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "util/Encoding.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace Report = ::ZN::Monitor::Types::Reporting::Data;
using ::Test::Agent;
using ::Test::Log;
using ::Test::LogHas;
using ::Test::WaitFor;
using ::testing::HasSubstr;

struct Command
{
    std::string name;
    std::string arguments;
};

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
    {
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command>";
        if (!command.arguments.empty())
            content += "<ns1:Arguments>" + command.arguments + "</ns1:Arguments>";
        content += "</ns1:Request>";
    }
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

// The module ids of an upload and the decoded bytes of each, in upload order.
// Scanned by hand: the data of a module runs to hundreds of kilobytes.
std::vector<std::pair<int, std::string>> Items(const std::string& body)
{
    std::vector<std::pair<int, std::string>> items;
    const std::string idTag = "<ns1:ModuleId>", dataTag = "<ns1:Data>";
    for (auto at = body.find(idTag); at != std::string::npos; at = body.find(idTag, at))
    {
        at += idTag.size();
        const int id = std::atoi(body.c_str() + at);
        const auto data = body.find(dataTag, at);
        const auto end = data == std::string::npos ? data : body.find('<', data + dataTag.size());
        if (end == std::string::npos)
            break;
        std::string bytes;
        EXPECT_TRUE(
            Util::Base64Decode(bytes, body.substr(data + dataTag.size(), end - data - dataTag.size())));
        items.emplace_back(id, bytes);
    }
    return items;
}

bool HasUpInterface()
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", error))
    {
        const std::string name = entry.path().filename().string();
        if (name == "lo")
            continue;
        if (::Test::ReadAll(entry.path() / "operstate").rfind("up", 0) == 0)
            return true;
    }
    return false;
}

class ReportingEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        ::unsetenv("OVIK_TEST_REPORTING_FIRST_DELAY");
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("GetServerInfoForAccount",
                       ::Test::Reply::Soap(::Test::Reply::Element(
                           "GetServerInfoForAccount",
                           "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                           "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>1"
                           "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
                           "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                           "</ns1:GetServerInfoForAccountResult>")));
        server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }
    void TearDown() override { ::unsetenv("OVIK_TEST_REPORTING_FIRST_DELAY"); }

    void FirstRegistrationCommands(const std::vector<Command>& commands)
    {
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
    }

    // A report runs the machine's package listings, which take long on a busy machine.
    std::vector<std::string> Uploads(const std::string& operation, std::size_t count)
    {
        std::vector<std::string> bodies;
        WaitFor(
            [&]
            {
                bodies.clear();
                for (const auto& request : server->Requests(operation))
                    bodies.push_back(request.body);
                return bodies.size() >= count;
            },
            120s);
        return bodies;
    }

    // A regular account for the user account module; the sandbox's /etc is a
    // throw-away overlay.
    static void AddUser()
    {
        std::ofstream("/etc/passwd", std::ios::app) << "ovik-e2e:x:4242:4242:E2E:/home/ovik-e2e:/bin/sh\n";
    }

    static void Seed()
    {
        fs::create_directory("/var/ovik/data");
        Report::CoreReportData core;
        core.mutable_cpuusage()->set_min(5);
        core.mutable_cpuusage()->set_max(50);
        core.mutable_cpuusage()->set_average(20);
        core.mutable_memorytotal()->set_value(8'000'000'000);
        Report::NetworksUsageData networks;
        networks.add_networks()->set_id("seed0");
        std::string bytes;
        ASSERT_TRUE(core.SerializeToString(&bytes));
        ::Test::WriteAll("/var/ovik/data/stats1.vtr", bytes);
        ASSERT_TRUE(networks.SerializeToString(&bytes));
        ::Test::WriteAll("/var/ovik/data/stats3.vtr", bytes);
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

TEST_F(ReportingEndToEnd, FreshAgentAsksTheServerToComeBackLater)
{
    FirstRegistrationCommands({{"GET_REPORTS_STATISTICS", ""}, {"GET_ALL_STATISTICS", ""}});
    Agent agent;

    const auto reports = Uploads("SetComputerReportStatistics", 1);
    ASSERT_EQ(reports.size(), 1u) << Log();
    EXPECT_THAT(reports[0], HasSubstr("<ns1:Retry>true</ns1:Retry>"));
    EXPECT_THAT(reports[0], HasSubstr("<ns1:RetryAfter>5</ns1:RetryAfter>"));
    EXPECT_TRUE(Items(reports[0]).empty());
    EXPECT_TRUE(LogHas("Get reports statistics came too early after service initialization. Should retry "
                       "after 5 minutes."))
        << Log();

    const auto statistics = Uploads("SetComputerStatistics", 1);
    ASSERT_EQ(statistics.size(), 1u) << Log();
    EXPECT_THAT(statistics[0], HasSubstr("<ns1:ValueType>TOTAL_MEMORY</ns1:ValueType>"));
}

TEST_F(ReportingEndToEnd, StoredStatisticsAreServedAtOnceInModuleOrder)
{
    Seed();
    AddUser();
    FirstRegistrationCommands({{"GET_REPORTS_STATISTICS", ""}, {"GET_REPORTS_STATISTICS", "1.11.8"}});
    Agent agent;

    const auto reports = Uploads("SetComputerReportStatistics", 2);
    ASSERT_EQ(reports.size(), 2u) << Log();
    EXPECT_TRUE(LogHas("Loaded report data stored locally from the previous session")) << Log();
    // The two commands run on threads of their own: tell them apart by content.
    std::vector<std::vector<int>> idLists;
    for (const auto& body : reports)
    {
        EXPECT_THAT(body, HasSubstr("<ns1:Retry>false</ns1:Retry>"));
        std::vector<int> ids;
        for (const auto& [id, bytes] : Items(body))
        {
            ids.push_back(id);
            if (id == 1)
            {
                Report::CoreReportData core;
                ASSERT_TRUE(core.ParseFromString(bytes));
                EXPECT_EQ(core.cpuusage().max(), 50);
            }
        }
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        idLists.push_back(ids);
    }
    std::sort(idLists.begin(), idLists.end(),
              [](const auto& a, const auto& b) { return a.size() < b.size(); });
    // "1.11.8" names modules 1 and 8.
    EXPECT_EQ(idLists[0], (std::vector<int>{1, 8}));
    EXPECT_THAT(idLists[1], ::testing::IsSupersetOf({1, 3, 8}));
}

TEST_F(ReportingEndToEnd, FirstCollectionIsStoredAndSurvivesARestart)
{
    ::setenv("OVIK_TEST_REPORTING_FIRST_DELAY", "15", 1);
    {
        Agent agent;
        ASSERT_TRUE(WaitFor([] { return LogHas("First reporting data collection finished"); }, 120s))
            << Log();
        Report::CoreReportData core;
        ASSERT_TRUE(core.ParseFromString(::Test::ReadAll("/var/ovik/data/stats1.vtr"))) << Log();
        EXPECT_TRUE(core.has_cpuusage());
        EXPECT_GT(core.memorytotal().value(), 0);
        if (HasUpInterface())
        {
            Report::NetworksUsageData networks;
            ASSERT_TRUE(fs::exists("/var/ovik/data/stats3.vtr")) << Log();
            ASSERT_TRUE(networks.ParseFromString(::Test::ReadAll("/var/ovik/data/stats3.vtr")));
            EXPECT_GT(networks.networks_size(), 0);
        }
        struct stat status
        {
        };
        ASSERT_EQ(::stat("/var/ovik/data", &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        agent.Signal(SIGKILL);
        agent.Wait(60s);
    }
    ::unsetenv("OVIK_TEST_REPORTING_FIRST_DELAY");
    FirstRegistrationCommands({{"GET_REPORTS_STATISTICS", "1.1"}});
    Agent again;
    const auto reports = Uploads("SetComputerReportStatistics", 1);
    ASSERT_EQ(reports.size(), 1u) << Log();
    EXPECT_TRUE(LogHas("Loaded report data stored locally from the previous session")) << Log();
    const auto items = Items(reports[0]);
    ASSERT_EQ(items.size(), 1u) << reports[0];
    EXPECT_EQ(items[0].first, 1);
}
TEST_F(ReportingEndToEnd, AssetsWithoutFirmwareTables)
{
    FirstRegistrationCommands({{"GET_ASSETS", ""}});
    Agent agent;
    const auto uploads = Uploads("SetAssets", 1);
    ASSERT_EQ(uploads.size(), 1u) << Log();
    const std::string& body = uploads[0];
    EXPECT_THAT(body, HasSubstr("<ns1:Category>System</ns1:Category><ns1:Name>Name</ns1:Name>"));
    EXPECT_THAT(body, HasSubstr("<ns1:Name>Local Date and Time</ns1:Name>"));
    if (!fs::exists("/sys/firmware/dmi/tables"))
    {
        // The processor data has a fallback in /proc/cpuinfo; the others have none.
        for (const char* warning :
             {"Failed to get SystemData for assets info", "Failed to get BiosData for assets info"})
            EXPECT_TRUE(LogHas(warning)) << warning << "\n" << Log();
        EXPECT_THAT(body, ::testing::Not(HasSubstr("<ns1:Category>BIOS</ns1:Category>")));
    }
}

TEST_F(ReportingEndToEnd, ReportAfterTheFirstCollectionHasEveryModule)
{
    AddUser();
    ::setenv("OVIK_TEST_REPORTING_FIRST_DELAY", "15", 1);
    Agent agent;
    ASSERT_TRUE(WaitFor([] { return LogHas("First reporting data collection finished"); }, 120s)) << Log();
    server->Answer("RegisterOnline", Answer("RegisterOnline", {{"GET_REPORTS_STATISTICS", ""}}));
    const auto reports = Uploads("SetComputerReportStatistics", 1);
    ASSERT_GE(reports.size(), 1u) << Log();
    server->Answer("RegisterOnline", Answer("RegisterOnline", {}));

    std::vector<int> ids;
    for (const auto& [id, bytes] : Items(reports[0]))
        ids.push_back(id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_THAT(ids, ::testing::IsSupersetOf({1, 2, 4, 5, 6, 8})) << Log();
    EXPECT_THAT(ids, ::testing::Not(::testing::Contains(7)));
}
// A package tool that hangs (a held lock) holds one report, not the short
// lane: the repeats wait without a place, other short commands are answered,
// and the tool's group is ended at its time bound.
TEST_F(ReportingEndToEnd, HangingPackageToolHoldsNeitherTheShortLaneNorItsReportForEver)
{
    ::Test::TempDir tools;
    const fs::path hang = tools / "hang", hung = tools / "hung";
    for (const char* name : {"apt", "dpkg"})
    {
        ::Test::WriteAll(tools / name, "#!/bin/sh\nif [ -e " + hang.string() + " ]; then echo $$ >> " +
                                           hung.string() + "; exec sleep 600; fi\nexit 0\n");
        fs::permissions(tools / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (tools.Path().string() + ":" + path).c_str(), 1);
    ::setenv("OVIK_TEST_REPORTING_FIRST_DELAY", "15", 1);
    std::optional<Agent> agent;
    agent.emplace(std::vector<std::string>{"--no-daemonize"},
                  std::vector<std::string>{"OVIK_TEST_PACKAGE_TOOL_SECONDS=30"});
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(WaitFor([] { return LogHas("First reporting data collection finished"); }, 120s)) << Log();

    ::Test::WriteAll(hang, "");
    server->ClearRequests();
    std::vector<Command> commands(16, {"GET_REPORTS_STATISTICS", ""});
    commands.push_back({"GET_PROCESSES", ""});
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    // Answered while the first report still waits for its tool.
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetProcesses") > 0; }, 120s)) << Log();
    EXPECT_EQ(server->Count("SetComputerReportStatistics"), 0u);

    pid_t tool = 0;
    ASSERT_TRUE(WaitFor([&] { return std::ifstream(hung) >> tool && tool > 1; }, 60s)) << Log();
    EXPECT_TRUE(WaitFor([&] { return ::Test::OwnProcessGone(tool); }, 120s)) << Log();
    EXPECT_TRUE(LogHas("ran longer than 30 s; its process group is ended")) << Log();

    // The collection goes on and calls the tool again, which hangs as long
    // as the marker is there. The agent is ended meanwhile, and no call
    // outlives it.
    const auto calls = [&]
    {
        std::vector<pid_t> found;
        std::ifstream in(hung);
        for (pid_t call = 0; in >> call;)
            found.push_back(call);
        return found;
    };
    EXPECT_TRUE(WaitFor([&] { return calls().size() > 1; }, 60s)) << Log();
    agent.reset();
    fs::remove(hang);
    for (const pid_t call : calls())
        EXPECT_TRUE(WaitFor([&] { return ::Test::OwnProcessGone(call); }, 10s)) << "tool " << call;
}
} // namespace
