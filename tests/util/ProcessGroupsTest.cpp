// The table of running process groups and the stop that ends them all: a
// group that ignores SIGTERM, a member that outlives its leader, a child that
// sends its output elsewhere, a terminal shell, descendants in groups and
// sessions of their own, a child started once the stop has begun, and a job
// that a run left when it ended. The test program is the reaper of its
// work's orphans, as the agent is.

#include "util/ProcessGroups.h"

#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"
#include "util/Process.h"
#include "util/ProcessFactory.h"
#include "util/ProcessReaper.h"
#include "util/ProcessSession.h"
#include "util/WorkGroup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <pthread.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{
using ::Test::ProcessesWith;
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

// True once the process is gone or waits to be reaped (by init, or by this
// test when a private pid namespace makes it the reaper).
bool ProcessEnded(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    const std::string text = ::Test::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// A child this test waits for itself: registered, so that the reaper of the
// orphans (this program, as the agent is) leaves its end to the test.
pid_t ForkRegistered()
{
    Util::ProcessReaper::StartHold hold;
    const pid_t pid = fork();
    if (pid > 0)
        hold.Register(pid);
    return pid;
}

pid_t ReapChild(pid_t pid, int* status, int options)
{
    int word = 0;
    const pid_t result = Util::ProcessReaper::Reap(pid, word, options);
    if (status)
        *status = word;
    return result;
}

pid_t ReadPid(const std::filesystem::path& file)
{
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

class ProcessGroupsTest : public ::testing::Test
{
  protected:
    // As the agent: the reaper of its descendants' orphans, its thread taking
    // SIGCHLD, blocked everywhere.
    static void SetUpTestSuite()
    {
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
        ASSERT_TRUE(Util::ProcessReaper::Start());
    }
    static void TearDownTestSuite() { Util::ProcessReaper::Stop(); }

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
        // Its output pipe ends at once; the group is the stop's until it has ended.
        {"sends its output elsewhere", "trap '' TERM; exec >/dev/null 2>&1; touch ready; exec sleep 100007"},
    };
    std::vector<std::unique_ptr<::Test::TempDir>> folders;
    std::vector<std::thread> runs;
    std::vector<std::atomic<pid_t>> groups(cases.size());
    std::vector<std::atomic<int>> codes(cases.size());
    for (auto& code : codes)
        code = -1;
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
    ASSERT_TRUE(::Test::WaitUntil(
        [&]
        {
            for (std::size_t index = 0; index < cases.size(); ++index)
                if (groups[index] == 0 || !std::filesystem::exists(*folders[index] / "ready"))
                    return false;
            return true;
        }));

    Util::ProcessGroups::EndAll(200ms);
    EXPECT_TRUE(Util::ProcessGroups::Stopping());
    // Each run returns once its child has been ended; one the stop missed is
    // killed here, so that the test ends.
    const bool returned = ::Test::WaitUntil(
        [&]
        {
            for (const auto& code : codes)
                if (code == -1)
                    return false;
            return true;
        });
    for (std::size_t index = 0; index < cases.size() && !returned; ++index)
        if (codes[index] == -1)
        {
            ADD_FAILURE() << cases[index].name << ": left running by the stop";
            ::Test::SignalOwnGroup(groups[index], SIGKILL);
        }
    for (auto& run : runs)
        run.join();
    // The shell is this test's child: reaped here, then its group is gone.
    // First: an ended child that its starter has not reaped hides the
    // orphans' ends behind it from the reaper.
    EXPECT_TRUE(::Test::WaitUntil([&] { return ReapChild(shell.pid, nullptr, WNOHANG) == shell.pid; }));
    for (std::size_t index = 0; index < cases.size(); ++index)
    {
        SCOPED_TRACE(cases[index].name);
        EXPECT_TRUE(WaitUntilGone(groups[index]));
        EXPECT_NE(codes[index], 0);
    }
    EXPECT_TRUE(WaitUntilGone(shell.pid));
    close(shell.input);
    close(shell.output);
}

// Once the stop has begun the process runner starts no child of a group of its
// own (the stop could no longer see it, should the process end before its
// record); the run-level tool, in the agent's own group, still runs.
TEST_F(ProcessGroupsTest, NoChildOfItsOwnGroupStartsOnceTheStopHasBegun)
{
    struct Case
    {
        const char* name;
        bool ownProcessGroup;
        bool runs;
    };
    const Case cases[] = {
        {"own group", true, false},
        {"the agent's group", false, true},
    };
    Util::ProcessGroups::EndAll(10ms);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ::Test::TempDir folder;
        Util::Process::Supervision supervision;
        supervision.ownProcessGroup = c.ownProcessGroup;
        bool started = false;
        Util::Process run(
            Util::Process::ShellCommand{"touch ran"}, folder.Path().string(), Util::ProcessEnvironment{},
            [&](pid_t) { started = true; }, supervision);
        EXPECT_EQ(started, c.runs);
        EXPECT_EQ(std::filesystem::exists(folder / "ran"), c.runs);
        EXPECT_EQ(run.Succeeded(), c.runs);
        EXPECT_EQ(run.StartFailed(), !c.runs);
    }
}

// A child forked just before the stop began and recorded just after it is
// killed: by the stop, as a child of the agent, or as it is recorded.
TEST_F(ProcessGroupsTest, GroupRecordedAfterTheStopIsKilledAsItIsRecorded)
{
    const pid_t child = ForkRegistered();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        setpgid(0, 0);
        execl("/bin/sleep", "sleep", "100006", static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(child, child);
    Util::ProcessGroups::EndAll(10ms);
    Util::ProcessGroups::Add(child);
    int status = 0;
    std::atomic<bool> reaped{false};
    const bool ended = ::Test::WaitUntil(
        [&]
        {
            if (ReapChild(child, &status, WNOHANG) == child)
                reaped = true;
            return reaped.load();
        });
    if (!ended)
    {
        kill(child, SIGKILL); // lets the test end
        ReapChild(child, &status, 0);
    }
    Util::ProcessGroups::Remove(child);
    EXPECT_TRUE(ended) << "a group recorded after the stop kept running";
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
}

TEST_F(ProcessGroupsTest, StopEndsWhatARunningChildStartedInGroupsAndSessionsOfItsOwn)
{
    const ::Test::TempDir folder;
    // Everything ignores SIGTERM, as the script does. In the session: a child
    // of its leader, and one whose parent ended (init has it, the session
    // still holds it).
    const std::string script =
        "trap '' TERM; "
        "setsid bash -c 'sleep 100010 & echo $! >child; (sleep 100011 & echo $! >orphan); exec sleep 100012' "
        "& "
        "echo $! >session; "
        "set -m; sleep 100013 & echo $! >job; set +m; "
        "until [ -s child ] && [ -s orphan ]; do sleep 0.01; done; touch ready; sleep 100014";
    std::atomic<pid_t> group{0};
    std::atomic<int> code{-1};
    std::thread run(
        [&]
        {
            Util::Process process(Util::Process::ExecutableCommand{"/bin/bash", {"-c", script}},
                                  folder.Path().string(), Util::ProcessEnvironment{},
                                  [&](pid_t pid) { group = pid; });
            code = process.GetExitCode();
        });
    const bool ready = ::Test::WaitUntil([&] { return std::filesystem::exists(folder / "ready"); });
    std::vector<pid_t> descendants;
    for (const char* name : {"session", "child", "orphan", "job"})
        descendants.push_back(ReadPid(folder / name));

    Util::ProcessGroups::EndAll(200ms);
    const bool returned = ::Test::WaitUntil([&] { return code != -1; });
    if (!returned && group > 1)
        ::Test::SignalOwnGroup(group, SIGKILL);
    run.join();
    EXPECT_TRUE(ready);
    EXPECT_TRUE(returned);
    const char* names[] = {"session leader", "its child", "orphan in the session", "job-control group"};
    for (std::size_t index = 0; index < descendants.size(); ++index)
    {
        SCOPED_TRACE(names[index]);
        ASSERT_GT(descendants[index], 1);
        const bool ended = ::Test::WaitUntil([&] { return ProcessEnded(descendants[index]); });
        EXPECT_TRUE(ended) << "left running by the stop";
        if (!ended)
            ::Test::SignalOwnProcess(descendants[index], SIGKILL);
    }
}

// A job that a run left when it ended is the agent's work still: the stop
// ends it, as the service manager ends a unit's processes.
TEST_F(ProcessGroupsTest, JobLeftByAnEndedRunIsEndedByTheStop)
{
    const ::Test::TempDir folder;
    Util::Process process(Util::Process::ShellCommand{"(trap '' TERM; exec sleep 100015) >/dev/null 2>&1 & "
                                                      "echo $! >left"},
                          folder.Path().string());
    const pid_t left = ReadPid(folder / "left");
    ASSERT_GT(left, 1);
    Util::ProcessGroups::EndAll(200ms);
    EXPECT_TRUE(::Test::WaitUntil([&] { return ProcessEnded(left); }, 10s))
        << "a job left by a run outlived the stop";
    ::Test::SignalOwnProcess(left, SIGKILL);
}

namespace
{

// A thread of the process other than its first runs: the process is alive,
// whatever its first thread's state says.
bool HasLiveThread(pid_t pid)
{
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        if (task.path().filename().string() != std::to_string(pid))
            return true;
    return false;
}
} // namespace

// Work that a single look and kill would miss: a child in a session of its
// own that ignores SIGTERM and forks every 10 ms, and a script whose 1,100
// background children fill any table of descendants, and then a child in a
// session of its own. Several stops of the first: its escape is a matter of timing.
TEST_F(ProcessGroupsTest, NothingEscapesAStopByForkingOrByNumbers)
{
    struct Case
    {
        const char* name;
        const char* marker;
        std::string script; // touches "ready" once its work runs
        int stops;
    };
    const std::vector<Case> cases = {
        {"forks every 10 ms in a session of its own", "100040",
         "setsid bash -c 'trap \"\" TERM; while :; do (trap \"\" TERM; exec sleep 100040) & sleep 0.01; "
         "done' & "
         "until [ \"$(pgrep -c -x -f 'sleep 100040')\" -ge 5 ]; do sleep 0.01; done; touch ready; exec sleep "
         "100041",
         5},
        {"1,100 children and one in a session of its own", "10005",
         "for i in $(seq 1100); do sleep 100050 & done; "
         "setsid bash -c 'trap \"\" TERM; touch session; exec sleep 100051' & "
         "until [ -e session ]; do sleep 0.05; done; "
         "touch ready; wait",
         1},
    };
    for (const auto& c : cases)
        for (int stop = 0; stop < c.stops; ++stop)
        {
            SCOPED_TRACE(std::string(c.name) + ", stop " + std::to_string(stop + 1));
            Util::ProcessGroups::ResetForTests();
            const ::Test::TempDir folder;
            std::atomic<pid_t> group{0};
            std::atomic<int> code{-1};
            std::thread run(
                [&]
                {
                    Util::Process process(Util::Process::ExecutableCommand{"/bin/bash", {"-c", c.script}},
                                          folder.Path().string(), Util::ProcessEnvironment{},
                                          [&](pid_t pid) { group = pid; });
                    code = process.GetExitCode();
                });
            // Starting 1,100 children has taken over a minute on two cores
            // running eight cases at once: the wait is for the start, not
            // for the stop under test.
            const bool ready =
                ::Test::WaitUntil([&] { return std::filesystem::exists(folder / "ready"); }, 300s);
            EXPECT_TRUE(ready) << ProcessesWith(c.marker).size() << " processes of the script were running";
            Util::ProcessGroups::EndAll(200ms);
            const bool returned = ::Test::WaitUntil([&] { return code != -1; });
            if (!returned && group > 1)
                ::Test::SignalOwnGroup(group, SIGKILL);
            run.join();
            const bool nothingLeft = ::Test::WaitUntil([&] { return ProcessesWith(c.marker).empty(); });
            EXPECT_TRUE(nothingLeft) << ProcessesWith(c.marker).size() << " processes left by the stop";
            for (pid_t pid : ProcessesWith(c.marker))
                ::Test::SignalOwnProcess(pid, SIGKILL);
            if (HasFailure())
                return;
        }
}

// Members that leave their group for sessions of their own, one every
// 50 us, while the stop looks through /proc: one that leaves after the look
// has passed it, while its leader is still there, is in no recorded group and
// then, its leader ended by SIGTERM, init's child, out of reach of the later
// looks. Stops at three points of the leaving; each member sleeps until its
// own moment, so that they leave one by one whatever the load.
TEST_F(ProcessGroupsTest, MembersLeavingTheirGroupDuringTheStopDoNotEscapeIt)
{
    constexpr int members = 1000;
    constexpr long spacing = 50'000; // ns
    for (int stop = 0; stop < 3; ++stop)
    {
        SCOPED_TRACE("stop " + std::to_string(stop + 1));
        Util::ProcessGroups::ResetForTests();
        int go[2];
        int pids[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
        // No other thread runs in this test program here, so the children may fork.
        const pid_t leader = ForkRegistered();
        ASSERT_GE(leader, 0);
        if (leader == 0)
        {
            setpgid(0, 0);
            close(go[1]);
            close(pids[0]);
            for (int index = 0; index < members; ++index)
            {
                if (fork() != 0)
                    continue;
                const pid_t self = getpid();
                if (write(pids[1], &self, sizeof self) != static_cast<ssize_t>(sizeof self))
                    _exit(1);
                close(pids[1]);
                struct timespec at = {};
                if (read(go[0], &at, sizeof at) != static_cast<ssize_t>(sizeof at))
                    _exit(1);
                const long long ns = at.tv_nsec + index * spacing;
                at.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
                at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
                {
                }
                setsid();
                for (;;)
                    pause();
            }
            close(pids[1]);
            for (;;)
                pause();
        }
        setpgid(leader, leader);
        close(go[0]);
        close(pids[1]);
        std::vector<pid_t> started;
        pid_t pid = 0;
        while (read(pids[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid))
            started.push_back(pid);
        close(pids[0]);
        EXPECT_EQ(started.size(), static_cast<std::size_t>(members));
        Util::ProcessGroups::Add(leader);
        // The first leaves 20 ms from now, the last 50 ms later; the stop comes
        // 10, 25 or 40 ms after the first.
        struct timespec first = {};
        clock_gettime(CLOCK_MONOTONIC, &first);
        first.tv_nsec += 20'000'000;
        first.tv_sec += first.tv_nsec / 1'000'000'000;
        first.tv_nsec %= 1'000'000'000;
        const std::vector<struct timespec> moments(members, first);
        const auto bytes = static_cast<ssize_t>(moments.size() * sizeof first);
        EXPECT_EQ(write(go[1], moments.data(), static_cast<std::size_t>(bytes)), bytes);
        close(go[1]);
        struct timespec at = first;
        at.tv_nsec += (10 + 15 * stop) * 1'000'000L;
        at.tv_sec += at.tv_nsec / 1'000'000'000;
        at.tv_nsec %= 1'000'000'000;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        Util::ProcessGroups::EndAll(200ms);
        EXPECT_TRUE(::Test::WaitUntil([&] { return ReapChild(leader, nullptr, WNOHANG) == leader; }));
        std::vector<pid_t> left;
        ::Test::WaitUntil(
            [&]
            {
                left.clear();
                for (pid_t member : started)
                    if (!ProcessEnded(member))
                        left.push_back(member);
                return left.empty();
            });
        EXPECT_TRUE(left.empty()) << left.size() << " members left by the stop";
        for (pid_t member : left)
            ::Test::SignalOwnProcess(member, SIGKILL);
        if (HasFailure())
            return;
    }
}

// A descendant whose first thread has ended (pthread_exit) while another
// runs reads as a zombie in /proc; it is still running, and the stop ends it.
TEST_F(ProcessGroupsTest, StopEndsADescendantWhoseFirstThreadHasEnded)
{
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // No other thread runs in this test program here, so the grandchild may start one.
    const pid_t member = ForkRegistered();
    ASSERT_GE(member, 0);
    if (member == 0)
    {
        setpgid(0, 0);
        const pid_t descendant = fork();
        if (descendant == 0)
        {
            setsid();
            pthread_t thread;
            if (pthread_create(
                    &thread, nullptr,
                    [](void*) -> void*
                    {
                        for (;;)
                            pause();
                    },
                    nullptr) != 0)
                _exit(1);
            // The first thread alone ends, and without unwinding this test's frames.
            syscall(SYS_exit, 0);
        }
        const ssize_t written = write(pipe[1], &descendant, sizeof descendant);
        (void)written;
        for (;;)
            pause();
    }
    setpgid(member, member);
    Util::ProcessGroups::Add(member);
    close(pipe[1]);
    pid_t descendant = 0;
    ASSERT_EQ(read(pipe[0], &descendant, sizeof descendant), static_cast<ssize_t>(sizeof descendant));
    close(pipe[0]);
    ASSERT_GT(descendant, 1);
    // Its first thread has gone: it reads as a zombie with a live thread,
    // and the process layer's one test of an ended process says it runs.
    ASSERT_TRUE(::Test::WaitUntil([&] { return ProcessEnded(descendant) && HasLiveThread(descendant); }));
    EXPECT_FALSE(Util::ProcessGroups::ProcessEnded(descendant));

    Util::ProcessGroups::EndAll(200ms);
    EXPECT_TRUE(::Test::WaitUntil([&] { return ReapChild(member, nullptr, WNOHANG) == member; }));
    const bool ended = ::Test::WaitUntil([&] { return !HasLiveThread(descendant); });
    EXPECT_TRUE(::Test::WaitUntil([&] { return Util::ProcessGroups::ProcessEnded(descendant); }));
    EXPECT_TRUE(ended) << "left running by the stop";
    if (!ended)
        ::Test::SignalOwnProcess(descendant, SIGKILL);
}

// What the agent runs in its own group is ended child by child, with what
// descends from it there; the group itself is signalled only when the agent
// made it. A group it was started in holds processes that are not its own,
// even when the agent leads it (the first command of a shell's pipeline
// leads the pipeline's group, with the commands after it): they must be
// left alone.
TEST_F(ProcessGroupsTest, AgentGroupIsSignalledOnlyWhenTheAgentMadeIt)
{
    enum class Group
    {
        Shared,
        Given,
        Made
    };
    struct Case
    {
        const char* name;
        Group group;
    };
    // The launcher's exit code: bit 0 the recorded child was ended, bit 1 the
    // agent's other child in its group was ended, bit 2 the sibling was left
    // running (in the launcher's group, or in the agent's when it was given
    // one).
    for (const Case& c :
         {Case{"shares its launcher's group", Group::Shared},
          Case{"leads the group it was started in", Group::Given}, Case{"made its own group", Group::Made}})
    {
        SCOPED_TRACE(c.name);
        const pid_t launcher = ForkRegistered();
        ASSERT_GE(launcher, 0);
        if (launcher == 0)
        {
            setpgid(0, 0);
            int go[2];
            if (pipe(go) != 0)
                _exit(100);
            const pid_t agent = fork();
            if (agent == 0)
            {
                // As in the agent, the signal it sends its group does not end it.
                sigset_t quit;
                sigemptyset(&quit);
                sigaddset(&quit, SIGQUIT);
                sigprocmask(SIG_BLOCK, &quit, nullptr);
                close(go[1]);
                char byte = 0;
                if (read(go[0], &byte, 1) != 1)
                    _exit(101);
                if (c.group == Group::Made)
                {
                    setpgid(0, 0);
                    Util::ProcessGroups::AgentGroupMade();
                }
                pid_t children[2];
                for (pid_t& child : children)
                {
                    child = fork();
                    if (child == 0)
                    {
                        sigprocmask(SIG_UNBLOCK, &quit, nullptr);
                        for (;;)
                            pause();
                    }
                }
                Util::ProcessGroups::AddInAgentGroup(children[0]);
                Util::ProcessGroups::EndAgentGroup(SIGQUIT);
                // Time for a signal to the group to land before the unrecorded child is ended here.
                struct timespec pause = {0, 200000000L};
                nanosleep(&pause, nullptr);
                int ended = 0;
                for (int index = 0; index < 2; ++index)
                {
                    int status = 0;
                    if (waitpid(children[index], &status, WNOHANG) == children[index] &&
                        WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT)
                        ended |= 1 << index;
                    else
                    {
                        kill(children[index], SIGKILL);
                        waitpid(children[index], nullptr, 0);
                    }
                }
                _exit(ended);
            }
            // As a shell puts a pipeline's first command in a group of its
            // own and the next ones with it.
            if (c.group == Group::Given)
                setpgid(agent, agent);
            const pid_t sibling = fork();
            if (sibling == 0)
                for (;;)
                    pause();
            if (c.group == Group::Given)
                setpgid(sibling, agent);
            close(go[0]);
            if (write(go[1], "g", 1) != 1)
                _exit(102);
            int status = 0;
            waitpid(agent, &status, 0);
            int result = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
            if (waitpid(sibling, nullptr, WNOHANG) == 0)
                result |= 4;
            kill(sibling, SIGKILL);
            waitpid(sibling, nullptr, 0);
            _exit(result);
        }
        int status = 0;
        ASSERT_EQ(ReapChild(launcher, &status, 0), launcher);
        ASSERT_TRUE(WIFEXITED(status));
        const int result = WEXITSTATUS(status);
        ASSERT_LT(result, 8) << "the launcher failed";
        EXPECT_TRUE(result & 1) << "the recorded child was not ended";
        EXPECT_TRUE(result & 2) << "the agent's other child in its group was not ended";
        EXPECT_TRUE(result & 4) << "the sibling was signalled";
    }
}

// Two ends of the children at once, as when the forced end (an end with no
// grace, then the process's end) comes while the stop's own end waits out
// its grace: the second cuts the grace short and returns only once the first
// has killed what ignored SIGTERM, a member whose leader has ended and what
// a child in a session of its own forks every 10 ms. A driver process, the
// reaper of its work's orphans as the agent is, runs both and ends the moment
// the second returns, as the agent does.
TEST_F(ProcessGroupsTest, ASecondEndJoinsTheOneUnderWay)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    constexpr int Rounds = 4;
    for (int round = 0; round < Rounds && !HasFailure(); ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const ::Test::TempDir folder;
        const std::string marker = "10007" + std::to_string(round);
        // Forked with no other thread running: one that held a lock then (the
        // log's, as the reaper's thread may) would leave it held for good in
        // the driver.
        Util::ProcessReaper::Stop();
        const pid_t driver = ForkRegistered();
        ASSERT_GE(driver, 0);
        if (driver == 0)
        {
            ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
            Util::ProcessGroups::ResetForTests();
            std::atomic<bool> leaderEnded{false};
            std::thread run(
                [&]
                {
                    Util::Process process(
                        Util::Process::ExecutableCommand{
                            "/bin/bash",
                            {"-c",
                             "(trap '' TERM; exec sleep " + marker +
                                 "1) & echo $! > member; "
                                 "setsid bash -c 'trap \"\" TERM; while :; do (trap \"\" TERM; exec sleep " +
                                 marker +
                                 "2) & sleep 0.01; done' & "
                                 "touch ready; exec sleep " +
                                 marker + "3"}},
                        folder.Path().string(), Util::ProcessEnvironment{}, [](pid_t) {});
                    leaderEnded = true;
                });
            const auto start = std::chrono::steady_clock::now();
            while (!std::filesystem::exists(folder / "ready") &&
                   std::chrono::steady_clock::now() - start < 60s)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(100ms);
            std::thread first([] { Util::ProcessGroups::EndAll(30s); });
            // The first end is in its grace: SIGTERM has ended the leader.
            while (!leaderEnded && std::chrono::steady_clock::now() - start < 60s)
                std::this_thread::sleep_for(1ms);
            const bool seen = leaderEnded;
            const auto joined = std::chrono::steady_clock::now();
            Util::ProcessGroups::EndAll(0ms);
            const bool cut = std::chrono::steady_clock::now() - joined < 10s;
            _exit(!seen ? 3 : !cut ? 4 : 0);
        }
        int status = 0;
        ASSERT_EQ(ReapChild(driver, &status, 0), driver);
        ASSERT_TRUE(Util::ProcessReaper::Start());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the leader did not end at SIGTERM (3), or the second end waited out the first one's grace "
               "(4): "
            << status;
        // The driver is gone: what is still there now stays so for good.
        const pid_t member = ReadPid(folder / "member");
        ASSERT_GT(member, 1);
        const bool ended = ::Test::WaitUntil([&] { return ProcessEnded(member); }, 10s);
        EXPECT_TRUE(ended) << "the member was left: "
                           << ::Test::ReadProcFile("/proc/" + std::to_string(member) + "/stat");
        const bool nothingLeft = ::Test::WaitUntil([&] { return ProcessesWith(marker).empty(); }, 10s);
        EXPECT_TRUE(nothingLeft) << ProcessesWith(marker).size() << " processes of the script left";
        for (pid_t pid : ProcessesWith(marker))
            ::Test::SignalOwnProcess(pid, SIGKILL);
    }
}

// The hard end comes while the end under way waits out its grace, and
// reaches what that end has found no process of: what a forking child
// started since the first look (every 10 ms, each ignoring SIGTERM), which is
// in that child's group: one in a session of its own, one leading a group of
// its own, and one double-forked, whose group's leader has ended; and a
// member that ignores SIGTERM, left in its group by a leader that ended at it
// and was reaped. The forking child's parent ends in the hard end's own group
// kill, so it joins the agent's children while the hard end reads them.
TEST_F(ProcessGroupsTest, TheHardEndReachesWhatTheEndUnderWayHasNotFound)
{
    struct Case
    {
        const char* name;
        std::string script; // touches "ready" once its work runs
        bool leaderEnds;    // the hard end comes once the script has ended
    };
    // The trap's clean-up runs a program for a while, and marks its end:
    // SIGTERM goes to what ran when the stop began, not to what a trap starts
    // in answer to it. Two seconds of forking put a few hundred processes
    // before the clean-up in the stop's walk, so that the walk reaches the
    // clean-up only once it runs.
    const auto forking = [](const std::string& start)
    {
        return start + " (trap 'sleep 0.3 && : > termed; exit 0' TERM; touch trapping; "
                       "while :; do sleep 0.05; done) & until [ -e trapping ]; do sleep 0.01; done; "
                       "trap '' TERM; sleep 2; touch ready; exec sleep 10008";
    };
    const std::string forker =
        "bash -c 'trap \"\" TERM; while :; do (trap \"\" TERM; exec sleep 10008) & sleep 0.01; done'";
    const std::vector<Case> cases = {
        {"what a forking session child started since the first look", forking("setsid " + forker + " &"),
         false},
        // Job control puts each background job in a group of its own.
        {"what a forking group leader started since the first look",
         forking("set -m; " + forker + " & set +m;"), false},
        {"what a double-forked forking child started since the first look",
         forking("set -m; (" + forker + " &) & set +m;"), false},
        {"a member whose leader ended in the grace",
         "(trap '' TERM; exec sleep 10008) & touch ready; exec sleep 10008", true},
    };
    for (const auto& c : cases)
        for (int stop = 0; stop < 3 && !HasFailure(); ++stop)
        {
            SCOPED_TRACE(std::string(c.name) + ", stop " + std::to_string(stop + 1));
            Util::ProcessGroups::ResetForTests();
            const ::Test::TempDir folder;
            std::atomic<bool> ended{false};
            std::thread run(
                [&]
                {
                    Util::Process process(Util::Process::ExecutableCommand{"/bin/bash", {"-c", c.script}},
                                          folder.Path().string(), Util::ProcessEnvironment{}, [](pid_t) {});
                    ended = true;
                });
            EXPECT_TRUE(::Test::WaitUntil([&] { return std::filesystem::exists(folder / "ready"); }));
            std::this_thread::sleep_for(100ms);
            std::thread end([] { Util::ProcessGroups::EndAll(10s); });
            // SIGTERM comes once the first look is over: then it has found the
            // forking child, and the leader ends. The forking child's children
            // since the look are found by none, nor is the member, a recorded
            // group's.
            if (c.leaderEnds)
            {
                EXPECT_TRUE(::Test::WaitUntil([&] { return ended.load(); }, 60s))
                    << "the leader ignored SIGTERM";
            }
            else
            {
                EXPECT_TRUE(
                    ::Test::WaitUntil([&] { return std::filesystem::exists(folder / "termed"); }, 60s))
                    << "no SIGTERM came";
                std::this_thread::sleep_for(300ms);
            }
            const std::size_t before = ProcessesWith("sleep 10008").size();
            Util::ProcessGroups::KillAllNow();
            end.join();
            EXPECT_TRUE(::Test::WaitUntil([&] { return ended.load(); }, 10s))
                << "the script outlived the hard end";
            const bool nothingLeft =
                ::Test::WaitUntil([&] { return ProcessesWith("sleep 10008").empty(); }, 10s);
            EXPECT_TRUE(nothingLeft) << ProcessesWith("sleep 10008").size() << " of " << before
                                     << " processes of the script left by the hard end";
            for (pid_t pid : ProcessesWith("sleep 10008"))
                ::Test::SignalOwnProcess(pid, SIGKILL);
            run.join();
        }
}

// A recorded group whose every process ended in the grace may see its number
// taken by a newcomer that makes a group of it; the stop's later signals to
// the groups it copied at its start leave that group alone. The number is
// handed on on purpose: the namespace's next process number is set.
TEST_F(ProcessGroupsTest, AGroupNumberTakenDuringTheStopIsLeftAlone)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    const ::Test::TempDir folder;
    std::atomic<pid_t> ending{0};
    std::atomic<bool> endingReaped{false};
    std::thread quick(
        [&]
        {
            Util::Process process(Util::Process::ExecutableCommand{"/bin/sleep", {"100090"}},
                                  folder.Path().string(), Util::ProcessEnvironment{},
                                  [&](pid_t pid) { ending = pid; });
            process.GetExitCode();
            endingReaped = true;
        });
    // Ignores SIGTERM: the grace runs out and the freezing looks come.
    std::thread stubborn(
        [&]
        {
            Util::Process process(
                Util::Process::ExecutableCommand{"/bin/bash",
                                                 {"-c", "trap '' TERM; touch trapped; exec sleep 100091"}},
                folder.Path().string(), Util::ProcessEnvironment{}, [](pid_t) {});
            process.GetExitCode();
        });
    EXPECT_TRUE(::Test::WaitUntil([&] { return ending > 1 && std::filesystem::exists(folder / "trapped"); }));
    std::thread end([] { Util::ProcessGroups::EndAll(1500ms); });
    EXPECT_TRUE(::Test::WaitUntil([&] { return endingReaped.load(); }, 10s));
    pid_t newcomer = -1;
    for (int attempt = 0; attempt < 20 && newcomer != ending && !HasFailure(); ++attempt)
    {
        if (newcomer > 0)
        {
            kill(newcomer, SIGKILL);
            ReapChild(newcomer, nullptr, 0);
        }
        std::ofstream("/proc/sys/kernel/ns_last_pid") << ending - 1;
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        newcomer = ForkRegistered();
        ASSERT_GE(newcomer, 0);
        if (newcomer == 0)
        {
            setsid();
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // Not the agent's work, which only the process layer starts: this
        // program is the newcomer's parent only for the test's convenience.
        Util::ProcessGroups::Spare(newcomer);
    }
    end.join();
    quick.join();
    stubborn.join();
    ASSERT_EQ(newcomer, ending) << "the number was not handed on";
    // A kill sent just before the stop returned takes a moment to show.
    int status = 0;
    EXPECT_FALSE(::Test::WaitUntil([&] { return ReapChild(newcomer, &status, WNOHANG) == newcomer; }, 2s))
        << "the stop signalled the group that took the number: status " << status;
    kill(newcomer, SIGKILL);
    ReapChild(newcomer, nullptr, 0);
}

// What a service start leaves running (an init script's daemon: setsid,
// fork, exit), and what a detached program that daemonizes itself leaves,
// is neither adopted by this program nor ended by its stop, while what an
// ordinary run leaves is both.
TEST_F(ProcessGroupsTest, WhatAServiceStartLeavesIsNeitherAdoptedNorEnded)
{
    const Util::ProcessFactory factory;
    const auto start = factory.CreateServiceShellProcess(
        "setsid sh -c '(exec sleep 100096) & exit 0' </dev/null >/dev/null 2>&1; exit 0", nullptr);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->GetExitCode(), 0);
    ASSERT_TRUE(factory.RunDetached("/bin/sh", {"-c", "setsid sh -c '(exec sleep 100095) & exit 0'"}));
    Util::Process work(Util::Process::ShellCommand{
        "setsid sh -c '(exec sleep 100097) & exit 0' </dev/null >/dev/null 2>&1"});
    ASSERT_TRUE(::Test::WaitUntil([] { return ProcessesWith("sleep 100095", true).size() == 1; }));
    ASSERT_TRUE(::Test::WaitUntil([] { return ProcessesWith("sleep 100096", true).size() == 1; }));
    ASSERT_TRUE(::Test::WaitUntil([] { return ProcessesWith("sleep 100097", true).size() == 1; }));
    const pid_t daemon = ProcessesWith("sleep 100096", true).front();
    const std::string stat = ::Test::ReadProcFile("/proc/" + std::to_string(daemon) + "/stat");
    const std::size_t close = stat.rfind(')');
    ASSERT_NE(close, std::string::npos);
    EXPECT_NE(std::stoi(stat.substr(close + 4)), getpid()) << "the daemon was adopted";

    Util::ProcessGroups::EndAll(200ms);
    Util::ProcessGroups::KillDescendants(Util::ProcessGroups::LastKillBound, false);
    EXPECT_TRUE(::Test::WaitUntil([] { return ProcessesWith("sleep 100097").empty(); }, 3s));
    EXPECT_EQ(ProcessesWith("sleep 100096", true), std::vector<pid_t>{daemon});
    EXPECT_EQ(ProcessesWith("sleep 100095", true).size(), 1u);
    for (pid_t pid : ProcessesWith("sleep 10009"))
        ::Test::SignalOwnProcess(pid, SIGKILL);
}

// A spared program's session is spared only while the program runs: once it
// has ended its number may be anyone's, and what it left in its session is
// the work's again.
TEST_F(ProcessGroupsTest, ASparedSessionIsSparedOnlyWhileItsProgramRuns)
{
    Util::Process script(Util::Process::ShellCommand{
        "setsid sh -c '(exec sleep 100099) & exec sleep 100098' </dev/null >/dev/null 2>&1 & exit 0"});
    ASSERT_TRUE(::Test::WaitUntil([] { return ProcessesWith("sleep 100098", true).size() == 1; }));
    ASSERT_TRUE(::Test::WaitUntil([] { return ProcessesWith("sleep 100099", true).size() == 1; }));
    const pid_t program = ProcessesWith("sleep 100098", true).front();
    const pid_t member = ProcessesWith("sleep 100099", true).front();
    Util::ProcessGroups::Spare(program);
    Util::ProcessGroups::KillDescendants(Util::ProcessGroups::LastKillBound, false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ProcessesWith("sleep 100098", true), std::vector<pid_t>{program});
    EXPECT_EQ(ProcessesWith("sleep 100099", true), std::vector<pid_t>{member});

    ::Test::SignalOwnProcess(program, SIGKILL);
    ASSERT_TRUE(::Test::WaitUntil([&] { return ProcessesWith("sleep 100098").empty(); }));
    Util::ProcessGroups::KillDescendants(Util::ProcessGroups::LastKillBound, false);
    EXPECT_TRUE(::Test::WaitUntil([] { return ProcessesWith("sleep 100099").empty(); }, 3s))
        << "what stayed in the ended program's session was spared";
    for (pid_t pid : ProcessesWith("sleep 10009"))
        ::Test::SignalOwnProcess(pid, SIGKILL);
}

namespace
{
// A writable hierarchy that tracks owners, as a service manager's: the
// unified one, or else the named one; empty when there is none.
std::filesystem::path OwnersHierarchy()
{
    const std::string groups = ::Test::ReadProcFile("/proc/self/cgroup");
    const Util::WorkGroup::Places places =
        Util::WorkGroup::FindPlaces(::Test::ReadProcFile("/proc/self/mountinfo"), groups);
    if (!places.version2.empty() && ::access(places.version2.c_str(), W_OK) == 0)
        return places.version2;
    if (groups.find(":name=systemd:/\n") != std::string::npos &&
        ::access("/sys/fs/cgroup/systemd/cgroup.procs", W_OK) == 0)
        return "/sys/fs/cgroup/systemd";
    return {};
}

// Takes the test back to the group it was in (`before`, its
// /proc/self/cgroup as the test began) and removes base with the groups made
// below it once their members are gone; whether it could.
bool LeaveTestGroups(const std::filesystem::path& hierarchy, const std::string& before,
                     const std::filesystem::path& base)
{
    const std::size_t line = before.find(hierarchy == "/sys/fs/cgroup/systemd" ? ":name=systemd:" : "0::");
    const std::size_t path = before.find(':', before.find(':', line) + 1) + 1;
    ::Test::WriteAll(hierarchy / before.substr(path, before.find('\n', path) - path).substr(1) / "cgroup.procs",
                     "0");
    return ::Test::WaitUntil(
        [&]
        {
            std::vector<std::filesystem::path> folders;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(base))
                if (entry.is_directory())
                    folders.push_back(entry.path());
            std::sort(folders.rbegin(), folders.rend());
            for (const auto& folder : folders)
                ::rmdir(folder.c_str());
            return ::rmdir(base.c_str()) == 0;
        });
}
} // namespace

// A script's processes moved into other control groups while they stay in the
// script's process group: one handed to the service manager (a scope or a
// service of its own, the user's manager) is spared by the end and by the
// hard end, the kills of the script's group included; one that a login
// inside the work got, logind's session scope, is the work's and is ended
// with the script. The groups are made under one of the test's own, beside
// the group that stands for the agent's.
TEST_F(ProcessGroupsTest, TheStopSparesWhatWasHandedOverAndEndsALoginsSession)
{
    const std::filesystem::path hierarchy = OwnersHierarchy();
    if (hierarchy.empty())
        GTEST_SKIP() << "no writable hierarchy that tracks owners here";
    struct Group
    {
        const char* path;
        bool ended;
    };
    const std::vector<Group> groups = {
        {"system.slice/run-r0a1b2c3d4.scope", false},
        {"system.slice/probe.service", false},
        {"user.slice/user-0.slice/user@0.service/app.slice/app.scope", false},
        {"user.slice/user-0.slice/session-c9.scope", true},
        {"user.slice/user-1000.slice/session-42.scope", true},
        // Not logind's names: handed over.
        {"system.slice/session-c9.scope", false},
        {"user.slice/user-x.slice/session-c9.scope", false},
    };
    const auto marker = [](std::size_t end, std::size_t index)
    { return "sleep 1001" + std::to_string(end) + std::to_string(index); };
    for (const bool hardEnd : {false, true})
    {
        SCOPED_TRACE(hardEnd ? "the hard end" : "the end");
        Util::ProcessGroups::ResetForTests();
        const std::size_t end = hardEnd ? 1 : 0;
        const std::filesystem::path base =
            hierarchy / ("ovik-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(base / "agent");
        std::string script;
        for (std::size_t index = 0; index < groups.size(); ++index)
        {
            std::filesystem::create_directories(base / groups[index].path);
            script += "sh -c 'echo $$ > " + (base / groups[index].path / "cgroup.procs").string() +
                      " && exec " + marker(end, index) + "' & ";
        }
        script += "wait";
        const std::string before = ::Test::ReadProcFile("/proc/self/cgroup");
        ::Test::WriteAll(base / "agent" / "cgroup.procs", "0");
        Util::ProcessGroups::NoteOwnControlGroups();
        std::atomic<bool> returned{false};
        std::thread run(
            [&]
            {
                Util::Process shell(Util::Process::ShellCommand{script});
                returned = true;
            });
        EXPECT_TRUE(::Test::WaitUntil(
            [&]
            {
                for (std::size_t index = 0; index < groups.size(); ++index)
                    if (ProcessesWith(marker(end, index), true).size() != 1)
                        return false;
                return true;
            }));
        if (hardEnd)
            Util::ProcessGroups::KillAllNow();
        else
            Util::ProcessGroups::EndAll(200ms);
        EXPECT_TRUE(::Test::WaitUntil([&] { return returned.load(); })) << "the script outlived the stop";
        for (std::size_t index = 0; index < groups.size(); ++index)
        {
            if (groups[index].ended)
            {
                EXPECT_TRUE(::Test::WaitUntil([&] { return ProcessesWith(marker(end, index)).empty(); }))
                    << groups[index].path << ": outlived the stop";
            }
        }
        for (std::size_t index = 0; index < groups.size(); ++index)
        {
            if (!groups[index].ended)
            {
                EXPECT_EQ(ProcessesWith(marker(end, index), true).size(), 1u)
                    << groups[index].path << ": ended by the stop";
            }
        }
        for (std::size_t index = 0; index < groups.size(); ++index)
            for (const pid_t pid : ProcessesWith(marker(end, index)))
                ::Test::SignalOwnProcess(pid, SIGKILL);
        if (!returned)
            for (const pid_t pid : ProcessesWith(script))
                ::Test::SignalOwnProcess(pid, SIGKILL);
        run.join();
        EXPECT_TRUE(LeaveTestGroups(hierarchy, before, base)) << base;
    }
}

// The ends of one process group outside the stop's walks (a terminal's shell
// closed, a script or an installer stopped, on their own or as the stop's
// first step) spare what the group's shell handed to the service manager,
// and end the rest of the group as before, however many they are (one look
// signalled at most 1,024 of them once); a group with nothing handed over
// ends whole.
TEST_F(ProcessGroupsTest, AGroupsEndSparesWhatWasHandedOver)
{
    const std::filesystem::path hierarchy = OwnersHierarchy();
    if (hierarchy.empty())
        GTEST_SKIP() << "no writable hierarchy that tracks owners here";
    struct Case
    {
        const char* name;
        std::function<void(pid_t)> end;
        int members; // of the group's own beside the shell and what it moves
    };
    const auto scriptStop = [](pid_t shell)
    {
        EXPECT_TRUE(Util::Process::StopProcessGroup(shell, 200ms));
        EXPECT_TRUE(::Test::WaitUntil([&] { return Util::LeaderEnded(shell); }));
        ::waitpid(shell, nullptr, 0);
    };
    const Case cases[] = {
        {"a terminal's end", [](pid_t shell) { EXPECT_TRUE(Util::EndProcessGroup(shell, 200ms)); }, 1},
        {"a script's stop", scriptStop, 1},
        {"a terminal's end of 2,100", [](pid_t shell) { Util::EndProcessGroup(shell, 200ms); }, 2100},
        {"a script's stop of 2,100", scriptStop, 2100},
    };
    const std::string before = ::Test::ReadProcFile("/proc/self/cgroup");
    for (std::size_t turn = 0; turn < std::size(cases); ++turn)
        for (const bool handOver : {true, false})
        {
            const Case& c = cases[turn];
            SCOPED_TRACE(std::string(c.name) + (handOver ? ", one handed over" : ", nothing handed over"));
            Util::ProcessGroups::ResetForTests();
            const std::filesystem::path base = hierarchy / ("ovik-test-" + std::to_string(std::random_device{}()));
            const std::filesystem::path scope = base / "system.slice/run-r0a1b2c3d4.scope";
            std::filesystem::create_directories(base / "agent");
            std::filesystem::create_directories(scope);
            const std::string moved = "sleep 1002" + std::to_string(turn) + std::to_string(handOver) + "1";
            const std::string stays = "sleep 1002" + std::to_string(turn) + std::to_string(handOver) + "2";
            const std::string move = handOver ? "echo $$ > " + (scope / "cgroup.procs").string() + " && " : "";
            ::Test::WriteAll(base / "agent" / "cgroup.procs", "0");
            Util::ProcessGroups::NoteOwnControlGroups();
            const Util::SessionProcess shell = Util::StartSessionProcess(
                "/bin/sh",
                {"-c", "sh -c '" + move + "exec " + moved + "' & i=0; while [ $i -lt " +
                           std::to_string(c.members) + " ]; do " + stays + " & i=$((i + 1)); done; wait"});
            ::close(shell.input);
            ::close(shell.output);
            EXPECT_TRUE(::Test::WaitUntil(
                [&]
                {
                    return ProcessesWith(moved, true).size() == 1 &&
                           ProcessesWith(stays, true).size() == static_cast<std::size_t>(c.members) &&
                           (!handOver ||
                            ::Test::ReadProcFile("/proc/" + std::to_string(ProcessesWith(moved, true)[0]) +
                                                 "/cgroup")
                                    .find("run-r0a1b2c3d4.scope") != std::string::npos);
                }));
            c.end(shell.pid);
            EXPECT_TRUE(::Test::WaitUntil([&] { return ProcessesWith(stays).empty(); }))
                << ProcessesWith(stays).size() << " of the group's own ran on";
            if (handOver)
            {
                EXPECT_EQ(ProcessesWith(moved, true).size(), 1u) << "what was handed over was ended";
            }
            else
            {
                EXPECT_TRUE(::Test::WaitUntil([&] { return ProcessesWith(moved).empty(); }));
            }
            for (const std::string& marker : {moved, stays})
                for (const pid_t pid : ProcessesWith(marker))
                    ::Test::SignalOwnProcess(pid, SIGKILL);
            EXPECT_TRUE(LeaveTestGroups(hierarchy, before, base)) << base;
        }
    Util::ProcessGroups::ResetForTests();
}

// A last kill that its bound cuts short says so, and the count of the work
// still running is what the stop's last line gives: the work's own
// processes, children of its children too, within its own bound (cut, it
// says "at least" what it found: a bound of 0 reads one process). One given
// its time ends it all.
TEST_F(ProcessGroupsTest, ALastKillCutShortSaysSoAndCountsWhatIsLeft)
{
    std::atomic<pid_t> group{0};
    std::thread run(
        [&group]
        {
            Util::Process work(
                Util::Process::ShellCommand{
                    "trap '' TERM; for i in $(seq 200); do sleep 100081 & done; wait"},
                "/", Util::ProcessEnvironment{}, [&group](pid_t pid) { group = pid; });
            work.GetExitCode();
        });
    EXPECT_TRUE(::Test::WaitUntil([] { return ProcessesWith("sleep 100081", true).size() == 200; }));
    const Util::ProcessGroups::WorkCount all = Util::ProcessGroups::WorkLeft(false, 60s);
    EXPECT_TRUE(all.whole);
    EXPECT_GE(all.processes, 201u);
    const Util::ProcessGroups::WorkCount cut = Util::ProcessGroups::WorkLeft(false, 0ms);
    EXPECT_FALSE(cut.whole);
    EXPECT_LE(cut.processes, 1u);
    std::ostringstream line;
    line << cut << " and " << all;
    EXPECT_EQ(line.str(), (cut.processes == 0 ? std::string("an uncounted number of")
                                              : "at least " + std::to_string(cut.processes)) +
                              " and " + std::to_string(all.processes));
    // A count cut before it found any of the work does not say "at least 0".
    for (const auto& [count, text] : std::vector<std::pair<Util::ProcessGroups::WorkCount, std::string>>{
             {{0, true}, "0"},
             {{7, true}, "7"},
             {{0, false}, "an uncounted number of"},
             {{7, false}, "at least 7"}})
    {
        std::ostringstream said;
        said << count;
        EXPECT_EQ(said.str(), text);
    }
    EXPECT_FALSE(Util::ProcessGroups::KillDescendants(0ms, false));
    EXPECT_TRUE(Util::ProcessGroups::KillDescendants(10s, false));
    EXPECT_TRUE(::Test::WaitUntil(
        []
        {
            const Util::ProcessGroups::WorkCount left = Util::ProcessGroups::WorkLeft(false, 60s);
            return left.whole && left.processes == 0;
        }));
    if (HasFailure() && group > 0)
        ::Test::SignalOwnGroup(group, SIGKILL);
    run.join();
}
