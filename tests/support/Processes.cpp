#include "tests/support/Processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Test
{
namespace
{
struct ProcessState
{
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

// False when the record cannot be read or parsed.
bool ReadState(pid_t pid, ProcessState& found)
{
    const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields follow the last ')': the command name may hold one itself.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    found.state = stat[close + 2];
    // State, parent, group.
    const std::size_t parent = stat.find(' ', close + 2);
    const std::size_t group = parent == std::string::npos ? parent : stat.find(' ', parent + 1);
    if (group == std::string::npos)
        return false;
    found.parent = static_cast<pid_t>(std::strtol(stat.c_str() + parent + 1, nullptr, 10));
    found.group = static_cast<pid_t>(std::strtol(stat.c_str() + group + 1, nullptr, 10));
    return true;
}

bool InOwnMountNamespace(pid_t pid)
{
    struct stat own = {}, other = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    return ::stat("/proc/self/ns/mnt", &own) == 0 && ::stat(path.c_str(), &other) == 0 &&
           own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

// Runs `look` with the process numbered `pid` pinned; false when there is no
// such process (or the number is a thread's) or the pinned one went during
// the look, so that what the look read of /proc was someone else's.
bool WithPinned(pid_t pid, const std::function<bool(int pinned)>& look)
{
    if (pid <= 1)
        return false;
    const int pinned = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pinned < 0)
        return false;
    const bool result = look(pinned);
    ::close(pinned);
    return result;
}

bool StillThere(int pinned)
{
    return ::syscall(SYS_pidfd_send_signal, pinned, 0, nullptr, 0) == 0;
}

std::vector<pid_t> AllProcesses()
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Present: a live process of this test, or one not reaped yet. In `group` when given.
bool Present(pid_t pid, pid_t group)
{
    return WithPinned(pid,
                      [&](int pinned)
                      {
                          ProcessState state;
                          return ReadState(pid, state) && (group == 0 || state.group == group) &&
                                 (state.state == 'Z' || InOwnMountNamespace(pid)) && StillThere(pinned);
                      });
}
} // namespace

std::string ReadProcFile(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(descriptor);
    return text;
}

std::vector<pid_t> ProcessesWith(const std::string& marker, bool atStart)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command = ReadProcFile((entry.path() / "cmdline").string());
        std::replace(command.begin(), command.end(), '\0', ' ');
        const std::size_t at = command.find(marker);
        // Another test, or another run on this machine, may have the same
        // digits on its command line: only this test's sandbox counts.
        if (at != std::string::npos && (!atStart || at == 0) &&
            InOwnMountNamespace(static_cast<pid_t>(std::stol(name))))
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> found;
    for (const pid_t pid : AllProcesses())
        if (ProcessState state; ReadState(pid, state) && state.parent == parent)
            found.push_back(pid);
    return found;
}

bool PutFirst(pid_t child)
{
    bool all = true;
    bool any = false;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task", error))
    {
        const id_t thread = static_cast<id_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        any = true;
        all = thread > 0 && ::setpriority(PRIO_PROCESS, thread, -10) == 0 && all;
    }
    return any && all;
}

bool SignalOwnProcess(pid_t pid, int signal)
{
    return WithPinned(pid,
                      [&](int pinned)
                      {
                          return InOwnMountNamespace(pid) && StillThere(pinned) &&
                                 ::syscall(SYS_pidfd_send_signal, pinned, signal, nullptr, 0) == 0;
                      });
}

void SignalOwnGroup(pid_t group, int signal)
{
    if (group <= 1)
        return;
    for (const pid_t pid : AllProcesses())
        WithPinned(pid,
                   [&](int pinned)
                   {
                       ProcessState state;
                       return ReadState(pid, state) && state.group == group && InOwnMountNamespace(pid) &&
                              StillThere(pinned) &&
                              ::syscall(SYS_pidfd_send_signal, pinned, signal, nullptr, 0) == 0;
                   });
}

bool OwnProcessGone(pid_t pid)
{
    return !Present(pid, 0);
}

bool OwnGroupGone(pid_t group)
{
    if (group <= 1)
        return false;
    const std::vector<pid_t> all = AllProcesses();
    return std::none_of(all.begin(), all.end(), [group](pid_t pid) { return Present(pid, group); });
}
bool RanInOwnPidNamespace()
{
    constexpr const char* Inside = "OVIK_TEST_OWN_PID_NAMESPACE=1";
    for (char** variable = environ; *variable; ++variable)
        if (std::string(*variable) == Inside)
            return false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    EXPECT_FALSE(self.empty()) << error.message();
    // Made before the fork: the test program runs threads.
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.push_back(*variable);
    environment.push_back(const_cast<char*>(Inside));
    environment.push_back(nullptr);
    // "; exit" keeps the shell from running the test in its own place: the
    // shell stays the namespace's first process, which reaps the orphans.
    const char* const arguments[] = {"unshare",      "--pid",      "--fork",       "--mount-proc",
                                     "--kill-child", "/bin/bash",  "-c",           "\"$@\"; exit $?",
                                     "bash",         self.c_str(), filter.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::execve("/usr/bin/unshare", const_cast<char* const*>(arguments), environment.data());
        ::_exit(127);
    }
    EXPECT_GT(child, 0);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    EXPECT_TRUE(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run in a process namespace of its own failed (wait status " << status << ")";
    return true;
}

CrowdTurn::CrowdTurn()
{
    m_lock = ::open("/tmp/ovik-test-crowd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (m_lock >= 0 && ::flock(m_lock, LOCK_EX) != 0 && errno == EINTR)
    {
    }
}

CrowdTurn::~CrowdTurn()
{
    if (m_lock >= 0)
        ::close(m_lock);
}

IdleCrowd::IdleCrowd(int count)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    m_leader = ::fork();
    if (m_leader == 0)
    {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int index = 0; index < count; ++index)
            if (::fork() == 0)
                for (;;)
                    ::pause();
        if (::write(ready[1], "r", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    m_ready = m_leader > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
}

IdleCrowd::~IdleCrowd()
{
    if (m_leader > 0)
    {
        SignalOwnGroup(m_leader, SIGKILL);
        ::waitpid(m_leader, nullptr, 0);
    }
}

BusyProcessors::BusyProcessors()
{
    if (::sched_getaffinity(0, sizeof m_before, &m_before) != 0)
        return;
    CPU_ZERO(&m_two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &m_before))
        {
            CPU_SET(cpu, &m_two);
            ++taken;
        }
    m_bound = taken == 2 && ::sched_setaffinity(0, sizeof m_two, &m_two) == 0;
}

BusyProcessors::~BusyProcessors()
{
    for (const pid_t spinner : m_spinners)
    {
        ::kill(spinner, SIGKILL);
        ::waitpid(spinner, nullptr, 0);
    }
    Release();
}

void BusyProcessors::Release()
{
    ::sched_setaffinity(0, sizeof m_before, &m_before);
}

bool BusyProcessors::Spin()
{
    for (int index = 0; index < 2; ++index)
    {
        const pid_t spinner = ::fork();
        if (spinner == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::sched_setaffinity(0, sizeof m_two, &m_two);
            for (volatile unsigned long count = 0;; count = count + 1)
            {
            }
        }
        if (spinner < 0)
            return false;
        m_spinners.push_back(spinner);
    }
    return m_bound;
}
} // namespace Test
