// What scripts owe the server on the real ovik program across stops, crashes
// and refusals: every command the server sent gets its answer, and every
// result arrives whole, after a restart if need be. Each case runs in a PID
// namespace of its own whose first process reaps orphans at once, as a real
// host's init does.

#include "tests/daemon/AgentProcess.h"
#include "tests/daemon/AgentServer.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

using Command = ::Test::AgentCommand;

bool Has(const std::string& body, const std::string& part)
{
    return body.find(part) != std::string::npos;
}

Command AdHoc(int i)
{
    const std::string n = std::to_string(i);
    return {"EXECUTE_AUTOMATION_AD_HOC_SCRIPT",
            ::Test::ItemList({"7", "u" + n, "e" + n, "638000000000000000", "0"})};
}

Command Task(int i)
{
    return {"EXECUTE_AUTOMATION_TASK", ::Test::ItemList({"12", std::to_string(i)})};
}

const ::Test::Reply TakenProgress = ::Test::Reply::Soap(::Test::Reply::Element(
    "SetAutomationTaskProgress", "<ns1:SetAutomationTaskProgressResult><ns1:IsError>false</ns1:IsError>"
                                 "<ns1:RetryAfter>1</ns1:RetryAfter></ns1:SetAutomationTaskProgressResult>"));
const ::Test::Reply RefusedProgress = ::Test::Reply::Soap(::Test::Reply::Element(
    "SetAutomationTaskProgress", "<ns1:SetAutomationTaskProgressResult><ns1:IsError>true</ns1:IsError>"
                                 "<ns1:ErrorMessage>busy</ns1:ErrorMessage><ns1:RetryAfter>1</ns1:RetryAfter>"
                                 "</ns1:SetAutomationTaskProgressResult>"));
const ::Test::Reply TakenResult =
    ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult"));

// The agent's pace of results, shortened: the cases wait for dozens.
const std::vector<std::string> QuickResults = {"OVIK_TEST_RESULT_PAUSE_MS=50"};

const std::filesystem::path OutboxFile = "/var/ovik/outbox.db";

// The ad-hoc results the outbox holds ended, not yet taken, of at least
// this size and of executions whose ids start so, read beside the agent.
int KeptResults(std::size_t bytes, const std::string& prefix = "e")
{
    try
    {
        SQLite::Database outbox(OutboxFile.string(), SQLite::OPEN_READONLY, 5000);
        SQLite::Statement count(outbox, "SELECT COUNT(*) FROM records WHERE kind = 0 AND phase = 2 AND "
                                        "length(output) >= ? AND substr(execution_id, 1, ?) = ?");
        count.bind(1, static_cast<std::int64_t>(bytes));
        count.bind(2, static_cast<int>(prefix.size()));
        count.bind(3, prefix);
        return count.executeStep() ? count.getColumn(0).getInt() : 0;
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

bool PutAside()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(OutboxFile.parent_path(), error))
        if (entry.path().filename().string().rfind("outbox.db.damaged", 0) == 0)
            return true;
    return false;
}

class ScriptOutboxEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("RegisterOnline", ::Test::AgentCommandsAnswer("RegisterOnline", {}));
        server->Answer("RegisterLinuxComputer", ::Test::AgentCommandsAnswer("RegisterLinuxComputer", {}));
        server->Answer("SetAutomationTaskProgress", TakenProgress);
        server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
        // Every script writes a file of its own once it runs, then does its work.
        server->SetFallback(
            [this](const ::Test::RecordedRequest& request)
            {
                if (request.operation == "GetAutomationAdHocScriptData")
                {
                    // The first command thread asks while the answer is still worked through.
                    if (const int signal = signalAtFirstBody.exchange(0))
                        kill(stopped.load(), signal);
                    const std::string uuid = ::Test::ElementText(request.body, "scriptUUID");
                    return ::Test::Reply::Soap(::Test::Reply::Element(
                        "GetAutomationAdHocScriptData",
                        "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>" + uuid +
                            "</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1</ns1:CategoryId>"
                            "<ns1:Contents><ns1:Text>" +
                            Body(uuid) +
                            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1"
                            "</ns1:Sequence><ns1:Variables>" +
                            variables +
                            "</ns1:Variables><ns1:VariablesApplied>false</ns1:VariablesApplied>"
                            "<ns1:AccountId>7</ns1:AccountId><ns1:MaximumOutputInBytes>" +
                            maximumOutput +
                            "</ns1:MaximumOutputInBytes></ns1:GetAutomationAdHocScriptDataResult>"));
                }
                if (request.operation == "GetAutomationTaskData")
                    return ::Test::Reply::Soap(::Test::Reply::Element(
                        "GetAutomationTaskData",
                        "<ns1:GetAutomationTaskDataResult><ns1:Id>12</ns1:Id><ns1:Name>task</ns1:Name>"
                        "<ns1:Scripts><ns1:AutomationScriptData><ns1:UUID>t1</ns1:UUID><ns1:Name>script"
                        "</ns1:Name><ns1:CategoryId>1</ns1:CategoryId><ns1:Contents><ns1:Text>" +
                            Body("task" + ::Test::ElementText(request.body, "TaskExecutionId")) +
                            "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1"
                            "</ns1:Sequence><ns1:VariablesApplied>false</ns1:VariablesApplied>"
                            "</ns1:AutomationScriptData></ns1:Scripts><ns1:MaximumOutputInBytes>100000"
                            "</ns1:MaximumOutputInBytes><ns1:ContinueOnError>false</ns1:ContinueOnError>"
                            "<ns1:IsError>false</ns1:IsError></ns1:GetAutomationTaskDataResult>"));
                return ::Test::LoopbackServer::EmptyResponse(request);
            });
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    // The script of a name: it prints what tells it apart, then marks that
    // it runs (so a stop from then on finds the output printed), then does
    // the case's work.
    std::string Body(const std::string& name) const
    {
        return "printf 'out-" + name + "-'; touch " + (dir / ("ran-" + name)).string() + "; " + work;
    }

    // The files of the scripts whose names start so.
    std::size_t Marked(const std::string& prefix = "ran-") const
    {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path(), error))
            count += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    std::size_t Running() const { return Marked(); }

    // Starts the agent with these commands in its first registration.
    std::unique_ptr<Agent> Start(const std::vector<Command>& commands,
                                 const std::vector<std::string>& environment = QuickResults)
    {
        // This agent's registration takes the answer: an earlier one's must not be left over.
        const std::size_t before = server->Count("RegisterLinuxComputer");
        server->AnswerOnce("RegisterLinuxComputer",
                           ::Test::AgentCommandsAnswer("RegisterLinuxComputer", commands));
        auto agent = std::make_unique<Agent>(std::vector<std::string>{"--no-daemonize"}, environment);
        EXPECT_TRUE(WaitFor([&] { return server->Count("RegisterLinuxComputer") > before; }, 60s)) << Log();
        return agent;
    }

    // Starts the agent with `count` ad-hoc executions (and as many tasks),
    // back once the agent runs as many as it runs at once; none when it does not.
    std::unique_ptr<Agent> StartFlood(int count, bool withTasks)
    {
        std::vector<Command> commands;
        for (int i = 1; i <= count; ++i)
        {
            commands.push_back(AdHoc(i));
            if (withTasks)
                commands.push_back(Task(i));
        }
        auto agent = Start(commands);
        if (!WaitFor([&] { return Running() >= 32; }, 120s))
        {
            ADD_FAILURE() << Log();
            return nullptr;
        }
        return agent;
    }

    static void Stop(std::unique_ptr<Agent>& agent, int signal)
    {
        agent->Signal(signal);
        EXPECT_TRUE(agent->Wait(60s).has_value()) << Log();
        agent.reset();
    }

    // The last result of each ad-hoc execution that has ended, by id.
    std::map<std::string, std::string> AdHocResults() const
    {
        std::map<std::string, std::string> results;
        for (const auto& request : server->Requests("SetAutomationAdHocExecutionResult"))
            if (!Has(request.body, "<ns1:State>Running<"))
                results[::Test::ElementText(request.body, "Id")] = request.body;
        return results;
    }

    // The progress of each task execution that ended its task, by execution id.
    std::map<std::string, std::string> EndedTasks() const
    {
        std::map<std::string, std::string> ended;
        for (const auto& request : server->Requests("SetAutomationTaskProgress"))
            if (Has(request.body, "<ns1:TaskEnded>true<"))
                ended[::Test::ElementText(request.body, "TaskExecutionId")] = request.body;
        return ended;
    }

    // The server asks for the result of execution i while it waits or runs;
    // back once the agent has its Running answer taken.
    void AskWhileUnended(int i)
    {
        const std::string n = std::to_string(i);
        Ask("e" + n);
        EXPECT_TRUE(WaitFor([&] { return Has(Log(), Taken(i)); }, 60s)) << Log();
        const auto answers = server->Requests("SetAutomationAdHocExecutionResult");
        EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                                [&](const ::Test::RecordedRequest& answer) {
                                    return Has(answer.body, "<ns1:Id>e" + n + "<") &&
                                           Has(answer.body, "<ns1:State>Running<");
                                }));
    }

    // The next registration asks for the result of the execution.
    void Ask(const std::string& executionId)
    {
        server->AnswerOnce("RegisterOnline", ::Test::AgentCommandsAnswer(
                                                 "RegisterOnline", {{"GET_AUTOMATION_AD_HOC_EXECUTION_RESULT",
                                                                     ::Test::ItemList({"7", executionId})}}));
    }

    // Waits for the ended result of e1 and checks that it arrived whole.
    void ExpectWholeResult(const std::string& output)
    {
        EXPECT_TRUE(WaitFor([&] { return AdHocResults().count("e1") > 0; }, 60s)) << Log();
        const std::string result = AdHocResults()["e1"];
        EXPECT_TRUE(Has(result, "<ns1:Output>" + output + "</ns1:Output>")) << result;
        EXPECT_TRUE(Has(result, "<ns1:OutputTrimmed>false<")) << result;
        EXPECT_TRUE(Has(result, "<ns1:State>Successful<")) << result;
    }

    // What the agent logs once the server took an answer for execution i.
    static std::string Taken(int i)
    {
        const std::string n = std::to_string(i);
        return "Successfully removed ad-hoc execution (uuid=u" + n + ", executionId=e" + n +
               ") from the automation ad-hoc output queue";
    }

    std::string work = "sleep 600";
    std::string variables;
    std::string maximumOutput = "100000";
    // Sent to the agent `stopped` at the first request for a script's body.
    std::atomic<int> signalAtFirstBody{0};
    std::atomic<pid_t> stopped{0};
    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir dir;
};
} // namespace

// 60 ad-hoc executions and 60 tasks: 32 run when SIGTERM comes, the others
// wait for a place. After a restart every one of them has its answer at the
// server: those the stop ended as ended, those that waited as not run.
TEST_F(ScriptOutboxEndToEnd, EveryScriptOfAFloodIsAnsweredAfterAStop)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    auto agent = StartFlood(60, true);
    ASSERT_TRUE(agent);
    Stop(agent, SIGTERM);
    agent = Start({});
    const bool all = WaitFor([&] { return AdHocResults().size() >= 60 && EndedTasks().size() >= 60; }, 180s);
    const auto results = AdHocResults();
    const auto tasks = EndedTasks();
    std::cout << results.size() << " of 60 ad-hoc executions and " << tasks.size()
              << " of 60 tasks answered after the restart\n";
    EXPECT_TRUE(all) << Log();
    std::size_t notRun = 0;
    for (const auto& [id, body] : results)
        notRun += Has(body, "The agent stopped before the execution started") ? 1 : 0;
    // Those that ran were ended by the stop, and kept before it ended the agent.
    EXPECT_GE(notRun, 1u);
    for (const auto& [id, body] : results)
        EXPECT_FALSE(Has(body, "The agent ended while the script ran")) << id;
}

// A stop by either signal while the agent still works through one answer of
// hundreds of scripts: after the restart every script of the answer has its
// answer, those the agent had not reached before the stop as well.
TEST_F(ScriptOutboxEndToEnd, EveryScriptOfAnAnswerAStopCutsShortIsAnswered)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    constexpr int Each = 60;
    for (const int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE("signal " + std::to_string(signal));
        server->ClearRequests();
        std::vector<Command> commands;
        for (int i = 1; i <= Each; ++i)
        {
            commands.push_back(AdHoc(signal * 1000 + i));
            commands.push_back(Task(signal * 1000 + i));
        }
        server->AnswerOnce("RegisterLinuxComputer",
                           ::Test::AgentCommandsAnswer("RegisterLinuxComputer", commands));
        auto agent = std::make_unique<Agent>(std::vector<std::string>{"--no-daemonize"}, QuickResults);
        stopped = agent->Pid();
        signalAtFirstBody = signal;
        EXPECT_TRUE(agent->Wait(60s).has_value()) << Log();
        agent.reset();
        const auto restart = std::chrono::steady_clock::now();
        agent = Start({});
        const bool all =
            WaitFor([&] { return AdHocResults().size() >= Each && EndedTasks().size() >= Each; }, 180s);
        std::cout << AdHocResults().size() << " of " << Each << " ad-hoc executions and "
                  << EndedTasks().size() << " of " << Each << " tasks answered after the restart, in "
                  << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                      restart)
                         .count()
                  << " s\n";
        EXPECT_TRUE(all) << Log();
        Stop(agent, SIGTERM);
    }
}

// 30 task results refused by the server, then a SIGTERM: after the restart
// all 30 arrive, each whole.
TEST_F(ScriptOutboxEndToEnd, RefusedTaskResultsArriveWholeAfterAStop)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    work = "head -c 3000 /dev/zero | tr '\\0' x; touch " + (dir / "ended-").string() + "$$";
    server->Answer("SetAutomationTaskProgress", RefusedProgress);
    std::vector<Command> commands;
    for (int i = 1; i <= 30; ++i)
        commands.push_back(Task(i));
    auto agent = Start(commands);
    // Every script has printed all it prints: the stop ends none of them.
    ASSERT_TRUE(WaitFor([&] { return Marked("ended-") >= 30; }, 120s)) << Log();
    // Refused at least once: they are queued, not only ended.
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationTaskProgress") >= 2; }, 60s)) << Log();
    Stop(agent, SIGTERM);
    server->ClearRequests();
    server->Answer("SetAutomationTaskProgress", TakenProgress);
    agent = Start({});
    EXPECT_TRUE(WaitFor([&] { return EndedTasks().size() >= 30; }, 120s)) << Log();
    const auto tasks = EndedTasks();
    std::cout << tasks.size() << " of 30 refused task results arrived after the restart\n";
    for (const auto& [id, body] : tasks)
        EXPECT_EQ(::Test::ElementText(body, "ScriptOutput"), "out-task" + id + "-" + std::string(3000, 'x'))
            << id;
}

// A stop by either signal that ends running scripts waits for their results to
// be kept: after the restart each arrives as the script's own end, never as
// one a crash cut off. Beside two processor hogs, as a busy host is, from the
// agent's start to the end of the stop that ends the scripts: what the stop
// kept is on disk by then. They are held while the next start sends it, which
// they would only slow, at the cost of two processors' time to every case
// beside this one. A crash (SIGKILL) leaves the results unwritten: the next
// start reports them ended by it.
TEST_F(ScriptOutboxEndToEnd, ResultsOfScriptsAStopEndsArriveAfterTheRestart)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    std::vector<pid_t> hogs;
    for (int i = 0; i < 2; ++i)
        if (const pid_t hog = fork(); hog == 0)
        {
            execl("/bin/sh", "sh", "-c", "while :; do :; done", nullptr);
            _exit(127);
        }
        else
            hogs.push_back(hog);
    const auto hogsRun = [&](bool run)
    {
        for (const pid_t hog : hogs)
            kill(hog, run ? SIGCONT : SIGSTOP);
    };
    struct Row
    {
        int signal;
        bool crash;
    };
    const Row rows[] = {
        {SIGTERM, false}, {SIGINT, false}, {SIGTERM, false}, {SIGINT, false}, {SIGKILL, true}};
    int round = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE("signal " + std::to_string(row.signal));
        ++round;
        server->ClearRequests();
        hogsRun(true);
        auto agent = Start({AdHoc(round), Task(round)});
        ASSERT_TRUE(WaitFor([&] { return Running() >= static_cast<std::size_t>(2 * round); }, 60s)) << Log();
        Stop(agent, row.signal);
        hogsRun(false);
        agent = Start({});
        const std::string id = std::to_string(round);
        EXPECT_TRUE(WaitFor([&] { return AdHocResults().count("e" + id) && EndedTasks().count(id); }, 60s))
            << Log();
        const std::string result = AdHocResults()["e" + id], progress = EndedTasks()[id];
        EXPECT_EQ(Has(result, "The agent ended while the script ran"), row.crash) << result;
        EXPECT_EQ(Has(progress, "The agent ended while the script ran"), row.crash) << progress;
        if (!row.crash)
        {
            EXPECT_TRUE(Has(result, "<ns1:Output>out-u" + id + "-</ns1:Output>")) << result;
            EXPECT_EQ(::Test::ElementText(progress, "ScriptOutput"), "out-task" + id + "-") << progress;
        }
        Stop(agent, SIGTERM);
    }
    for (const pid_t hog : hogs)
    {
        kill(hog, SIGKILL);
        waitpid(hog, nullptr, 0);
    }
}

// A result the server refuses 12 times leaves the queue but stays kept: after
// a stop and a restart, the server asks for it, and it arrives whole.
TEST_F(ScriptOutboxEndToEnd, AResultRefusedTwelveTimesArrivesWholeAfterAStop)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    work = "export V1='value 1'";
    variables = "<ns1:AutomationScriptVariableDefinition><ns1:Id>3</ns1:Id><ns1:Name>V1</ns1:Name><ns1:Type>"
                "Output</ns1:Type><ns1:DataType>Text</ns1:DataType><ns1:Value>in</ns1:Value>"
                "</ns1:AutomationScriptVariableDefinition>";
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    auto agent = Start({AdHoc(1)});
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 12; }, 60s))
        << Log();
    ASSERT_TRUE(WaitFor([&] { return Has(Log(), "is not sent after 12 attempts"); }, 30s)) << Log();
    Stop(agent, SIGTERM);
    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
    // The normal pace: the server's request comes before the sender's turn.
    agent = Start({{"GET_AUTOMATION_AD_HOC_EXECUTION_RESULT", ::Test::ItemList({"7", "e1"})}}, {});
    ExpectWholeResult("out-u1-");
    EXPECT_TRUE(Has(AdHocResults()["e1"], ">value 1</ns1:Value>")) << AdHocResults()["e1"];
}

// The server asks for the result of an execution while it waits or runs, and
// takes the Running answer; the agent is stopped (or crashes) before the
// execution's end reached the server. After the restart the server learns how
// it ended all the same: the answer it took was not the execution's row.
TEST_F(ScriptOutboxEndToEnd, AnExecutionAskedForWhileItRunsIsAnsweredAfterACrash)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    auto agent = Start({AdHoc(1)});
    ASSERT_TRUE(WaitFor([&] { return Running() >= 1; }, 60s)) << Log();
    AskWhileUnended(1);
    Stop(agent, SIGKILL);
    agent = Start({});
    EXPECT_TRUE(WaitFor([&] { return AdHocResults().count("e1") > 0; }, 60s)) << Log();
    EXPECT_TRUE(Has(AdHocResults()["e1"], "The agent ended while the script ran")) << AdHocResults()["e1"];
}

// The script ends while the server holds its Running answer; the server then
// refuses the ended result twice, and the agent stops.
TEST_F(ScriptOutboxEndToEnd, AnEndWhileItsRunningAnswerIsTakenArrivesWholeAfterAStop)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    const auto go = dir / "go";
    work = "while [ ! -e " + go.string() + " ]; do sleep 0.1; done; printf ended";
    ::Test::Reply held = TakenResult;
    server->AnswerOnce("SetAutomationAdHocExecutionResult", held.After(15s));
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    auto agent = Start({AdHoc(1)});
    ASSERT_TRUE(WaitFor([&] { return Running() >= 1; }, 60s)) << Log();
    Ask("e1");
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 1; }, 60s))
        << Log();
    ::Test::WriteAll(go, "");
    // Its end is kept and queued behind the Running answer the server still holds.
    const std::string queued = "Insert script (uuid=u1, executionId=e1) into output_queue";
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const std::string log = Log();
            const auto first = log.find(queued);
            return first != std::string::npos && log.find(queued, first + 1) != std::string::npos;
        },
        60s))
        << Log();
    ASSERT_FALSE(Has(Log(), Taken(1))) << "the server took the Running answer before the script ended";
    ASSERT_TRUE(WaitFor([&] { return Has(Log(), Taken(1)); }, 60s)) << Log();
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 3; }, 60s))
        << Log();
    Stop(agent, SIGTERM);
    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
    agent = Start({});
    ExpectWholeResult("out-u1-ended");
}

// 33 executions: 32 run, one waits for a place; the server asks for the
// waiting one's result, then the agent stops. After the restart that one is
// answered as not run.
TEST_F(ScriptOutboxEndToEnd, AWaitingExecutionAskedForIsAnsweredAfterAStop)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    auto agent = StartFlood(33, false);
    ASSERT_TRUE(agent);
    int waiting = 0;
    for (int i = 1; i <= 33 && waiting == 0; ++i)
        if (!std::filesystem::exists(dir / ("ran-u" + std::to_string(i))))
            waiting = i;
    ASSERT_NE(waiting, 0) << Log();
    AskWhileUnended(waiting);
    Stop(agent, SIGTERM);
    agent = Start({});
    const std::string id = "e" + std::to_string(waiting);
    EXPECT_TRUE(WaitFor([&] { return AdHocResults().count(id) > 0; }, 120s)) << Log();
    const std::string result = AdHocResults()[id];
    EXPECT_TRUE(Has(result, "The agent stopped before the execution started")) << result;
    EXPECT_TRUE(Has(result, "<ns1:State>Stopped<")) << result;
}

// An outage long enough for an ad-hoc result and a task's progress to use
// all their attempts: once the server answers again, both arrive whole, with
// no restart and no request for them.
TEST_F(ScriptOutboxEndToEnd, ResultsOutOfAttemptsInAnOutageArriveOnceTheServerAnswers)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    work = "printf done";
    const ::Test::Reply down = ::Test::Reply::HttpError(503, "Unavailable");
    server->Answer("SetAutomationAdHocExecutionResult", down);
    server->Answer("SetAutomationTaskProgress", down);
    auto agent = Start({AdHoc(1), Task(1)});
    server->Answer("RegisterOnline", down);
    server->Answer("RegisterLinuxComputer", down);
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const std::string log = Log();
            return Has(log, "automation ad-hoc execution (uuid=u1, executionId=e1) is not sent after 12") &&
                   Has(log, "The progress of automation task script t1 (TaskId: 12, TaskExecutionId: 1) is "
                            "not sent after 12");
        },
        120s))
        << Log();
    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
    server->Answer("SetAutomationTaskProgress", TakenProgress);
    server->Answer("RegisterOnline", ::Test::AgentCommandsAnswer("RegisterOnline", {}));
    server->Answer("RegisterLinuxComputer", ::Test::AgentCommandsAnswer("RegisterLinuxComputer", {}));
    EXPECT_TRUE(WaitFor([&] { return AdHocResults().count("e1") > 0 && EndedTasks().count("1") > 0; }, 60s))
        << Log();
    EXPECT_TRUE(Has(AdHocResults()["e1"], "<ns1:Output>out-u1-done</ns1:Output>")) << AdHocResults()["e1"];
    EXPECT_EQ(::Test::ElementText(EndedTasks()["1"], "ScriptOutput"), "out-task1-done") << EndedTasks()["1"];
}

// Three results the server has not taken are kept across a stop; at the
// next start the store cannot be opened for a while, held by another
// process or on a full disk. The agent runs on, and once the store can be
// opened the three arrive, without a restart; nothing is put aside.
TEST_F(ScriptOutboxEndToEnd, KeptResultsArriveOnceTheStoreCanBeOpened)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    // Sized for the agent's files and the three results, then filled.
    ::Test::TinyTmpfs disk("/var/ovik", 32 << 20);
    work = "true";
    enum Hold
    {
        Busy,
        Full,
    };
    int round = 0;
    for (const Hold hold : {Busy, Full})
    {
        SCOPED_TRACE(hold == Busy ? "held by another process" : "full disk");
        ++round;
        // Refused: they stay kept.
        server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
        auto agent = Start({AdHoc(round * 10 + 1), AdHoc(round * 10 + 2), AdHoc(round * 10 + 3)});
        ASSERT_TRUE(WaitFor([&] { return KeptResults(0, "e" + std::to_string(round)) >= 3; }, 60s)) << Log();
        Stop(agent, SIGTERM);
        server->ClearRequests();
        server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
        std::unique_ptr<SQLite::Database> holder;
        const std::filesystem::path filler = "/var/ovik/filler";
        // The disk stays full: what the agent's attempts free is taken again at once.
        std::atomic<bool> filling{hold == Full};
        std::thread fill(
            [&]
            {
                // Not inherited: the agent started meanwhile must not hold it.
                const int file = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                const std::string block(4096, 'f');
                while (file >= 0 && filling)
                {
                    while (::write(file, block.data(), block.size()) > 0)
                    {
                    }
                    std::this_thread::sleep_for(5ms);
                }
                if (file >= 0)
                    ::close(file);
            });
        if (hold == Busy)
        {
            holder = std::make_unique<SQLite::Database>(OutboxFile.string(), SQLite::OPEN_READWRITE, 5000);
            holder->exec("BEGIN EXCLUSIVE");
            holder->exec("UPDATE records SET state = state");
        }
        else
            EXPECT_TRUE(WaitFor([&] { return std::filesystem::space("/var/ovik").available < 4096; }, 30s));
        const auto start = std::chrono::steady_clock::now();
        agent = Start({});
        // Held 15 s from the start, the agent running meanwhile.
        std::this_thread::sleep_until(start + 15s);
        EXPECT_TRUE(Has(Log(), "cannot be opened")) << Log();
        std::cout << "held "
                  << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                      start)
                         .count()
                  << " s, " << std::filesystem::space("/var/ovik").available << " bytes free\n";
        if (holder)
        {
            holder->exec("ROLLBACK");
            holder.reset();
        }
        filling = false;
        fill.join();
        std::filesystem::remove(filler);
        std::cout << "freed: " << std::filesystem::space("/var/ovik").available << " bytes free\n";
        const bool all = WaitFor(
            [&]
            {
                const auto results = AdHocResults();
                return results.size() >= 3;
            },
            90s);
        const auto results = AdHocResults();
        std::cout << results.size() << " of 3 kept results arrived without a restart, "
                  << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                      start)
                         .count()
                  << " s after the start\n";
        EXPECT_TRUE(all) << Log();
        for (int i = 1; i <= 3; ++i)
        {
            const std::string id = std::to_string(round * 10 + i);
            ASSERT_TRUE(results.count("e" + id)) << id;
            EXPECT_TRUE(Has(results.at("e" + id), "<ns1:Output>out-u" + id + "-</ns1:Output>")) << id;
        }
        EXPECT_FALSE(PutAside());
        Stop(agent, SIGTERM);
    }
}

// Eight results of 30 MB each, kept whole when the agent stops before it
// sends them: after the restart each arrives as it was kept, none cut.
TEST_F(ScriptOutboxEndToEnd, BigKeptResultsArriveWholeAfterARestart)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    constexpr std::size_t Size = 30 << 20;
    maximumOutput = std::to_string(Size + 4096);
    work = "head -c " + std::to_string(Size) + " /dev/zero | tr '\\0' x";
    std::vector<Command> commands;
    for (int i = 1; i <= 8; ++i)
        commands.push_back(AdHoc(i));
    // Refused: they stay kept.
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    auto agent = Start(commands);
    ASSERT_TRUE(WaitFor([&] { return KeptResults(Size) >= 8; }, 300s)) << Log();
    Stop(agent, SIGTERM);
    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
    agent = Start({});
    const bool all = WaitFor([&] { return AdHocResults().size() >= 8; }, 300s);
    const auto results = AdHocResults();
    std::size_t whole = 0;
    for (const auto& [id, body] : results)
        whole +=
            ::Test::ElementText(body, "Output").size() == Size + 7 && Has(body, "<ns1:OutputTrimmed>false<")
                ? 1
                : 0;
    std::cout << whole << " of 8 kept results of 30 MB arrived whole after the restart\n";
    EXPECT_TRUE(all) << Log();
    EXPECT_EQ(whole, 8u);
    Stop(agent, SIGTERM);
}

// A stop that cuts the fetch of a script's body (an orderly one cuts every
// exchange; SIGTERM leaves them to the end of the process): after the
// restart the ad-hoc execution is answered stopped and the task ended,
// neither run, as those that waited for a place at the stop are; never as a
// shell that could not be executed. A task's script that outlasts the
// stop's first signal holds the stop for its grace, meanwhile the cut
// fetches are answered.
TEST_F(ScriptOutboxEndToEnd, AFetchTheStopCutsIsAnsweredAsNotRunAfterTheRestart)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    work = "trap '' TERM; sleep 600";
    for (const int signal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE("signal " + std::to_string(signal));
        server->ClearRequests();
        server->Answer(
            "GetAutomationAdHocScriptData",
            ::Test::Reply::Soap(::Test::Reply::Element("GetAutomationAdHocScriptData")).After(300s));
        // One task's fetch is held, the other's runs its script.
        server->AnswerOnce("GetAutomationTaskData",
                           ::Test::Reply::Soap(::Test::Reply::Element("GetAutomationTaskData")).After(300s));
        const int first = signal * 10 + 1, second = signal * 10 + 2;
        auto agent = Start({AdHoc(first), AdHoc(second), Task(first), Task(second)});
        ASSERT_TRUE(WaitFor(
            [&]
            {
                return server->Count("GetAutomationAdHocScriptData") >= 2 &&
                       server->Count("GetAutomationTaskData") >= 2 &&
                       Marked("ran-task" + std::to_string(signal)) >= 1;
            },
            60s))
            << Log();
        const std::string held =
            std::to_string(Marked("ran-task" + std::to_string(first)) > 0 ? second : first);
        Stop(agent, signal);
        agent = Start({});
        EXPECT_TRUE(WaitFor([&] { return AdHocResults().size() >= 2 && EndedTasks().count(held) > 0; }, 120s))
            << Log();
        for (const auto& [id, body] : AdHocResults())
        {
            SCOPED_TRACE(id);
            EXPECT_TRUE(Has(body, "<ns1:State>Stopped<")) << body;
            EXPECT_TRUE(Has(body, "<ns1:Output>The agent stopped before the execution started<")) << body;
        }
        const std::string task = EndedTasks()[held];
        EXPECT_TRUE(Has(task, "<ns1:ScriptOutput>The agent stopped before the execution started<")) << task;
        EXPECT_TRUE(Has(task, "<ns1:ScriptExitCode>65280<")) << task;
        Stop(agent, SIGTERM);
    }
}

namespace
{
// How many ended results of each execution, and ended progress records of
// each task execution, the server got.
std::map<std::string, int> Deliveries(const ::Test::LoopbackServer& server)
{
    std::map<std::string, int> count;
    for (const auto& request : server.Requests("SetAutomationAdHocExecutionResult"))
        if (!Has(request.body, "<ns1:State>Running<"))
            ++count[::Test::ElementText(request.body, "Id")];
    for (const auto& request : server.Requests("SetAutomationTaskProgress"))
        if (Has(request.body, "<ns1:TaskEnded>true<"))
            ++count["task " + ::Test::ElementText(request.body, "TaskExecutionId")];
    return count;
}

// Fills the file system of the path from outside, block by block, and keeps
// it full (what the agent frees is taken again) until it goes.
class Filler
{
  public:
    explicit Filler(std::filesystem::path file)
        : m_file(std::move(file)),
          m_thread(
              [this]
              {
                  // Not inherited: an agent started meanwhile must not hold it.
                  const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                  const std::string block(4096, 'f');
                  while (fd >= 0 && m_filling)
                  {
                      while (::write(fd, block.data(), block.size()) > 0)
                      {
                      }
                      std::this_thread::sleep_for(5ms);
                  }
                  if (fd >= 0)
                      ::close(fd);
              })
    {
    }
    ~Filler()
    {
        m_filling = false;
        m_thread.join();
        std::filesystem::remove(m_file);
    }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

  private:
    std::filesystem::path m_file;
    std::atomic<bool> m_filling{true};
    std::thread m_thread;
};
} // namespace

// /var/ovik fills up while the agent runs, with three results kept from
// before: the five made meanwhile, which the outbox cannot write, are held
// and written once there is room. A stop soon after, and a restart against a
// server that takes them: all eight arrive whole.
TEST_F(ScriptOutboxEndToEnd, ResultsMadeWhileTheDiskIsFullArriveAfterAStop)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    ::Test::TinyTmpfs disk("/var/ovik", 16 << 20);
    work = "true";
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    auto agent = Start({AdHoc(1), AdHoc(2), AdHoc(3)});
    ASSERT_TRUE(WaitFor([&] { return KeptResults(0) >= 3; }, 60s)) << Log();
    std::optional<Filler> filler(std::in_place, "/var/ovik/filler");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::space("/var/ovik").available < 4096; }, 30s));
    const auto full = std::chrono::steady_clock::now();
    server->AnswerOnce(
        "RegisterOnline",
        ::Test::AgentCommandsAnswer("RegisterOnline", {AdHoc(4), AdHoc(5), AdHoc(6), AdHoc(7), AdHoc(8)}));
    // Each of the five has ended and been offered (and refused) at least once.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const auto delivered = Deliveries(*server);
            for (int i = 4; i <= 8; ++i)
                if (!delivered.count("e" + std::to_string(i)))
                    return false;
            return true;
        },
        90s))
        << Log();
    std::this_thread::sleep_until(full + 20s);
    std::cout
        << "full for "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - full).count()
        << " s, " << std::filesystem::space("/var/ovik").available << " bytes free\n";
    filler.reset();
    Stop(agent, SIGTERM);
    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
    agent = Start({});
    const bool all = WaitFor([&] { return AdHocResults().size() >= 8; }, 120s);
    const auto results = AdHocResults();
    std::cout << results.size()
              << " of 8 results (5 made while the disk was full) arrived after the restart\n";
    EXPECT_TRUE(all) << Log();
    for (int i = 1; i <= 8; ++i)
    {
        const std::string id = std::to_string(i);
        ASSERT_TRUE(results.count("e" + id)) << id << "\n" << Log();
        EXPECT_TRUE(Has(results.at("e" + id), "<ns1:Output>out-u" + id + "-</ns1:Output>")) << id;
        EXPECT_TRUE(Has(results.at("e" + id), "<ns1:State>Successful<")) << id;
    }
    Stop(agent, SIGTERM);
}

// Three results kept, then the store refuses writes (/var/ovik full, or
// another process's EXCLUSIVE lock) while the server takes them: their
// removals wait for the store, which takes them once it is free. A SIGTERM
// stop and a restart after: each result reached the server exactly once.
TEST_F(ScriptOutboxEndToEnd, ResultsTakenWhileTheStoreRefusesWritesAreNotSentAgain)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    ::Test::TinyTmpfs disk("/var/ovik", 16 << 20);
    work = "true";
    enum Refusal
    {
        Full,
        Busy,
    };
    int round = 0;
    for (const Refusal refusal : {Full, Busy})
    {
        SCOPED_TRACE(refusal == Full ? "full disk" : "held by another process");
        ++round;
        const int first = round * 10 + 1;
        server->ClearRequests();
        server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
        auto agent = Start({AdHoc(first), AdHoc(first + 1), AdHoc(first + 2)});
        ASSERT_TRUE(WaitFor([&] { return KeptResults(0, "e" + std::to_string(round)) >= 3; }, 60s)) << Log();
        std::optional<Filler> filler;
        std::unique_ptr<SQLite::Database> holder;
        if (refusal == Full)
        {
            filler.emplace("/var/ovik/filler");
            ASSERT_TRUE(WaitFor([&] { return std::filesystem::space("/var/ovik").available < 4096; }, 30s));
        }
        else
        {
            holder = std::make_unique<SQLite::Database>(OutboxFile.string(), SQLite::OPEN_READWRITE, 5000);
            holder->exec("BEGIN EXCLUSIVE");
            holder->exec("UPDATE records SET state = state");
        }
        server->ClearRequests();
        server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
        const auto taken = [&]
        {
            const auto delivered = Deliveries(*server);
            for (int i = first; i < first + 3; ++i)
                if (!delivered.count("e" + std::to_string(i)))
                    return false;
            return true;
        };
        ASSERT_TRUE(WaitFor(taken, 60s)) << Log();
        // A moment of refusals more, the keeper's attempts among them.
        std::this_thread::sleep_for(1s);
        filler.reset();
        if (holder)
        {
            holder->exec("ROLLBACK");
            holder.reset();
        }
        std::this_thread::sleep_for(500ms);
        Stop(agent, SIGTERM);
        // A result of the next run: once it arrived, the earlier run's were offered, if any was left.
        agent = Start({AdHoc(first + 3)});
        ASSERT_TRUE(
            WaitFor([&] { return Deliveries(*server).count("e" + std::to_string(first + 3)) > 0; }, 60s))
            << Log();
        std::this_thread::sleep_for(2s);
        const auto delivered = Deliveries(*server);
        for (int i = first; i < first + 4; ++i)
            EXPECT_EQ(delivered.count("e" + std::to_string(i)) ? delivered.at("e" + std::to_string(i)) : 0, 1)
                << i << "\n"
                << Log();
        Stop(agent, SIGTERM);
    }
}

// The outbox is another program's SQLite database at the start: it is put
// aside unchanged, with one line, and a new store made at once, which keeps
// the results made meanwhile across a stop.
TEST_F(ScriptOutboxEndToEnd, AForeignStoreIsPutAsideAndTheResultsKeptInANewOne)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    {
        SQLite::Database foreign(OutboxFile.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        foreign.exec("CREATE TABLE records(a); INSERT INTO records VALUES ('theirs')");
    }
    const std::string before = ::Test::ReadAll(OutboxFile);
    work = "true";
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    auto agent = Start({AdHoc(1), AdHoc(2), AdHoc(3), AdHoc(4), AdHoc(5)});
    ASSERT_TRUE(WaitFor([&] { return KeptResults(0) >= 5; }, 60s)) << Log();
    Stop(agent, SIGTERM);
    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult", TakenResult);
    agent = Start({});
    const bool all = WaitFor([&] { return AdHocResults().size() >= 5; }, 120s);
    std::cout << AdHocResults().size() << " of 5 results arrived after the restart\n";
    EXPECT_TRUE(all) << Log();
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(OutboxFile.parent_path()))
        if (entry.path().filename().string().rfind("outbox.db.foreign-", 0) == 0)
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << Log();
    EXPECT_TRUE(::Test::ReadAll(aside.front()) == before);
    const std::string log = Log();
    const std::string said = "is not the agent's store (its table records has other columns";
    EXPECT_TRUE(Has(log, said)) << log;
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << log;
    Stop(agent, SIGTERM);
}

// Ten SIGTERM stops while results flow to a server that takes them, the
// stop ending the scripts still running: after each restart every result
// has arrived, and none twice.
TEST_F(ScriptOutboxEndToEnd, NoResultTakenBeforeASigtermStopIsSentAgain)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    // From no time to three seconds, by the shell's pid.
    work = "sleep $(($$ % 4))";
    // A server a little away: each result's exchange takes a moment, so that
    // the stop comes while one is in flight. The results go one after another,
    // so the moment is most of each round's time: 50 ms keeps an exchange in
    // flight at nearly every moment of the flow.
    ::Test::Reply result = TakenResult, progress = TakenProgress;
    server->Answer("SetAutomationAdHocExecutionResult", result.After(50ms));
    server->Answer("SetAutomationTaskProgress", progress.After(50ms));
    constexpr int Each = 16;
    std::map<std::string, int> twice;
    for (int round = 1; round <= 10; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        server->ClearRequests();
        std::vector<Command> commands;
        for (int i = 1; i <= Each; ++i)
        {
            commands.push_back(AdHoc(round * 100 + i));
            commands.push_back(Task(round * 100 + i));
        }
        auto agent = Start(commands);
        // Stopped while the results flow: some taken, others still to send.
        ASSERT_TRUE(WaitFor([&] { return Deliveries(*server).size() >= 3; }, 60s)) << Log();
        Stop(agent, SIGTERM);
        agent = Start({});
        ASSERT_TRUE(WaitFor([&] { return Deliveries(*server).size() >= 2 * Each; }, 120s)) << Log();
        for (const auto& [id, count] : Deliveries(*server))
            if (count > 1)
                twice[id] = count;
        Stop(agent, SIGTERM);
    }
    std::cout << twice.size() << " result(s) of " << 10 * 2 * Each << " sent twice across 10 SIGTERM stops\n";
    for (const auto& [id, count] : twice)
        ADD_FAILURE() << id << " sent " << count << " times";
}

// Results held in memory while another process holds the store's lock (the
// server refusing them, so that they stay held), and SIGTERM while it still
// holds it, past the stop's time: the stop's last write ends by its time,
// and the log ends with its line, that the held results are lost, not with
// the hard end's. In the second row a delivery is in flight at the signal
// (the server holds its answer 6 s): the stop waits for it as long as it
// may, and the last write has only what is left.
TEST_F(ScriptOutboxEndToEnd, AStopWhileAnotherProcessHoldsTheStoreEndsSayingTheHeldResultsAreLost)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    work = "true";
    for (const bool inFlight : {false, true})
    {
        SCOPED_TRACE(inFlight ? "a delivery in flight" : "no delivery in flight");
        server->ClearRequests();
        ::Test::Reply refused = ::Test::Reply::HttpError(500, "Refused");
        server->Answer("SetAutomationAdHocExecutionResult", inFlight ? refused.After(6s) : refused);
        // A new store: the lock is taken once the agent has it open.
        for (const char* end : {"", "-wal", "-shm"})
            std::filesystem::remove(OutboxFile.string() + end);
        auto agent = Start({});
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(OutboxFile); }, 60s)) << Log();
        SQLite::Database holder(OutboxFile.string(), SQLite::OPEN_READWRITE, 5000);
        holder.exec("BEGIN EXCLUSIVE");
        holder.exec("UPDATE records SET state = state");
        server->AnswerOnce("RegisterOnline",
                           ::Test::AgentCommandsAnswer("RegisterOnline", {AdHoc(1), AdHoc(2), AdHoc(3)}));
        // Each has ended and is held; the first to end was offered (and is in flight).
        ASSERT_TRUE(WaitFor(
            [&]
            {
                const std::string log = Log();
                for (const char* n : {"1", "2", "3"})
                    if (!Has(log, std::string("executionId=e") + n + ") is held in memory"))
                        return false;
                return !Deliveries(*server).empty();
            },
            90s))
            << Log();
        const auto signalled = std::chrono::steady_clock::now();
        agent->Signal(SIGTERM);
        EXPECT_TRUE(agent->Wait(60s).has_value()) << Log();
        std::cout << (inFlight ? "a delivery in flight: " : "no delivery in flight: ") << "the stop took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           signalled)
                         .count()
                  << " ms\n";
        agent.reset();
        holder.exec("ROLLBACK");
        const std::string log = Log();
        EXPECT_FALSE(Has(log, "The stop did not end in time")) << log;
        // The last warning or error the agent wrote.
        std::string last;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (Has(line, " [warning]: ") || Has(line, " [error]: "))
                last = line;
        EXPECT_TRUE(Has(last, "The agent ends with 3 result(s) that the script outbox could not take held in "
                              "memory") &&
                    Has(last, "they are lost"))
            << last << "\n"
            << log;
    }
}
