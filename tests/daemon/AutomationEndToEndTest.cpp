// Automation tasks on their whole road: the real ovik program fetches a task
// from the loopback management server, runs its scripts and reports each one,
// lists its running tasks and stops one with every process it started.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

struct Command
{
    std::string name, argument;
};

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command><ns1:Arguments>" +
                   command.argument + "</ns1:Arguments></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

std::string Script(const std::string& uuid, const std::string& text, int sequence)
{
    return "<ns1:AutomationScriptData><ns1:UUID>" + uuid + "</ns1:UUID><ns1:Name>script " + uuid +
           "</ns1:Name><ns1:CategoryId>1</ns1:CategoryId><ns1:Contents><ns1:Text>" + text +
           "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>" +
           std::to_string(sequence) +
           "</ns1:Sequence><ns1:VariablesApplied>false</ns1:VariablesApplied></ns1:AutomationScriptData>";
}

::Test::Reply Task(const std::vector<std::string>& scripts, bool continueOnError, int limit = 1000)
{
    std::string content =
        "<ns1:GetAutomationTaskDataResult><ns1:Id>12</ns1:Id><ns1:Name>task</ns1:Name><ns1:Scripts>";
    for (const auto& script : scripts)
        content += script;
    content += "</ns1:Scripts><ns1:MaximumOutputInBytes>" + std::to_string(limit) +
               "</ns1:MaximumOutputInBytes><ns1:ContinueOnError>" + (continueOnError ? "true" : "false") +
               "</ns1:ContinueOnError><ns1:IsError>false</ns1:IsError></ns1:GetAutomationTaskDataResult>";
    return ::Test::Reply::Soap(::Test::Reply::Element("GetAutomationTaskData", content));
}

bool Has(const std::string& body, const std::string& part)
{
    return body.find(part) != std::string::npos;
}

class AutomationEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
        server->Answer("SetAutomationTaskProgress",
                       ::Test::Reply::Soap(
                           ::Test::Reply::Element("SetAutomationTaskProgress",
                                                  "<ns1:SetAutomationTaskProgressResult><ns1:IsError>false"
                                                  "</ns1:IsError><ns1:RetryAfter>1</ns1:RetryAfter>"
                                                  "</ns1:SetAutomationTaskProgressResult>")));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    void FirstRegistrationCommands(const std::vector<Command>& commands)
    {
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
    }

    std::vector<std::string> Bodies(const std::string& operation) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests(operation))
            bodies.push_back(request.body);
        return bodies;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir dir;
};
} // namespace

TEST_F(AutomationEndToEnd, FailingScriptEndsTheTask)
{
    server->Answer("GetAutomationTaskData",
                   Task({Script("u1", "echo hello; exit 2", 1), Script("u2", "echo two", 2)}, false));
    FirstRegistrationCommands({{"EXECUTE_AUTOMATION_TASK", "2.121.7"}});
    Agent agent;

    ASSERT_TRUE(WaitFor([&] { return !Bodies("SetAutomationTaskProgress").empty(); }, 60s)) << Log();
    const auto fetch = Bodies("GetAutomationTaskData");
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_TRUE(Has(fetch[0], "<ns1:TaskId>12</ns1:TaskId><ns1:TaskExecutionId>7</ns1:TaskExecutionId>"))
        << fetch[0];
    const std::string progress = Bodies("SetAutomationTaskProgress").front();
    for (const char* part :
         {"<ns1:TaskId>12</ns1:TaskId><ns1:TaskExecutionId>7</ns1:TaskExecutionId>",
          "<ns1:ScriptUUID>u1</ns1:ScriptUUID>", "<ns1:ScriptProgress>good</ns1:ScriptProgress>",
          "<ns1:ScriptOutput>hello\n</ns1:ScriptOutput>", "<ns1:ScriptSequence>1</ns1:ScriptSequence>",
          "<ns1:ScriptExitCode>512</ns1:ScriptExitCode>",
          "<ns1:ScriptOutputTrimmed>false</ns1:ScriptOutputTrimmed>", "<ns1:TaskEnded>true</ns1:TaskEnded>"})
        EXPECT_TRUE(Has(progress, part)) << part << "\n" << progress;
    // Only the script's size reaches the log, never its body or its output.
    EXPECT_FALSE(Has(Log(), "echo hello"));
}

TEST_F(AutomationEndToEnd, RunningTasksAreListedAndAStopEndsTheWholeGroup)
{
    const std::string pidFile = (dir / "background").string();
    server->Answer("GetAutomationTaskData",
                   Task({Script("u1", "sleep 30 &amp; echo $! &gt; " + pidFile + "; sleep 30", 1),
                         Script("u2", "echo never", 2)},
                        true));
    FirstRegistrationCommands({{"EXECUTE_AUTOMATION_TASK", "2.121.7"}});
    Agent agent;

    pid_t background = 0;
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::ifstream(pidFile) >> background;
            return background > 0;
        },
        60s))
        << Log();

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"GET_RUNNING_AUTOMATION_TASKS", ""}}));
    ASSERT_TRUE(WaitFor([&] { return !Bodies("SetAutomationRunningTasks").empty(); }, 60s)) << Log();
    EXPECT_TRUE(Has(Bodies("SetAutomationRunningTasks").front(),
                    "<ns1:AutomationTaskSerialNumber><ns1:TaskId>12</ns1:TaskId><ns1:TaskExecutionId>7"));

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"STOP_AUTOMATION_TASK", "2.121.7"}}));
    ASSERT_TRUE(WaitFor([&] { return kill(background, 0) != 0 && errno == ESRCH; }, 60s)) << Log();
    ASSERT_TRUE(WaitFor([&] { return !Bodies("SetAutomationTaskProgress").empty(); }, 60s)) << Log();
    EXPECT_TRUE(
        Has(Bodies("SetAutomationTaskProgress").front(), "<ns1:ScriptExitCode>15</ns1:ScriptExitCode>"));

    server->ClearRequests();
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"GET_RUNNING_AUTOMATION_TASKS", ""}}));
    ASSERT_TRUE(WaitFor([&] { return !Bodies("SetAutomationRunningTasks").empty(); }, 60s)) << Log();
    EXPECT_FALSE(Has(Bodies("SetAutomationRunningTasks").front(), "<ns1:AutomationTaskSerialNumber>"));
    for (const auto& body : Bodies("SetAutomationTaskProgress"))
        EXPECT_FALSE(Has(body, "<ns1:ScriptUUID>u2</ns1:ScriptUUID>"));
}
