// Runs of server-sent scripts: their own process group, a stop that reaches
// what they start in the background, output capped while it is read, the
// undecoded wait status and a log that never shows the script.

#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "util/Process.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

namespace
{
Util::Process::Supervision Supervised(std::size_t limit = Util::Process::kMaxOutputSize)
{
    Util::Process::Supervision supervision;
    supervision.ownProcessGroup = true;
    supervision.outputLimit = limit;
    supervision.logName = "script run-7";
    return supervision;
}

std::unique_ptr<Util::Process> RunScript(const std::string& script, Util::Process::Supervision supervision,
                                         Util::ProcessStartCallback onStart = {})
{
    return std::make_unique<Util::Process>(Util::Process::ShellCommand{script}, std::string(),
                                           Util::ProcessEnvironment{}, std::move(onStart), supervision);
}

bool ProcessExists(pid_t pid)
{
    return !::Test::OwnProcessGone(pid);
}
} // namespace

TEST(SupervisedProcess, StatusWordMaskAndOutput)
{
    struct Case
    {
        std::string script;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"echo hello; exit 2", 2 << 8, "hello\n"},
        {"umask", 0, "0022\n"},
        {"kill -TERM $$", SIGTERM, ""},
        {"echo -n out; echo err >&2; exit 1", 1 << 8, "outerr\n"},
        {"exec /no/such/program", 127 << 8, "/no/such/program"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        const auto run = RunScript(c.script, Supervised());
        EXPECT_EQ(run->GetWaitStatus(), c.status);
        EXPECT_THAT(run->GetOutput(), HasSubstr(c.output));
        EXPECT_FALSE(run->OutputTrimmed());
    }
}

TEST(SupervisedProcess, OutputIsCappedWhileRead)
{
    ::Test::LogCapture log;
    // 200 MB through the pipe; only the limit is ever held.
    const auto run =
        RunScript("head -c 200000000 /dev/zero | tr '\\0' x; echo secret-body", Supervised(4096));
    EXPECT_EQ(run->GetOutput(), std::string(4096, 'x'));
    EXPECT_TRUE(run->OutputTrimmed());
    EXPECT_EQ(run->GetWaitStatus(), 0);

    const auto exact = RunScript("printf abcd", Supervised(4));
    EXPECT_EQ(exact->GetOutput(), "abcd");
    EXPECT_FALSE(exact->OutputTrimmed());
    const auto none = RunScript("printf a", Supervised(0));
    EXPECT_EQ(none->GetOutput(), "");
    EXPECT_TRUE(none->OutputTrimmed());

    // The log names the run, never the script.
    for (const auto& line : log.Lines())
        EXPECT_THAT(line.message, Not(HasSubstr("secret-body")));
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Contains(HasSubstr("Output of program script run-7 exceeded 4096 bytes")));
}

TEST(SupervisedProcess, StopReachesTheWholeGroup)
{
    // The scripts mark where they are, so that the stop comes once the
    // background child's id is printed and its trap is set: the group holds
    // two processes before either has happened.
    ::Test::TempDir dir;
    const std::string echoed = (dir / "echoed").string();
    const std::string trapped = (dir / "trapped").string();
    struct Case
    {
        std::string script;
        int status;
        std::vector<std::string> marks;
    };
    // The background child keeps running after its shell; one ignores SIGTERM
    // and is only ended by the SIGKILL after the grace period.
    const Case cases[] = {
        {"sleep 30 & echo $!; : > " + echoed + "; sleep 30", SIGTERM, {echoed}},
        {"(trap '' TERM; : > " + trapped + "; sleep 30) & echo $!; : > " + echoed + "; sleep 30", SIGTERM,
         {echoed, trapped}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        for (const std::string& mark : c.marks)
            std::filesystem::remove(mark);
        std::promise<pid_t> started;
        auto running = std::async(
            std::launch::async,
            [&] { return RunScript(c.script, Supervised(), [&](pid_t pid) { started.set_value(pid); }); });
        const pid_t leader = started.get_future().get();
        const auto marked = [&]
        {
            for (const std::string& mark : c.marks)
                if (!std::filesystem::exists(mark))
                    return false;
            return true;
        };
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!marked() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(marked());
        EXPECT_EQ(getpgid(leader), leader);

        EXPECT_TRUE(Util::Process::StopProcessGroup(leader, 300ms));
        const auto run = running.get();
        EXPECT_EQ(run->GetWaitStatus(), c.status);
        const std::string output = run->GetOutput();
        const pid_t background = static_cast<pid_t>(std::stol(output));
        const auto gone = std::chrono::steady_clock::now() + 60s;
        // Looked at once more after it went, its number may already be another's.
        bool exists = true;
        while ((exists = ProcessExists(background)) && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(exists) << background;
    }
    // A group that no longer exists, and the ids that would reach every process.
    EXPECT_FALSE(Util::Process::StopProcessGroup(0, 10ms));
    EXPECT_FALSE(Util::Process::StopProcessGroup(1, 10ms));
    EXPECT_FALSE(Util::Process::StopProcessGroup(-5, 10ms));
}
