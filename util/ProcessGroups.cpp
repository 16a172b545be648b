#include "util/ProcessGroups.h"

#include "common/LogManager.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace Util::ProcessGroups
{
namespace
{
std::array<std::atomic<pid_t>, Capacity> g_groups{};
std::atomic<bool> g_stopping{false};

bool GroupGone(pid_t group)
{
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

void Pause(long milliseconds)
{
    struct timespec pause = {0, milliseconds * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {
    }
}

long ElapsedMilliseconds(const struct timespec& since)
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}
} // namespace

bool Add(pid_t leader)
{
    // Never 0 or 1: kill(-0) and kill(-1) reach far more than one child.
    if (leader <= 1)
        return false;
    bool recorded = false;
    for (auto& group : g_groups)
    {
        pid_t empty = 0;
        if (group.compare_exchange_strong(empty, leader))
        {
            recorded = true;
            break;
        }
    }
    if (!recorded)
        OVIK_LOG(warning) << "Process group " << leader << " is not recorded: " << Capacity
                          << " groups are running";
    // Recorded before the flag is read, and EndAll sets the flag before it
    // reads the table: one of the two always sees the other.
    if (g_stopping)
        ::kill(-leader, SIGKILL);
    return recorded;
}

void Remove(pid_t leader)
{
    if (leader <= 1)
        return;
    for (auto& group : g_groups)
    {
        pid_t recorded = leader;
        if (group.compare_exchange_strong(recorded, 0))
            return;
    }
}

bool Stopping()
{
    return g_stopping;
}

void EndAll(std::chrono::milliseconds grace)
{
    g_stopping = true;
    // A copy: a leader that is reaped during the grace leaves its slot, but
    // members that ignored SIGTERM may still be in its group.
    std::array<pid_t, Capacity> groups{};
    std::size_t count = 0;
    for (auto& group : g_groups)
    {
        const pid_t leader = group;
        if (leader > 1)
        {
            groups[count++] = leader;
            ::kill(-leader, SIGTERM);
        }
    }
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;)
    {
        bool allGone = true;
        for (std::size_t index = 0; index < count && allGone; ++index)
            allGone = GroupGone(groups[index]);
        if (allGone || ElapsedMilliseconds(start) >= grace.count())
            break;
        Pause(20);
    }
    for (std::size_t index = 0; index < count; ++index)
        ::kill(-groups[index], SIGKILL);
}

void ResetForTests()
{
    for (auto& group : g_groups)
        group = 0;
    g_stopping = false;
}
} // namespace Util::ProcessGroups
