#include "util/ProcessGroups.h"

#include "common/LogManager.h"
#include "util/NumberList.h"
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
// a number reused meanwhile is never signalled.
void SignalPinned(const ProcessEntry& entry, int signal)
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
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
        if (pinned < 0 || ::syscall(SYS_pidfd_send_signal, pinned, signal, nullptr, 0) != 0)
#endif
            ::kill(entry.pid, signal); // no pid descriptors: by number, just checked
    }
    if (pinned >= 0)
        ::close(pinned);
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
                              ForEachNumberInFile(path, visit);
                              return true;
                          });
}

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
bool WorkChild(const ProcessEntry& entry, pid_t self, bool sparingAgentGroup)
{
    return entry.parent == self && !Spared(entry) && !(sparingAgentGroup && entry.group == ::getpgrp());
}

// The one end of the children: whoever calls EndAll while it runs joins it.
// The hard end (KillAllNow) takes it over: the end under way signals nothing
// more once it has, and every freeze of the work's group is made and undone
// holding `held`, so that nothing is left frozen behind the hard end's kill.
struct TheEnd
{
    std::atomic<bool> running{false};
    // The earliest end of the grace a joiner asked for, in milliseconds of
    // the monotonic clock; LONG_MAX for none.
    std::atomic<long> cutAt{LONG_MAX};
    std::atomic<bool> held{false};
    // Set by the hard end: the end under way signals nothing more.
    std::atomic<bool> takenOver{false};
};
TheEnd g_end;

long MonotonicMilliseconds()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// The end's hold; false (nothing held) once the hard end has taken over.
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

// The grace is over at `graceEnd` or at the earliest end a joiner asked for.
bool GraceOver(long graceEnd)
{
    return MonotonicMilliseconds() >= std::min(graceEnd, g_end.cutAt.load());
}

// Calls visit with each running process that is the agent's work, down from
// the agent through the kernel's lists of children, parents before their
// children (over all of /proc where the kernel lists none, one pass: a child
// listed before its parent is missed). What is spared is left out with all
// below it. True when one was found. No lock, no allocation: past the
// table's room, the children of those found are not looked at.
template <typename Visit> bool ForEachOfTheWork(bool sparingAgentGroup, Visit&& visit)
{
    const pid_t self = ::getpid();
    std::array<pid_t, 1024> found{};
    std::size_t count = 0;
    bool any = false;
    const auto take = [&](const ProcessEntry& entry)
    {
        any = true;
        visit(entry);
        if (count < found.size())
            found[count++] = entry.pid;
    };
    if (ChildrenListed(self))
    {
        ForEachChild(self,
                     [&](pid_t child)
                     {
                         ProcessEntry entry;
                         if (ReadProcessEntry(child, entry) && !entry.zombie && WorkChild(entry, self, sparingAgentGroup))
                             take(entry);
                     });
        for (std::size_t index = 0; index < count; ++index)
            ForEachChild(found[index],
                         [&](pid_t child)
                         {
                             ProcessEntry entry;
                             if (ReadProcessEntry(child, entry) && !entry.zombie && !Spared(entry))
                                 take(entry);
                         });
        return any;
    }
    ForEachNumberIn<8192>("/proc",
                          [&](pid_t pid)
                          {
                              ProcessEntry entry;
                              if (pid <= 1 || pid == self || !ReadProcessEntry(pid, entry) || entry.zombie)
                                  return true;
                              if (WorkChild(entry, self, sparingAgentGroup) ||
                                  (!Spared(entry) && std::find(found.begin(), found.begin() + count, entry.parent) !=
                                                         found.begin() + count))
                                  take(entry);
                              return true;
                          });
    return any;
}

// What ran as the end began; one end runs at a time.
std::array<ProcessEntry, 1024> g_runningAtTheEnd{};

// One end of the children where no control group holds them: SIGTERM to
// every recorded group and to all that descends from the agent, up to grace
// for the work to end, and then the last kill. As the reaper of its work's
// orphans the agent has all of it below itself at every moment, whatever it
// did with its parents, groups and sessions, so one walk down finds it; a
// recorded group's number is its leader's while the leader is in the table
// (it is removed before its reap). The run-level tool, in the agent's own
// group, runs on.
bool RunEnd(std::chrono::milliseconds grace)
{
    // The walk is over before anything is signalled: what a trap starts in
    // answer to SIGTERM (a script's clean-up) is not in it, and has the grace
    // to finish, as where the control group is frozen while its members are
    // signalled. Past the table's room a process is signalled as it is found.
    std::size_t count = 0;
    ForEachOfTheWork(true,
                     [&count](const ProcessEntry& entry)
                     {
                         if (count < g_runningAtTheEnd.size())
                             g_runningAtTheEnd[count++] = entry;
                         else
                             SignalPinned(entry, SIGTERM);
                     });
    for (auto& slot : g_groups)
        if (const pid_t leader = slot; leader > 1)
            ::kill(-leader, SIGTERM);
    for (std::size_t index = 0; index < count; ++index)
        SignalPinned(g_runningAtTheEnd[index], SIGTERM);
    const long graceEnd = MonotonicMilliseconds() + static_cast<long>(grace.count());
    while (!GraceOver(graceEnd) && ForEachOfTheWork(true, [](const ProcessEntry&) {}))
        Pause(20);
    if (g_end.takenOver)
        return false;
    for (auto& slot : g_groups)
        if (const pid_t leader = slot; leader > 1)
            ::kill(-leader, SIGKILL);
    KillDescendants(LastKillBound, true);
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
    // Every group recorded: one still in the table is not reaped, so its
    // number is its own.
    for (auto& slot : g_groups)
        if (const pid_t leader = slot; leader > 1)
            ::kill(-leader, SIGKILL);
    g_end.held.store(false, std::memory_order_release);
    KillDescendants(LastKillBound, false);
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
            const bool below = WorkChild(entry, self, sparingAgentGroup) ||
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
    for (auto& group : g_groups)
        group = 0;
    for (auto& child : g_inAgentGroup)
        child = 0;
    g_stopping = false;
    g_agentGroupMade = false;
    g_end.cutAt = LONG_MAX;
    g_end.takenOver = false;
}
} // namespace Util::ProcessGroups
