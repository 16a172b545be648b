// The table of running process groups and the stop that ends them all: a
// group that ignores SIGTERM, a member that outlives its leader, a terminal
// shell and a child started once the stop has begun.

#include "util/ProcessGroups.h"

#include "tests/support/Sandbox.h"
#include "util/Process.h"
#include "util/ProcessSession.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{
bool GroupGone(pid_t group)
{
    return kill(-group, 0) != 0 && errno == ESRCH;
}

// Waits (generously) for the group's last member to go; SIGKILL is sent by
// the time EndAll returns, the kernel finishes it soon after.
bool WaitUntilGone(pid_t group)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!GroupGone(group))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ProcessGroupsTest : public ::testing::Test
{
  protected:
    void SetUp() override { Util::ProcessGroups::ResetForTests(); }
    void TearDown() override { Util::ProcessGroups::ResetForTests(); }
};
} // namespace

TEST_F(ProcessGroupsTest, StopEndsEveryRunningGroupWhateverItDoesWithSigterm)
{
    struct Case
    {
        const char* name;
        std::string script; // touches "ready" once its traps are set
    };
    const std::vector<Case> cases = {
        {"ends on SIGTERM", "touch ready; exec sleep 100001"},
        {"ignores SIGTERM", "trap '' TERM; touch ready; sleep 100002; sleep 100002"},
        // The leader goes at SIGTERM and is reaped; what it left in its group
        // must still get SIGKILL.
        {"member outlives its leader", "(trap '' TERM; touch ready; exec sleep 100003) & sleep 100004"},
    };
    std::vector<std::unique_ptr<::Test::TempDir>> folders;
    std::vector<std::thread> runs;
    std::vector<std::atomic<pid_t>> groups(cases.size());
    std::vector<int> codes(cases.size(), -1);
    for (std::size_t index = 0; index < cases.size(); ++index)
    {
        folders.push_back(std::make_unique<::Test::TempDir>());
        runs.emplace_back(
            [&, index]
            {
                Util::Process run(Util::Process::ShellCommand{cases[index].script},
                                  folders[index]->Path().string(), Util::ProcessEnvironment{},
                                  [&, index](pid_t pid) { groups[index] = pid; });
                codes[index] = run.GetExitCode();
            });
    }
    // A terminal shell: a session of its own, which hangs up and SIGTERM leave running.
    const Util::SessionProcess shell =
        Util::StartSessionProcess("/bin/sh", {"-c", "trap '' TERM HUP; exec sleep 100005"});
    ASSERT_TRUE(WaitFor(
        [&]
        {
            for (std::size_t index = 0; index < cases.size(); ++index)
                if (groups[index] == 0 || !std::filesystem::exists(*folders[index] / "ready"))
                    return false;
            return true;
        }));

    Util::ProcessGroups::EndAll(200ms);
    EXPECT_TRUE(Util::ProcessGroups::Stopping());
    for (auto& run : runs)
        run.join(); // each run returns once its child has been ended
    for (std::size_t index = 0; index < cases.size(); ++index)
    {
        SCOPED_TRACE(cases[index].name);
        EXPECT_TRUE(WaitUntilGone(groups[index]));
        EXPECT_NE(codes[index], 0);
    }
    // The shell is this test's child: reaped here, then its group is gone.
    EXPECT_TRUE(WaitFor([&] { return waitpid(shell.pid, nullptr, WNOHANG) == shell.pid; }));
    EXPECT_TRUE(WaitUntilGone(shell.pid));
    close(shell.input);
    close(shell.output);
}

TEST_F(ProcessGroupsTest, ChildStartedAfterTheStopIsKilledAsItStarts)
{
    Util::ProcessGroups::EndAll(10ms);
    std::atomic<pid_t> child{0};
    std::atomic<int> code{-1};
    std::thread starter(
        [&]
        {
            Util::Process run(Util::Process::ShellCommand{"exec sleep 100006"}, std::string(),
                              Util::ProcessEnvironment{}, [&](pid_t pid) { child = pid; });
            code = run.GetExitCode();
        });
    const bool ended = WaitFor([&] { return code != -1; });
    if (!ended && child > 1)
        kill(child, SIGKILL); // lets the test end
    starter.join();
    EXPECT_TRUE(ended) << "a child started after the stop kept running";
    EXPECT_EQ(code, 128 + SIGKILL);
}
