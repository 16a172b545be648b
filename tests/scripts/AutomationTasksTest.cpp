// Automation tasks: scripts in sequence, their progress records, the output
// limit, a stop that reaches the script's background children, and the
// progress queue's retries.

#include "scripts/AutomationTasks.h"

#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "tests/scripts/StopAsItStarts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"
#include "util/ProcessGroups.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

namespace
{
// The output as the sender reads it.
std::string OutputOf(const Scripts::TaskProgress& progress)
{
    return progress.outputFile ? progress.outputFile->Read() : progress.output;
}

// Records what reaches the server; answers by script UUID (Sent when unscripted).
class FakeServer
{
  public:
    Scripts::SendAnswer Send(const Scripts::TaskProgress& progress)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls[progress.scriptUuid];
        Scripts::SendAnswer answer;
        answer.result =
            m_refuse.count(progress.scriptUuid) ? Scripts::SendAnswer::Refused : Scripts::SendAnswer::Sent;
        if (answer.result == Scripts::SendAnswer::Sent)
            m_sent.push_back(progress);
        m_changed.notify_all();
        return answer;
    }
    void Refuse(const std::string& uuid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refuse.insert(uuid);
    }
    void Take(const std::string& uuid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refuse.erase(uuid);
    }
    bool WaitForSent(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_sent.size() >= count; });
    }
    std::vector<Scripts::TaskProgress> Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    int Calls(const std::string& uuid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls[uuid];
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Scripts::TaskProgress> m_sent;
    std::map<std::string, int> m_calls;
    std::set<std::string> m_refuse;
};

Scripts::AutomationProgressQueue::Timing Fast()
{
    Scripts::AutomationProgressQueue::Timing timing;
    timing.beforeEachPass = 1ms;
    timing.second = 1ms;
    return timing;
}

Scripts::TaskScript Script(const std::string& uuid, const std::string& text)
{
    return {uuid, "name-" + uuid, text, true};
}

bool ProcessExists(pid_t pid)
{
    return !::Test::OwnProcessGone(pid);
}

class AutomationTasks : public testing::Test
{
  protected:
    FakeServer server;
    Scripts::AutomationProgressQueue queue{[this](const Scripts::TaskProgress& p) { return server.Send(p); },
                                           Fast()};
    Scripts::AutomationTaskRunner runner{queue};
};
} // namespace

TEST_F(AutomationTasks, ScriptsRunInSequenceUntilOneFails)
{
    struct Expected
    {
        std::string uuid, output;
        int sequence;
        std::int64_t exitCode;
        bool trimmed, ended;
    };
    struct Case
    {
        std::string name;
        Scripts::AutomationTask task;
        std::vector<Expected> records;
    };
    Scripts::TaskScript missing = Script("u2", "echo never");
    missing.hasContents = false;
    const Case cases[] = {
        {"stops at the failure",
         {{Script("u1", "echo hello; exit 2"), Script("u2", "echo two")}, 100, false},
         {{"u1", "hello\n", 1, 512, false, true}}},
        {"continues on error",
         {{Script("u1", "echo hello; exit 2"), Script("u2", "echo two")}, 100, true},
         {{"u1", "hello\n", 1, 512, false, false}, {"u2", "two\n", 2, 0, false, true}}},
        {"a script without contents keeps its position",
         {{Script("u1", "echo a"), missing, Script("u3", "echo c")}, 100, false},
         {{"u1", "a\n", 1, 0, false, false}, {"u3", "c\n", 3, 0, false, true}}},
        {"output limit", {{Script("u1", "echo hello")}, 3, false}, {{"u1", "hel", 1, 0, true, true}}},
        {"escape sequences and control characters",
         {{Script("u1", "printf 'abc\\033[31m\\r'")}, 100, false},
         {{"u1", "abc", 1, 0, false, true}}},
        {"the text ends at a zero byte",
         {{Script("u1", std::string("echo a\0echo b", 13))}, 100, false},
         {{"u1", "a\n", 1, 0, false, true}}},
        {"killed by a signal",
         {{Script("u1", "kill -TERM $$")}, 100, true},
         {{"u1", "", 1, 15, false, true}}},
    };
    std::size_t total = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.Sent().size();
        runner.Run({12, 7}, c.task);
        total += c.records.size();
        ASSERT_TRUE(server.WaitForSent(total));
        EXPECT_TRUE(runner.RunningTasks().empty());
        const auto sent = server.Sent();
        ASSERT_EQ(sent.size(), total);
        for (std::size_t i = 0; i < c.records.size(); ++i)
        {
            const auto& record = sent[before + i];
            const auto& expected = c.records[i];
            EXPECT_EQ(record.serial, (Scripts::TaskSerial{12, 7}));
            EXPECT_EQ(record.scriptUuid, expected.uuid);
            EXPECT_EQ(OutputOf(record), expected.output);
            EXPECT_EQ(record.sequence, expected.sequence);
            EXPECT_EQ(record.exitCode, expected.exitCode);
            EXPECT_EQ(record.outputTrimmed, expected.trimmed);
            EXPECT_EQ(record.taskEnded, expected.ended);
        }
    }
    // Nothing of a script reaches the log.
    ::Test::LogCapture log;
    runner.Run({1, 1}, {{Script("u9", "echo top-secret-body")}, 100, false});
    ASSERT_TRUE(server.WaitForSent(total + 1));
    for (const auto& line : log.Lines())
        EXPECT_THAT(line.message, Not(HasSubstr("top-secret")));
}

TEST(AutomationTaskOutput, LimitCountsCharactersAndCutsBytes)
{
    const std::string two = "\xc3\xa9"; // one character, two bytes
    auto repeat = [](const std::string& text, int count)
    {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += text;
        return out;
    };
    struct Case
    {
        std::string raw;
        std::int64_t limit;
        bool cutWhileRead;
        std::string output;
        bool trimmed;
    };
    const Case cases[] = {
        {"abc", 0, false, "", true},
        {"", 0, false, "", false},
        // Below zero: below every size, so trimmed, but nothing can be cut to it.
        {"abc", -1, false, "abc", true},
        {"", -1, false, "", true},
        {"abc", -(std::int64_t(1) << 40), false, "abc", true},
        {"abc", std::int64_t(1) << 40, false, "abc", false},
        {repeat(two, 10), 12, false, repeat(two, 10), false},
        {repeat(two, 13), 12, false, repeat(two, 6), true},
        // Not UTF-8: never cut on its character count.
        {"\xff\xfe\xfd\xfc", 2, false, "\xff\xfe\xfd\xfc", false},
        // Cut while it was read: trimmed, and never longer than the limit.
        {"\xff\xfe\xfd\xfc", 2, true, "\xff\xfe", true},
        {"ab", 5, true, "ab", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.raw + " " + std::to_string(c.limit));
        bool trimmed = false;
        EXPECT_EQ(Scripts::AutomationTaskRunner::ReportedOutput(c.raw, c.limit, c.cutWhileRead, trimmed),
                  c.output);
        EXPECT_EQ(trimmed, c.trimmed);
    }
}

TEST_F(AutomationTasks, HugeOutputIsCappedWhileRead)
{
    runner.Run({3, 3}, {{Script("u1", "head -c 300000000 /dev/zero | tr '\\0' y")}, 10, false});
    ASSERT_TRUE(server.WaitForSent(1));
    const auto record = server.Sent().front();
    EXPECT_EQ(OutputOf(record), "yyyyyyyyyy");
    EXPECT_TRUE(record.outputTrimmed);
}

// A large output goes to a file as it is read, is cleaned there, and is sent
// from it. The disk budget counts the queued records: past it the oldest
// queued output is dropped, and its record says so when it is sent.
TEST(AutomationTaskOutputFiles, QueuedOutputsShareTheDiskBudget)
{
    ::Test::TempDir dir;
    const auto folder = dir / "outputs";
    const auto outputs = std::make_shared<Scripts::ScriptOutputs>(folder, 250 * 1024);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> sent; // output, dropped
    Scripts::AutomationProgressQueue queue(
        [&](const Scripts::TaskProgress& progress)
        {
            released.wait();
            const std::lock_guard<std::mutex> lock(mutex);
            sent.emplace_back(progress.outputFile ? progress.outputFile->Read() : progress.output,
                              progress.outputFile && progress.outputFile->Dropped());
            return Scripts::SendAnswer{Scripts::SendAnswer::Sent, 0, {}};
        },
        Fast());
    Scripts::AutomationTaskRunner::Options options;
    options.outputs = outputs;
    Scripts::AutomationTaskRunner runner(queue, options);
    for (std::int64_t task = 1; task <= 3; ++task)
    {
        runner.Run({task, task},
                   {{Script("u", "printf '\\033[31m'; head -c 100000 /dev/zero | tr '\\0' a")}, -1, false});
        EXPECT_LE(outputs->DiskBytes(), 250u * 1024);
    }
    release.set_value();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (queue.Size() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], std::make_pair(std::string(), true));
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_EQ(sent[i], std::make_pair(std::string(100000, 'a'), false));
}

TEST_F(AutomationTasks, StopEndsTheWholeProcessGroupAndTheTask)
{
    ::Test::TempDir dir;
    const std::string pidFile = (dir / "background").string();
    auto task =
        std::async(std::launch::async,
                   [&]
                   {
                       runner.Run({5, 6}, {{Script("u1", "sleep 30 & echo $! > " + pidFile + "; sleep 30"),
                                            Script("u2", "echo second")},
                                           100,
                                           true});
                   });
    pid_t background = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (background == 0 && std::chrono::steady_clock::now() < end)
    {
        std::ifstream(pidFile) >> background;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(background, 0);
    EXPECT_THAT(runner.RunningTasks(), testing::ElementsAre(Scripts::TaskSerial{5, 6}));

    // Another serial stops nothing.
    EXPECT_TRUE(runner.Close({5, 7}).empty());
    const auto shells = runner.Close({5, 6});
    ASSERT_EQ(shells.size(), 1u);
    Scripts::AutomationTaskRunner::StopShells(shells, 2s);
    ASSERT_EQ(task.wait_for(60s), std::future_status::ready);

    EXPECT_TRUE(runner.RunningTasks().empty());
    const auto gone = std::chrono::steady_clock::now() + 60s;
    while (ProcessExists(background) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ProcessExists(background));
    // The next script never ran.
    for (const auto& record : server.Sent())
        EXPECT_NE(record.scriptUuid, "u2");
}

TEST_F(AutomationTasks, RefusedRecordIsDroppedAfterTwelveAttemptsAndTheNextStartsAtOne)
{
    server.Refuse("bad");
    Scripts::TaskProgress bad;
    bad.serial = {1, 1};
    bad.scriptUuid = "bad";
    Scripts::TaskProgress invalid = bad;
    invalid.serial = {-1, 1};
    invalid.scriptUuid = "invalid";
    Scripts::TaskProgress good = bad;
    good.scriptUuid = "good";
    queue.Insert(invalid);
    queue.Insert(bad);
    queue.Insert(good);

    ASSERT_TRUE(server.WaitForSent(1));
    EXPECT_EQ(server.Calls("invalid"), 0);
    EXPECT_EQ(server.Calls("bad"), Scripts::AutomationProgressQueue::MaxSetProgressAttempts);
    EXPECT_EQ(server.Calls("good"), 1);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (queue.SenderRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(queue.SenderRunning());

    // A record after the sender ended starts a new one.
    good.scriptUuid = "later";
    queue.Insert(good);
    ASSERT_TRUE(server.WaitForSent(2));
    EXPECT_EQ(server.Sent().back().scriptUuid, "later");
}

// Once the agent's stop began no script starts: the one whose shell was to
// start is reported as not run, as a task that waited at the stop is, and
// the task ends there, whether it goes on after errors or not.
TEST_F(AutomationTasks, AScriptTheAgentsStopRefusesEndsItsTaskAsNotRun)
{
    Util::ProcessGroups::EndAll(0ms);
    ASSERT_TRUE(Util::ProcessGroups::Stopping());
    Scripts::AutomationTask task;
    task.scripts = {Script("s1", "echo one"), Script("s2", "echo two")};
    task.maximumOutputInBytes = 1000;
    for (const bool continueOnError : {false, true})
    {
        task.continueOnError = continueOnError;
        const std::int64_t execution = continueOnError ? 2 : 1;
        runner.Run({12, execution}, task);
        ASSERT_TRUE(server.WaitForSent(static_cast<std::size_t>(execution)));
        const auto sent = server.Sent().back();
        EXPECT_EQ(sent.serial.executionId, execution);
        EXPECT_EQ(sent.scriptUuid, "s1");
        EXPECT_TRUE(sent.taskEnded);
        EXPECT_EQ(sent.exitCode, Scripts::AutomationTaskRunner::ShellNotExecutedStatus);
        EXPECT_EQ(OutputOf(sent), Scripts::ScriptOutbox::NotStartedOutput);
    }
    EXPECT_EQ(server.Calls("s2"), 0);
}

// A kept record that used its attempts while the server refused goes again
// once an exchange with the server succeeds, whole, and its row goes then.
TEST(AutomationTaskOutbox, ARecordOutOfAttemptsGoesAgainOnceTheServerAnswers)
{
    ::Test::TempDir dir;
    auto outputs = std::make_shared<Scripts::ScriptOutputs>(dir / "outputs", 1024 * 1024);
    auto outbox = std::make_shared<Scripts::ScriptOutbox>(dir / "outbox.db", outputs);
    FakeServer server;
    server.Refuse("s1");
    Scripts::AutomationProgressQueue queue([&](const Scripts::TaskProgress& p) { return server.Send(p); },
                                           Fast(), outbox, outputs);
    Scripts::TaskProgress progress;
    progress.serial = {12, 1};
    progress.scriptUuid = "s1";
    progress.sequence = 1;
    progress.output = "kept";
    progress.taskEnded = true;
    queue.Insert(progress);
    ASSERT_TRUE(::Test::WaitUntil([&] { return server.Calls("s1") >= 12 && queue.Size() == 0; }));
    EXPECT_EQ(outbox->Rows(), 1u);
    server.Take("s1");
    queue.ServerReached();
    ASSERT_TRUE(server.WaitForSent(1));
    EXPECT_EQ(OutputOf(server.Sent()[0]), "kept");
    EXPECT_TRUE(server.Sent()[0].taskEnded);
    EXPECT_TRUE(::Test::WaitUntil([&] { return outbox->Rows() == 0; }));
}

// The progress of a task's first script, taken while the second runs, takes
// its own row alone: the task's row stays for a crash to be reported from,
// until the progress that ends the task is taken.
TEST(AutomationTaskOutbox, ProgressTakenWhileTheTaskRunsLeavesTheTasksRow)
{
    ::Test::TempDir dir;
    auto outputs = std::make_shared<Scripts::ScriptOutputs>(dir / "outputs", 1024 * 1024);
    auto outbox = std::make_shared<Scripts::ScriptOutbox>(dir / "outbox.db", outputs);
    FakeServer server;
    Scripts::AutomationProgressQueue queue([&](const Scripts::TaskProgress& p) { return server.Send(p); },
                                           Fast(), outbox, outputs);
    Scripts::AutomationTaskRunner runner(queue);
    const auto go = dir / "go";
    Scripts::AutomationTask task;
    task.scripts = {Script("s1", "echo one"),
                    Script("s2", "while [ ! -e " + go.string() + " ]; do sleep 0.05; done; echo two")};
    task.maximumOutputInBytes = 1000;
    std::thread run([&] { runner.Run({12, 1}, task); });
    ASSERT_TRUE(server.WaitForSent(1));
    EXPECT_TRUE(::Test::WaitUntil([&] { return queue.Size() == 0; }));
    EXPECT_EQ(outbox->Rows(), 1u);
    ::Test::WriteAll(go, "");
    run.join();
    ASSERT_TRUE(server.WaitForSent(2));
    EXPECT_TRUE(server.Sent()[1].taskEnded);
    EXPECT_TRUE(::Test::WaitUntil([&] { return outbox->Rows() == 0; }));
}

// A shell that the agent's stop ends as it starts did not run its script
// only when its program never ran: its task then ends as one the stop
// refused, never with the status word of a kill, which is a crash's. A task
// said not run left no mark: each script's first line leaves one named for
// its task, so a shell that ran is told from one that did not whatever the
// moment the stop came. The rounds must catch at least one shell made as the
// stop began and refused, or they showed nothing.
TEST_F(AutomationTasks, ConcurrentShellsTheStopEndsAsTheyStartEndTheirTasksAsNotRun)
{
    ::Test::LogCapture log;
    ::Test::TempDir marks;
    const auto mark = [&marks](const Scripts::TaskSerial& serial)
    { return marks / ("t" + std::to_string(serial.taskId) + "-" + std::to_string(serial.executionId)); };
    std::mutex mutex;
    std::set<std::pair<std::int64_t, std::int64_t>> refused;
    const std::size_t starts = ::Test::StartAsTheStopBegins(
        [&](int round, int thread, std::int64_t k, bool refusedByConstruction)
        {
            const Scripts::TaskSerial serial{round * 100 + thread, k};
            if (refusedByConstruction)
            {
                const std::lock_guard<std::mutex> lock(mutex);
                refused.emplace(serial.taskId, serial.executionId);
            }
            Scripts::AutomationTask task;
            task.scripts = {Script("s", ": >'" + mark(serial).string() + "'; echo ran")};
            task.maximumOutputInBytes = 1000;
            runner.Run(serial, task);
        });
    ASSERT_TRUE(server.WaitForSent(starts));
    const auto started = ::Test::ShellsStarted(log);
    std::map<std::int64_t, std::size_t> words;
    std::size_t caught = 0;
    for (const auto& sent : server.Sent())
    {
        EXPECT_TRUE(sent.taskEnded);
        if (sent.exitCode == 0)
            EXPECT_EQ(OutputOf(sent), "ran\n");
        else if (sent.exitCode != SIGTERM)
        {
            EXPECT_EQ(sent.exitCode, Scripts::AutomationTaskRunner::ShellNotExecutedStatus);
            EXPECT_EQ(OutputOf(sent), Scripts::ScriptOutbox::NotStartedOutput);
        }
        if (sent.exitCode == Scripts::AutomationTaskRunner::ShellNotExecutedStatus)
        {
            EXPECT_FALSE(std::filesystem::exists(mark(sent.serial)))
                << "task " << sent.serial.taskId << " execution " << sent.serial.executionId
                << " ran its script and was reported not run";
        }
        if (refused.count({sent.serial.taskId, sent.serial.executionId}) > 0)
            continue;
        ++words[sent.exitCode];
        const std::string shell =
            "==> automation task script s (TaskId: " + std::to_string(sent.serial.taskId) +
            ", TaskExecutionId: " + std::to_string(sent.serial.executionId) + ")";
        if (sent.exitCode == Scripts::AutomationTaskRunner::ShellNotExecutedStatus &&
            started.count(shell) > 0)
            ++caught;
    }
    for (const auto& [word, count] : words)
        std::cout << count << " task(s) ended with the status word " << word << "\n";
    std::cout << caught << " of them had their shell started, and ended as not run; " << refused.size()
              << " start(s) made once the stop had begun are left out\n";
    ::Test::ExpectCaughtStarting(caught);
    // Its sender logs: it ends before the capture does.
    queue.Stop();
}
