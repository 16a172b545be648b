// The dispatcher's entries of the command layer: which executor command type
// each code becomes, what a missing argument does, the trackable commands, and
// RESTART through the power command.

#include "daemon/commands/ExecutorCommands.h"

#include "core/ICommandExecutor.h"
#include "core/ITrackableCommandHandler.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonCommands.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/monitoring/DataCollection.h"
#include "soap/client/Connection.h"
#include "tests/support/FakeDataSource.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <condition_variable>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{
// Log-offs run on command threads: the calls are read once those have ended.
// While `held`, a log-off waits (a few seconds at most) until it is let go.
class RecordingExecutor : public Core::ICommandExecutor
{
  public:
    CommandExecutionResult Execute(CommandType type, const std::string& parameters) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        const std::string call = CommandTypeName(type) + " " + parameters;
        calls.push_back(call);
        if (held && (type == CommandType::LogOffUser || type == CommandType::LogOffAllUsers))
        {
            let.wait_for(lock, std::chrono::seconds(5), [this] { return !held; });
            calls.push_back("end " + call);
        }
        return {CommandExecutionStatus::Success, std::nullopt};
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void LetGo()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        let.notify_all();
    }
    std::mutex mutex;
    std::condition_variable let;
    bool held = false;
    std::vector<std::string> calls;
};

class RecordingTrackable : public Core::ITrackableCommandHandler
{
  public:
    bool Stop(std::chrono::milliseconds) override { return true; }
    void QueueCommand(const std::string& argument) override { calls.push_back("queue " + argument); }
    void ReportCommandStatus(const std::string& id) override { calls.push_back("status " + id); }
    void PurgeExpiredCommands() override { ++purges; }
    int purges = 0;
    std::vector<std::string> calls;
};

class ExecutorCommandsTest : public ::testing::Test
{
  protected:
    ExecutorCommandsTest()
    {
        CommandEnvironment environment;
        environment.isDebug = [] { return true; };
        dispatcher = std::make_unique<CommandDispatcher>(environment);
        InstallExecutorCommandHandlers(*dispatcher);
        std::atomic_store(&g_commandExecutor, std::shared_ptr<Core::ICommandExecutor>(executor));
        std::atomic_store(&g_trackableCommandHandler,
                          std::shared_ptr<Core::ITrackableCommandHandler>(trackable));
    }
    ~ExecutorCommandsTest() override
    {
        std::atomic_store(&g_commandExecutor, {});
        std::atomic_store(&g_trackableCommandHandler, {});
    }

    void Dispatch(int code, std::optional<std::string> arguments)
    {
        ns1__Request& request = requests.emplace_back();
        request.Command = static_cast<ns1__Command>(code);
        if (arguments)
            request.Arguments = &texts.emplace_back(*arguments);
        dispatcher->DispatchCommands({&request});
    }

    std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
    std::shared_ptr<RecordingTrackable> trackable = std::make_shared<RecordingTrackable>();
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::deque<ns1__Request> requests;
    std::deque<std::string> texts;
};
} // namespace

TEST_F(ExecutorCommandsTest, EachCodeBecomesItsCommandType)
{
    const struct
    {
        int code;
        std::optional<std::string> arguments;
        std::vector<std::string> calls;
    } cases[] = {
        {ns1__Command__LOGOFF_USCOREUSER, "7", {"LogOffUser 7"}},
        {ns1__Command__LOGOFF_USCOREUSER, std::nullopt, {}},
        {ns1__Command__LOGOFF_USCOREALL_USCOREUSERS, std::nullopt, {"LogOffAllUsers "}},
        {ns1__Command__LOGOFF_USCOREALL_USCOREUSERS, "ignored", {"LogOffAllUsers "}},
        {ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCORELOGGED_USCOREIN_USCOREUSER,
         "7,hi",
         {"SendMessageToUser 7,hi"}},
        {ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCOREALL_USCORELOGGED_USCOREIN_USCOREUSERS,
         "hi",
         {"SendMessageToAllUsers hi"}},
        {ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCOREALL_USCORELOGGED_USCOREIN_USCOREUSERS,
         std::nullopt,
         {}},
        {ns1__Command__WF_USCOREUNZIP_USCOREFILE, "p", {"UnzipFile p"}},
        {ns1__Command__WF_USCOREDELETE_USCOREFILE, "p", {"DeleteFile p"}},
        {ns1__Command__WF_USCOREGET_USCOREVARIABLE, "p", {"GetVariable p"}},
        {ns1__Command__WF_USCOREGET_USCOREVARIABLE, std::nullopt, {}},
    };
    for (const auto& c : cases)
    {
        executor->calls.clear();
        ::Test::LogCapture log;
        Dispatch(c.code, c.arguments);
        ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(std::chrono::seconds(60)));
        EXPECT_EQ(executor->calls, c.calls) << CommandDisplayName(c.code);
        // The request line comes even when nothing runs.
        EXPECT_THAT(log.Messages(boost::log::trivial::info),
                    ::testing::Contains("Received request " + CommandDisplayName(c.code)));
    }
    EXPECT_THAT(trackable->calls, IsEmpty());
}

// A log-off runs a tool per user, many with a session database full of stale
// records: the dispatch, and so the publish loop, goes on meanwhile, and the
// log-offs of an answer run one after another in the order they came.
TEST_F(ExecutorCommandsTest, LogOffsRunOffTheDispatchInTheirOrder)
{
    executor->held = true;
    std::vector<ns1__Request*> answer;
    for (const auto& [code, arguments] :
         std::vector<std::pair<int, std::string>>{{ns1__Command__LOGOFF_USCOREUSER, "1"},
                                                  {ns1__Command__LOGOFF_USCOREALL_USCOREUSERS, ""},
                                                  {ns1__Command__LOGOFF_USCOREUSER, "2"}})
    {
        ns1__Request& request = requests.emplace_back();
        request.Command = static_cast<ns1__Command>(code);
        request.Arguments = &texts.emplace_back(arguments);
        answer.push_back(&request);
    }
    dispatcher->DispatchCommands(answer);
    ASSERT_TRUE(::Test::WaitUntil([&] { return !executor->Calls().empty(); }));
    Dispatch(ns1__Command__WF_USCOREDELETE_USCOREFILE, "p");
    EXPECT_THAT(executor->Calls(), ElementsAre("LogOffUser 1", "DeleteFile p"));
    executor->LetGo();
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(std::chrono::seconds(60)));
    EXPECT_THAT(executor->Calls(), ElementsAre("LogOffUser 1", "DeleteFile p", "end LogOffUser 1",
                                               "LogOffAllUsers ", "LogOffUser 2"));
}

TEST_F(ExecutorCommandsTest, TrackableCommandsKeepTheirTextsOutOfTheLog)
{
    ::Test::LogCapture log;
    Dispatch(ns1__Command__RUN_USCORETRACKABLE_USCORECOMMAND, "2.ab3.34221.7.echo hi4.true4.true");
    Dispatch(ns1__Command__RUN_USCORETRACKABLE_USCORECOMMAND, std::nullopt);
    Dispatch(ns1__Command__GET_USCORETRACKABLE_USCORECOMMAND_USCORESTATUS, "ab");
    Dispatch(ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCOREALL_USCORELOGGED_USCOREIN_USCOREUSERS,
             "secret text");
    EXPECT_THAT(trackable->calls, ElementsAre("queue 2.ab3.34221.7.echo hi4.true4.true", "status ab"));
    for (const auto& line : log.Lines())
    {
        EXPECT_EQ(line.message.find("echo hi"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("secret text"), std::string::npos) << line.message;
    }

    std::atomic_store(&g_trackableCommandHandler, {});
    Dispatch(ns1__Command__GET_USCORETRACKABLE_USCORECOMMAND_USCORESTATUS, "ab"); // no handler: nothing
    EXPECT_EQ(trackable->calls.size(), 2u);
}

TEST_F(ExecutorCommandsTest, RestartGoesThroughTheExecutor)
{
    std::vector<std::string> shell;
    const auto run = [&](const std::vector<std::string>& arguments)
    {
        shell.push_back(arguments.front());
        return 0;
    };
    RunDaemonPowerCommand(ns1__Command__RESTART, "3.1.102.152.0", run);
    RunDaemonPowerCommand(ns1__Command__RESTART, "", run);
    RunDaemonPowerCommand(ns1__Command__RESTART, run);
    EXPECT_THAT(executor->calls, ElementsAre("Restart 3.1.102.152.0", "RestartNow ", "RestartNow "));
    EXPECT_THAT(shell, IsEmpty());

    std::atomic_store(&g_commandExecutor, {});
    RunDaemonPowerCommand(ns1__Command__RESTART, "x", run); // no executor: nothing
    EXPECT_EQ(executor->calls.size(), 3u);
}

TEST_F(ExecutorCommandsTest, EachCollectionPassLetsTrackableCommandsExpire)
{
    g_dataSource = std::make_unique<::Test::FakeDataSource>();
    RunDataCollectionPass();
    RunDataCollectionPass();
    g_dataSource.reset();
    EXPECT_EQ(trackable->purges, 2);
}
