// The tests' own cleanup and waits act on process numbers that they read
// long before: by then a number may name another test's process, or one of
// its threads, and a look through all of /proc finds other tests' processes.
// Each case is one that the plain kill(2), or a plain look, would have taken
// for the test's own.

#include "tests/support/PidNamespace.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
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
// A child that leads a group of its own, optionally in a mount namespace of
// its own (another test's process, as far as the helpers can tell), with a
// member of its group beside it; with a marker, the leader then runs
// "sleep <marker>". Killed and reaped at the end.
class Child
{
  public:
    explicit Child(bool ownNamespace, const std::string& marker = {})
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::setpgid(0, 0);
            char ok = ownNamespace ? (::unshare(CLONE_NEWNS) == 0) : 1;
            if (ok && ::fork() == 0)
            {
                for (;;)
                    ::pause();
            }
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            if (!marker.empty())
                ::execl("/bin/sleep", "sleep", marker.c_str(), static_cast<char*>(nullptr));
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        if (m_pid < 0 || ::read(ready[0], &ok, 1) != 1 || !ok)
            m_pid = -1;
        ::close(ready[0]);
    }
    ~Child()
    {
        if (m_pid > 0)
        {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running() const
    {
        siginfo_t info = {};
        return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    void Reap()
    {
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};

TEST(OwnProcesses, AnotherNamespacesProcessIsNeitherSignalledNorWaitedFor)
{
    OVIK_REQUIRE_SANDBOX();
    Child other(true);
    ASSERT_GT(other.Pid(), 0);
    EXPECT_FALSE(::Test::SignalOwnProcess(other.Pid(), SIGKILL));
    ::Test::SignalOwnGroup(other.Pid(), SIGKILL);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(other.Running());
    EXPECT_TRUE(::Test::OwnProcessGone(other.Pid()));
    EXPECT_TRUE(::Test::OwnGroupGone(other.Pid()));
}

TEST(OwnProcesses, OwnProcessAndGroupAreSignalledAndSeenUntilReaped)
{
    OVIK_REQUIRE_SANDBOX();
    Child own(false);
    ASSERT_GT(own.Pid(), 0);
    EXPECT_FALSE(::Test::OwnProcessGone(own.Pid()));
    EXPECT_FALSE(::Test::OwnGroupGone(own.Pid()));

    // The member first: the leader alone is one process, not its group.
    EXPECT_TRUE(::Test::SignalOwnProcess(own.Pid(), SIGKILL));
    EXPECT_TRUE(::Test::WaitUntil([&] { return !own.Running(); }));
    EXPECT_FALSE(::Test::OwnProcessGone(own.Pid())) << "not reaped yet";
    EXPECT_FALSE(::Test::OwnGroupGone(own.Pid())) << "the member is left";
    ::Test::SignalOwnGroup(own.Pid(), SIGKILL);
    const pid_t group = own.Pid();
    own.Reap();
    EXPECT_TRUE(::Test::OwnProcessGone(group));
    // The member goes to init, which reaps it.
    EXPECT_TRUE(::Test::WaitUntil([&] { return ::Test::OwnGroupGone(group); }));
    EXPECT_FALSE(::Test::SignalOwnProcess(group, SIGKILL));
}

// The kernel signals a whole process by any of its threads' numbers: the
// test program itself would end here.
TEST(OwnProcesses, ThreadNumberIsNoProcess)
{
    OVIK_REQUIRE_SANDBOX();
    std::atomic<pid_t> number{0};
    std::atomic<bool> done{false};
    std::thread thread(
        [&]
        {
            number = static_cast<pid_t>(::syscall(SYS_gettid));
            while (!done)
                std::this_thread::sleep_for(1ms);
        });
    ASSERT_TRUE(::Test::WaitUntil([&] { return number != 0; }));
    EXPECT_FALSE(::Test::SignalOwnProcess(number, SIGKILL));
    ::Test::SignalOwnGroup(number, SIGKILL);
    EXPECT_TRUE(::Test::OwnProcessGone(number));
    done = true;
    thread.join();
}

// Two runs of the suite side by side, or two tests whose markers share
// digits: another's process must not make a "nothing left" wait fail.
TEST(OwnProcesses, OnlyOwnProcessesAreFoundByMarker)
{
    OVIK_REQUIRE_SANDBOX();
    const std::string marker = "3" + std::to_string(::getpid());
    const auto runsMarker = [&](pid_t pid)
    {
        std::string command = ::Test::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
        return command.find(marker) != std::string::npos;
    };
    Child other(true, marker);
    Child own(false, marker);
    ASSERT_GT(other.Pid(), 0);
    ASSERT_GT(own.Pid(), 0);
    ASSERT_TRUE(::Test::WaitUntil([&] { return runsMarker(other.Pid()) && runsMarker(own.Pid()); }));
    EXPECT_EQ(::Test::ProcessesWith(marker), std::vector<pid_t>{own.Pid()});
    EXPECT_EQ(::Test::ProcessesWith("sleep " + marker, true), std::vector<pid_t>{own.Pid()});
}

TEST(OwnProcesses, NumbersThatNameNoOneAreLeftAlone)
{
    for (const pid_t pid : {-1, 0, 1})
        EXPECT_FALSE(::Test::SignalOwnProcess(pid, 0)) << pid;
}
// A test's pid namespace ends once all in it has ended, whoever its parent
// is. The test's own children there that no helper of its waits for (what
// the agent's service start makes its sibling, the test's child) held the
// end for ever; a child of the test outside it stays the test's to reap.
// The namespace is the child's: a process has one for good once it made it.
TEST(OwnProcesses, APidNamespaceEndsWithTheTestsStrayChildrenInIt)
{
    OVIK_REQUIRE_SANDBOX();
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const pid_t outside = ::fork();
        if (outside == 0)
            ::_exit(0);
        {
            ::Test::PidNamespace space;
            if (::fork() == 0)
                ::_exit(0);
            if (::fork() == 0)
                for (;;)
                    ::pause();
            const pid_t maker = ::fork();
            if (maker == 0)
            {
                ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
                ::_exit(0);
            }
            ::waitpid(maker, nullptr, 0);
        }
        siginfo_t info = {};
        const bool outsideLeft = ::waitid(P_PID, static_cast<id_t>(outside), &info, WEXITED | WNOHANG) == 0 &&
                                 info.si_pid == outside;
        ::_exit(outsideLeft ? 0 : 2);
    }
    int status = 0;
    const bool ended = ::Test::WaitUntil([&] { return ::waitpid(test, &status, WNOHANG) == test; });
    if (!ended)
    {
        ::kill(test, SIGKILL);
        ::waitpid(test, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the namespace never ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": the child of the test outside the namespace was reaped by its end";
}
} // namespace
