#include "util/ProcessReaper.h"

#include "common/LogManager.h"

#include <algorithm>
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
int g_stopEvent = -1;

// Reaps every ended child that no starter waits for, under the register's
// lock. True when a registered child that has ended stands first, which its
// starter reaps soon: the kernel names none behind it until then.
bool ReapAdopted()
{
    Register& table = TheRegister();
    for (;;)
    {
        siginfo_t info = {};
        int status = 0;
        {
            std::lock_guard<std::mutex> lock(table.mutex);
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0)
                return false;
            if (std::find(table.waited.begin(), table.waited.end(), info.si_pid) != table.waited.end())
                return true;
            if (::waitpid(info.si_pid, &status, WNOHANG) != info.si_pid)
                return false;
        }
        if (WIFSIGNALED(status))
            OVIK_LOG(debug) << "Reaped adopted process " << info.si_pid << ", ended by signal "
                            << WTERMSIG(status);
        else
            OVIK_LOG(debug) << "Reaped adopted process " << info.si_pid << ", exit code "
                            << WEXITSTATUS(status);
    }
}

void CloseEvents()
{
    for (int* descriptor : {&g_childSignals, &g_stopEvent})
    {
        if (*descriptor >= 0)
            ::close(*descriptor);
        *descriptor = -1;
    }
}

// Wakes at SIGCHLD, blocked in every thread and read here, or at the stop.
void Run(int childSignals, int stopEvent)
{
    for (;;)
    {
        // Bounded all the same: a registered child standing first hides those
        // behind it until its starter reaps it.
        const bool waitingForStarter = ReapAdopted();
        pollfd events[2] = {{childSignals, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(events, 2, waitingForStarter ? 20 : 1000) > 0)
        {
            if (events[1].revents != 0)
                return;
            signalfd_siginfo taken[16];
            while (::read(childSignals, taken, sizeof taken) > 0)
            {
            }
        }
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
        if (const auto at = std::find(table.waited.begin(), table.waited.end(), child);
            at != table.waited.end())
            table.waited.erase(at);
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
    g_stopEvent = ::eventfd(0, EFD_CLOEXEC);
    try
    {
        if (g_childSignals < 0 || g_stopEvent < 0)
            throw std::system_error(errno, std::generic_category(), "no descriptor to wait on");
        g_thread = new std::thread(Run, g_childSignals, g_stopEvent);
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
    const std::uint64_t one = 1;
    if (::write(g_stopEvent, &one, sizeof one) == static_cast<ssize_t>(sizeof one))
    {
        g_thread->join();
        delete g_thread;
    }
    // A thread that cannot be told to stop is left to the exit.
    g_thread = nullptr;
    CloseEvents();
}
} // namespace Util::ProcessReaper
