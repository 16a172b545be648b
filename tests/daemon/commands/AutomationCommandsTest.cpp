// The automation task commands' arguments and the server's answers, through
// the dispatcher against the loopback server: bad input gives its log line and
// runs nothing.

#include "daemon/commands/AutomationCommands.h"

#include "daemon/DaemonGlobals.h"
#include "scripts/AutomationAdHoc.h"
#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "soapH.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <algorithm>
#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace
{
class AutomationCommandsTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        CommandEnvironment environment;
        environment.computerId = [] { return std::string("comp-1"); };
        environment.createConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
        dispatcher = std::make_unique<CommandDispatcher>(environment);
        InstallAutomationCommandHandlers(*dispatcher);
    }

    void Dispatch(int code, const std::string& argument)
    {
        ns1__Request request;
        request.Command = static_cast<ns1__Command>(code);
        std::string text = argument;
        request.Arguments = &text;
        dispatcher->DispatchCommands({&request});
        ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    std::unique_ptr<CommandDispatcher> dispatcher;
};
} // namespace

TEST_F(AutomationCommandsTest, BadArgumentsRunNothing)
{
    struct Case
    {
        std::string argument;
        std::string errorLine; // empty: silent
        bool fetched;
        std::string debugLine = {}; // empty: not looked for
    };
    const Case cases[] = {
        {"abc", "", false},
        {"3.123", "Arguments Out of Range error", false},
        {"99999999999999999999999.12", "", false},
        {"2.12", "Arguments Out of Range error", false},
        // Not numbers: read as 0, the task is asked for (and the answer holds
        // none, so it is reported as not run).
        {"1.x1.y", "getAutomationTaskData - taskData is null", true},
        // The server's identifiers stay inside their one record.
        {"3.a\nb3.\xe2\x80\xa8", "getAutomationTaskData - taskData is null", true,
         "Task Id: a\\nb, Task Execution Id: \\u2028"},
    };
    for (const int code :
         {ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK, ns1__Command__STOP_USCOREAUTOMATION_USCORETASK})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::to_string(code) + " " + c.argument);
            server->ClearRequests();
            ::Test::LogCapture log;
            Dispatch(code, c.argument);
            const bool execute = code == ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK;
            const auto fetches = server->Requests("GetAutomationTaskData");
            EXPECT_EQ(fetches.size(), execute && c.fetched ? 1u : 0u);
            for (const auto& fetch : fetches)
                EXPECT_THAT(
                    fetch.body,
                    HasSubstr("<ns1:TaskId>0</ns1:TaskId><ns1:TaskExecutionId>0</ns1:TaskExecutionId>"));
            const auto errors = log.Messages(boost::log::trivial::error);
            if (c.errorLine.empty() || (!execute && c.fetched))
                EXPECT_THAT(errors, ::testing::IsEmpty());
            else
                EXPECT_THAT(errors, Contains(HasSubstr(c.errorLine)));
            // A task asked for and not received is reported as not run, whenever its sender gets to it.
            for (const auto& progress : server->Requests("SetAutomationTaskProgress"))
                EXPECT_THAT(progress.body, HasSubstr("<ns1:ScriptExitCode>65280</ns1:ScriptExitCode>"));
            if (!c.debugLine.empty())
            {
                EXPECT_THAT(log.Messages(boost::log::trivial::debug), Contains(c.debugLine));
            }
        }
}

TEST_F(AutomationCommandsTest, TaskAnswersWithoutRunnableScripts)
{
    const std::string nothing[] = {
        "<ns1:GetAutomationTaskDataResult><ns1:Id>1</ns1:Id></ns1:GetAutomationTaskDataResult>",
        "<ns1:GetAutomationTaskDataResult><ns1:Scripts/></ns1:GetAutomationTaskDataResult>",
        "<ns1:GetAutomationTaskDataResult><ns1:Scripts><ns1:AutomationScriptData><ns1:UUID>u</ns1:UUID>"
        "</ns1:AutomationScriptData><ns1:AutomationScriptData><ns1:Contents/></ns1:AutomationScriptData>"
        "</ns1:Scripts></ns1:GetAutomationTaskDataResult>",
    };
    for (const auto& answer : nothing)
    {
        SCOPED_TRACE(answer);
        server->Answer("GetAutomationTaskData",
                       ::Test::Reply::Soap(::Test::Reply::Element("GetAutomationTaskData", answer)));
        Dispatch(ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK, "1.51.6");
    }
    EXPECT_EQ(server->Count("GetAutomationTaskData"), std::size(nothing));
    EXPECT_EQ(server->Count("SetAutomationTaskProgress"), 0u);

    // No task runs: the list is sent, and empty.
    ns1__Request request;
    request.Command = ns1__Command__GET_USCORERUNNING_USCOREAUTOMATION_USCORETASKS;
    dispatcher->DispatchCommands({&request});
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    const auto lists = server->Requests("SetAutomationRunningTasks");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_THAT(lists[0].body, ::testing::Not(HasSubstr("<ns1:AutomationTaskSerialNumber>")));
}

namespace
{
std::string Items(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

::Test::Reply AdHocScriptAnswer(const std::string& content)
{
    return ::Test::Reply::Soap(::Test::Reply::Element("GetAutomationAdHocScriptData",
                                                      "<ns1:GetAutomationAdHocScriptDataResult>" + content +
                                                          "</ns1:GetAutomationAdHocScriptDataResult>"));
}

std::string AdHocScript(const std::string& text, const std::string& variables = {})
{
    return "<ns1:UUID>u1</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1</ns1:CategoryId>"
           "<ns1:Contents><ns1:Text>" +
           text + "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>" +
           "<ns1:Variables>" + variables +
           "</ns1:Variables><ns1:VariablesApplied>false</ns1:VariablesApplied>" +
           "<ns1:AccountId>7</ns1:AccountId><ns1:MaximumOutputInBytes>1000</ns1:MaximumOutputInBytes>";
}

std::string Variable(int id, const std::string& name, const std::string& type, const std::string& value)
{
    return "<ns1:AutomationScriptVariableDefinition><ns1:Id>" + std::to_string(id) + "</ns1:Id><ns1:Name>" +
           name + "</ns1:Name><ns1:Type>" + type +
           "</ns1:Type><ns1:DataType>Number</ns1:DataType><ns1:Value>" + value +
           "</ns1:Value></ns1:AutomationScriptVariableDefinition>";
}

class AdHocCommandsTest : public AutomationCommandsTest
{
  protected:
    void SetUp() override
    {
        AutomationCommandsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        AutomationAdHoc::Options options;
        options.createConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
        options.beforeEachPass = 1ms;
        options.afterEachAttempt = 1ms;
        std::atomic_store(&g_automationAdHoc,
                          std::make_shared<AutomationAdHoc>([] { return std::string("comp-1"); }, options));
    }
    void TearDown() override { std::atomic_store(&g_automationAdHoc, {}); }

    std::vector<std::string> Bodies(const std::string& operation) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests(operation))
            bodies.push_back(request.body);
        return bodies;
    }
};
} // namespace

TEST_F(AdHocCommandsTest, ArgumentsThatRunNothing)
{
    struct Case
    {
        int code;
        std::string argument;
        std::string errorLine; // empty: silent
        std::string request;   // the one request it makes, if any
    };
    const int execute = ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT;
    const int stop = ns1__Command__STOP_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION;
    const int result = ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION_USCORERESULT;
    const int executions = ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTIONS;
    const Case cases[] = {
        {execute, Items({"7", "u1", "e1", "0"}), "", ""},
        {execute, "abc", "", ""},
        {execute, "99999999999999999999999.7", "", ""},
        {execute, "5.7", "", ""},
        // Five or more: fetched. The answer holds no script, so nothing runs,
        // and the execution is reported as not executed.
        {execute, std::string("1.71.\0", 6) + "2.e11.01.x", "Could not get automation ad-hoc script",
         "GetAutomationAdHocScriptData"},
        {execute, Items({"7", "u1", "e1", "0", "x", "extra"}), "Could not get automation ad-hoc script",
         "GetAutomationAdHocScriptData"},
        {stop, "2.u1", "Stop automation ad-hoc script error - Arguments Out of Range error: ", ""},
        {stop, "x", "", ""},
        {result, "1.7", "the argument holds 1 item(s)", ""},
        {result, Items({"7", "unknown"}), "", ""},
        {executions, "x", "", "SetAutomationAdHocExecutions"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.argument);
        server->ClearRequests();
        ::Test::LogCapture log;
        Dispatch(c.code, c.argument);
        auto requests = server->Requests();
        // The results of executions that did not run go out on a thread of their own.
        requests.erase(std::remove_if(requests.begin(), requests.end(),
                                      [](const auto& request)
                                      { return request.operation == "SetAutomationAdHocExecutionResult"; }),
                       requests.end());
        if (c.request.empty())
            EXPECT_TRUE(requests.empty());
        else
        {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].operation, c.request);
        }
        const auto errors = log.Messages(boost::log::trivial::error);
        if (c.errorLine.empty())
            EXPECT_THAT(errors, ::testing::IsEmpty());
        else
            EXPECT_THAT(errors, Contains(HasSubstr(c.errorLine)));
    }
    EXPECT_THAT(Bodies("SetAutomationAdHocExecutions").front(),
                HasSubstr("<ns1:AccountId>0</ns1:AccountId>"));
    for (const auto& [uuid, executions] : std::atomic_load(&g_automationAdHoc)->Executions())
        for (const auto& execution : executions)
            EXPECT_EQ(execution.output, AutomationAdHoc::NotExecutedOutput);
}

TEST_F(AdHocCommandsTest, ServerAnswersWithoutARunnableScript)
{
    const std::string answers[] = {
        "",
        "<ns1:UUID>u1</ns1:UUID><ns1:Name>n</ns1:Name>",
        "<ns1:UUID>u1</ns1:UUID><ns1:Name>n</ns1:Name><ns1:Contents><ns1:State>Active</ns1:State></"
        "ns1:Contents>",
        "<ns1:UUID>u1</ns1:UUID><ns1:Contents><ns1:Text>true</ns1:Text><ns1:State>Active</ns1:State>"
        "</ns1:Contents>",
        "<ns1:Name>n</ns1:Name><ns1:Contents><ns1:Text>true</ns1:Text><ns1:State>Active</ns1:State>"
        "</ns1:Contents>",
        "<ns1:UUID>u1</ns1:UUID><ns1:Name>n</ns1:Name><ns1:Contents><ns1:Text xsi:nil=\"true\"/>"
        "<ns1:State>Active</ns1:State></ns1:Contents>",
    };
    for (const auto& answer : answers)
    {
        SCOPED_TRACE(answer);
        server->Answer("GetAutomationAdHocScriptData", AdHocScriptAnswer(answer));
        Dispatch(ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT,
                 Items({"7", "u1", "e1", "0", "x"}));
    }
    EXPECT_EQ(server->Count("GetAutomationAdHocScriptData"), std::size(answers));
    // Nothing ran, and the server hears so of every execution it asked for.
    const auto stored = std::atomic_load(&g_automationAdHoc)->Executions()["u1"];
    ASSERT_EQ(stored.size(), AutomationAdHoc::MaxExecutionsPerScript);
    for (const auto& execution : stored)
    {
        EXPECT_EQ(execution.state, AutomationAdHoc::Failed);
        EXPECT_EQ(execution.output, AutomationAdHoc::NotExecutedOutput);
    }
    // Results of one execution identifier that wait together go as one.
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
    for (const auto& result : Bodies("SetAutomationAdHocExecutionResult"))
        EXPECT_THAT(result,
                    HasSubstr("<ns1:Output>Could not execute automation ad-hoc script shell</ns1:Output>"));
}

TEST_F(AdHocCommandsTest, ScriptRunsWithTheServersVariables)
{
    server->Answer("GetAutomationAdHocScriptData",
                   AdHocScriptAnswer(AdHocScript("echo \"in=$IN1\"; export RESULT=$((IN1 * 6))",
                                                 Variable(11, "IN1", "Input", "7") +
                                                     Variable(12, "RESULT", "Output", "0"))));
    Dispatch(ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT,
             Items({"7", "u1", "e1", "638000000000000000", "x"}));
    const auto fetches = Bodies("GetAutomationAdHocScriptData");
    ASSERT_EQ(fetches.size(), 1u);
    for (const char* part : {"<ns1:scriptUUID>u1</ns1:scriptUUID>", "<ns1:accountId>7</ns1:accountId>",
                             "<ns1:executionId>e1</ns1:executionId>"})
        EXPECT_THAT(fetches[0], HasSubstr(part));
    const auto stored = std::atomic_load(&g_automationAdHoc)->Executions()["u1"];
    ASSERT_EQ(stored.size(), 1u);
    const auto& record = stored.front();
    EXPECT_EQ(record.outputFile ? record.outputFile->Read() : record.output, "in=7\n");
    EXPECT_EQ(record.state, AutomationAdHoc::Successful);
    const auto& variables = AutomationAdHoc::Variables(record);
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables[0].id, 11);
    EXPECT_FALSE(variables[0].isOutput);
    EXPECT_EQ(variables[1].dataType, 1);
    EXPECT_TRUE(variables[1].isOutput);
    EXPECT_EQ(AutomationAdHoc::VariableValues(record), std::vector<std::string>{"42"});

    // The result again, on the server's request, once the sender has taken
    // the first one off its queue: a request while it is still there (the
    // answer not yet read) is one for a result on its way, and goes with it.
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") == 1; }));
    ASSERT_TRUE(
        ::Test::WaitUntil([&] { return std::atomic_load(&g_automationAdHoc)->QueuedResults() == 0; }));
    Dispatch(ns1__Command__GET_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION_USCORERESULT,
             Items({"7", "e1"}));
    // The request only queues the result for the sender.
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") == 2; }));
    const auto results = Bodies("SetAutomationAdHocExecutionResult");
    ASSERT_EQ(results.size(), 2u);
    // The value's element declares its prefixes again.
    EXPECT_THAT(results[1], HasSubstr("xsi:type=\"xsd:string\""));
    EXPECT_THAT(results[1], HasSubstr("\">42</ns1:Value>"));
}

// Ten thousand: the shell itself needs minutes to start with a hundred thousand.
TEST_F(AdHocCommandsTest, TenThousandVariables)
{
    std::string variables;
    for (int i = 0; i < 10000; ++i)
        variables += Variable(i, "V" + std::to_string(i), i % 2 ? "Output" : "Input", "v");
    server->Answer("GetAutomationAdHocScriptData", AdHocScriptAnswer(AdHocScript("echo done", variables)));
    Dispatch(ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT,
             Items({"7", "u1", "e1", "0", "x"}));
    // Run or refused by the system for its size: either way one result, and nothing left running.
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") == 1; }));
    const auto stored = std::atomic_load(&g_automationAdHoc)->Executions()["u1"];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored.front().state, AutomationAdHoc::Running);
    EXPECT_EQ(AutomationAdHoc::Variables(stored.front()).size(), 10000u);
    // The values are kept once, beside the record, not in it.
    if (const auto values = AutomationAdHoc::VariableValues(stored.front()))
    {
        EXPECT_EQ(values->size(), 5000u);
        EXPECT_EQ(values->back(), "v");
    }
}

TEST_F(AutomationCommandsTest, RefusedProgressIsDroppedAfterTwelveAnswersAndRetryAfterIsHonoured)
{
    // One second of RetryAfter lasts 10 ms here.
    Scripts::AutomationProgressQueue::Timing timing;
    timing.beforeEachPass = 1ms;
    timing.second = 10ms;
    dispatcher = std::make_unique<CommandDispatcher>(dispatcher->Environment());
    InstallAutomationCommandHandlers(*dispatcher, timing);
    const auto progressAnswer = [](bool isError)
    {
        return ::Test::Reply::Soap(::Test::Reply::Element(
            "SetAutomationTaskProgress", std::string("<ns1:SetAutomationTaskProgressResult><ns1:IsError>") +
                                             (isError ? "true" : "false") +
                                             "</ns1:IsError><ns1:RetryAfter>30</ns1:RetryAfter>"
                                             "</ns1:SetAutomationTaskProgressResult>"));
    };
    for (int i = 0; i < Scripts::AutomationProgressQueue::MaxSetProgressAttempts; ++i)
        server->AnswerOnce("SetAutomationTaskProgress", progressAnswer(true));
    server->Answer("SetAutomationTaskProgress", progressAnswer(false));
    const std::string script =
        "<ns1:AutomationScriptData><ns1:UUID>@</ns1:UUID><ns1:Name>n</ns1:Name>"
        "<ns1:CategoryId>1</ns1:CategoryId><ns1:Contents><ns1:Text>echo @</ns1:Text>"
        "<ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</ns1:Sequence>"
        "<ns1:VariablesApplied>false</ns1:VariablesApplied></ns1:AutomationScriptData>";
    const auto named = [&](const std::string& uuid)
    {
        std::string text = script;
        for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
            text.replace(at, 1, uuid);
        return text;
    };
    server->Answer(
        "GetAutomationTaskData",
        ::Test::Reply::Soap(::Test::Reply::Element(
            "GetAutomationTaskData",
            "<ns1:GetAutomationTaskDataResult><ns1:Id>12</ns1:Id><ns1:Scripts>" + named("u1") + named("u2") +
                "</ns1:Scripts><ns1:MaximumOutputInBytes>100</ns1:MaximumOutputInBytes>"
                "<ns1:ContinueOnError>true</ns1:ContinueOnError><ns1:IsError>false</ns1:IsError>"
                "</ns1:GetAutomationTaskDataResult>")));
    ::Test::LogCapture log;
    Dispatch(ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK, "2.121.7");

    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationTaskProgress") == 13; }));
    const auto requests = server->Requests("SetAutomationTaskProgress");
    for (int i = 0; i < 12; ++i)
        EXPECT_THAT(requests[i].body, HasSubstr("<ns1:ScriptUUID>u1</ns1:ScriptUUID>"));
    EXPECT_THAT(requests[12].body, HasSubstr("<ns1:ScriptUUID>u2</ns1:ScriptUUID>"));
    EXPECT_THAT(log.Messages(boost::log::trivial::debug),
                Contains(HasSubstr("1 attempt to send script u2 (TaskId: 12, TaskExecutionId: 7)")));
    EXPECT_THAT(log.Messages(boost::log::trivial::debug), Contains("Setting 'retry_after' to 30 seconds"));
    // The server's 30 s (300 ms here) between attempts, not the first 5 s (50 ms).
    EXPECT_GE(requests[2].received - requests[1].received, 300ms);
}

// The queue of 4,096 holding threads drains slowly under the thread checker
// on a loaded two-core machine (more than a minute seen).
constexpr auto QueueDrainBound = 300s;

// A task refused for a full queue still gets its answer: one progress record
// that ends it with the status of a shell that could not run.
TEST_F(AutomationCommandsTest, ConcurrentTaskRefusedForAFullQueueIsReportedEnded)
{
    std::atomic<bool> release{false};
    const auto hold = [&]
    {
        while (!release)
            std::this_thread::sleep_for(1ms);
    };
    const std::size_t filling = CommandDispatcher::MaxLongThreads + CommandDispatcher::MaxQueuedCommands;
    for (std::size_t i = 0; i < filling; ++i)
        ASSERT_TRUE(
            CommandDispatcher::StartCommandThread(ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK, hold));

    ns1__Request request;
    request.Command = ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK;
    std::string argument = "2.121.7";
    request.Arguments = &argument;
    dispatcher->DispatchCommands({&request});

    const bool answered = server->WaitForRequests(1, 60s);
    release = true;
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(QueueDrainBound));
    ASSERT_TRUE(answered);
    EXPECT_EQ(server->Count("GetAutomationTaskData"), 0u);
    // The loopback server's empty answer may bring a retry of the same record.
    const auto progress = server->Requests("SetAutomationTaskProgress");
    ASSERT_FALSE(progress.empty());
    for (const char* part :
         {"<ns1:TaskId>12</ns1:TaskId><ns1:TaskExecutionId>7</ns1:TaskExecutionId>",
          "<ns1:ScriptExitCode>65280</ns1:ScriptExitCode>", "<ns1:TaskEnded>true</ns1:TaskEnded>"})
        EXPECT_THAT(progress[0].body, HasSubstr(part));
}

// An ad-hoc execution refused for a full queue is stored and reported failed,
// without its script being fetched.
TEST_F(AdHocCommandsTest, ConcurrentExecutionRefusedForAFullQueueIsReportedFailed)
{
    std::atomic<bool> release{false};
    const auto hold = [&]
    {
        while (!release)
            std::this_thread::sleep_for(1ms);
    };
    const std::size_t filling = CommandDispatcher::MaxLongThreads + CommandDispatcher::MaxQueuedCommands;
    for (std::size_t i = 0; i < filling; ++i)
        ASSERT_TRUE(CommandDispatcher::StartCommandThread(
            ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT, hold));

    ns1__Request request;
    request.Command = ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT;
    std::string argument = Items({"7", "u1", "e1", "638000000000000000", "x"});
    request.Arguments = &argument;
    dispatcher->DispatchCommands({&request});

    const bool answered = server->WaitForRequests(1, 60s);
    release = true;
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(QueueDrainBound));
    ASSERT_TRUE(answered);
    EXPECT_EQ(server->Count("GetAutomationAdHocScriptData"), 0u);
    const auto results = Bodies("SetAutomationAdHocExecutionResult");
    ASSERT_FALSE(results.empty());
    for (const char* part : {"<ns1:Id>e1</ns1:Id>", "<ns1:ScriptUUID>u1</ns1:ScriptUUID>",
                             "<ns1:State>Failed</ns1:State>", "<ns1:ExitCode>-1</ns1:ExitCode>"})
        EXPECT_THAT(results[0], HasSubstr(part));
    const auto stored = std::atomic_load(&g_automationAdHoc)->Executions()["u1"];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().state, AutomationAdHoc::Failed);
}

namespace
{
// Holds every place of the long lane until released, so that what comes next waits.
class FullLongLane
{
  public:
    FullLongLane()
    {
        for (std::size_t i = 0; i < CommandDispatcher::MaxLongThreads; ++i)
            CommandDispatcher::StartCommandThread(ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK,
                                                  [this]
                                                  {
                                                      while (!m_release)
                                                          std::this_thread::sleep_for(1ms);
                                                  });
    }
    ~FullLongLane() { Release(); }
    void Release() { m_release = true; }

  private:
    std::atomic<bool> m_release{false};
};

void DispatchOne(CommandDispatcher& dispatcher, int code, std::string argument)
{
    ns1__Request request;
    request.Command = static_cast<ns1__Command>(code);
    request.Arguments = &argument;
    dispatcher.DispatchCommands({&request});
}
} // namespace

// The fetched script calls itself by another letter case: the execution is
// still the one the command announced, and the stop that reached it while
// it waited keeps it from running.
TEST_F(AdHocCommandsTest, AStoppedQueuedExecutionNeverRunsWhateverTheFetchedScriptCallsItself)
{
    ::Test::TempDir dir;
    const std::string marker = (dir / "ran").string();
    std::string script = AdHocScript("touch " + marker);
    script.replace(script.find(">u1<"), 4, ">U1<");
    server->Answer("GetAutomationAdHocScriptData", AdHocScriptAnswer(script));
    {
        FullLongLane lane;
        DispatchOne(*dispatcher, ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT,
                    Items({"7", "u1", "e1", "638000000000000000", "x"}));
        DispatchOne(*dispatcher, ns1__Command__STOP_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCOREEXECUTION,
                    Items({"u1", "638000000000000000"}));
        ASSERT_TRUE(
            ::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") == 1; }));
    }
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::this_thread::sleep_for(100ms);
    const auto results = Bodies("SetAutomationAdHocExecutionResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(results[0], HasSubstr("<ns1:State>Stopped</ns1:State>"));
    EXPECT_EQ(std::atomic_load(&g_automationAdHoc)->Executions().count("U1"), 0u);
}

// A task stopped while it waited, whose data then cannot be fetched: the stop
// has ended it, and nothing more of it goes to the server.
TEST_F(AutomationCommandsTest, AStoppedQueuedTaskWhoseDataCannotBeFetchedSendsNothingMore)
{
    server->Answer("SetAutomationTaskProgress",
                   ::Test::Reply::Soap(::Test::Reply::Element(
                       "SetAutomationTaskProgress", "<ns1:SetAutomationTaskProgressResult><ns1:IsError>false"
                                                    "</ns1:IsError></ns1:SetAutomationTaskProgressResult>")));
    {
        FullLongLane lane;
        DispatchOne(*dispatcher, ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK, Items({"12", "7"}));
        // Its handler marks the task stopped before it returns.
        DispatchOne(*dispatcher, ns1__Command__STOP_USCOREAUTOMATION_USCORETASK, Items({"12", "7"}));
    }
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    // The loopback server's empty answer is no task.
    EXPECT_EQ(server->Count("GetAutomationTaskData"), 1u);
    // A task that was not stopped is reported after anything queued before it.
    DispatchOne(*dispatcher, ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK, Items({"12", "8"}));
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    const auto reported = [&](const std::string& execution)
    {
        for (const auto& request : server->Requests("SetAutomationTaskProgress"))
            if (request.body.find("<ns1:TaskExecutionId>" + execution + "</ns1:TaskExecutionId>") !=
                std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(::Test::WaitUntil([&] { return reported("8"); }));
    EXPECT_FALSE(reported("7"));
}

// A stop that cuts the fetch of a script's body answers it as those that
// waited for a place at the stop are: the ad-hoc execution stopped, the task
// ended, neither run, and neither as a shell that could not be executed.
TEST_F(AdHocCommandsTest, AFetchTheStopCutsIsAnsweredAsNotRun)
{
    Scripts::AutomationProgressQueue::Timing fast;
    fast.beforeEachPass = 1ms;
    fast.second = 1ms;
    InstallAutomationCommandHandlers(*dispatcher, fast);
    server->Answer("GetAutomationAdHocScriptData", AdHocScriptAnswer(AdHocScript("echo never")).After(120s));
    server->Answer("GetAutomationTaskData",
                   ::Test::Reply::Soap(::Test::Reply::Element("GetAutomationTaskData", "")).After(120s));
    ns1__Request adHoc, task;
    adHoc.Command = ns1__Command__EXECUTE_USCOREAUTOMATION_USCOREAD_USCOREHOC_USCORESCRIPT;
    std::string adHocArgument = Items({"7", "u1", "e1", "638000000000000000", "x"});
    adHoc.Arguments = &adHocArgument;
    task.Command = ns1__Command__EXECUTE_USCOREAUTOMATION_USCORETASK;
    std::string taskArgument = Items({"12", "7"});
    task.Arguments = &taskArgument;
    dispatcher->DispatchCommands({&adHoc, &task});
    ASSERT_TRUE(::Test::WaitUntil(
        [&]
        {
            return server->Count("GetAutomationAdHocScriptData") == 1 &&
                   server->Count("GetAutomationTaskData") == 1;
        }));
    Connection::interruptRetries();
    const bool ended = CommandDispatcher::WaitForCommandThreads(60s);
    const auto stored = std::atomic_load(&g_automationAdHoc)->Executions()["u1"];
    // The server hears of them once it can.
    Connection::allowRetries();
    ASSERT_TRUE(ended);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().state, AutomationAdHoc::Stopped);
    EXPECT_EQ(stored.front().output, Scripts::ScriptOutbox::NotStartedOutput);
    ASSERT_TRUE(::Test::WaitUntil(
        [&]
        {
            return server->Count("SetAutomationAdHocExecutionResult") > 0 &&
                   server->Count("SetAutomationTaskProgress") > 0;
        }));
    for (const auto& result : Bodies("SetAutomationAdHocExecutionResult"))
    {
        EXPECT_THAT(result, HasSubstr("<ns1:State>Stopped<"));
        EXPECT_THAT(result, HasSubstr(Scripts::ScriptOutbox::NotStartedOutput));
    }
    for (const auto& progress : Bodies("SetAutomationTaskProgress"))
    {
        EXPECT_THAT(progress,
                    HasSubstr("<ns1:ScriptOutput>" + std::string(Scripts::ScriptOutbox::NotStartedOutput)));
        EXPECT_THAT(progress, HasSubstr("<ns1:ScriptExitCode>65280<"));
        EXPECT_THAT(progress, HasSubstr("<ns1:TaskEnded>true<"));
    }
}
