// The test program as the reaper of its descendants' orphans, as the agent is:
// the children the process layer starts keep their exit codes while orphans
// come and go beside them, the orphans leave no zombie, what a detached start
// runs is left alone, and the last kill ends everything else that descends
// from it, a child that forks on after its parent ended included.

#include "util/ProcessReaper.h"

#include "tests/support/Processes.h"
#include "tests/support/Wait.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{
using ::Test::ProcessesWith;

// The zombies whose parent is this process.
std::vector<pid_t> OwnZombies()
{
    std::vector<pid_t> zombies;
    for (const pid_t child : ::Test::ChildrenOf(::getpid()))
    {
        const std::string stat = ::Test::ReadProcFile("/proc/" + std::to_string(child) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            zombies.push_back(child);
    }
    return zombies;
}

// A sleep that only this test program runs.
std::string Marker(int which)
{
    char text[32];
    std::snprintf(text, sizeof text, "sleep 3%07d%d", static_cast<int>(::getpid()), which);
    return text;
}

class ProcessReaperTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // As the agent: the reaper's thread takes SIGCHLD, blocked everywhere.
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
        ASSERT_TRUE(Util::ProcessReaper::Start());
    }
    static void TearDownTestSuite() { Util::ProcessReaper::Stop(); }

    void TearDown() override
    {
        for (int which = 0; which < 3; ++which)
            for (const pid_t pid : ProcessesWith(Marker(which)))
                ::Test::SignalOwnProcess(pid, SIGKILL);
    }
};
} // namespace

// Every run ends leaving an orphan that ends at once: the reaper takes the
// orphans' ends and never a started child's.
TEST_F(ProcessReaperTest, StartedChildrenKeepTheirExitCodesWhileOrphansAreReaped)
{
    constexpr int Runs = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int thread = 0; thread < 4; ++thread)
        threads.emplace_back(
            [&wrong, thread]
            {
                for (int run = 0; run < Runs / 4; ++run)
                {
                    const int code = (thread * 50 + run) % 200 + 1;
                    Util::Process process(
                        Util::Process::ShellCommand{"(true &); (exit " + std::to_string(code) + ")"});
                    if (process.GetExitCode() != code)
                        ++wrong;
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(::Test::WaitUntil([] { return OwnZombies().empty(); }))
        << OwnZombies().size() << " zombies are left";
}

// What a script left running that forks on once its parent has ended (some of
// it frozen), and a program started detached: the last kill ends the one and
// leaves the other.
TEST_F(ProcessReaperTest, TheLastKillEndsAllThatDescendsButWhatRunsDetached)
{
    const std::string forking = Marker(0);
    const std::string detached = Marker(1);
    ASSERT_TRUE(Util::Process::RunDetached("/bin/sh", {"-c", "exec " + detached}));
    Util::Process script(Util::Process::ShellCommand{"setsid sh -c 'while :; do (exec " + forking +
                                                     ") & sleep 0.01; done' >/dev/null 2>&1 & exit 0"});
    ASSERT_TRUE(script.Succeeded());
    ASSERT_TRUE(::Test::WaitUntil([&] { return ProcessesWith(forking, true).size() >= 5; }));
    ASSERT_TRUE(::Test::WaitUntil([&] { return ProcessesWith(detached, true).size() == 1; }));
    // Frozen, as a stop's freezing look leaves them when the leader of their
    // group has been reaped before its kill: they are ended all the same.
    for (const pid_t pid : ProcessesWith(forking, true))
        ::Test::SignalOwnProcess(pid, SIGSTOP);

    Util::ProcessGroups::KillDescendants(Util::ProcessGroups::LastKillBound, false);
    EXPECT_TRUE(::Test::WaitUntil([&] { return ProcessesWith(forking).empty(); }, 3s))
        << ProcessesWith(forking).size() << " processes of the script are left";
    EXPECT_EQ(ProcessesWith(detached, true).size(), 1u);
    EXPECT_TRUE(::Test::WaitUntil([] { return OwnZombies().empty(); }))
        << OwnZombies().size() << " zombies are left";
}

// A child whose starter has not reaped it yet (a terminal's shell that ended
// while its terminal stays open) stands first in the kernel's wait once it
// has ended: the orphans that end after it are reaped all the same, and it
// is reaped itself once its starter gives it up.
TEST_F(ProcessReaperTest, AnEndedChildItsStarterKeepsHoldsBackNoOrphansReap)
{
    pid_t kept = -1;
    {
        Util::ProcessReaper::StartHold hold;
        kept = ::fork();
        if (kept == 0)
            ::_exit(0);
        hold.Register(kept);
    }
    ASSERT_GT(kept, 0);
    ASSERT_TRUE(::Test::WaitUntil([&] { return OwnZombies() == std::vector<pid_t>{kept}; }));

    char marker[32];
    std::snprintf(marker, sizeof marker, "sleep 0.2%07d", static_cast<int>(::getpid()));
    Util::Process script(
        Util::Process::ShellCommand{std::string("for i in $(seq 100); do (") + marker + " &); done"});
    ASSERT_TRUE(script.Succeeded());
    ASSERT_TRUE(::Test::WaitUntil([&] { return ProcessesWith(marker).empty(); }));
    EXPECT_TRUE(::Test::WaitUntil([&] { return OwnZombies() == std::vector<pid_t>{kept}; }, 3s))
        << OwnZombies().size() << " zombies are left";

    Util::ProcessReaper::GiveUp(kept);
    EXPECT_TRUE(::Test::WaitUntil([] { return OwnZombies().empty(); }, 3s))
        << OwnZombies().size() << " zombies are left";
}
