#include "util/ProcessGroups.h"

#include "common/LogManager.h"

#include <algorithm>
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
// The children started in the agent's own group (the run-level tool).
std::array<std::atomic<pid_t>, Capacity> g_inAgentGroup{};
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

// "/proc/<pid>/task" into path, with plain stores only.
void TaskPath(pid_t pid, char (&path)[32])
{
    StatPath(pid, path);
    char* end = path;
    while (*end != '\0')
        ++end;
    // "stat" is as long as "task".
    end[-4] = 't';
    end[-3] = 'a';
    end[-2] = 's';
    end[-1] = 'k';
}

// A process whose first thread has ended (pthread_exit) reads as a zombie
// while its other threads run on: it is still work to end. Its task folder
// then lists a thread other than the first.
bool HasLiveThread(pid_t pid)
{
    char path[32];
    TaskPath(pid, path);
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    bool live = false;
    alignas(8) char buffer[1024];
    long size;
    while (!live && (size = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0)
    {
        for (long offset = 0; offset < size && !live;)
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
            live = ReadDecimal(name, end, number) && name == end && static_cast<pid_t>(number) != pid;
        }
    }
    ::close(folder);
    return live;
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
    entry.zombie = (at[1] == 'Z' || at[1] == 'X') && !HasLiveThread(pid);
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

// Signals the process found as entry, pinned first and then checked to be it:
// a number reused meanwhile is never signalled.
void SignalPinned(const ProcessEntry& entry, int signal)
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

// The descendants of the recorded leaders that left their groups (setsid,
// job control), found at the stop by walking every process's parent, group
// and session. Members of a recorded group take no place: the group is
// signalled as a whole. A fixed table on the caller's stack: no allocation,
// no lock.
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

    // False when there is no room left.
    bool Add(const ProcessEntry& entry)
    {
        if (m_count == Room)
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

    std::size_t Count() const { return m_count; }

    // Those found from the index `from` on.
    void Signal(int signal, std::size_t from = 0) const
    {
        for (std::size_t index = from; index < m_count; ++index)
            if (!m_gone[index] && !m_entries[index].zombie)
                SignalPinned(m_entries[index], signal);
    }

  private:
    std::array<ProcessEntry, Room> m_entries{};
    std::array<bool, Room> m_gone{};
    std::size_t m_count = 0;
};

// What the looks of one stop ran into, logged once the signals are sent.
struct LookLimits
{
    // The most processes one pass found with no room left in the table.
    std::size_t pastRoom = 0;
    // A look ended at its time bound.
    bool cut = false;
};

// Whether a process that no table holds is the work of a recorded group
// through its parent: the parent is a member. The last parent asked is kept,
// as siblings come in a row.
class MemberParents
{
  public:
    bool IsMember(pid_t parent)
    {
        // Init, the kernel's threads and the agent lead no recorded group.
        if (parent <= 2 || parent == m_self)
            return false;
        if (parent != m_last)
        {
            ProcessEntry entry;
            m_last = parent;
            m_member = ReadProcessEntry(parent, entry) && RecordedGroup(entry.group);
        }
        return m_member;
    }

  private:
    const pid_t m_self = ::getpid();
    pid_t m_last = 0;
    bool m_member = false;
};

// Adds every process that is the work of a recorded group and not a member
// of one: what its members started anywhere, through parents, groups and
// sessions. Not the agent itself, nor what a script left behind and ended
// (init has it). Up to `passes` passes over /proc: a child may be listed
// before its parent. A process with no room left in the table gets
// `pastRoom` at once, and is counted. Starts no pass after `budget`
// milliseconds from start but the first, so that a host with tens of
// thousands of processes still stops within its few seconds. True when it
// added any.
bool FindDescendants(Descendants& found, const struct timespec& start, long budget, int passes, int pastRoom,
                     LookLimits& limits)
{
    const pid_t self = ::getpid();
    MemberParents members;
    bool addedAny = false;
    for (int pass = 0; pass < passes; ++pass)
    {
        // A pass that has begun is ended: what it has not reached yet may be
        // out of reach later (a script that ends at SIGTERM gives its
        // children to init).
        if (pass > 0 && ElapsedMilliseconds(start) >= budget)
        {
            limits.cut = true;
            return addedAny;
        }
        const int folder = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return addedAny;
        bool grew = false;
        std::size_t withoutRoom = 0;
        alignas(8) char buffer[8192];
        long size;
        while ((size = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0)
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
                if (pid <= 1 || pid == self || found.Holds(pid) || !ReadProcessEntry(pid, entry) ||
                    RecordedGroup(entry.group))
                    continue;
                if (!found.Holds(entry.parent) && !found.Holds(entry.group) && !found.Holds(entry.session) &&
                    !members.IsMember(entry.parent))
                    continue;
                if (found.Add(entry))
                {
                    grew = true;
                    continue;
                }
                ++withoutRoom;
                if (!entry.zombie)
                    SignalPinned(entry, pastRoom);
            }
        }
        ::close(folder);
        limits.pastRoom = std::max(limits.pastRoom, withoutRoom);
        addedAny = addedAny || grew;
        if (!grew)
            return addedAny;
    }
    return addedAny;
}

void SignalGroups(const pid_t* groups, std::size_t count, int signal)
{
    for (std::size_t index = 0; index < count; ++index)
        ::kill(-groups[index], signal);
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

bool AddInAgentGroup(pid_t child)
{
    if (child <= 1)
        return false;
    for (auto& slot : g_inAgentGroup)
    {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, child))
            return true;
    }
    OVIK_LOG(warning) << "Process " << child << " is not recorded: " << Capacity
                      << " processes in the agent's group are running";
    return false;
}

void RemoveInAgentGroup(pid_t child)
{
    if (child <= 1)
        return;
    for (auto& slot : g_inAgentGroup)
    {
        pid_t recorded = child;
        if (slot.compare_exchange_strong(recorded, 0))
            return;
    }
}

void EndAgentGroup(int signal)
{
    // Each one by itself: in the table until just before its reap, so its
    // number still names it.
    for (auto& slot : g_inAgentGroup)
    {
        const pid_t child = slot;
        if (child <= 1)
            continue;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
        const int pinned = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (pinned >= 0)
        {
            ::syscall(SYS_pidfd_send_signal, pinned, signal, nullptr, 0);
            ::close(pinned);
            continue;
        }
#endif
        ::kill(child, signal);
    }
    // The whole group only when it is the agent's: started in a launcher's
    // group (a pipeline, a supervisor), the agent shares it with processes
    // that are not its own.
    if (::getpgrp() == ::getpid())
        ::kill(0, signal);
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
    LookLimits limits;
    // Found before SIGTERM: a script that ends at it lets its other
    // descendants go to init, out of reach of the look-up. The groups are
    // frozen while the look runs: a member that left its group (setsid)
    // after the look had passed it would go to init with its parent, and no
    // later look would find it. Frozen, none leaves; one that left before is
    // found through its parent, which stays.
    SignalGroups(groups.data(), count, SIGSTOP);
    Descendants descendants;
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    FindDescendants(descendants, start, LookBudget.count(), 8, SIGTERM, limits);
    const long firstLook = ElapsedMilliseconds(start);
    SignalGroups(groups.data(), count, SIGTERM);
    descendants.Signal(SIGTERM);
    // SIGTERM's default action ends a frozen process at once; a handler or
    // a trap runs only once the process goes on.
    SignalGroups(groups.data(), count, SIGCONT);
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
    // What the work started during the grace is its work too, and a process
    // that keeps forking would stay one step ahead of a look and a kill: all
    // of it is frozen, then looked for again until a look finds nothing new
    // (a frozen process starts nothing), and only then killed. Those that went
    // are forgotten first, so that no newcomer given one of their numbers
    // counts as their child. One pass per look: what a pass misses (a child
    // listed before its parent) is found by the next, and what it adds is
    // frozen before it.
    descendants.AllEnded();
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    limits.cut = false;
    std::size_t frozen = 0;
    for (bool first = true;; first = false)
    {
        SignalGroups(groups.data(), count, SIGSTOP);
        descendants.Signal(SIGSTOP, frozen);
        frozen = descendants.Count();
        if (!first && ElapsedMilliseconds(start) >= FreezeBound.count())
        {
            limits.cut = true;
            break;
        }
        if (!FindDescendants(descendants, start, LookBudget.count(), 1, SIGKILL, limits))
            break;
    }
    SignalGroups(groups.data(), count, SIGKILL);
    descendants.Signal(SIGKILL);
    // Only now: the log may wait for a lock that another thread holds.
    if (limits.pastRoom > 0)
        OVIK_LOG(warning) << "The stop found " << limits.pastRoom << " processes past its table of "
                          << Descendants::Room << "; each was signalled as it was found";
    if (firstLook > LookBudget.count())
        OVIK_LOG(warning) << "The stop's first look through /proc took " << firstLook << " ms, past its bound of "
                          << LookBudget.count() << " ms";
    if (limits.cut)
        OVIK_LOG(warning) << "The stop's freezing looks through /proc reached their bound of "
                          << FreezeBound.count() << " ms; what they did not reach may be left running";
}

void ResetForTests()
{
    for (auto& group : g_groups)
        group = 0;
    for (auto& child : g_inAgentGroup)
        child = 0;
    g_stopping = false;
}
} // namespace Util::ProcessGroups
