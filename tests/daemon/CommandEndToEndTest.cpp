// Commands on their whole road: the real ovik program, started as root in the
// sandbox, receives them in a registration answer of the loopback management
// server and answers on the wire.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;


// A registration answer that carries these commands (by enumeration name).
::Test::Reply Answer(const std::string& operation, const std::vector<std::string>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
        content += "<ns1:Request><ns1:Command>" + command + "</ns1:Command></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

class CommandEndToEnd : public ::testing::Test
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
        server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    // The first full registration answers with these commands; later ones with none.
    void FirstRegistrationCommands(const std::vector<std::string>& commands)
    {
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
    }

    std::string ComputerId() const
    {
        std::smatch match;
        const std::string text = ::Test::ReadAll("/var/ovik/ovik.id");
        return std::regex_search(text, match, std::regex("[0-9A-Fa-f-]{36}")) ? match.str() : std::string();
    }

    std::optional<std::string> Upload(const std::string& operation, std::chrono::milliseconds timeout)
    {
        std::optional<std::string> body;
        WaitFor(
            [&]
            {
                const auto requests = server->Requests(operation);
                if (!requests.empty())
                    body = requests.front().body;
                return body.has_value();
            },
            timeout);
        return body;
    }

    // A SysV script whose status says it runs.
    static void InstallInitScript()
    {
        const fs::path script = "/etc/init.d/ovik-e2e-service";
        ::Test::WriteAll(script, "#!/bin/sh\ncase \"$1\" in\n  status) echo running; exit 0 ;;\nesac\n");
        chmod(script.c_str(), 0755);
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};
} // namespace

TEST_F(CommandEndToEnd, GetProcessesSendsTheAgentItself)
{
    FirstRegistrationCommands({"GET_PROCESSES"});
    Agent agent;

    const auto body = Upload("SetProcesses", 60s);
    ASSERT_TRUE(body) << Log();

    const std::string log = Log();
    const auto received = log.find("Received 1 command(s).");
    ASSERT_NE(received, std::string::npos) << log;
    EXPECT_NE(log.find("Received request Get processes - debug", received), std::string::npos) << log;
    EXPECT_NE(body->find("<ns1:computerIdentifier>" + ComputerId() + "</ns1:computerIdentifier>"),
              std::string::npos);
    // The agent's own entry, with its program as the executable.
    const std::string self = "<ns1:Id>" + std::to_string(agent.Pid()) + "</ns1:Id><ns1:Name>ovik</ns1:Name>" +
                             "<ns1:Description>" + agent.Program() + " --no-daemonize</ns1:Description>";
    EXPECT_NE(body->find(self), std::string::npos) << *body;
    const std::string folder = fs::path(agent.Program()).parent_path().string() + "/";
    EXPECT_NE(body->find("<ns1:FileName>ovik</ns1:FileName><ns1:FilePath>" + folder + "</ns1:FilePath>"),
              std::string::npos);
}

// No systemd runs here, so the SysV scripts are the services, the one this
// test installs among them.
TEST_F(CommandEndToEnd, AllServicesListTheInitScripts)
{
    InstallInitScript();
    FirstRegistrationCommands({"GET_ALL_SERVICES"});
    Agent agent;

    const auto body = Upload("SetAllServices", 60s);
    ASSERT_TRUE(body) << Log();
    EXPECT_NE(
        body->find("<ns1:Name>ovik-e2e-service</ns1:Name><ns1:DisplayName>ovik-e2e-service</ns1:DisplayName>"
                   "<ns1:Status>Running</ns1:Status>"),
        std::string::npos)
        << *body;
}

// The monitor's first pass may end after the first command arrived, so every
// registration asks again until an upload shows the pass's result.
TEST_F(CommandEndToEnd, MonitoredServicesReportTheConfiguredOnes)
{
    InstallInitScript();
    const std::string program = ::Test::AgentProgram().string();
    std::string config = ::Test::ReadAll(::Test::AgentConfigFile);
    config = std::regex_replace(
        config, std::regex("</config>"),
        "<MonitoredServices>"
        "<Service Enabled=\"true\" Name=\"ovik-e2e-service\" DisplayName=\"E2E service\" IsDaemon=\"true\" "
        "CanBeStopped=\"true\" DaemonType=\"sysvinit\"/>"
        "<Service Enabled=\"true\" Name=\"ovik\" DisplayName=\"The agent\" IsDaemon=\"false\" Path=\"" +
            program +
            "\" CanBeStopped=\"false\"/>"
            "<Service Enabled=\"true\" Name=\"ovik-e2e-absent\" IsDaemon=\"true\" CanBeStopped=\"true\" "
            "DaemonType=\"sysvinit\"/>"
            "</MonitoredServices></config>");
    ::Test::WriteAll(::Test::AgentConfigFile, config);
    server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {"GET_SERVICES"}));
    server->Answer("RegisterOnline", Answer("RegisterOnline", {"GET_SERVICES"}));
    Agent agent;

    const std::string script =
        "<ns1:Name>ovik-e2e-service</ns1:Name><ns1:DisplayName>E2E service</ns1:DisplayName>"
        "<ns1:Status>Running</ns1:Status><ns1:CanStop>true</ns1:CanStop>";
    std::string body;
    const bool reported = WaitFor(
        [&]
        {
            for (const auto& request : server->Requests("SetServices"))
                if (request.body.find(script) != std::string::npos)
                {
                    body = request.body;
                    return true;
                }
            return false;
        },
        60s);
    ASSERT_TRUE(reported) << Log();

    // The agent finds itself by its process name, one record per process.
    EXPECT_NE(
        body.find("<ns1:Name>" + program + " (" + std::to_string(agent.Pid()) +
                  ")</ns1:Name><ns1:DisplayName>The agent</ns1:DisplayName><ns1:Status>Running</ns1:Status>"
                  "<ns1:CanStop>false</ns1:CanStop>"),
        std::string::npos)
        << body;
    // A configured daemon that is not installed is left out.
    EXPECT_EQ(body.find("ovik-e2e-absent"), std::string::npos) << body;
    EXPECT_NE(body.find("<ns1:computerIdentifier>" + ComputerId() + "</ns1:computerIdentifier>"),
              std::string::npos);
    EXPECT_NE(Log().find("Checking service The agent status: running with pid(s): "), std::string::npos);
}

TEST_F(CommandEndToEnd, StopMonitoringEndsTheAgent)
{
    FirstRegistrationCommands({"STOP_MONITORING_SERVICE", "GET_PROCESSES"});
    Agent agent;

    ASSERT_EQ(agent.Wait(60s), 0) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("Received request Stop monitoring service"), std::string::npos) << log;
    EXPECT_NE(log.find("Application finished"), std::string::npos) << log;
    // The command after the stop was passed over.
    EXPECT_EQ(log.find("Get processes"), std::string::npos) << log;
    EXPECT_EQ(server->Count("SetProcesses"), 0u);
}
