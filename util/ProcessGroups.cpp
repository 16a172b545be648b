#include "util/ProcessGroups.h"

#include "common/LogManager.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// What the stop needs to know of one process; read from /proc/<pid>/stat.
struct ProcessEntry
{
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    // Clock ticks from boot to the process's start: with the pid, it names one
    // process, so a number passed on to a newcomer is told apart.
    unsigned long long start = 0;
    bool zombie = false;
};

// Reads a decimal number at text; false when there is none.
bool ReadDecimal(const char*& text, const char* end, unsigned long long& value)
{
    value = 0;
    const char* first = text;
    while (text < end && *text >= '0' && *text <= '9')
        value = value * 10 + static_cast<unsigned long long>(*text++ - '0');
    return text != first;
}

// "/proc/<pid>/stat" into path, with plain stores only.
void StatPath(pid_t pid, char (&path)[32])
{
    char digits[16];
    int count = 0;
    for (unsigned long value = static_cast<unsigned long>(pid); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    std::size_t at = 0;
    for (const char* part = "/proc/"; *part != '\0';)
        path[at++] = *part++;
    while (count > 0)
        path[at++] = digits[--count];
    for (const char* part = "/stat"; *part != '\0';)
        path[at++] = *part++;
    path[at] = '\0';
}

// False when the process is gone or its record cannot be read.
bool ReadProcessEntry(pid_t pid, ProcessEntry& entry)
{
    char path[32];
    StatPath(pid, path);
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    char text[1024];
    const ssize_t count = ::read(descriptor, text, sizeof text);
    ::close(descriptor);
    if (count <= 0)
        return false;
    // The fields follow the last ')': the command name may hold one itself.
    const char* end = text + count;
    const char* at = end;
    while (at > text && at[-1] != ')')
        --at;
    if (at == text || end - at < 3)
        return false;
    entry = ProcessEntry{};
    entry.pid = pid;
    entry.zombie = at[1] == 'Z' || at[1] == 'X';
    at += 3;
    // Fields 4 (parent), 5 (group), 6 (session) and 22 (start), counted from 1.
    for (int field = 4; field <= 22; ++field)
    {
        unsigned long long value = 0;
        if (at < end && *at == '-')
            ++at;
        if (!ReadDecimal(at, end, value) || at >= end || *at++ != ' ')
            return false;
        if (field == 4)
            entry.parent = static_cast<pid_t>(value);
        else if (field == 5)
            entry.group = static_cast<pid_t>(value);
        else if (field == 6)
            entry.session = static_cast<pid_t>(value);
        else if (field == 22)
            entry.start = value;
    }
    return true;
}

// The descendants of the recorded leaders that left their groups (setsid,
// job control), found at the stop by walking every process's parent, group
// and session. A fixed table on the caller's stack: no allocation, no lock.
class Descendants
{
  public:
    static constexpr std::size_t Room = 1024;

    // A process found and not known to be gone: its pid still names it, and
    // its group or session, if it leads one, is its work too.
    bool Holds(pid_t pid) const
    {
        for (std::size_t index = 0; index < m_count; ++index)
            if (m_entries[index].pid == pid && !m_gone[index])
                return true;
        return false;
    }

    // False when nothing was added (known already, or no room).
    bool Add(const ProcessEntry& entry)
    {
        if (Holds(entry.pid) || m_count == Room)
            return false;
        m_gone[m_count] = false;
        m_entries[m_count++] = entry;
        return true;
    }

    // Looks at each again; true when none of them still runs.
    bool AllEnded()
    {
        bool allEnded = true;
        for (std::size_t index = 0; index < m_count; ++index)
        {
            if (m_gone[index])
                continue;
            ProcessEntry now;
            if (!ReadProcessEntry(m_entries[index].pid, now) || now.start != m_entries[index].start)
            {
                m_gone[index] = true;
                continue;
            }
            m_entries[index].zombie = now.zombie;
            allEnded = allEnded && now.zombie;
        }
        return allEnded;
    }

    void Signal(int signal) const
    {
        for (std::size_t index = 0; index < m_count; ++index)
            if (!m_gone[index] && !m_entries[index].zombie)
                SignalPinned(m_entries[index], signal);
    }

  private:
    // Pinned first, then checked to be the process found: a number reused
    // meanwhile is never signalled.
    static void SignalPinned(const ProcessEntry& entry, int signal)
    {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
        const int pinned = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
        if (pinned < 0 && errno == ESRCH)
            return;
        ProcessEntry now;
        if (ReadProcessEntry(entry.pid, now) && now.start == entry.start &&
            (pinned < 0 || ::syscall(SYS_pidfd_send_signal, pinned, signal, nullptr, 0) != 0))
            ::kill(entry.pid, signal); // no pid descriptors: by number, just checked
        if (pinned >= 0)
            ::close(pinned);
#else
        ProcessEntry now;
        if (ReadProcessEntry(entry.pid, now) && now.start == entry.start)
            ::kill(entry.pid, signal);
#endif
    }

    std::array<ProcessEntry, Room> m_entries{};
    std::array<bool, Room> m_gone{};
    std::size_t m_count = 0;
};

bool RecordedGroup(pid_t group)
{
    // Never 0: the free slots hold it, and so does the kernel's own group.
    if (group <= 1)
        return false;
    for (auto& recorded : g_groups)
        if (recorded == group)
            return true;
    return false;
}

// Adds every process that is the work of a recorded group: its members and,
// through parents, groups and sessions, whatever they started anywhere. Not
// the agent itself, nor what a script left behind and ended (init has it).
// A few passes over /proc: a child may be listed before its parent. Bounded
// in time, so that a host with tens of thousands of processes still stops
// within its few seconds.
void FindDescendants(Descendants& found)
{
    constexpr long Budget = 250; // milliseconds
    const pid_t self = ::getpid();
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (int pass = 0; pass < 8 && ElapsedMilliseconds(start) < Budget; ++pass)
    {
        const int folder = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return;
        bool grew = false;
        alignas(8) char buffer[8192];
        long size;
        while (ElapsedMilliseconds(start) < Budget &&
               (size = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0)
        {
            for (long offset = 0; offset < size;)
            {
                const char* record = buffer + offset;
                unsigned short length = 0;
                std::memcpy(&length, record + 16, sizeof length);
                if (length == 0)
                    break;
                offset += length;
                const char* name = record + 19;
                const char* end = name + std::strlen(name);
                unsigned long long number = 0;
                if (!ReadDecimal(name, end, number) || name != end)
                    continue;
                const auto pid = static_cast<pid_t>(number);
                ProcessEntry entry;
                if (pid <= 1 || pid == self || found.Holds(pid) || !ReadProcessEntry(pid, entry))
                    continue;
                if (RecordedGroup(entry.group) || found.Holds(entry.parent) || found.Holds(entry.group) ||
                    found.Holds(entry.session))
                    grew = found.Add(entry) || grew;
            }
        }
        ::close(folder);
        if (!grew)
            return;
    }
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
            groups[count++] = leader;
    }
    // Found before the first signal: a script that ends at SIGTERM lets its
    // other descendants go to init, out of reach of the look-up.
    Descendants descendants;
    FindDescendants(descendants);
    for (std::size_t index = 0; index < count; ++index)
        ::kill(-groups[index], SIGTERM);
    descendants.Signal(SIGTERM);
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;)
    {
        bool allGone = true;
        for (std::size_t index = 0; index < count && allGone; ++index)
            allGone = GroupGone(groups[index]);
        if (allGone && descendants.AllEnded())
            break;
        if (ElapsedMilliseconds(start) >= grace.count())
            break;
        Pause(20);
    }
    // Again: what the work started during the grace is its work too. Those
    // that went are forgotten first, so that no newcomer given one of their
    // numbers counts as their child.
    descendants.AllEnded();
    FindDescendants(descendants);
    for (std::size_t index = 0; index < count; ++index)
        ::kill(-groups[index], SIGKILL);
    descendants.Signal(SIGKILL);
}

void ResetForTests()
{
    for (auto& group : g_groups)
        group = 0;
    g_stopping = false;
}
} // namespace Util::ProcessGroups
