// The stop against work that waits long on something outside: the real ovik
// program in the sandbox, stopped by SIGINT and by SIGTERM while a report
// query waits for a package manager that hangs, or while a certificate probe
// waits for a peer that never answers. The agent must end promptly, leave
// nothing running and keep its files whole.

#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/NetworkReportData.pb.h"
#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace Report = ::ZN::Monitor::Types::Reporting::Data;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;



::Test::Reply Answer(const std::string& operation, const std::string& requests = {})
{
    return ::Test::Reply::Soap(::Test::Reply::Element(
        operation, "<ns1:" + operation + "Result>" + requests + "</ns1:" + operation + "Result>"));
}

std::string Request(const std::string& command)
{
    return "<ns1:Request><ns1:Command>" + command + "</ns1:Command></ns1:Request>";
}

// A TCP port that takes connections into its backlog and never accepts or
// answers them: a TLS handshake with it waits for its whole time-out.
class SilentListener
{
  public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int Port() const { return m_port; }
    // A connection waits in the backlog: a probe has connected.
    bool Connected() const
    {
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }

  private:
    int m_fd = -1;
    int m_port = 0;
};

enum class Work
{
    ReportQuery,
    CertificateProbe,
};

struct Row
{
    const char* name;
    Work work;
    int signal;
};

class StopWaitsEndToEnd : public ::testing::TestWithParam<Row>
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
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
        server->Answer("RegisterOnline", Answer("RegisterOnline"));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer"));
    }

    void TearDown() override
    {
        // Whatever a failed row left of the agent's group.
        if (group > 0)
            ::Test::SignalOwnGroup(group, SIGKILL);
    }

    void WriteConfig(const std::string& more = {})
    {
        std::string config = ::Test::AgentConfigText(server->Address());
        config.replace(config.find("</config>"), 9, more + "</config>\n");
        ::Test::WriteAgentConfig(config);
    }

    // Stored statistics, so that the reporting service answers at once
    // instead of asking the server to come back later.
    static void SeedReportData()
    {
        fs::create_directories("/var/ovik/data");
        Report::CoreReportData core;
        core.mutable_cpuusage()->set_average(20);
        Report::NetworksUsageData networks;
        networks.add_networks()->set_id("seed0");
        std::string bytes;
        ASSERT_TRUE(core.SerializeToString(&bytes));
        ::Test::WriteAll("/var/ovik/data/stats1.vtr", bytes);
        ASSERT_TRUE(networks.SerializeToString(&bytes));
        ::Test::WriteAll("/var/ovik/data/stats3.vtr", bytes);
    }

    // A package manager first on the search path that notes its call and hangs.
    void InstallHangingApt() const
    {
        fs::create_directories(tools / "bin");
        ::Test::WriteAll(tools / "bin/apt",
                         "#!/bin/sh\necho \"$*\" >> '" + (tools / "calls").string() + "'\nsleep 600\n");
        fs::permissions(tools / "bin/apt", fs::perms::owner_all);
    }

    // The report's first module asks for the available updates.
    bool AptRan() const { return ::Test::ReadAll(tools / "calls").find("list") != std::string::npos; }

    static bool GroupGone(pid_t group) { return ::Test::OwnGroupGone(group); }

    void ExpectFilesWhole() const
    {
        const std::string config = ::Test::ReadAll(::Test::AgentConfigFile);
        EXPECT_NE(config.find("</config>"), std::string::npos) << config;
        EXPECT_NE(config.find(server->Address()), std::string::npos) << config;
        if (fs::exists("/etc/ovik/agent.db"))
        {
            EXPECT_EQ(::Test::ReadAll("/etc/ovik/agent.db").rfind("SQLite format 3", 0), 0u);
        }
        if (fs::exists("/var/ovik/data/stats1.vtr"))
        {
            Report::CoreReportData core;
            EXPECT_TRUE(core.ParseFromString(::Test::ReadAll("/var/ovik/data/stats1.vtr")));
        }
        if (fs::exists("/var/ovik/data/stats3.vtr"))
        {
            Report::NetworksUsageData networks;
            EXPECT_TRUE(networks.ParseFromString(::Test::ReadAll("/var/ovik/data/stats3.vtr")));
        }
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir tools;
    pid_t group = -1;
};

TEST_P(StopWaitsEndToEnd, TheStopEndsTheAgentPromptlyAndLeavesNothingRunning)
{
    const Row row = GetParam();
    // As on a real host, whose init reaps orphans at once.
    if (::Test::RanInOwnPidNamespace())
        return;
    SilentListener silent;
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::unique_ptr<Agent> agent;
    if (row.work == Work::ReportQuery)
    {
        SeedReportData();
        InstallHangingApt();
        WriteConfig();
        // Twice in one answer: the second query waits behind the first.
        server->AnswerOnce("RegisterLinuxComputer",
                           Answer("RegisterLinuxComputer",
                                  Request("GET_REPORTS_STATISTICS") + Request("GET_REPORTS_STATISTICS")));
        ::setenv("PATH", ((tools / "bin").string() + ":" + path).c_str(), 1);
        agent = std::make_unique<Agent>();
        ::setenv("PATH", path.c_str(), 1);
        group = agent->Pid();
        ASSERT_TRUE(WaitFor([&] { return AptRan(); }, 120s)) << Log();
        // The query is well inside its wait.
        std::this_thread::sleep_for(2s);
    }
    else
    {
        ASSERT_GT(silent.Port(), 0);
        const std::string port = std::to_string(silent.Port());
        WriteConfig("<Web><Certificates><Certificate Enabled=\"true\" Server=\"127.0.0.1\" Port=\"" + port +
                    "\"/></Certificates></Web>\n<Notifications><SSLCertificateExpiration Enabled=\"true\" "
                    "Days=\"30\"/></Notifications>\n");
        agent = std::make_unique<Agent>();
        group = agent->Pid();
        ASSERT_TRUE(WaitFor([&] { return silent.Connected(); }, 120s)) << Log();
        std::this_thread::sleep_for(1s);
    }

    agent->Signal(row.signal);
    const auto stopped = std::chrono::steady_clock::now();
    const std::optional<int> code = agent->Wait(60s);
    ASSERT_TRUE(code.has_value()) << Log();
    const long long milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(agent->EndedAt() - stopped).count();
    EXPECT_TRUE(::Test::StoppedInTime(milliseconds)) << Log();
    // For bench/daemon/stop-time.sh.
    std::cout << "stop time: " << milliseconds << " ms" << std::endl;
    EXPECT_EQ(*code, 0) << Log();
    EXPECT_TRUE(WaitFor([&] { return GroupGone(group); }, 60s)) << "a process of the agent is left";
    ExpectFilesWhole();
}

INSTANTIATE_TEST_SUITE_P(Rows, StopWaitsEndToEnd,
                         ::testing::Values(Row{"ReportQueryInt", Work::ReportQuery, SIGINT},
                                           Row{"ReportQueryTerm", Work::ReportQuery, SIGTERM},
                                           Row{"CertificateProbeInt", Work::CertificateProbe, SIGINT},
                                           Row{"CertificateProbeTerm", Work::CertificateProbe, SIGTERM}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
} // namespace
