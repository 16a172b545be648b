// START_SERVICE, STOP_SERVICE and RESTART_SERVICE on their whole road: the real
// agent receives them from the loopback server and drives an init script of
// the sandbox through the system's service tool.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

const fs::path Script = "/etc/init.d/ovik-e2e-ctl";
const fs::path State = "/var/ovik/e2e-ctl.state";
const fs::path Actions = "/var/ovik/e2e-ctl.log";
const fs::path Marker = "/var/ovik/e2e-ctl.marker";

::Test::Reply Answer(const std::string& operation, const std::string& command, const std::string& argument)
{
    return ::Test::Reply::Soap(::Test::Reply::Element(
        operation, "<ns1:" + operation + "Result><ns1:Request><ns1:Command>" + command +
                       "</ns1:Command><ns1:Arguments>" + argument +
                       "</ns1:Arguments></ns1:Request></ns1:" + operation + "Result>"));
}

::Test::Reply Nothing(const std::string& operation)
{
    return ::Test::Reply::Soap(
        ::Test::Reply::Element(operation, "<ns1:" + operation + "Result></ns1:" + operation + "Result>"));
}

class ServiceCommandEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        // With systemd running, the service tool would hand the script to it.
        if (fs::exists("/run/systemd/system") || !fs::exists("/usr/sbin/service"))
            GTEST_SKIP() << "needs the SysV service tool without a running systemd";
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
        server->Answer("RegisterOnline", Nothing("RegisterOnline"));
        server->Answer("RegisterLinuxComputer", Nothing("RegisterLinuxComputer"));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
        ::Test::WriteAll(Script, "#!/bin/sh\n"
                                 "case \"$1\" in\n"
                                 "  start) touch " +
                                     State.string() + "; echo start >> " + Actions.string() +
                                     " ;;\n"
                                     "  stop) rm -f " +
                                     State.string() + "; echo stop >> " + Actions.string() +
                                     " ;;\n"
                                     "  restart) touch " +
                                     State.string() + "; echo restart >> " + Actions.string() +
                                     " ;;\n"
                                     "  status) [ -f " +
                                     State.string() +
                                     " ] ;;\n"
                                     "esac\n");
        ::chmod(Script.c_str(), 0755);
    }

    // The next light registration carries the command.
    void Send(const std::string& command, const std::string& argument)
    {
        server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", command, argument));
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

TEST_F(ServiceCommandEndToEnd, CommandsDriveTheInitScriptAndUnsafeNamesRunNothing)
{
    server->AnswerOnce("RegisterLinuxComputer",
                       Answer("RegisterLinuxComputer", "START_SERVICE", "ovik-e2e-ctl"));
    Agent agent;
    ASSERT_TRUE(WaitFor([] { return fs::exists(State); }, 60s)) << Log();

    Send("STOP_SERVICE", "ovik-e2e-ctl");
    ASSERT_TRUE(WaitFor([] { return !fs::exists(State); }, 60s)) << Log();

    Send("RESTART_SERVICE", "ovik-e2e-ctl");
    ASSERT_TRUE(WaitFor([] { return ::Test::ReadAll(Actions).find("restart") != std::string::npos; }, 60s))
        << Log();
    EXPECT_TRUE(fs::exists(State));

    Send("START_SERVICE", "ovik-e2e-ctl; touch " + Marker.string());
    ASSERT_TRUE(WaitFor([] { return ::Test::LogHas("Refusing to start service with the name"); }, 60s))
        << Log();
    EXPECT_TRUE(::Test::LogHas("Received request Start service 'ovik-e2e-ctl; touch " + Marker.string()));
    EXPECT_FALSE(fs::exists(Marker));
    EXPECT_EQ(::Test::ReadAll(Actions), "start\nstop\nrestart\n");
}
} // namespace
