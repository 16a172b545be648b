// Trackable commands: decoding, the queue and its worker, the outcome reports,
// status requests, the purge after a day (on an injected clock) and the stop.

#include "core/TrackableCommandHandler.h"

#include "tests/core/FakeCommandLayer.h"
#include "tests/support/LogCapture.h"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

namespace
{
std::string Packed(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

std::string Shell(const std::string& id, const std::string& commandLine = "echo hi")
{
    return Packed({id, "342", Packed({commandLine, "true", "true"})});
}

// Runs nothing; answers with a set result, optionally after waiting at a gate.
class ScriptedExecutor : public Core::ICommandExecutor
{
  public:
    CommandExecutionResult Execute(CommandType type, const std::string& parameters) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        calls.emplace_back(type, parameters);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        return result;
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    bool WaitForCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 1min, [&] { return calls.size() >= count; });
    }
    std::vector<std::string> Parameters()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> texts;
        for (const auto& call : calls)
            texts.push_back(call.second);
        return texts;
    }

    CommandExecutionResult result{CommandExecutionStatus::Success, std::string("hi")};
    std::vector<std::pair<CommandType, std::string>> calls;

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
};

class TrackableCommandHandlerTest : public ::testing::Test
{
  protected:
    TrackableCommandHandlerTest()
        : executor(std::make_shared<ScriptedExecutor>()), holder(executor),
          handler(core, holder, "comp-1", [this] { return Now(); })
    {
    }

    std::chrono::system_clock::time_point Now()
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        return now;
    }
    void Advance(std::chrono::nanoseconds by)
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        now += by;
    }
    std::vector<Core::TrackableCommandReport> Reports() const { return core.log->Reports(); }

    std::mutex clockMutex;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1700000000s);
    ::Test::FakeCoreFactory core;
    std::shared_ptr<ScriptedExecutor> executor;
    std::shared_ptr<Core::ICommandExecutor> holder;
    Core::TrackableCommandHandler handler;
};

MATCHER_P4(IsReport, id, outcome, output, missing, "")
{
    return arg.id == id && arg.outcome == outcome && arg.output == output && arg.missingCommand == missing;
}

const std::optional<bool> NoOutcome;
const std::optional<std::string> NoOutput;
} // namespace

TEST(DecodeTrackableCommand, ItemsAndCodes)
{
    const auto command = Core::DecodeTrackableCommand("2.ab3.34221.7.echo hi4.true4.true");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->id, "ab");
    EXPECT_EQ(command->type, CommandType::ExecuteShell);
    EXPECT_EQ(command->parameters, "7.echo hi4.true4.true");

    const struct
    {
        std::string code;
        CommandType type;
    } codes[] = {{"340", CommandType::ExecuteFile}, {"341", CommandType::CloseApplication},
                 {"353", CommandType::DeleteFile},  {"352", CommandType::UnzipFile},
                 {"339", CommandType::GetUrl},      {"355", CommandType(0)},
                 {"4294967638", CommandType(0)}}; // 342 + 2^32 must not wrap onto 342
    for (const auto& c : codes)
    {
        const auto decoded = Core::DecodeTrackableCommand(Packed({"id", c.code, "{}", "extra"}));
        if (c.code == "4294967638")
        {
            EXPECT_FALSE(decoded) << "out of range is no number";
            continue;
        }
        ASSERT_TRUE(decoded) << c.code;
        EXPECT_EQ(decoded->type, c.type) << c.code;
    }
    // A tab (a Unicode space in the server's eyes) is one byte before the cut, as after.
    EXPECT_EQ(Core::DecodeTrackableCommand(Packed({"a\tb", "342", "x"}))->id, "a b");
    for (const std::string text :
         {"", "2.ab3.342", "2.ab3.x422.{}", "2.ab4.-3422.{}", "9999999999999999999999.x"})
        EXPECT_FALSE(Core::DecodeTrackableCommand(text)) << text;
}

TEST_F(TrackableCommandHandlerTest, RunsOnceReportsAndAnswersStatusRequests)
{
    handler.QueueCommand("2.ab3.34221.7.echo hi4.true4.true");
    ASSERT_TRUE(core.log->WaitForReports(1));
    EXPECT_THAT(Reports(), ElementsAre(IsReport("ab", std::optional<bool>(true),
                                                std::optional<std::string>("hi"), false)));
    ASSERT_EQ(executor->calls.size(), 1u);
    EXPECT_EQ(executor->calls[0].first, CommandType::ExecuteShell);
    EXPECT_EQ(executor->calls[0].second, "7.echo hi4.true4.true");

    handler.ReportCommandStatus("ab");
    EXPECT_EQ(Reports().size(), 2u);
    EXPECT_THAT(Reports()[1],
                IsReport("ab", std::optional<bool>(true), std::optional<std::string>("hi"), false));
    EXPECT_EQ(executor->calls.size(), 1u) << "a status request runs nothing";
}

TEST_F(TrackableCommandHandlerTest, QueuedCommandsRunInAscendingIdOrderEachReportedOnce)
{
    executor->Close();
    handler.QueueCommand(Shell("m", "first"));
    ASSERT_TRUE(executor->WaitForCalls(1));
    handler.QueueCommand(Shell("z", "z"));
    handler.QueueCommand(Shell("b", "b"));
    handler.QueueCommand(Shell("k", "k"));
    // Asked for while queued and while running: no outcome yet.
    handler.ReportCommandStatus("b");
    handler.ReportCommandStatus("m");
    executor->Open();
    ASSERT_TRUE(core.log->WaitForReports(6));

    EXPECT_THAT(executor->Parameters(),
                ElementsAre(Packed({"first", "true", "true"}), Packed({"b", "true", "true"}),
                            Packed({"k", "true", "true"}), Packed({"z", "true", "true"})));
    const auto reports = Reports();
    EXPECT_THAT(reports[0], IsReport("b", NoOutcome, NoOutput, false));
    EXPECT_THAT(reports[1], IsReport("m", NoOutcome, NoOutput, false));
    std::vector<std::string> finished;
    for (std::size_t i = 2; i < reports.size(); ++i)
        finished.push_back(reports[i].id);
    EXPECT_THAT(finished, ElementsAre("m", "b", "k", "z"));
}

// The identifier can change while the handler lives (CHANGE_UNIQUE_IDENTIFIER):
// each outcome names the computer by the identifier of its moment.
TEST(TrackableCommandHandlerIdentity, OutcomesCarryTheCurrentComputerId)
{
    ::Test::FakeCoreFactory core;
    std::shared_ptr<Core::ICommandExecutor> holder = std::make_shared<ScriptedExecutor>();
    std::mutex idMutex;
    std::string id = "comp-1";
    Core::TrackableCommandHandler handler(core, holder,
                                          [&]
                                          {
                                              std::lock_guard<std::mutex> lock(idMutex);
                                              return id;
                                          });
    handler.QueueCommand(Shell("a"));
    ASSERT_TRUE(core.log->WaitForReports(1));
    {
        std::lock_guard<std::mutex> lock(idMutex);
        id = "comp-2";
    }
    handler.QueueCommand(Shell("b"));
    ASSERT_TRUE(core.log->WaitForReports(2));
    handler.Stop();
    EXPECT_THAT(core.log->ComputerIds(), ElementsAre("comp-1", "comp-2"));
}

TEST_F(TrackableCommandHandlerTest, DuplicateIdIsDropped)
{
    handler.QueueCommand(Shell("ab", "one"));
    ASSERT_TRUE(core.log->WaitForReports(1));
    handler.QueueCommand(Shell("ab", "two"));
    handler.Stop(); // joins any worker the second one could have started
    EXPECT_THAT(executor->Parameters(), ElementsAre(Packed({"one", "true", "true"})));
    EXPECT_EQ(handler.Entry("ab")->parameters, Packed({"one", "true", "true"}));
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(TrackableCommandHandlerTest, UndecodableAndUnsupportedCommandsFinishFailed)
{
    const struct
    {
        std::string argument;
        std::string id;
        std::string output;
    } cases[] = {
        {"", "", "Failed to start trackable command. Parsing failure"},
        {"2.ab3.342", "ab", "Failed to start trackable command. Parsing failure"},
        {"2.cd3.x422.{}", "cd", "Failed to start trackable command. Parsing failure"},
        {Packed({"", "342", "x"}), "", "Failed to start trackable command. Parsing failure"},
        {Packed({"ef", "355", "{}"}), "ef", "Failed to start trackable command. Unsupported command"},
        {Packed({"gh", "0", "{}"}), "gh", "Failed to start trackable command. Unsupported command"},
    };
    for (const auto& c : cases)
    {
        ::Test::LogCapture log;
        handler.QueueCommand(c.argument);
        const auto entry = handler.Entry(c.id);
        ASSERT_TRUE(entry) << c.argument;
        EXPECT_EQ(entry->outcome, false);
        EXPECT_EQ(entry->output, c.output) << c.argument;
        EXPECT_TRUE(entry->started);
        EXPECT_TRUE(entry->finishedAt);
        EXPECT_THAT(log.Messages(boost::log::trivial::error),
                    Contains("Command id " + c.id + ": " + c.output));
    }
    handler.Stop();
    EXPECT_THAT(executor->calls, IsEmpty());
    EXPECT_THAT(Reports(), IsEmpty()) << "reported only on request";
    handler.ReportCommandStatus("ef");
    EXPECT_THAT(Reports(), ElementsAre(IsReport("ef", std::optional<bool>(false),
                                                std::optional<std::string>(
                                                    "Failed to start trackable command. Unsupported command"),
                                                false)));
}

TEST_F(TrackableCommandHandlerTest, FailuresKeepNoOutputAndUnsupportedMarksMissing)
{
    executor->result = {CommandExecutionStatus::Failure, std::string("Process exited with code 3")};
    handler.QueueCommand(Shell("a"));
    ASSERT_TRUE(core.log->WaitForReports(1));
    executor->result = {CommandExecutionStatus::Unsupported, std::nullopt};
    handler.QueueCommand(Shell("b"));
    ASSERT_TRUE(core.log->WaitForReports(2));
    EXPECT_THAT(Reports(), ElementsAre(IsReport("a", std::optional<bool>(false), NoOutput, false),
                                       IsReport("b", std::optional<bool>(false), NoOutput, true)));
}

TEST_F(TrackableCommandHandlerTest, PurgeForgetsFinishedCommandsAfterADay)
{
    handler.QueueCommand(Packed({"old", "1", "x"})); // finished at once, at the start time
    handler.Stop();
    handler.QueueCommand(Shell("queued")); // after the stop: stays queued, never finished

    Advance(24h);
    handler.PurgeExpiredCommands();
    EXPECT_TRUE(handler.Entry("old")) << "exactly 24 hours old stays";
    Advance(30min);
    handler.PurgeExpiredCommands();
    EXPECT_TRUE(handler.Entry("old")) << "the second purge within the hour does nothing";
    Advance(30min);
    handler.PurgeExpiredCommands();
    EXPECT_FALSE(handler.Entry("old"));
    Advance(48h);
    handler.PurgeExpiredCommands();
    EXPECT_TRUE(handler.Entry("queued"));

    ::Test::LogCapture log;
    handler.ReportCommandStatus("old");
    EXPECT_THAT(log.Messages(boost::log::trivial::error),
                ElementsAre("Failed to report command status for 'old' - command expired"));
    EXPECT_THAT(Reports(), IsEmpty());
}

// The command being run is finished, stored and reported; the one the worker
// takes next is finished as not run; later ones stay queued.
TEST_F(TrackableCommandHandlerTest, StopWaitsForTheRunningCommand)
{
    executor->Close();
    handler.QueueCommand(Shell("a"));
    handler.QueueCommand(Shell("b"));
    ASSERT_TRUE(executor->WaitForCalls(1));
    std::atomic<bool> stopped{false};
    std::thread stopper(
        [&]
        {
            handler.Stop();
            stopped = true;
        });
    const auto end = std::chrono::steady_clock::now() + 1min;
    while (!handler.IsStopping() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(handler.IsStopping());
    EXPECT_FALSE(stopped) << "the worker is still inside the command";
    executor->Open();
    stopper.join();

    EXPECT_THAT(Reports(), ElementsAre(IsReport("a", std::optional<bool>(true),
                                                std::optional<std::string>("hi"), false)));
    EXPECT_EQ(executor->calls.size(), 1u);
    const auto b = handler.Entry("b");
    EXPECT_EQ(b->outcome, false);
    EXPECT_EQ(b->output, "Agent is stopping");
    EXPECT_TRUE(b->finishedAt);

    handler.QueueCommand(Shell("c"));
    const auto c = handler.Entry("c");
    EXPECT_FALSE(c->started);
    EXPECT_FALSE(c->outcome);
}

// The agent's stop waits for the worker only so long: a command that does not
// end leaves Stop with false, and a later Stop joins the worker once it has.
TEST_F(TrackableCommandHandlerTest, BoundedStopGivesUpOnAWorkerThatDoesNotEnd)
{
    executor->Close();
    handler.QueueCommand(Shell("a"));
    ASSERT_TRUE(executor->WaitForCalls(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler.Stop(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    executor->Open();
    EXPECT_TRUE(handler.Stop(1min));
    EXPECT_THAT(Reports(), ElementsAre(IsReport("a", std::optional<bool>(true),
                                                std::optional<std::string>("hi"), false)));
    // Without a worker there is nothing to wait for.
    EXPECT_TRUE(handler.Stop(0ms));
}

TEST_F(TrackableCommandHandlerTest, MissingExecutorFinishesTheCommandAsNotRun)
{
    std::atomic_store(&holder, std::shared_ptr<Core::ICommandExecutor>());
    handler.QueueCommand(Shell("a"));
    handler.QueueCommand(Shell("b"));
    ASSERT_TRUE(core.log->WaitForReports(2));
    EXPECT_THAT(Reports(), ElementsAre(IsReport("a", std::optional<bool>(false),
                                                std::optional<std::string>("Agent is stopping"), false),
                                       IsReport("b", std::optional<bool>(false),
                                                std::optional<std::string>("Agent is stopping"), false)));
}

TEST_F(TrackableCommandHandlerTest, FailedReportsAreLoggedAndKept)
{
    core.log->accept = false;
    handler.QueueCommand(Shell("a"));
    ASSERT_TRUE(core.log->WaitForReports(1));
    handler.Stop();

    ::Test::LogCapture log;
    handler.ReportCommandStatus("a");
    core.log->failure = "SetTrackableCommandOutcome failed: status 500: boom";
    handler.ReportCommandStatus("a");
    EXPECT_THAT(
        log.Messages(boost::log::trivial::error),
        ElementsAre("Failed to report command status for 'a' - Request unsuccessful",
                    "Failed to report command status for 'a' - SetTrackableCommandOutcome failed: status "
                    "500: boom"));
    EXPECT_TRUE(handler.Entry("a"));
}

// The parameters (a script, a password) never reach the log; the id, the kind
// and the size do.
TEST_F(TrackableCommandHandlerTest, ParametersStayOutOfTheLog)
{
    ::Test::LogCapture log;
    handler.QueueCommand(Shell("a", "echo s3cr3t-value"));
    ASSERT_TRUE(core.log->WaitForReports(1));
    handler.Stop();
    bool named = false;
    for (const auto& line : log.Lines())
    {
        EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
        named = named || line.message == "Received trackable command with id a (ExecuteShell), 32 bytes of "
                                         "parameters";
    }
    EXPECT_TRUE(named);
}
