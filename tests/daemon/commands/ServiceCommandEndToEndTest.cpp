// START_SERVICE, STOP_SERVICE and RESTART_SERVICE on their whole road: the real
// agent receives them from the loopback server and drives an init script of
// the sandbox through the system's service tool.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
// A start that waits for the test: its number, and the file that lets it go.
const fs::path Holder = "/var/ovik/e2e-ctl.holder";
const fs::path Go = "/var/ovik/e2e-ctl.go";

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
                                 "  start) [ -f " +
                                     Holder.string() + " ] && { echo $$ > " + Holder.string() +
                                     "; while [ ! -f " + Go.string() + " ]; do sleep 0.1; done; }; touch " +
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

// The parent of a process, from its record; 0 when it cannot be read.
pid_t ParentOf(pid_t pid)
{
    const std::string stat = ::Test::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 4 > stat.size()
               ? 0
               : static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// The process that starts a service runs beside the agent (its parent is
// the agent's), and neither its executable nor its command line is the
// agent's: what looks for the agent by either (pidof, pgrep -f,
// start-stop-daemon --exec) finds the agent alone while a start runs.
TEST_F(ServiceCommandEndToEnd, AStartRunsBesideTheAgentUnderANameOfItsOwn)
{
    ::Test::WriteAll(Holder, "");
    server->AnswerOnce("RegisterLinuxComputer",
                       Answer("RegisterLinuxComputer", "START_SERVICE", "ovik-e2e-ctl"));
    Agent agent;
    pid_t holder = 0;
    ASSERT_TRUE(WaitFor([&] { return (holder = std::atoi(::Test::ReadAll(Holder).c_str())) > 0; }, 60s))
        << Log();
    // Up from the init script to the child of this test, the agent's parent.
    pid_t start = holder;
    while (start > 1 && ParentOf(start) != ::getpid())
        start = ParentOf(start);
    ASSERT_GT(start, 1) << "the start does not descend from a child of the test";
    EXPECT_NE(start, agent.Pid()) << "the start runs below the agent";
    const auto exe = [](pid_t pid)
    {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    };
    const std::string agentExe = exe(agent.Pid());
    ASSERT_FALSE(agentExe.empty());
    // Its image is replaced once the program runs.
    EXPECT_TRUE(WaitFor([&] { return fs::path(exe(start)).filename() == "ovik-start"; }, 60s)) << exe(start);
    std::string command = ::Test::ReadProcFile("/proc/" + std::to_string(start) + "/cmdline");
    EXPECT_EQ(command.substr(0, command.find('\0')), "ovik-start");
    EXPECT_EQ(command.find(agent.Program()), std::string::npos) << command;
    std::vector<pid_t> byExecutable;
    for (const pid_t pid : {start, agent.Pid()})
        if (exe(pid) == agentExe)
            byExecutable.push_back(pid);
    EXPECT_EQ(byExecutable, std::vector<pid_t>{agent.Pid()});

    ::Test::WriteAll(Go, "");
    EXPECT_TRUE(WaitFor([] { return fs::exists(State); }, 60s)) << Log();
    // This test's child: reaped here.
    EXPECT_TRUE(WaitFor([&] { return ::waitpid(start, nullptr, WNOHANG) == start; }, 60s))
        << "the start did not end after its program";
}
} // namespace
