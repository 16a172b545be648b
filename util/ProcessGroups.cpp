#include "util/ProcessGroups.h"

#include "common/LogManager.h"
#include "util/WorkGroup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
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
// Set once the agent has made its own group (its setsid when it daemonizes):
// a group it merely leads was made by its launcher (a shell's pipeline) and
// holds processes that are not its own.
std::atomic<bool> g_agentGroupMade{false};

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

// Calls visit with each number that names an entry of the folder (a process
// in /proc, a thread in a task folder) until it returns false. No lock, no
// allocation: the entries are read into a buffer on the stack. False when
// the folder cannot be opened.
template <std::size_t BufferSize, typename Visit>
bool ForEachNumberIn(const char* path, Visit&& visit)
{
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    bool going = true;
    alignas(8) char buffer[BufferSize];
    long size;
    while (going && (size = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0)
    {
        for (long offset = 0; going && offset < size;)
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
            if (ReadDecimal(name, end, number) && name == end)
                going = visit(static_cast<pid_t>(number));
        }
    }
    ::close(folder);
    return true;
}

// A process whose first thread has ended (pthread_exit) reads as a zombie
// while its other threads run on: it is still work to end. Its task folder
// then lists a thread other than the first.
bool HasLiveThread(pid_t pid)
{
    char path[32];
    TaskPath(pid, path);
    bool live = false;
    ForEachNumberIn<1024>(path,
                          [pid, &live](pid_t thread)
                          {
                              live = thread != pid;
                              return !live;
                          });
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
    entry.zombie = EndedState(at[1], [pid] { return HasLiveThread(pid); });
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
// a number reused meanwhile is never signalled. With andItsGroup, the group it
// leads as well, while it is there (ended or not, it holds the number): a
// group made by the work holds only the work, and one signal reaches every
// member at once, those forked since the last look included.
void SignalPinned(const ProcessEntry& entry, int signal, bool andItsGroup = false)
{
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    const int pinned = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
    if (pinned < 0 && errno == ESRCH)
        return;
#else
    const int pinned = -1;
#endif
    ProcessEntry now;
    if (ReadProcessEntry(entry.pid, now) && now.start == entry.start)
    {
        if (andItsGroup && now.group == entry.pid)
            ::kill(-entry.pid, signal);
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
        if (pinned < 0 || ::syscall(SYS_pidfd_send_signal, pinned, signal, nullptr, 0) != 0)
#endif
            ::kill(entry.pid, signal); // no pid descriptors: by number, just checked
    }
    if (pinned >= 0)
        ::close(pinned);
}

// Clock ticks since boot, the unit of a process's start time.
unsigned long long TicksSinceBoot()
{
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    struct timespec now = {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const unsigned long long ticks = perSecond > 0 ? static_cast<unsigned long long>(perSecond) : 100ull;
    return static_cast<unsigned long long>(now.tv_sec) * ticks +
           static_cast<unsigned long long>(now.tv_nsec) * ticks / 1000000000ull;
}

// "/proc/<pid>/task/<thread>/children" into path, with plain stores only.
void ChildrenPath(pid_t pid, pid_t thread, char (&path)[64])
{
    char part[32];
    TaskPath(pid, part);
    std::size_t at = 0;
    for (const char* from = part; *from != '\0';)
        path[at++] = *from++;
    path[at++] = '/';
    char digits[16];
    int count = 0;
    for (unsigned long value = static_cast<unsigned long>(thread); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0)
        path[at++] = digits[--count];
    for (const char* from = "/children"; *from != '\0';)
        path[at++] = *from++;
    path[at] = '\0';
}

// Whether the kernel lists each thread's children (not every kernel is built
// to); asked of the agent's own first thread.
bool ChildrenListed(pid_t self)
{
    char path[64];
    ChildrenPath(self, self, path);
    return ::access(path, R_OK) == 0;
}

// Calls visit with each child of the process, as its threads list them. No
// lock, no allocation.
template <typename Visit> void ForEachChild(pid_t pid, Visit&& visit)
{
    char tasks[32];
    TaskPath(pid, tasks);
    ForEachNumberIn<1024>(tasks,
                          [&](pid_t thread)
                          {
                              char path[64];
                              ChildrenPath(pid, thread, path);
                              const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
                              if (descriptor < 0)
                                  return true;
                              // Space-separated numbers; one may span two reads.
                              char text[4096];
                              unsigned long long number = 0;
                              bool inNumber = false;
                              ssize_t size;
                              while ((size = ::read(descriptor, text, sizeof text)) > 0)
                                  for (ssize_t at = 0; at < size; ++at)
                                  {
                                      if (text[at] >= '0' && text[at] <= '9')
                                      {
                                          number = number * 10 + static_cast<unsigned long long>(text[at] - '0');
                                          inNumber = true;
                                      }
                                      else if (inNumber)
                                      {
                                          visit(static_cast<pid_t>(number));
                                          number = 0;
                                          inNumber = false;
                                      }
                                  }
                              if (inNumber)
                                  visit(static_cast<pid_t>(number));
                              ::close(descriptor);
                              return true;
                          });
}

// Set once the agent is the reaper of its descendants' orphans.
std::atomic<bool> g_owning{false};

// The programs started to outlive the agent, each pinned by its start time.
struct SparedProgram
{
    std::atomic<pid_t> pid{0};
    std::atomic<unsigned long long> start{0};
};
std::array<SparedProgram, 16> g_spared{};

// The program itself, or a process that stayed in its session (it leads
// one: a detached start and the updater make their own).
bool Spared(const ProcessEntry& entry)
{
    for (const auto& program : g_spared)
    {
        const pid_t pid = program.pid;
        if (pid <= 1)
            continue;
        if (entry.session == pid || (entry.pid == pid && entry.start == program.start))
            return true;
    }
    return false;
}

// A child of the agent that is the work's: not spared and, while the
// run-level tool may still run, not in the agent's own group.
bool AdoptedWork(const ProcessEntry& entry, pid_t self, bool sparingAgentGroup)
{
    return g_owning && entry.parent == self && !Spared(entry) &&
           !(sparingAgentGroup && entry.group == ::getpgrp());
}

// The groups one end of the children signals: the table's as they were when
// it began, since a leader reaped during the grace leaves its slot while
// members that ignored SIGTERM may still be in its group. A group number is
// signalled only while a process found in it (its pin, by number and start
// time) is still there: that process holds the number, so no newcomer can
// have made a group of it. A look also keeps a second member as the spare,
// which takes the pin's place the moment it goes, so that a leader's end
// leaves no time in which the group cannot be signalled (the hard end looks
// for nothing). Once both have gone, a later look pins another member that
// started before the pin was last seen (a group made anew of the number has
// only newer processes); a group seen empty is never signalled again.
class GroupList
{
  public:
    struct Group
    {
        pid_t number = 0;
        ProcessEntry pin;
        ProcessEntry spare;
        // When the pin was last seen in the group, in ticks since boot.
        unsigned long long seen = 0;
        bool pinned = false;
        bool spared = false;
        bool gone = false;
    };

    void Clear() { m_count = 0; }

    // Each leader still in the table once its record was read: not reaped
    // then, so the record is its own.
    void CopyTable(const std::array<std::atomic<pid_t>, Capacity>& table)
    {
        m_count = 0;
        for (auto& slot : table)
        {
            const pid_t leader = slot;
            if (leader <= 1)
                continue;
            Group group;
            group.number = leader;
            // A leader not read (ended and reaped meanwhile) may have left
            // members: a look pins one of them, and until then the group is
            // not signalled.
            group.seen = TicksSinceBoot();
            group.pinned = ReadProcessEntry(leader, group.pin) && slot == leader && group.pin.group == leader;
            group.gone = !group.pinned && GroupGone(leader);
            m_groups[m_count++] = group;
        }
    }

    std::size_t Count() const { return m_count; }
    pid_t Number(std::size_t index) const { return m_groups[index].number; }

    // The group of a process found by a look, if it is one of these.
    Group* Find(pid_t number)
    {
        if (number <= 1)
            return nullptr;
        for (std::size_t index = 0; index < m_count; ++index)
            if (m_groups[index].number == number && !m_groups[index].gone)
                return &m_groups[index];
        return nullptr;
    }

    // Whether the group still holds its pin or its spare.
    static bool HoldsPin(const Group& group)
    {
        return !group.gone &&
               ((group.pinned && InGroup(group, group.pin)) || (group.spared && InGroup(group, group.spare)));
    }

    // HoldsPin, noting when the pin was seen, the spare taking the place of a
    // pin that went, or that both went.
    static bool Holds(Group& group)
    {
        const unsigned long long now = TicksSinceBoot();
        if (!group.gone && group.pinned && InGroup(group, group.pin))
        {
            group.seen = now;
            return true;
        }
        if (!group.gone && group.spared && InGroup(group, group.spare))
        {
            group.pin = group.spare;
            group.pinned = true;
            group.spared = false;
            group.seen = now;
            return true;
        }
        group.pinned = false;
        group.spared = false;
        group.gone = group.gone || GroupGone(group.number);
        return false;
    }

    // A process a look found in the group that started before the pin was
    // last seen there: pinned when the group has lost its pin (true), else
    // kept as the spare when there is none.
    static bool Repin(Group& group, const ProcessEntry& member)
    {
        if (group.gone || member.start > group.seen)
            return false;
        if (group.pinned)
        {
            if (!group.spared && member.pid != group.pin.pid)
            {
                group.spare = member;
                group.spared = true;
            }
            return false;
        }
        group.pin = member;
        group.pinned = true;
        return true;
    }

    // Signals each group that still holds its pin; a group seen empty is
    // marked gone.
    void Signal(int signal)
    {
        for (std::size_t index = 0; index < m_count; ++index)
            if (Holds(m_groups[index]))
                ::kill(-m_groups[index].number, signal);
    }

    // Signal, changing nothing: for the hard end, beside the end under way.
    void SignalUnchanged(int signal) const
    {
        for (std::size_t index = 0; index < m_count; ++index)
            if (HoldsPin(m_groups[index]))
                ::kill(-m_groups[index].number, signal);
    }

    // True when every group is empty. A pin still there is seen again, so
    // that what its group started during the grace may pin it later; one
    // that went from a group still holding processes sets pinLost.
    bool AllGone(bool& pinLost)
    {
        bool allGone = true;
        for (std::size_t index = 0; index < m_count; ++index)
        {
            Group& group = m_groups[index];
            if (!group.gone && GroupGone(group.number))
                group.gone = true;
            else if (group.pinned && !Holds(group) && !group.gone)
                pinLost = true;
            allGone = allGone && group.gone;
        }
        return allGone;
    }

  private:
    // The process found as entry is still there and in the group.
    static bool InGroup(const Group& group, const ProcessEntry& entry)
    {
        ProcessEntry now;
        return ReadProcessEntry(entry.pid, now) && now.start == entry.start && now.group == group.number;
    }

    std::array<Group, Capacity> m_groups{};
    std::size_t m_count = 0;
};

// The descendants of the recorded leaders that left their groups (setsid,
// job control), found at the stop by walking every process's parent, group
// and session. Members of a recorded group take no place: the group is
// signalled as a whole. A fixed table: no allocation, no lock.
class Descendants
{
  public:
    static constexpr std::size_t Room = 1024;

    void Clear() { m_count = 0; }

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

    // Those found from the index `from` on, and the groups they lead: a
    // process that made a group of its own (setsid) may fork faster than the
    // looks find its children, which stay in its group.
    void Signal(int signal, std::size_t from = 0) const
    {
        for (std::size_t index = from; index < m_count; ++index)
            if (!m_gone[index])
                SignalPinned(m_entries[index], signal, true);
    }

  private:
    std::array<ProcessEntry, Room> m_entries{};
    std::array<bool, Room> m_gone{};
    std::size_t m_count = 0;
};

// The one end of the children: whoever calls EndAll while it runs joins it,
// and the hard end (KillAllNow) takes its list over. Every change to the
// list and every signal of the end are made holding m_held, so that the list
// a taker reads is whole and nothing is frozen behind its SIGKILL.
struct TheEnd
{
    std::atomic<bool> running{false};
    // The earliest end of the grace a joiner asked for, in milliseconds of
    // the monotonic clock; LONG_MAX for none.
    std::atomic<long> cutAt{LONG_MAX};
    std::atomic<bool> held{false};
    // Set by the hard end: the end under way signals nothing more.
    std::atomic<bool> takenOver{false};
    GroupList groups;
    Descendants found;
};
TheEnd g_end;

long MonotonicMilliseconds()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// The list's hold; false (nothing held) once the hard end has taken the list.
bool HoldList()
{
    if (g_end.takenOver)
        return false;
    while (g_end.held.exchange(true, std::memory_order_acquire))
        Pause(1);
    if (g_end.takenOver)
    {
        g_end.held.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void ReleaseList()
{
    g_end.held.store(false, std::memory_order_release);
}

// What the looks of one stop ran into, logged once the signals are sent.
struct LookLimits
{
    // The most processes one pass found with no room left in the table.
    std::size_t pastRoom = 0;
    // A look ended at its time bound.
    bool cut = false;
    // The hard end took the list over.
    bool takenOver = false;
};

// Whether a process that no table holds is the work of a recorded group
// through its parent: the parent is a member. The last parent asked is kept,
// as siblings come in a row.
class MemberParents
{
  public:
    explicit MemberParents(GroupList& groups) : m_groups(groups) {}

    bool IsMember(pid_t parent)
    {
        // Init, the kernel's threads and the agent lead no recorded group.
        if (parent <= 2 || parent == m_self)
            return false;
        if (parent != m_last)
        {
            ProcessEntry entry;
            m_last = parent;
            m_member = ReadProcessEntry(parent, entry) && m_groups.Find(entry.group) != nullptr;
        }
        return m_member;
    }

  private:
    GroupList& m_groups;
    const pid_t m_self = ::getpid();
    pid_t m_last = 0;
    bool m_member = false;
};

// Adds every process that is the work of a recorded group and not a member
// of one: what its members started anywhere, through parents, groups and
// sessions. Not the agent itself, nor what a script left behind and ended
// (init has it). Members of a group that lost its pin pin it again. Up to
// `passes` passes over /proc: a child may be listed before its parent. A
// process with no room left in the table gets `pastRoom` at once, and is
// counted. Starts no pass after `budget` milliseconds from start but the
// first, so that a host with tens of thousands of processes still stops
// within its few seconds. True when it added or pinned any.
bool FindDescendants(GroupList& groups, Descendants& found, const struct timespec& start, long budget, int passes,
                     int pastRoom, LookLimits& limits)
{
    const pid_t self = ::getpid();
    MemberParents members(groups);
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
        bool grew = false;
        bool takenOver = false;
        std::size_t withoutRoom = 0;
        const bool read = ForEachNumberIn<8192>(
            "/proc",
            [&](pid_t pid)
            {
                ProcessEntry entry;
                if (pid <= 1 || pid == self || found.Holds(pid) || !ReadProcessEntry(pid, entry))
                    return true;
                if (GroupList::Group* group = groups.Find(entry.group))
                {
                    if (!HoldList())
                    {
                        takenOver = true;
                        return false;
                    }
                    if (!entry.zombie && GroupList::Repin(*group, entry))
                        grew = true;
                    ReleaseList();
                    return true;
                }
                if (!found.Holds(entry.parent) && !found.Holds(entry.group) && !found.Holds(entry.session) &&
                    !members.IsMember(entry.parent) && !AdoptedWork(entry, self, true))
                    return true;
                if (!HoldList())
                {
                    takenOver = true;
                    return false;
                }
                const bool added = found.Add(entry);
                if (!added && !entry.zombie)
                    SignalPinned(entry, pastRoom);
                ReleaseList();
                if (added)
                    grew = true;
                else
                    ++withoutRoom;
                return true;
            });
        if (!read)
            return addedAny;
        if (takenOver)
        {
            limits.takenOver = true;
            return addedAny;
        }
        limits.pastRoom = std::max(limits.pastRoom, withoutRoom);
        addedAny = addedAny || grew;
        if (!grew)
            return addedAny;
    }
    return addedAny;
}

// Sends signal to the groups that still hold their pins and to the
// descendants found from the index `from` on; false, having sent nothing,
// once the hard end has taken the list over.
bool SignalList(int signal, std::size_t from = 0, bool toFound = true)
{
    if (!HoldList())
        return false;
    g_end.groups.Signal(signal);
    if (toFound)
        g_end.found.Signal(signal, from);
    ReleaseList();
    return true;
}

// Runs change on the list, holding it; false once the hard end has taken it.
template <typename Change> bool Changed(Change change)
{
    if (!HoldList())
        return false;
    change();
    ReleaseList();
    return true;
}

// The grace is over at `graceEnd` or at the earliest end a joiner asked for.
bool GraceOver(long graceEnd)
{
    return MonotonicMilliseconds() >= std::min(graceEnd, g_end.cutAt.load());
}

// One end of the children, run by the first caller of EndAll. False when the
// hard end took the list over.
bool RunEnd(std::chrono::milliseconds grace)
{
    GroupList& groups = g_end.groups;
    Descendants& found = g_end.found;
    if (!HoldList())
        return false;
    groups.CopyTable(g_groups);
    found.Clear();
    ReleaseList();
    LookLimits limits;
    // Found before SIGTERM: a script that ends at it lets its other
    // descendants go to init, out of reach of the look-up. The groups are
    // frozen while the look runs: a member that left its group (setsid)
    // after the look had passed it would go to init with its parent, and no
    // later look would find it. Frozen, none leaves; one that left before is
    // found through its parent, which stays.
    if (!SignalList(SIGSTOP))
        return false;
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    FindDescendants(groups, found, start, LookBudget.count(), 8, SIGTERM, limits);
    const long firstLook = ElapsedMilliseconds(start);
    // SIGTERM's default action ends a frozen process at once; a handler or
    // a trap runs only once the process goes on.
    if (limits.takenOver || !SignalList(SIGTERM) || !SignalList(SIGCONT, 0, false))
        return false;
    const long graceEnd = MonotonicMilliseconds() + static_cast<long>(grace.count());
    while (!GraceOver(graceEnd))
    {
        bool allEnded = false;
        bool pinLost = false;
        if (!Changed([&] { allEnded = groups.AllGone(pinLost) && found.AllEnded(); }))
            return false;
        if (allEnded)
            break;
        // A leader ended and left members that ignore SIGTERM: one of them
        // holds the group's number from now on, so that the group may still
        // be signalled, by the hard end too, which looks for nothing.
        if (pinLost)
        {
            const std::size_t known = found.Count();
            struct timespec now = {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            FindDescendants(groups, found, now, LookBudget.count(), 1, SIGTERM, limits);
            if (limits.takenOver || !Changed([&] { found.Signal(SIGTERM, known); }))
                return false;
        }
        Pause(20);
    }
    // What the work started during the grace is its work too, and a process
    // that keeps forking would stay one step ahead of a look and a kill: all
    // of it is frozen, then looked for again until a look finds nothing new
    // (a frozen process starts nothing), and only then killed. Those that went
    // are forgotten first, so that no newcomer given one of their numbers
    // counts as their child. One pass per look: what a pass misses (a child
    // listed before its parent) is found by the next, and what it adds is
    // frozen before it. A group whose pin went is pinned again by a look and
    // frozen after it.
    if (!Changed([&] { found.AllEnded(); }))
        return false;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    limits.cut = false;
    std::size_t frozen = 0;
    for (bool first = true;; first = false)
    {
        const std::size_t count = found.Count();
        if (!SignalList(SIGSTOP, frozen))
            return false;
        frozen = count;
        if (!first && ElapsedMilliseconds(start) >= FreezeBound.count())
        {
            limits.cut = true;
            break;
        }
        if (!FindDescendants(groups, found, start, LookBudget.count(), 1, SIGKILL, limits) || limits.takenOver)
            break;
    }
    if (limits.takenOver || !SignalList(SIGKILL))
        return false;
    // What the kill left to the agent (the children of those it killed) and
    // what nothing looked at had time to find is ended too: none of it can
    // be out of reach, and none of it is left frozen.
    KillDescendants(LastKillBound, true);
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
    return true;
}
// One end of the children where they run in the work's control group: all
// of it gets SIGTERM, up to grace to end, and then the group ends at once.
// Nothing needs looking for, as nothing the work starts leaves the group.
// False when the hard end took over.
bool RunGroupEnd(std::chrono::milliseconds grace)
{
    if (!HoldList())
        return false;
    WorkGroup::SignalEach(SIGTERM);
    ReleaseList();
    const long graceEnd = MonotonicMilliseconds() + static_cast<long>(grace.count());
    while (!GraceOver(graceEnd) && WorkGroup::Populated())
        Pause(10);
    if (!HoldList())
        return false;
    const bool emptied = WorkGroup::KillAll(GroupKillBound);
    ReleaseList();
    if (!emptied)
        OVIK_LOG(warning) << "The work's control group still held processes " << GroupKillBound.count()
                          << " ms after they were killed";
    return true;
}

// Signals every process of the agent's group that descends from the agent,
// but the agent itself and its recorded children there (EndAgentGroup signals
// those): found in one pass over /proc, up to a small table, and signalled
// pinned once the pass is over. No lock, no allocation.
void SignalDescendantsInAgentGroup(int signal)
{
    const pid_t self = ::getpid();
    const pid_t group = ::getpgrp();
    std::array<ProcessEntry, 64> found{};
    std::size_t count = 0;
    ForEachNumberIn<8192>("/proc",
                          [&](pid_t pid)
                          {
                              ProcessEntry entry;
                              if (pid <= 1 || pid == self || !ReadProcessEntry(pid, entry) ||
                                  entry.group != group || entry.zombie)
                                  return true;
                              bool recorded = false;
                              for (auto& slot : g_inAgentGroup)
                                  recorded = recorded || slot == pid;
                              // Up its parents to the agent; a chain that reaches init is not
                              // the agent's (a launcher's process in a group the agent leads).
                              pid_t parent = entry.parent;
                              for (int depth = 0; !recorded && depth < 32 && parent > 1 && parent != self; ++depth)
                              {
                                  ProcessEntry above;
                                  parent = ReadProcessEntry(parent, above) ? above.parent : 0;
                              }
                              if (recorded || parent != self)
                                  return true;
                              if (count < found.size())
                                  found[count++] = entry;
                              else
                                  SignalPinned(entry, signal);
                              return true;
                          });
    for (std::size_t index = 0; index < count; ++index)
        SignalPinned(found[index], signal);
}
} // namespace

bool ProcessEnded(pid_t pid)
{
    if (pid <= 0)
        return false;
    ProcessEntry entry;
    if (ReadProcessEntry(pid, entry))
        return entry.zombie;
    // Not read: gone, unless the kernel still has the number.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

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

void AgentGroupMade()
{
    g_agentGroupMade = true;
}

void EndInAgentGroup(int signal)
{
    // What the children in the agent's group started there (the run-level
    // tool's own children), found before any of them is signalled: once
    // their parent has ended, init has them and nothing names them the
    // agent's.
    bool anyChild = false;
    for (auto& slot : g_inAgentGroup)
        anyChild = anyChild || slot > 1;
    if (anyChild)
        SignalDescendantsInAgentGroup(signal);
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
}

void EndAgentGroup(int signal)
{
    // The whole group only when the agent made it: one it merely leads or
    // shares was made by its launcher (a shell's pipeline, a supervisor) and
    // holds processes that are not the agent's. The agent is in it, so its
    // number is the agent's own group still.
    if (g_agentGroupMade && ::getpgrp() == ::getpid())
    {
        ::kill(0, signal);
        return;
    }
    EndInAgentGroup(signal);
}

bool Stopping()
{
    return g_stopping;
}

void EndAll(std::chrono::milliseconds grace)
{
    g_stopping = true;
    bool idle = false;
    if (!g_end.running.compare_exchange_strong(idle, true))
    {
        // One end at a time: the one under way has the list, and its grace
        // is cut to this caller's; this caller returns once it has ended.
        const long end = MonotonicMilliseconds() + static_cast<long>(grace.count());
        long earliest = g_end.cutAt;
        while (end < earliest && !g_end.cutAt.compare_exchange_weak(earliest, end))
        {
        }
        while (g_end.running)
            Pause(2);
        return;
    }
    const WorkGroup::Way way = WorkGroup::TheWay();
    const bool ended = way == WorkGroup::Way::Looks ? RunEnd(grace) : RunGroupEnd(grace);
    static std::atomic<bool> logged{false};
    if (ended && !logged.exchange(true))
        OVIK_LOG(info) << "The stop ended the work through " << WorkGroup::WayText(way);
    g_end.cutAt = LONG_MAX;
    g_end.running = false;
}

void KillAllNow()
{
    g_stopping = true;
    // Marked first: the end under way takes the hold no more once it has let
    // it go, so this waits for one step of it at most.
    g_end.takenOver = true;
    while (g_end.held.exchange(true, std::memory_order_acquire))
        Pause(1);
    // No wait: the last kill below sees to what is still dying.
    WorkGroup::KillAll(std::chrono::milliseconds(0));
    // The list of the end under way or done, and every group recorded: one
    // still in the table is not reaped, so its number is its own.
    g_end.groups.SignalUnchanged(SIGKILL);
    g_end.found.Signal(SIGKILL);
    for (auto& slot : g_groups)
        if (const pid_t leader = slot; leader > 1)
            ::kill(-leader, SIGKILL);
    g_end.held.store(false, std::memory_order_release);
    KillDescendants(LastKillBound, false);
}

void OwnDescendants()
{
    g_owning = true;
}

void Spare(pid_t pid)
{
    ProcessEntry entry;
    if (pid <= 1 || !ReadProcessEntry(pid, entry) || entry.zombie)
        return;
    for (auto& program : g_spared)
    {
        // A place whose program has ended is free again.
        pid_t held = program.pid;
        ProcessEntry now;
        if (held > 1 && ReadProcessEntry(held, now) && now.start == program.start && !now.zombie)
            continue;
        if (!program.pid.compare_exchange_strong(held, 0))
            continue;
        program.start = entry.start;
        program.pid = pid;
        return;
    }
    OVIK_LOG(warning) << "Process " << pid << " is not spared by the stop: " << g_spared.size()
                      << " spared programs are running";
}

void KillDescendants(std::chrono::milliseconds bound, bool sparingAgentGroup)
{
    if (!g_owning)
        return;
    const pid_t self = ::getpid();
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // Those killed in one pass, whose children are looked at in the same
    // pass; the others wait for the next one, by when their parent's end has
    // given them to the agent. A process with SIGKILL pending forks no more,
    // so the passes end once one finds nobody the last one had not killed:
    // waiting for the killed to die as well only cost time on a busy machine.
    std::array<pid_t, 1024> killed{};
    std::array<pid_t, 1024> killedBefore{};
    std::size_t countBefore = 0;
    for (;;)
    {
        std::size_t count = 0;
        bool running = false;
        // Kills the process unless it is spared; true when it was killed.
        const auto kill = [&](const ProcessEntry& entry)
        {
            const bool below = AdoptedWork(entry, self, sparingAgentGroup) ||
                               std::find(killed.begin(), killed.begin() + count, entry.parent) !=
                                   killed.begin() + count;
            if (!below || Spared(entry))
                return false;
            if (std::find(killedBefore.begin(), killedBefore.begin() + countBefore, entry.pid) ==
                killedBefore.begin() + countBefore)
                running = true;
            SignalPinned(entry, SIGKILL);
            if (count < killed.size())
                killed[count++] = entry.pid;
            return true;
        };
        // Down from the agent through its children and theirs: the pass reads
        // what descends from the agent alone, however many other processes the
        // machine runs. Over all of /proc where the kernel lists no children.
        if (ChildrenListed(self))
        {
            const auto take = [&](pid_t child)
            {
                ProcessEntry entry;
                if (ReadProcessEntry(child, entry) && !entry.zombie)
                    kill(entry);
                return true;
            };
            ForEachChild(self, take);
            for (std::size_t index = 0; index < count; ++index)
                ForEachChild(killed[index], take);
        }
        else
            ForEachNumberIn<8192>("/proc",
                                  [&](pid_t pid)
                                  {
                                      ProcessEntry entry;
                                      if (pid > 1 && pid != self && ReadProcessEntry(pid, entry) && !entry.zombie)
                                          kill(entry);
                                      return true;
                                  });
        if (!running || ElapsedMilliseconds(start) >= bound.count())
            return;
        killedBefore = killed;
        countBefore = count;
        Pause(1);
    }
}

void ResetForTests()
{
    for (auto& program : g_spared)
        program.pid = 0;
    g_owning = false;
    for (auto& group : g_groups)
        group = 0;
    for (auto& child : g_inAgentGroup)
        child = 0;
    g_stopping = false;
    g_agentGroupMade = false;
    g_end.cutAt = LONG_MAX;
    g_end.takenOver = false;
    g_end.groups.Clear();
    g_end.found.Clear();
}
} // namespace Util::ProcessGroups
