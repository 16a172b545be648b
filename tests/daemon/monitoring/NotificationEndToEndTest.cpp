// Start-up and shutdown notifications on their whole road: the real ovik
// program against the loopback management server.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;
namespace fs = std::filesystem;

class NotificationEndToEnd : public ::testing::Test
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
        server->Answer(
            "GetCurrentNotificationsForComputer",
            ::Test::Reply::Soap(::Test::Reply::Element(
                "GetCurrentNotificationsForComputer",
                "<ns1:GetCurrentNotificationsForComputerResult>"
                "<ns1:Notification><ns1:Identifier>LOW_MEMORY_m</ns1:Identifier></ns1:Notification>"
                "<ns1:Notification><ns1:Identifier>SERVICE_STOP_cron</ns1:Identifier>"
                "</ns1:Notification></ns1:GetCurrentNotificationsForComputerResult>")));
        std::string config = ::Test::AgentConfigText(server->Address());
        config.replace(config.find("</config>"), 9,
                       "\t<Notifications>\n\t\t<OnOnline Enabled=\"true\" Priority=\"0\"/>\n"
                       "\t\t<OnShutdown Enabled=\"true\" Priority=\"1\"/>\n\t</Notifications>\n</config>\n");
        ::Test::WriteAgentConfig(config);
    }

    std::vector<std::string> Sent(const std::string& identifierPrefix) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests("SendNotification"))
            if (request.body.find("<ns1:Identifier>" + identifierPrefix) != std::string::npos)
                bodies.push_back(request.body);
        return bodies;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

TEST_F(NotificationEndToEnd, StartupOnceAfterTheDelayAndShutdownOnSigtermWithTheMarker)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return !Sent("STARTUP_").empty(); }, 60s)) << Log();
    EXPECT_TRUE(::Test::LogHas("Got 2 existing notification(s).")) << Log();

    const auto infos = server->Requests("GetServerInfoForAccount");
    ASSERT_FALSE(infos.empty());
    for (const auto& request : server->Requests("SendNotification"))
    {
        if (request.body.find("STARTUP_") != std::string::npos)
        {
            EXPECT_GE(request.received - infos.front().received, 5s);
        }
    }
    const std::string startup = Sent("STARTUP_").front();
    for (const char* piece :
         {"<ns1:Identifier>STARTUP_-1</ns1:Identifier><ns1:Priority>CRITICAL</ns1:Priority>",
          "<ns1:MessageType>Title</ns1:MessageType><ns1:NotificationTemplate>Startup</"
          "ns1:NotificationTemplate>"
          "<ns1:ControlValue>0</ns1:ControlValue><ns1:Parameters><ns1:string>sample-host</ns1:string>"
          "<ns1:string>Default</ns1:string></ns1:Parameters><ns1:NewLine>true</ns1:NewLine>",
          "<ns1:MessageType>Message</ns1:MessageType><ns1:NotificationTemplate>Startup"})
        EXPECT_NE(startup.find(piece), std::string::npos) << piece << "\n" << startup;

    ::Test::WriteAll("/var/ovik/shutdown", "");
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), 0);
    const auto shutdown = Sent("SHUTDOWN_");
    ASSERT_EQ(shutdown.size(), 1u) << Log();
    EXPECT_NE(
        shutdown[0].find("<ns1:Identifier>SHUTDOWN_-1</ns1:Identifier><ns1:Priority>ELAVATED</ns1:Priority>"),
        std::string::npos)
        << shutdown[0];
    EXPECT_NE(shutdown[0].find("<ns1:NotificationTemplate>Shutdown</ns1:NotificationTemplate>"),
              std::string::npos);
    EXPECT_EQ(Sent("STARTUP_").size(), 1u);
    const std::string log = Log();
    EXPECT_NE(log.find("SystemD event caught: true, skip shutdown notification: false"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Sending the shutdown notification"), std::string::npos);
}

TEST_F(NotificationEndToEnd, SigtermOfAServiceStopSendsNoShutdownNotification)
{
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return !Sent("STARTUP_").empty(); }, 60s)) << Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), 0);
    EXPECT_TRUE(Sent("SHUTDOWN_").empty());
    const std::string log = Log();
    EXPECT_NE(log.find("SystemD event caught: false"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sending the shutdown notification"), std::string::npos);
}
// Under systemd a poweroff leaves the run level where it was and writes no
// marker: the service manager's state tells a shutdown from a service stop.
TEST_F(NotificationEndToEnd, SigtermWhileTheServiceManagerStopsSendsTheShutdownNotification)
{
    ::Test::TempDir dir;
    fs::create_directories(dir / "bin");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (const char* state : {"stopping", "running"})
    {
        SCOPED_TRACE(state);
        server->ClearRequests();
        ::Test::RemoveLog();
        ::Test::WriteAll(dir / "bin/systemctl",
                         std::string("#!/bin/sh\n[ \"$1\" = is-system-running ] || exit 1\n"
                                     "echo ") +
                             state + "\n[ " + state + " = running ]\n");
        fs::permissions(dir / "bin/systemctl", fs::perms::owner_all);
        // The test's own search path, which the agent inherits first.
        ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
        Agent agent;
        ::setenv("PATH", path.c_str(), 1);
        ASSERT_TRUE(WaitFor([&] { return !Sent("STARTUP_").empty(); }, 60s)) << Log();
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(60s), 0);
        const bool stopping = std::string(state) == "stopping";
        EXPECT_EQ(Sent("SHUTDOWN_").size(), stopping ? 1u : 0u) << Log();
        EXPECT_TRUE(::Test::LogHas(std::string("service manager stopping: ") + (stopping ? "true" : "false")))
            << Log();
    }
}
} // namespace
