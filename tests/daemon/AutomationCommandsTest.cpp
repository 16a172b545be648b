// The automation task commands' arguments and the server's answers, through
// the dispatcher against the loopback server: bad input gives its log line and
// runs nothing.

#include "daemon/AutomationCommands.h"

#include "soapH.h"
#include "tests/client/ClientFixture.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    };
    const Case cases[] = {
        {"abc", "", false},
        {"3.123", "Arguments Out of Range error", false},
        {"99999999999999999999999.12", "", false},
        {"2.12", "Arguments Out of Range error", false},
        // Not numbers: read as 0, the task is asked for (and the answer holds none).
        {"1.x1.y", "getAutomationTaskData - taskData is null", true},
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
            EXPECT_TRUE(server->Requests("SetAutomationTaskProgress").empty());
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
    EXPECT_EQ(server->Requests("GetAutomationTaskData").size(), std::size(nothing));
    EXPECT_TRUE(server->Requests("SetAutomationTaskProgress").empty());

    // No task runs: the list is sent, and empty.
    ns1__Request request;
    request.Command = ns1__Command__GET_USCORERUNNING_USCOREAUTOMATION_USCORETASKS;
    dispatcher->DispatchCommands({&request});
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    const auto lists = server->Requests("SetAutomationRunningTasks");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_THAT(lists[0].body, ::testing::Not(HasSubstr("<ns1:AutomationTaskSerialNumber>")));
}
