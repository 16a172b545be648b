// The remote terminal on its whole road: the real ovik program gets the
// terminal commands in registration answers of the loopback management server
// and reports the shell's output with SetTerminalState.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

struct Command
{
    std::string name;
    std::string session; // empty: no MobileDeviceIdentifier
    std::string arguments;
};

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
    {
        content += "<ns1:Request>";
        if (!command.session.empty())
            content += "<ns1:MobileDeviceIdentifier>" + command.session + "</ns1:MobileDeviceIdentifier>";
        content += "<ns1:Command>" + command.name + "</ns1:Command>";
        if (!command.arguments.empty())
            content += "<ns1:Arguments>" + command.arguments + "</ns1:Arguments>";
        content += "</ns1:Request>";
    }
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

// The shell's identifier that "shell=$$" printed in a report, or 0.
pid_t ShellPid(const std::string& body, const std::string& marker)
{
    const auto end = body.find(marker);
    const auto start = end == std::string::npos ? end : body.rfind("shell=", end);
    if (start == std::string::npos)
        return 0;
    return static_cast<pid_t>(std::atoi(body.c_str() + start + 6));
}

class TerminalEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        // The shells inherit it: root's own start-up files would only slow them down.
        ::setenv("HOME", "/var/ovik", 1);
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

    void TearDown() override
    {
        // The shells run in sessions of their own: a failed test must not leave them.
        for (pid_t shell : shells)
            ::Test::SignalOwnGroup(shell, SIGKILL);
    }

    // The body of the first SetTerminalState that holds text.
    std::string StateWith(const std::string& text)
    {
        std::string body;
        WaitFor(
            [&]
            {
                for (const auto& request : server->Requests("SetTerminalState"))
                    if (request.body.find(text) != std::string::npos)
                    {
                        body = request.body;
                        return true;
                    }
                return false;
            },
            60s);
        return body;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    std::vector<pid_t> shells;
};
} // namespace

TEST_F(TerminalEndToEnd, CommandOutputIsReportedAndStopEndsTheSession)
{
    server->AnswerOnce(
        "RegisterLinuxComputer",
        Answer("RegisterLinuxComputer",
               {{"RUN_COMMAND", "", "echo lost"}, {"RUN_COMMAND", "T1", "echo shell=$$ marker-$((6*7))"}}));
    Agent agent;

    const std::string body = StateWith("marker-42");
    ASSERT_FALSE(body.empty()) << Log();
    EXPECT_NE(body.find("<ns1:InstanceIdentifier>T1</ns1:InstanceIdentifier>"), std::string::npos) << body;
    EXPECT_NE(body.find("<ns1:IsBusy>false</ns1:IsBusy>"), std::string::npos) << body;
    const pid_t shell = ShellPid(body, "marker-42");
    ASSERT_GT(shell, 0) << body;
    shells.push_back(shell);

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"STOP_COMMANDPROMPT", "T1", ""}}));
    EXPECT_TRUE(WaitFor([&] { return ::Test::OwnGroupGone(shell); }, 60s)) << Log();
    EXPECT_TRUE(WaitFor([] { return ::Test::LogHas("Terminal T1 ended"); }, 60s));

    const std::string log = Log();
    EXPECT_NE(log.find("Got execute command with no id or args"), std::string::npos);
    // Neither the command nor its output reaches the log.
    EXPECT_EQ(log.find("marker-"), std::string::npos);
    EXPECT_EQ(log.find("echo lost"), std::string::npos);
    // The session without identifier sent nothing.
    for (const auto& request : server->Requests("SetTerminalState"))
        EXPECT_NE(request.body.find("<ns1:InstanceIdentifier>T1</ns1:InstanceIdentifier>"),
                  std::string::npos);
}

TEST_F(TerminalEndToEnd, PromptOfANewSessionIsTriedThreeTimesWhenTheServerRefusesIt)
{
    server->Answer("SetTerminalState", ::Test::Reply::Fault("soap:Server", "refused"));
    server->AnswerOnce("RegisterLinuxComputer",
                       Answer("RegisterLinuxComputer",
                              {{"GET_COMMANDPROMPTSTATE", "", ""}, {"GET_COMMANDPROMPTSTATE", "T2", ""}}));
    Agent agent;

    ASSERT_TRUE(
        WaitFor([] { return ::Test::LogHas("Failed 3 times to send state for terminal T2 agent id "); }, 60s))
        << Log();
    EXPECT_GE(server->Count("SetTerminalState"), 3u);
    EXPECT_TRUE(::Test::LogHas("Got get command state with no id"));
    EXPECT_TRUE(::Test::LogHas("Failed to send state for terminal T2 agent id "));
}

// A shell that ended by itself (exit) while its terminal stays open: it is
// the agent's child, and kept a zombie it would stand first in the agent's
// wait for the orphans of the work, none of which would be reaped until the
// terminal closed. 200 short-lived orphans of another session's command are
// reaped all the same. In a process namespace whose first process reaps at
// once, as on a real host.
TEST_F(TerminalEndToEnd, AShellThatEndedWithItsTerminalOpenHoldsBackNoOrphansReap)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    char marker[32];
    std::snprintf(marker, sizeof marker, "sleep 1.%07d", static_cast<int>(::getpid()));
    server->AnswerOnce(
        "RegisterLinuxComputer",
        Answer("RegisterLinuxComputer", {{"RUN_COMMAND", "T1", "echo shell=$$ ended-$((2*3)); exit"},
                                         {"RUN_COMMAND", "T2", "echo shell=$$ open-$((3*3))"}}));
    Agent agent;
    const std::string ended = StateWith("ended-6");
    const pid_t endedShell = ShellPid(ended, "ended-6");
    ASSERT_GT(endedShell, 0) << Log();
    const pid_t openShell = ShellPid(StateWith("open-9"), "open-9");
    ASSERT_GT(openShell, 0) << Log();
    shells.push_back(openShell);
    // The T1 shell has ended, reaped or not.
    ASSERT_TRUE(WaitFor([&] { return ::Test::ProcessesWith("ended-6").empty(); }, 60s)) << Log();
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const std::string stat = ::Test::ReadProcFile("/proc/" + std::to_string(endedShell) + "/stat");
            const std::size_t close = stat.rfind(')');
            return stat.empty() ||
                   (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
        },
        60s))
        << Log();

    // Each subshell ends at once; its sleep is left to the agent ("&amp;":
    // the arguments are element content).
    server->AnswerOnce("RegisterOnline",
                       Answer("RegisterOnline", {{"RUN_COMMAND", "T2",
                                                  std::string("for i in $(seq 200); do (") + marker +
                                                      " &amp;); done; echo spawned-$((3*4))"}}));
    ASSERT_FALSE(StateWith("spawned-12").empty()) << Log();
    ASSERT_TRUE(WaitFor([&] { return ::Test::ProcessesWith(marker).empty(); }, 60s)) << Log();
    std::this_thread::sleep_for(5s);

    std::size_t zombies = 0;
    for (const pid_t child : ::Test::ChildrenOf(agent.Pid()))
    {
        const std::string stat = ::Test::ReadProcFile("/proc/" + std::to_string(child) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            ++zombies;
    }
    std::cout << "zombies 5 s after 200 orphans ended: " << zombies << std::endl;
    EXPECT_LE(zombies, 5u) << Log();
}
