// Floods of long work on the real ovik program against the loopback
// management server: every command of a flood runs, and stops and queries
// still get through while the long work fills its places.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/PidNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "util/ScopeGuard.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string Items(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

std::size_t Count(const std::string& body, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = body.find(part); at != std::string::npos; at = body.find(part, at + part.size()))
        ++count;
    return count;
}

// Script i of the flood: "u<i>", execution "e<i>" of account 7.
Command ExecuteAdHoc(int i)
{
    const std::string n = std::to_string(i);
    return {"EXECUTE_AUTOMATION_AD_HOC_SCRIPT", Items({"7", "u" + n, "e" + n, "638000000000000000", "0"})};
}

std::string AdHocScriptReply(const std::string& uuid, const std::string& text)
{
    return ::Test::Reply::Element(
        "GetAutomationAdHocScriptData",
        "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>" + uuid +
            "</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1</"
            "ns1:CategoryId><ns1:Contents><ns1:Text>" +
            text +
            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
            "<ns1:VariablesApplied>false</ns1:VariablesApplied><ns1:AccountId>7</ns1:AccountId>"
            "<ns1:MaximumOutputInBytes>1000</ns1:MaximumOutputInBytes></"
            "ns1:GetAutomationAdHocScriptDataResult>");
}

std::string TaskReply(const std::string& text)
{
    return ::Test::Reply::Element(
        "GetAutomationTaskData",
        "<ns1:GetAutomationTaskDataResult><ns1:Id>12</ns1:Id><ns1:Name>task</ns1:Name><ns1:Scripts>"
        "<ns1:AutomationScriptData><ns1:UUID>t1</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1"
        "</ns1:CategoryId><ns1:Contents><ns1:Text>" +
            text +
            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
            "<ns1:VariablesApplied>false</ns1:VariablesApplied></ns1:AutomationScriptData></ns1:Scripts>"
            "<ns1:MaximumOutputInBytes>1000</ns1:MaximumOutputInBytes><ns1:ContinueOnError>false"
            "</ns1:ContinueOnError><ns1:IsError>false</ns1:IsError></ns1:GetAutomationTaskDataResult>");
}

bool Gone(pid_t pid)
{
    return ::Test::OwnProcessGone(pid);
}

class CommandQueueEndToEnd : public ::testing::Test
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
        // Each script or task writes its shell's process id into a file of its
        // own execution, then does its work.
        server->SetFallback(
            [this](const ::Test::RecordedRequest& request)
            {
                if (request.operation == "GetAutomationAdHocScriptData")
                {
                    const std::string uuid = ::Test::ElementText(request.body, "scriptUUID");
                    return ::Test::Reply::Soap(
                        AdHocScriptReply(uuid, "echo $$ &gt; " + PidFile(uuid) + "; " + work));
                }
                if (request.operation == "GetAutomationTaskData")
                    return ::Test::Reply::Soap(
                        TaskReply("echo $$ &gt; " +
                                  PidFile("task" + ::Test::ElementText(request.body, "TaskExecutionId")) +
                                  "; " + work));
                return ::Test::LoopbackServer::EmptyResponse(request);
            });
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    void TearDown() override
    {
        // Nothing of a test outlives it, not even when the agent failed to end its shells.
        if (agent)
        {
            agent->Signal(SIGTERM);
            EXPECT_TRUE(agent->Wait(60s).has_value()) << Log();
        }
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path(), error))
        {
            pid_t pid = 0;
            // Most of them ended long ago: their numbers may be another test's by now.
            if (std::ifstream(entry.path()) >> pid && pid > 1)
            {
                ::Test::SignalOwnGroup(pid, SIGKILL);
                ::Test::SignalOwnProcess(pid, SIGKILL);
            }
        }
    }

    std::string PidFile(const std::string& name) const { return (dir / ("pid-" + name)).string(); }

    pid_t PidOf(const std::string& name) const
    {
        pid_t pid = 0;
        std::ifstream(PidFile(name)) >> pid;
        return pid;
    }

    void StartAgent(const std::vector<Command>& firstCommands)
    {
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", firstCommands));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
        agent = std::make_unique<Agent>();
        // The agent's start-up has a bound of its own, apart from the work's.
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > 0; }, 60s)) << Log();
    }

    // Starts the agent with `count` long scripts ("u<i>") or tasks ("task<i>")
    // and waits until the first 32 run; the rest wait for a place.
    void StartLongWork(bool tasks, int count)
    {
        std::vector<Command> commands;
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
        {
            commands.push_back(tasks ? Command{"EXECUTE_AUTOMATION_TASK", Items({"12", std::to_string(i)})}
                                     : ExecuteAdHoc(i));
            if (i < 32)
                names.push_back((tasks ? "task" : "u") + std::to_string(i));
        }
        StartAgent(commands);
        ASSERT_TRUE(AllStarted(names)) << Log();
    }

    // Waits until every one of the names has written its process id.
    bool AllStarted(const std::vector<std::string>& names) const
    {
        return WaitFor(
            [&]
            {
                for (const auto& name : names)
                    if (PidOf(name) <= 0)
                        return false;
                return true;
            },
            120s);
    }

    std::string work = "sleep 600";
    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir dir;
    std::unique_ptr<Agent> agent;
};
} // namespace

// 200 scripts in one answer, far more than may run at once: every one runs to
// its end. The results go out one every 6 s (20 minutes for 200), so the test
// asks for the executions report, which lists every stored execution.
TEST_F(CommandQueueEndToEnd, TwoHundredScriptsInOneAnswerAllRunToTheirEnd)
{
    // A short sleep does what 30 s would: the first scripts still hold every
    // place while the rest of the answer is dispatched.
    work = "sleep 3";
    std::vector<Command> flood;
    for (int i = 0; i < 200; ++i)
        flood.push_back(ExecuteAdHoc(i));
    StartAgent(flood);

    // Asked again after each report until every execution has ended.
    std::string report;
    std::size_t ended = 0, reports = 0;
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (ended < 200 && std::chrono::steady_clock::now() < deadline)
    {
        server->AnswerOnce("RegisterOnline",
                           Answer("RegisterOnline", {{"GET_AUTOMATION_AD_HOC_EXECUTIONS", "7"}}));
        // The first question waits for the next cycle, after the 200 are
        // dispatched: an instrumented agent on a loaded machine took a minute.
        if (!WaitFor([&] { return server->Count("SetAutomationAdHocExecutions") > reports; }, 300s))
            break;
        const auto sent = server->Requests("SetAutomationAdHocExecutions");
        reports = sent.size();
        report = sent.back().body;
        ended = Count(report, "<ns1:State>Successful</ns1:State>");
    }
    ASSERT_EQ(ended, 200u) << Log();
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i)
        if (report.find("<ns1:Id>e" + std::to_string(i) + "</ns1:Id>") != std::string::npos)
            ids.insert("e" + std::to_string(i));
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(Count(report, "<ns1:State>Failed</ns1:State>"), 0u);
    // Their results are on their way, one after the other.
    EXPECT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }, 60s))
        << Log();
    EXPECT_EQ(Log().find("Too many commands waiting"), std::string::npos);
}

// With every place of the long work taken, a stop and a query of the next
// answer still run at once.
TEST_F(CommandQueueEndToEnd, StopAndQueryGetThroughThirtyTwoLongScripts)
{
    ASSERT_NO_FATAL_FAILURE(StartLongWork(false, 32));
    const pid_t stopped = PidOf("u5");

    server->ClearRequests();
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"STOP_AUTOMATION_AD_HOC_EXECUTION",
                                                                    Items({"u5", "638000000000000000"})},
                                                                   {"GET_PROCESSES", ""}}));
    EXPECT_TRUE(WaitFor([&] { return server->Count("SetProcesses") > 0; }, 60s)) << Log();
    EXPECT_TRUE(WaitFor([&] { return Gone(stopped); }, 60s)) << Log();
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }, 60s))
        << Log();
    const std::string result = server->Requests("SetAutomationAdHocExecutionResult").front().body;
    EXPECT_EQ(::Test::ElementText(result, "Id"), "e5") << result;
    EXPECT_EQ(::Test::ElementText(result, "State"), "Stopped") << result;
    EXPECT_FALSE(Gone(PidOf("u6")));
}

// The same with tasks: the stopped task's shell ends, even though its stop
// comes while every place of the long work is taken.
TEST_F(CommandQueueEndToEnd, StopAndQueryGetThroughThirtyTwoLongTasks)
{
    ASSERT_NO_FATAL_FAILURE(StartLongWork(true, 32));
    const pid_t stopped = PidOf("task5");

    server->ClearRequests();
    server->AnswerOnce(
        "RegisterOnline",
        Answer("RegisterOnline", {{"STOP_AUTOMATION_TASK", Items({"12", "5"})}, {"GET_PROCESSES", ""}}));
    EXPECT_TRUE(WaitFor([&] { return server->Count("SetProcesses") > 0; }, 60s)) << Log();
    EXPECT_TRUE(WaitFor([&] { return Gone(stopped); }, 60s)) << Log();
    EXPECT_FALSE(Gone(PidOf("task6")));
}

// A stop for a script that still waits for a place: the server gets its
// stopped result at once, and the script never starts, not even when a place
// frees up. The 34th script, queued behind it, takes the freed place.
TEST_F(CommandQueueEndToEnd, AStoppedQueuedScriptNeverStarts)
{
    ASSERT_NO_FATAL_FAILURE(StartLongWork(false, 33));
    const pid_t stopped = PidOf("u5");

    server->ClearRequests();
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"STOP_AUTOMATION_AD_HOC_EXECUTION",
                                                                    Items({"u32", "638000000000000000"})}}));
    const auto resultOf = [&](const std::string& id)
    {
        for (const auto& request : server->Requests("SetAutomationAdHocExecutionResult"))
            if (::Test::ElementText(request.body, "Id") == id)
                return request.body;
        return std::string();
    };
    ASSERT_TRUE(WaitFor([&] { return !resultOf("e32").empty(); }, 60s)) << Log();
    EXPECT_EQ(::Test::ElementText(resultOf("e32"), "State"), "Stopped") << resultOf("e32");

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"STOP_AUTOMATION_AD_HOC_EXECUTION",
                                                                    Items({"u5", "638000000000000000"})},
                                                                   ExecuteAdHoc(33)}));
    EXPECT_TRUE(WaitFor([&] { return Gone(stopped); }, 60s)) << Log();
    ASSERT_TRUE(AllStarted({"u33"})) << Log();
    EXPECT_EQ(PidOf("u32"), 0);
    for (int i = 0; i < 32; ++i)
        if (i != 5)
        {
            EXPECT_FALSE(Gone(PidOf("u" + std::to_string(i)))) << "u" << i;
        }
}

// The same with tasks: a stopped task that waits for a place never starts,
// and nothing of it is reported.
TEST_F(CommandQueueEndToEnd, AStoppedQueuedTaskNeverStarts)
{
    ASSERT_NO_FATAL_FAILURE(StartLongWork(true, 33));
    const pid_t stopped = PidOf("task5");

    // Two answers, one cycle after the other: the stop reaches the 33rd before a place frees up.
    server->AnswerOnce("RegisterOnline",
                       Answer("RegisterOnline", {{"STOP_AUTOMATION_TASK", Items({"12", "32"})}}));
    server->AnswerOnce("RegisterOnline",
                       Answer("RegisterOnline", {{"STOP_AUTOMATION_TASK", Items({"12", "5"})},
                                                 {"EXECUTE_AUTOMATION_TASK", Items({"12", "33"})}}));
    EXPECT_TRUE(WaitFor([&] { return Gone(stopped); }, 60s)) << Log();
    ASSERT_TRUE(AllStarted({"task33"})) << Log();
    EXPECT_EQ(PidOf("task32"), 0);
    for (int i = 0; i < 32; ++i)
        if (i != 5)
        {
            EXPECT_FALSE(Gone(PidOf("task" + std::to_string(i)))) << "task" << i;
        }
    for (const auto& request : server->Requests("SetAutomationTaskProgress"))
        EXPECT_NE(::Test::ElementText(request.body, "TaskExecutionId"), "32") << request.body;
}

// KILL_PROCESS does not wait behind a short lane full of slow work: 80
// process lists, whose uploads each wait for the agent's whole receive time,
// fill the 16 short places five times over.
TEST_F(CommandQueueEndToEnd, KillProcessDoesNotWaitBehindTheShortLane)
{
    server->Answer("SetProcesses", ::Test::Reply::Soap(::Test::Reply::Element("SetProcesses")).After(600s));
    StartAgent({});
    const pid_t target = fork();
    ASSERT_GE(target, 0);
    if (target == 0)
    {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::vector<Command> commands(80, {"GET_PROCESSES", ""});
    commands.push_back({"KILL_PROCESS", std::to_string(target)});
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));

    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(target, &status, WNOHANG) == target; }, 60s);
    if (!ended)
    {
        kill(target, SIGKILL);
        waitpid(target, &status, 0);
    }
    EXPECT_TRUE(ended) << Log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A kill that waits in its lane reaches the process it was sent for or none:
// 32 kills of targets that ignore SIGTERM hold the 16 places for two graces,
// and meanwhile the process that the next kill names ends and its number, in
// a PID namespace of the test's own, goes to a process of another user, which
// the kill leaves alone.
TEST_F(CommandQueueEndToEnd, AQueuedKillLeavesTheNextHolderOfItsNumberAlone)
{
    ::Test::PidNamespace space;
    ASSERT_NO_FATAL_FAILURE(StartAgent({}));
    // The namespace's end would take the agent with it.
    const auto stopAgentFirst = Util::MakeScopeGuard(
        [&]
        {
            agent->Signal(SIGTERM);
            EXPECT_TRUE(agent->Wait(60s).has_value()) << Log();
            agent.reset();
        });
    std::vector<::Test::PidNamespace::Leader> stubborn;
    std::vector<Command> commands;
    for (int i = 0; i < 32; ++i)
    {
        stubborn.push_back(space.StartSessionLeader(0, 0, false, true));
        ASSERT_GT(stubborn.back().inside, 1);
        commands.push_back({"KILL_PROCESS", std::to_string(stubborn.back().inside)});
    }
    const auto target = space.StartSessionLeader(0, 0, false);
    ASSERT_GT(target.inside, 1);
    commands.push_back({"KILL_PROCESS", std::to_string(target.inside)});
    // Refused at once, and only after the kill before it was received.
    commands.push_back({"KILL_PROCESS", "received"});
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    ASSERT_TRUE(WaitFor([&] { return Log().find("Unable to parse PID") != std::string::npos; }, 60s))
        << Log();

    ASSERT_EQ(kill(target.outside, SIGKILL), 0);
    ASSERT_EQ(waitpid(target.outside, nullptr, 0), target.outside);
    const auto successor = space.StartAt(target.inside, 4242, 4242);
    ASSERT_GT(successor.outside, 0) << "the number could not be given again";
    std::size_t alive = 0;
    for (const auto& process : stubborn)
        alive += waitpid(process.outside, nullptr, WNOHANG) == 0 ? 1 : 0;
    ASSERT_GT(alive, 0u) << "the kill may have run before its number was given again\n" << Log();

    const std::string reported =
        "Not killing process " + std::to_string(target.inside) + ": it ended before its turn";
    const auto wait = ::Test::AgentIsInstrumented() ? 300s : 120s;
    EXPECT_TRUE(WaitFor(
        [&] {
            return Log().find(reported) != std::string::npos ||
                   waitpid(successor.outside, nullptr, WNOHANG) != 0;
        },
        wait))
        << Log();
    EXPECT_EQ(waitpid(successor.outside, nullptr, WNOHANG), 0) << "the number's new holder was killed\n"
                                                               << Log();
    EXPECT_NE(Log().find(reported), std::string::npos) << Log();
}

// A stop never waits behind kills: 200 KILL_PROCESS of targets that ignore
// SIGTERM hold each place for the whole grace, 16 at a time, but the stop of
// a running script in the same answer ends it while most of them still live.
TEST_F(CommandQueueEndToEnd, StopOfAScriptDoesNotWaitBehindKillsOfStubbornTargets)
{
    ASSERT_NO_FATAL_FAILURE(StartLongWork(false, 1));
    const pid_t script = PidOf("u0");

    std::vector<pid_t> targets;
    const auto reap = Util::MakeScopeGuard(
        [&]
        {
            for (const pid_t target : targets)
            {
                kill(target, SIGKILL);
                waitpid(target, nullptr, 0);
            }
        });
    std::vector<Command> commands;
    for (int i = 0; i < 200; ++i)
    {
        const pid_t target = fork();
        ASSERT_GE(target, 0);
        if (target == 0)
        {
            signal(SIGTERM, SIG_IGN);
            execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        targets.push_back(target);
        commands.push_back({"KILL_PROCESS", std::to_string(target)});
    }
    commands.push_back({"STOP_AUTOMATION_AD_HOC_EXECUTION", Items({"u0", "638000000000000000"})});
    const auto sent = std::chrono::steady_clock::now();
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));

    ASSERT_TRUE(WaitFor([&] { return Gone(script); }, 120s)) << Log();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::size_t alive = 0;
    for (const pid_t target : targets)
        alive += waitpid(target, nullptr, WNOHANG) == 0 ? 1 : 0;
    std::cout << "The script was stopped " << took.count() << " ms after the answer was queued, " << alive
              << " of 200 targets alive" << std::endl;
    // Behind the kills it would come once all but the last 16 had ended.
    EXPECT_GE(alive, 100u) << Log();
}

// A stop of a script never waits behind service controls: sixteen
// STOP_SERVICE of a unit whose stop takes two minutes, each waiting for the
// service tool, then the stop of a running script in the same answer: the
// script ends within seconds of the sixteenth tool's start.
TEST_F(CommandQueueEndToEnd, StopOfAScriptDoesNotWaitBehindSlowServiceStops)
{
    // With systemd running, the service tool would hand the script to it.
    if (std::filesystem::exists("/run/systemd/system") || !std::filesystem::exists("/usr/sbin/service"))
        GTEST_SKIP() << "needs the SysV service tool without a running systemd";
    const std::filesystem::path unit = "/etc/init.d/ovik-e2e-slow";
    ::Test::WriteAll(unit, "#!/bin/sh\n[ \"$1\" = stop ] || exit 0\necho $$ > " + PidFile("service-$$") +
                               "\nexec sleep 120\n");
    ASSERT_EQ(::chmod(unit.c_str(), 0755), 0);
    // Registrations every second or two: the commands' answer comes sooner.
    ::Test::AnswerServerInfo(*server);
    ASSERT_NO_FATAL_FAILURE(StartLongWork(false, 1));
    const pid_t script = PidOf("u0");

    std::vector<Command> commands(16, {"STOP_SERVICE", "ovik-e2e-slow"});
    commands.push_back({"STOP_AUTOMATION_AD_HOC_EXECUTION", Items({"u0", "638000000000000000"})});
    const auto sent = std::chrono::steady_clock::now();
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    const auto stopping = [&]
    {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path(), error))
            count += entry.path().filename().string().rfind("pid-service-", 0) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return stopping() == 16; }, 60s)) << stopping() << " stops run\n" << Log();
    const auto allStopping = std::chrono::steady_clock::now();

    const bool gone = WaitFor([&] { return Gone(script); }, 3s);
    const auto now = std::chrono::steady_clock::now();
    std::cout << "The script was stopped "
              << std::chrono::duration_cast<std::chrono::milliseconds>(now - sent).count()
              << " ms after the answer was queued, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(now - allStopping).count()
              << " ms after the sixteenth service stop began" << std::endl;
    EXPECT_TRUE(gone) << Log();
}

// A stop of a script never waits behind other stops' graces: sixteen stops of
// scripts that ignore SIGTERM, each waiting out its grace, fill the stops'
// places, but the stop of a seventeenth script in the same answer ends it
// while those sixteen still live.
TEST_F(CommandQueueEndToEnd, StopOfAScriptDoesNotWaitBehindOtherStopsGraces)
{
    // Every script but u16 ignores SIGTERM, and so does its sleep.
    work = "case $(grep -lx $$ " + PidFile("u*") + ") in *pid-u16) ;; *) trap '' TERM ;; esac; sleep 600";
    // Registrations every second or two: the commands' answer comes sooner.
    ::Test::AnswerServerInfo(*server);
    ASSERT_NO_FATAL_FAILURE(StartLongWork(false, 17));
    std::vector<pid_t> stubborn;
    std::vector<Command> commands;
    for (int i = 0; i < 16; ++i)
    {
        stubborn.push_back(PidOf("u" + std::to_string(i)));
        commands.push_back(
            {"STOP_AUTOMATION_AD_HOC_EXECUTION", Items({"u" + std::to_string(i), "638000000000000000"})});
    }
    const pid_t script = PidOf("u16");
    commands.push_back({"STOP_AUTOMATION_AD_HOC_EXECUTION", Items({"u16", "638000000000000000"})});
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));

    ASSERT_TRUE(WaitFor([&] { return Gone(script); }, 60s)) << Log();
    std::size_t alive = 0;
    for (const pid_t pid : stubborn)
        alive += Gone(pid) ? 0 : 1;
    std::cout << alive << " of 16 scripts in their graces alive when the seventeenth was stopped"
              << std::endl;
    // Behind the graces it would come once the first of them had ended.
    EXPECT_GE(alive, 12u) << Log();
}
