#include "util/ProcessReaper.h"

#include "common/LogManager.h"
#include "util/MemoryRelease.h"
#include "util/ProcessGroups.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Util::ProcessReaper
{
namespace
{
// Made once and never destroyed: the reaper's thread may still look at them
// while the process-wide destructors run at the exit.
struct Register
{
    std::mutex mutex;
    // The children their starters wait for; a number twice when a reaped
    // child's number was given to a new one before its starter let it go.
    std::vector<pid_t> waited;
};
Register& TheRegister()
{
    static Register* const made = new Register;
    return *made;
}

std::thread* g_thread = nullptr;
int g_childSignals = -1;
// Wakes the reaper: at its stop, and when a starter gives a child up.
std::atomic<int> g_wakeEvent{-1};
std::atomic<bool> g_stopping{false};

bool IsRegistered(const Register& table, pid_t pid)
{
    return std::find(table.waited.begin(), table.waited.end(), pid) != table.waited.end();
}

// One entry of the child: a number twice is two children.
void Forget(Register& table, pid_t child)
{
    if (const auto at = std::find(table.waited.begin(), table.waited.end(), child); at != table.waited.end())
        table.waited.erase(at);
}

void LogReaped(pid_t pid, bool bySignal, int value)
{
    if (bySignal)
        OVIK_LOG(debug) << "Reaped adopted process " << pid << ", ended by signal " << value;
    else
        OVIK_LOG(debug) << "Reaped adopted process " << pid << ", exit code " << value;
}

// Reaps the child if it has ended and no starter waits for it; true when it
// was reaped. Decided under the register's lock: a new child that got the
// number of one reaped meanwhile is registered before its starter lets the
// lock go.
bool ReapIfAdopted(pid_t child)
{
    Register& table = TheRegister();
    siginfo_t info = {};
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        if (IsRegistered(table, child))
            return false;
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) != 0 || info.si_pid != child)
            return false;
    }
    LogReaped(child, info.si_code != CLD_EXITED, info.si_status);
    return true;
}

// Each child of the agent, one by one, pass after pass until a pass reaps
// none: the kernel's lists of children may skip one while others are
// reaped, and the next pass finds it.
void ReapEachAdopted()
{
    for (;;)
    {
        std::size_t reaped = 0;
        ProcessGroups::ForEachChild(
            ::getpid(),
            [](pid_t child, void* count)
            {
                if (!g_stopping && ReapIfAdopted(child))
                    ++*static_cast<std::size_t*>(count);
            },
            &reaped);
        if (reaped == 0 || g_stopping)
            return;
    }
}

// Reaps every ended child that no starter waits for. The kernel's wait names
// the first ended child; while that is a registered one (its starter reaps it
// later, or never: a shell left to end with its terminal), it names none
// behind it, and those are looked for one by one. Leaves at the stop, whatever
// is still dying then. True when no ended child is left (or none at all),
// so that only a child's end can give the reaper work again.
bool ReapAdopted()
{
    Register& table = TheRegister();
    while (!g_stopping)
    {
        siginfo_t info = {};
        int status = 0;
        bool registeredFirst = false;
        {
            std::lock_guard<std::mutex> lock(table.mutex);
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
                return errno == ECHILD;
            if (info.si_pid <= 0)
                return true;
            registeredFirst = IsRegistered(table, info.si_pid);
            if (!registeredFirst && ::waitpid(info.si_pid, &status, WNOHANG) != info.si_pid)
                return false;
        }
        if (registeredFirst)
        {
            ReapEachAdopted();
            return false;
        }
        LogReaped(info.si_pid, WIFSIGNALED(status),
                  WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
    return true;
}

void CloseEvents()
{
    if (g_childSignals >= 0)
        ::close(g_childSignals);
    g_childSignals = -1;
    if (const int wake = g_wakeEvent.exchange(-1); wake >= 0)
        ::close(wake);
}

// Wakes at SIGCHLD, blocked in every thread and read here, at a child given
// up, or at the stop; while an ended child is left that the pass could not
// reap (one a starter waits for came first, or a list skipped one), once a
// second all the same. An idle agent's reaper sleeps until there is work.
void Run(int childSignals, int wakeEvent)
{
    for (;;)
    {
        const bool settled = ReapAdopted();
        if (settled)
            Util::ReleaseUnusedStack(); // it sleeps until there is work
        pollfd events[2] = {{childSignals, POLLIN, 0}, {wakeEvent, POLLIN, 0}};
        if (::poll(events, 2, settled ? -1 : 1000) > 0)
        {
            if (events[1].revents != 0)
            {
                std::uint64_t count = 0;
                const ssize_t read = ::read(wakeEvent, &count, sizeof count);
                (void)read;
            }
            signalfd_siginfo taken[16];
            while (::read(childSignals, taken, sizeof taken) > 0)
            {
            }
        }
        if (g_stopping)
            return;
    }
}

void Wake()
{
    const std::uint64_t one = 1;
    if (const int wake = g_wakeEvent; wake >= 0)
    {
        const ssize_t written = ::write(wake, &one, sizeof one);
        (void)written;
    }
}
} // namespace

StartHold::StartHold() : m_lock(TheRegister().mutex) {}

StartHold::~StartHold() = default;

void StartHold::Register(pid_t child)
{
    if (child > 0)
        TheRegister().waited.push_back(child);
}

void GiveUp(pid_t child)
{
    if (child <= 0)
        return;
    {
        Register& table = TheRegister();
        std::lock_guard<std::mutex> lock(table.mutex);
        Forget(table, child);
    }
    // It may have ended already, its SIGCHLD taken while it was still waited for.
    Wake();
}

pid_t Reap(pid_t child, int& status, int options)
{
    pid_t result;
    do
        result = ::waitpid(child, &status, options);
    while (result < 0 && errno == EINTR);
    if (result == child || (result < 0 && errno == ECHILD))
    {
        const int error = errno;
        Register& table = TheRegister();
        std::lock_guard<std::mutex> lock(table.mutex);
        Forget(table, child);
        errno = error;
    }
    return result;
}

bool Start()
{
    if (g_thread)
        return true;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    {
        OVIK_LOG(error) << "Could not become the reaper of the work's orphans: " << std::strerror(errno)
                        << "; what the work leaves behind goes to init, out of the stop's reach";
        return false;
    }
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    g_childSignals = ::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
    g_wakeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_stopping = false;
    try
    {
        if (g_childSignals < 0 || g_wakeEvent < 0)
            throw std::system_error(errno, std::generic_category(), "no descriptor to wait on");
        g_thread = new std::thread(Run, g_childSignals, g_wakeEvent.load());
    }
    catch (const std::system_error& error)
    {
        // Orphans stay zombies until the agent ends; the stop reaches them all the same.
        OVIK_LOG(error) << "Could not start the reaper of the work's orphans: " << error.what();
        CloseEvents();
        return true;
    }
    OVIK_LOG(debug) << "The agent reaps what its work leaves behind";
    return true;
}

void Stop()
{
    if (!g_thread)
        return;
    // Seen between two reaps: a dying work does not hold the exit.
    g_stopping = true;
    const std::uint64_t one = 1;
    if (::write(g_wakeEvent, &one, sizeof one) == static_cast<ssize_t>(sizeof one))
    {
        g_thread->join();
        delete g_thread;
    }
    // A thread that cannot be told to stop is left to the exit.
    g_thread = nullptr;
    CloseEvents();
}
} // namespace Util::ProcessReaper
