#include "util/ProcessGroups.h"

#include "common/LogManager.h"
#include "util/NumberList.h"
#include "util/WorkGroup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <ostream>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace Util::ProcessGroups
{
namespace
{
// What a child the process layer is starting writes and reads before its
// program runs (RecordFromChild): in memory shared with every copy of the
// agent, so that a child made by a fork (a sanitizer turns vfork into one)
// records its group where the stop reads the table, and reads the stop's
// mark as the agent sets it. Atomics that are lock-free work across the
// processes that map them.
struct SharedState
{
    std::array<std::atomic<pid_t>, Capacity> groups{};
    // Set by the child of a place once it has seen no stop, right before
    // its program runs.
    std::array<std::atomic<bool>, Capacity> programs{};
    std::atomic<bool> stopping{false};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// A place taken for a child that has not yet recorded its group.
constexpr pid_t TakenPlace = -1;

// Made once, before main (see g_sharedMade): a child, the stop's paths and
// a signal handler only read the pointer. Where the mapping cannot be made
// the state is the process's own, which a vfork child still shares.
SharedState& Shared()
{
    static SharedState* const state = []
    {
        void* memory =
            ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
        {
            static SharedState own;
            return &own;
        }
        return new (memory) SharedState();
    }();
    return *state;
}
[[maybe_unused]] const bool g_sharedMade = (Shared(), true);

// The children started in the agent's own group (the run-level tool).
std::array<std::atomic<pid_t>, Capacity> g_inAgentGroup{};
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
    // SIGKILL is pending, or the process (one thread) is ending: it forks no
    // more and ends once the kernel runs it, which on a busy machine takes a
    // while after its group's kill.
    bool killed = false;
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
template <std::size_t BufferSize, typename Visit> bool ForEachNumberIn(const char* path, Visit&& visit)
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
    // Fields 4 (parent), 5 (group), 6 (session), 9 (the first thread's flags),
    // 20 (threads), 22 (start) and 31 (the first thread's pending signals,
    // where a fatal signal is put for each thread), counted from 1; a record
    // cut before 31 tells no kill. The first thread's end (its flags' 0x4)
    // is the process's only when it is the last thread.
    unsigned long long flags = 0;
    unsigned long long threads = 0;
    for (int field = 4; field <= 31; ++field)
    {
        unsigned long long value = 0;
        if (at < end && *at == '-')
            ++at;
        if (!ReadDecimal(at, end, value) || at >= end || *at++ != ' ')
            return field > 22;
        if (field == 4)
            entry.parent = static_cast<pid_t>(value);
        else if (field == 5)
            entry.group = static_cast<pid_t>(value);
        else if (field == 6)
            entry.session = static_cast<pid_t>(value);
        else if (field == 9)
            flags = value;
        else if (field == 20)
            threads = value;
        else if (field == 22)
            entry.start = value;
        else if (field == 31)
            entry.killed = !entry.zombie &&
                           ((value & (1ULL << (SIGKILL - 1))) != 0 || ((flags & 0x4) != 0 && threads == 1));
    }
    return true;
}

// The process group of pid, by one system call: a look for a group's members
// over thousands of processes spent nearly all of its time reading each
// one's record (105 against 8 ms for 9,500 processes here), and on a loaded
// two-core machine it passed its bound, so that no group was killed whole.
// From the record where the call is refused (a security module may); 0 when
// the process is gone.
pid_t GroupOf(pid_t pid)
{
    const pid_t group = ::getpgid(pid);
    if (group > 0)
        return group;
    ProcessEntry entry;
    return errno != ESRCH && ReadProcessEntry(pid, entry) ? entry.group : 0;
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

// A process found leading its own group, pinned while the group is not yet
// killed: its pid descriptor names the group for good, even once the leader
// has been reaped.
struct PinnedLeader
{
    ProcessEntry entry;
    int pinned = -1;
};

PinnedLeader PinLeader(const ProcessEntry& entry)
{
    PinnedLeader leader{entry, -1};
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    leader.pinned = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
#endif
    return leader;
}

// SIGKILL to every member of the pinned leader's group, those it was forking
// as well, and the pin let go. Through the pin where the kernel signals a
// group through one (Linux 6.9); elsewhere by number, once the leader is
// checked to be there still and to lead it.
void KillGroupAndLetGo(PinnedLeader& leader)
{
    constexpr unsigned SignalProcessGroup = 1U << 2; // PIDFD_SIGNAL_PROCESS_GROUP
    bool sent = false;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    if (leader.pinned >= 0)
    {
        const long result =
            ::syscall(SYS_pidfd_send_signal, leader.pinned, SIGKILL, nullptr, SignalProcessGroup);
        // ESRCH: no member is left.
        sent = result == 0 || errno != EINVAL;
    }
#endif
    ProcessEntry now;
    if (!sent && ReadProcessEntry(leader.entry.pid, now) && now.start == leader.entry.start &&
        now.group == leader.entry.pid)
        ::kill(-leader.entry.pid, SIGKILL);
    if (leader.pinned >= 0)
        ::close(leader.pinned);
    leader.pinned = -1;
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
template <typename Visit> void ForEachListedChild(pid_t pid, Visit&& visit)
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

// The agent's own /proc/self/cgroup, as read at the start (NoteOwnControlGroups).
struct OwnGroups
{
    char text[4096];
    std::atomic<std::size_t> size{0};
};
OwnGroups g_ownGroups{};

// Reads a small /proc file into buffer; its size, 0 when it cannot be read.
template <std::size_t Size> std::size_t ReadSmallFile(const char* path, char (&buffer)[Size])
{
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    std::size_t size = 0;
    for (;;)
    {
        const ssize_t count = ::read(descriptor, buffer + size, Size - size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        size += static_cast<std::size_t>(count);
        if (size == Size)
            break;
    }
    ::close(descriptor);
    return size;
}

// The hierarchies a service manager tracks processes in: the unified one
// ("0::") and the named ones ("1:name=systemd:"). A resource controller's
// group says nothing of who a process belongs to.
bool TracksOwners(const char* line, const char* pathStart)
{
    const char* controllers = line;
    while (controllers < pathStart && *controllers != ':')
        ++controllers;
    ++controllers; // past the hierarchy's number
    const std::size_t length = static_cast<std::size_t>(pathStart - 1 - controllers);
    const bool unified = controllers - line == 2 && line[0] == '0' && length == 0;
    return unified || (length > 5 && std::memcmp(controllers, "name=", 5) == 0);
}

// The path at `path` (of `length` bytes) is the group `own` (of `ownLength`)
// or below it.
bool WithinGroup(const char* path, std::size_t length, const char* own, std::size_t ownLength)
{
    if (ownLength == 1 && own[0] == '/')
        return true;
    return length >= ownLength && std::memcmp(path, own, ownLength) == 0 &&
           (length == ownLength || path[ownLength] == '/');
}

// Whether `text` (of `length` bytes) is `prefix`, then one or more of the
// characters `allowed` takes, then `suffix`.
template <typename Allowed>
bool NamedAs(const char* text, std::size_t length, const char* prefix, Allowed&& allowed, const char* suffix)
{
    const std::size_t prefixLength = std::strlen(prefix);
    const std::size_t suffixLength = std::strlen(suffix);
    if (length <= prefixLength + suffixLength || std::memcmp(text, prefix, prefixLength) != 0 ||
        std::memcmp(text + length - suffixLength, suffix, suffixLength) != 0)
        return false;
    for (std::size_t at = prefixLength; at < length - suffixLength; ++at)
        if (!allowed(text[at]))
            return false;
    return true;
}

// Whether the control group at `path` (of `length` bytes) is a login's
// session scope, which logind makes for each login through PAM (`su -`,
// `runuser -l`, a console or remote login) and names so:
// ".../user.slice/user-<uid>.slice/session-<id>.scope". A login made inside
// the work is the work's still, unlike a scope or a service that the work
// asked the service manager for ("run-<id>.scope", "<name>.service" under
// system.slice).
bool LoginSessionScope(const char* path, std::size_t length)
{
    const auto digit = [](char character) { return character >= '0' && character <= '9'; };
    const auto letterOrDigit = [&digit](char character)
    {
        return digit(character) || (character >= 'a' && character <= 'z') ||
               (character >= 'A' && character <= 'Z');
    };
    // The last three parts, from the end.
    const char* parts[3] = {};
    std::size_t lengths[3] = {};
    std::size_t end = length;
    for (int part = 0; part < 3; ++part)
    {
        std::size_t start = end;
        while (start > 0 && path[start - 1] != '/')
            --start;
        if (start == 0)
            return false;
        parts[part] = path + start;
        lengths[part] = end - start;
        end = start - 1;
    }
    return NamedAs(parts[0], lengths[0], "session-", letterOrDigit, ".scope") &&
           NamedAs(parts[1], lengths[1], "user-", digit, ".slice") && lengths[2] == 10 &&
           std::memcmp(parts[2], "user.slice", 10) == 0;
}

// Whether a process has been handed to someone else: moved, in a hierarchy
// that tracks owners, into a control group that is neither the agent's own
// nor below it (where the work's is), as a service manager does with what
// it is asked to run (`systemd-run --scope`, a unit of its own), and that is
// no login's session scope (LoginSessionScope). No lock, no allocation: its
// /proc/<pid>/cgroup is read into a buffer on the stack.
bool HandedOver(pid_t pid)
{
    const std::size_t ownSize = g_ownGroups.size.load(std::memory_order_acquire);
    if (ownSize == 0)
        return false;
    char path[32];
    StatPath(pid, path);
    // "/proc/<pid>/stat" to "/proc/<pid>/cgroup".
    char* end = path;
    while (*end != '\0')
        ++end;
    const char* part = "cgroup";
    for (char* at = end - 4; *part != '\0';)
        *at++ = *part++;
    end[2] = '\0';
    char text[4096];
    const std::size_t size = ReadSmallFile(path, text);
    for (std::size_t at = 0; at < size;)
    {
        // One line: "number:controllers:path".
        const char* line = text + at;
        std::size_t length = 0;
        while (at + length < size && line[length] != '\n')
            ++length;
        at += length + 1;
        const char* second = nullptr;
        int colons = 0;
        for (std::size_t index = 0; index < length && colons < 2; ++index)
            if (line[index] == ':' && ++colons == 2)
                second = line + index + 1;
        if (second == nullptr || !TracksOwners(line, second))
            continue;
        const std::size_t prefix = static_cast<std::size_t>(second - line);
        const std::size_t pathLength = length - prefix;
        // The agent's line of the same hierarchy.
        const char* own = g_ownGroups.text;
        for (std::size_t ownAt = 0; ownAt < ownSize;)
        {
            const char* ownLine = own + ownAt;
            std::size_t ownLength = 0;
            while (ownAt + ownLength < ownSize && ownLine[ownLength] != '\n')
                ++ownLength;
            ownAt += ownLength + 1;
            if (ownLength < prefix || std::memcmp(ownLine, line, prefix) != 0)
                continue;
            if (!WithinGroup(second, pathLength, ownLine + prefix, ownLength - prefix) &&
                !LoginSessionScope(second, pathLength))
                return true;
            break;
        }
    }
    return false;
}

// Whether the spared program still runs: its session is spared only so
// long, as its number may be another's once it has ended.
bool StillRuns(const SparedProgram& program, pid_t pid)
{
    ProcessEntry now;
    return ReadProcessEntry(pid, now) && now.start == program.start && !now.zombie;
}

// The program itself, or a process that stayed in its session while the
// program runs (it leads one: a detached start and the updater make their
// own), or a process handed to someone else.
bool Spared(const ProcessEntry& entry)
{
    for (const auto& program : g_spared)
    {
        const pid_t pid = program.pid;
        if (pid <= 1)
            continue;
        if (entry.pid == pid && entry.start == program.start)
            return true;
        if (entry.session == pid && entry.pid != pid && StillRuns(program, pid))
            return true;
    }
    return HandedOver(entry.pid);
}

// A child of the agent that is the work's: not spared and, while the
// run-level tool may still run, not in the agent's own group.
bool WorkChild(const ProcessEntry& entry, pid_t self, bool sparingAgentGroup)
{
    return entry.parent == self && !Spared(entry) && !(sparingAgentGroup && entry.group == ::getpgrp());
}

// Marks in `holds` each of the `count` groups named by groupAt(index) that
// holds a process handed to someone else (HandedOver), from one look at
// every process: a group's signal cannot spare a member, so such a group is
// left to the signals one by one. False when timeUp cut the look short, when
// a group not marked may hold one all the same. Nothing to look for before
// the agent's own groups are noted. No lock, no allocation.
template <typename GroupAt, typename TimeUp>
bool FindGroupsHoldingHandedOver(std::size_t count, GroupAt&& groupAt, bool* holds, TimeUp&& timeUp)
{
    if (count == 0 || g_ownGroups.size.load(std::memory_order_acquire) == 0)
        return true;
    bool known = true;
    const bool read =
        ForEachNumberIn<8192>("/proc",
                              [&](pid_t pid)
                              {
                                  if (timeUp())
                                  {
                                      known = false;
                                      return false;
                                  }
                                  const pid_t group = pid > 1 ? GroupOf(pid) : 0;
                                  for (std::size_t index = 0; group > 0 && index < count; ++index)
                                      if (group == groupAt(index) && HandedOver(pid))
                                          holds[index] = true;
                                  return true;
                              });
    return read && known;
}

} // namespace

namespace
{
// Whether a member of the group that runs was handed over (HandedOver).
// False when /proc cannot be read.
bool HoldsHandedOver(pid_t group)
{
    bool found = false;
    ForEachNumberIn<8192>("/proc",
                          [&](pid_t pid)
                          {
                              ProcessEntry member;
                              found = pid > 1 && GroupOf(pid) == group && ReadProcessEntry(pid, member) &&
                                      member.group == group && !member.zombie && HandedOver(pid);
                              return !found;
                          });
    return found;
}

// Sends signal to each member of the group that runs and was not handed
// over, however many there are, as one look over /proc finds them; the
// number of those signalled (with signal 0: of those found, the look ending
// at the first with `firstOnly`). A member forked while the look runs may
// be missed.
std::size_t SignalMembersOneByOne(pid_t group, int signal, bool firstOnly = false)
{
    std::size_t count = 0;
    ForEachNumberIn<8192>("/proc",
                          [&](pid_t pid)
                          {
                              ProcessEntry member;
                              if (pid > 1 && GroupOf(pid) == group && ReadProcessEntry(pid, member) &&
                                  member.group == group && !member.zombie && !HandedOver(pid) &&
                                  (signal == 0 || ::kill(pid, signal) == 0))
                                  ++count;
                              return !(firstOnly && count > 0);
                          });
    return count;
}
} // namespace

bool SignalGroup(pid_t group, int signal)
{
    if (group <= 1)
        return false;
    // A group's signal also reaches what forks meanwhile: the group is
    // signalled member by member only when one of them was handed over.
    if (g_ownGroups.size.load(std::memory_order_acquire) == 0 || !HoldsHandedOver(group))
        return ::kill(-group, signal) == 0;
    return SignalMembersOneByOne(group, signal, signal == 0) > 0;
}

namespace
{
// The one end of the children: whoever calls EndAll while it runs joins it.
// The hard end (KillAllNow) takes it over without waiting for it: the end
// under way signals nothing more once it has, and the hard end leaves
// nothing of the work's group frozen (WorkGroup::LeaveNothingFrozen).
struct TheEnd
{
    std::atomic<bool> running{false};
    // The earliest end of the grace a joiner asked for, in milliseconds of
    // the monotonic clock; LONG_MAX for none.
    std::atomic<long> cutAt{LONG_MAX};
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

// The grace is over at `graceEnd` or at the earliest end a joiner asked for.
bool GraceOver(long graceEnd)
{
    return MonotonicMilliseconds() >= std::min(graceEnd, g_end.cutAt.load());
}

// Calls visit with each running process that is the agent's work, down from
// the agent through the kernel's lists of children, parents before their
// children (over all of /proc where the kernel lists none, one pass: a child
// listed before its parent is missed). What is spared is left out with all
// below it. With `whole`, the lists are read again until a pass finds nothing
// new, each process visited once: a list read while children end may skip
// one. True when one was found. No lock, no allocation: past the table's
// room, the children of those found are not looked at. Once timeUp says so
// (asked after each process read), nothing more is read: a look over
// thousands of processes on a busy machine takes seconds.
template <typename Visit, typename TimeUp>
bool ForEachOfTheWork(bool sparingAgentGroup, bool whole, Visit&& visit, TimeUp&& timeUp)
{
    const pid_t self = ::getpid();
    std::array<pid_t, 4096> found{};
    std::size_t count = 0;
    bool any = false;
    bool added = false;
    bool cut = false;
    // Whether the process is read: not once the look is cut.
    const auto readUncut = [&](pid_t pid, ProcessEntry& entry)
    {
        if (cut)
            return false;
        const bool ok = ReadProcessEntry(pid, entry);
        cut = timeUp();
        return ok;
    };
    const auto take = [&](const ProcessEntry& entry)
    {
        if (whole && std::find(found.begin(), found.begin() + count, entry.pid) != found.begin() + count)
            return;
        any = true;
        added = true;
        visit(entry);
        if (count < found.size())
            found[count++] = entry.pid;
    };
    if (ChildrenListed(self))
    {
        for (int pass = 0; pass < 8; ++pass)
        {
            added = false;
            ForEachListedChild(self,
                               [&](pid_t child)
                               {
                                   ProcessEntry entry;
                                   if (readUncut(child, entry) && !entry.zombie &&
                                       WorkChild(entry, self, sparingAgentGroup))
                                       take(entry);
                               });
            for (std::size_t index = 0; index < count && !cut; ++index)
                ForEachListedChild(found[index],
                                   [&](pid_t child)
                                   {
                                       ProcessEntry entry;
                                       if (readUncut(child, entry) && !entry.zombie && !Spared(entry))
                                           take(entry);
                                   });
            // Past the table's room no later pass could tell a new one.
            if (!whole || !added || cut || count == found.size())
                break;
        }
        return any;
    }
    ForEachNumberIn<8192>("/proc",
                          [&](pid_t pid)
                          {
                              ProcessEntry entry;
                              if (pid <= 1 || pid == self)
                                  return true;
                              if (!readUncut(pid, entry) || entry.zombie)
                                  return !cut;
                              if (WorkChild(entry, self, sparingAgentGroup) ||
                                  (!Spared(entry) && std::find(found.begin(), found.begin() + count,
                                                               entry.parent) != found.begin() + count))
                                  take(entry);
                              return !cut;
                          });
    return any;
}

// The unbounded look of the stop's own end, whose waits bound it.
template <typename Visit> bool ForEachOfTheWork(bool sparingAgentGroup, bool whole, Visit&& visit)
{
    return ForEachOfTheWork(sparingAgentGroup, whole, std::forward<Visit>(visit), [] { return false; });
}

// Signals every recorded group but one that holds a process handed to
// someone else (FindGroupsHoldingHandedOver): the walks signal its members
// one by one. A look cut short by `bound` signals no group. A group is
// signalled only while its leader is in the table still: its number is the
// leader's until the leader's reap, which comes after it leaves the table.
void SignalRecordedGroups(int signal, std::chrono::milliseconds bound)
{
    struct Recorded
    {
        pid_t leader;
        std::size_t slot;
    };
    std::array<Recorded, Capacity> recorded{};
    std::size_t count = 0;
    for (std::size_t slot = 0; slot < Shared().groups.size(); ++slot)
        if (const pid_t leader = Shared().groups[slot]; leader > 1)
            recorded[count++] = Recorded{leader, slot};
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    std::array<bool, Capacity> holdsHandedOver{};
    if (!FindGroupsHoldingHandedOver(
            count, [&recorded](std::size_t index) { return recorded[index].leader; }, holdsHandedOver.data(),
            [&start, bound] { return ElapsedMilliseconds(start) >= bound.count(); }))
        return;
    for (std::size_t index = 0; index < count; ++index)
        if (!holdsHandedOver[index] && Shared().groups[recorded[index].slot] == recorded[index].leader)
            ::kill(-recorded[index].leader, signal);
}

// SIGKILL to the recorded groups and the last kill, within bound together:
// the look at the groups takes at most half of it, the last kill the rest.
// False when the bound cut the last kill with work still found.
bool KillGroupsAndDescendants(std::chrono::milliseconds bound, bool sparingAgentGroup)
{
    const long started = MonotonicMilliseconds();
    SignalRecordedGroups(SIGKILL, bound / 2);
    const long left = static_cast<long>(bound.count()) - (MonotonicMilliseconds() - started);
    return KillDescendants(std::chrono::milliseconds(std::max(left, static_cast<long>(bound.count()) / 2)),
                           sparingAgentGroup);
}

// How the one end of the children ended.
enum class EndOutcome
{
    // Nothing of the work was left running by its last kill.
    Ended,
    // The last kill's bound passed while it still found work.
    Cut,
    // The hard end took it over.
    TakenOver,
};

// What ran as the end began; one end runs at a time.
std::array<ProcessEntry, 1024> g_runningAtTheEnd{};

// One end of the children where no control group holds them: SIGTERM to
// every recorded group (but one that holds a process handed to someone
// else) and to all that descends from the agent, up to grace for the work
// to end, and then the last kill. As the reaper of its work's
// orphans the agent has all of it below itself at every moment, whatever it
// did with its parents, groups and sessions, so one walk down finds it; a
// recorded group's number is its leader's while the leader is in the table
// (it is removed before its reap). The run-level tool, in the agent's own
// group, runs on.
EndOutcome RunEnd(std::chrono::milliseconds grace)
{
    // The walk is over before anything is signalled: what a trap starts in
    // answer to SIGTERM (a script's clean-up) is not in it, and has the grace
    // to finish, as where the control group is frozen while its members are
    // signalled. Past the table's room a process is signalled as it is found.
    std::size_t count = 0;
    ForEachOfTheWork(true, true,
                     [&count](const ProcessEntry& entry)
                     {
                         if (count < g_runningAtTheEnd.size())
                             g_runningAtTheEnd[count++] = entry;
                         else
                             SignalPinned(entry, SIGTERM);
                     });
    SignalRecordedGroups(SIGTERM, LastKillBound);
    for (std::size_t index = 0; index < count; ++index)
        SignalPinned(g_runningAtTheEnd[index], SIGTERM);
    const long graceEnd = MonotonicMilliseconds() + static_cast<long>(grace.count());
    while (!GraceOver(graceEnd) && !g_end.takenOver &&
           ForEachOfTheWork(true, false, [](const ProcessEntry&) {}))
        Pause(20);
    if (g_end.takenOver)
        return EndOutcome::TakenOver;
    return KillGroupsAndDescendants(EndKillBound, true) ? EndOutcome::Ended : EndOutcome::Cut;
}

// One end of the children where they run in the work's control group: all
// of it gets SIGTERM, up to grace to end, and then the group ends at once.
// Nothing needs looking for, as nothing the work starts leaves the group.
EndOutcome RunGroupEnd(std::chrono::milliseconds grace)
{
    if (g_end.takenOver)
        return EndOutcome::TakenOver;
    WorkGroup::LetGo(HandedOver);
    WorkGroup::SignalEach(SIGTERM);
    const long graceEnd = MonotonicMilliseconds() + static_cast<long>(grace.count());
    while (!GraceOver(graceEnd) && WorkGroup::Populated() && !g_end.takenOver)
        Pause(10);
    if (g_end.takenOver)
        return EndOutcome::TakenOver;
    const bool emptied = WorkGroup::KillAll(GroupKillBound);
    if (g_end.takenOver)
        return EndOutcome::TakenOver;
    if (!emptied)
        OVIK_LOG(warning) << "The work's control group still held processes " << GroupKillBound.count()
                          << " ms after they were killed";
    return EndOutcome::Ended;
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
                              if (pid <= 1 || pid == self || GroupOf(pid) != group ||
                                  !ReadProcessEntry(pid, entry) || entry.group != group || entry.zombie)
                                  return true;
                              bool recorded = false;
                              for (auto& slot : g_inAgentGroup)
                                  recorded = recorded || slot == pid;
                              // Up its parents to the agent; a chain that reaches init is not
                              // the agent's (a launcher's process in a group the agent leads).
                              pid_t parent = entry.parent;
                              for (int depth = 0; !recorded && depth < 32 && parent > 1 && parent != self;
                                   ++depth)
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

void ForEachChild(pid_t parent, void (*visit)(pid_t child, void* context), void* context)
{
    if (ChildrenListed(parent))
    {
        ForEachListedChild(parent, [&](pid_t child) { visit(child, context); });
        return;
    }
    ForEachNumberIn<8192>("/proc",
                          [&](pid_t pid)
                          {
                              ProcessEntry entry;
                              if (pid > 1 && pid != parent && ReadProcessEntry(pid, entry) &&
                                  entry.parent == parent)
                                  visit(pid, context);
                              return true;
                          });
}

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
    for (auto& group : Shared().groups)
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
    if (Shared().stopping)
        ::kill(-leader, SIGKILL);
    return recorded;
}

void Remove(pid_t leader)
{
    if (leader <= 1)
        return;
    for (auto& group : Shared().groups)
    {
        pid_t recorded = leader;
        if (group.compare_exchange_strong(recorded, 0))
            return;
    }
}

std::size_t TakePlace()
{
    auto& groups = Shared().groups;
    for (std::size_t place = 0; place < groups.size(); ++place)
    {
        pid_t empty = 0;
        if (groups[place].compare_exchange_strong(empty, TakenPlace))
            return place;
    }
    OVIK_LOG(warning) << "A process group is not recorded: " << Capacity << " groups are running";
    return NoPlace;
}

bool RecordFromChild(std::size_t place)
{
    SharedState& shared = Shared();
    // Its group is made (it leads it) before it is recorded; recorded before
    // the mark is read, as EndAll marks the stop before it reads the table:
    // either the stop signals the group, or the child sees the stop.
    if (place < shared.groups.size())
        shared.groups[place].store(static_cast<pid_t>(::syscall(SYS_getpid)));
    if (shared.stopping.load())
        return false;
    if (place < shared.programs.size())
        shared.programs[place].store(true);
    return true;
}

bool ProgramRan(std::size_t place)
{
    SharedState& shared = Shared();
    return place >= shared.programs.size() || shared.programs[place].load();
}

void GivePlaceBack(std::size_t place)
{
    SharedState& shared = Shared();
    if (place >= shared.groups.size())
        return;
    shared.programs[place].store(false);
    shared.groups[place].store(0);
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
    return Shared().stopping;
}

void EndAll(std::chrono::milliseconds grace)
{
    Shared().stopping = true;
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
    EndOutcome outcome = way == WorkGroup::Way::Looks ? RunEnd(grace) : RunGroupEnd(grace);
    // Once the signals are over: the count reads /proc and the line allocates.
    // A last kill cut by its bound, but with nothing left that the count
    // finds (what it killed is ending), has ended the work: on a loaded
    // machine its last look over every process alone took 0.8 s once its
    // passes found nothing new.
    WorkCount left;
    if (outcome == EndOutcome::Cut && (left = WorkLeft(true, WorkLeftBound)).whole && left.processes == 0)
        outcome = EndOutcome::Ended;
    static std::atomic<bool> logged{false};
    if (outcome == EndOutcome::Ended && !logged.exchange(true))
        OVIK_LOG(info) << "The stop ended the work through " << WorkGroup::WayText(way);
    if (outcome == EndOutcome::Cut)
        OVIK_LOG(warning) << "The stop could not end all of its work through " << WorkGroup::WayText(way)
                          << " within " << EndKillBound.count() << " ms of its last kill: " << left
                          << " processes of its work still ran";
    g_end.cutAt = LONG_MAX;
    g_end.running = false;
}

bool KillAllNow()
{
    Shared().stopping = true;
    // The end under way signals nothing more and freezes no more; nothing
    // it holds is waited for.
    g_end.takenOver = true;
    WorkGroup::LetGo(HandedOver);
    WorkGroup::KillAllFinal();
    const bool ended = KillGroupsAndDescendants(LastKillBound, false);
    WorkGroup::LeaveNothingFrozen(FreezesOverBound);
    return ended;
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

void NoteOwnControlGroups()
{
    char text[sizeof g_ownGroups.text];
    const std::size_t size = ReadSmallFile("/proc/self/cgroup", text);
    // A list cut at the buffer's end would compare a cut path.
    if (size == sizeof text)
        return;
    g_ownGroups.size.store(0, std::memory_order_release);
    std::memcpy(g_ownGroups.text, text, size);
    g_ownGroups.size.store(size, std::memory_order_release);
}

bool KillDescendants(std::chrono::milliseconds bound, bool sparingAgentGroup)
{
    const pid_t self = ::getpid();
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // Looked at for each process too: a pass over thousands of them on a
    // busy machine may itself outlast the bound.
    const auto timeUp = [&start, bound] { return ElapsedMilliseconds(start) >= bound.count(); };
    // Those killed in one pass, whose children are looked at in the same
    // pass; the others wait for the next one, by when their parent's end has
    // given them to the agent. A process with SIGKILL pending forks no more,
    // so the passes end once one finds nobody that an earlier one had not
    // killed: waiting for the killed to die as well only cost time on a busy
    // machine.
    std::array<pid_t, 4096> killed{};
    // Everything killed so far, each once, pinned by its start: a pass over
    // every process tells the work by its parent, killed in any pass.
    struct Killed
    {
        pid_t pid;
        unsigned long long start;
    };
    std::array<Killed, 4096> earlier{};
    std::size_t earlierCount = 0;
    const auto killedEarlier = [&](pid_t pid)
    {
        return std::find_if(earlier.begin(), earlier.begin() + earlierCount,
                            [pid](const Killed& one)
                            { return one.pid == pid; }) != earlier.begin() + earlierCount;
    };
    const bool listed = ChildrenListed(self);
    // A list read while children end skips one that follows an ended one,
    // and a process whose parent ends once the agent's lists are read joins
    // them unread: one pass finding nothing new proves little. Where no
    // control group holds the work, it is followed by one over every process
    // by its parent, which neither can fool; in the hard end too, as its
    // bound is looked at within that pass as well. Not where the group's
    // kill has ended the work whole.
    const bool confirming = WorkGroup::TheWay() == WorkGroup::Way::Looks;
    bool overAll = !listed;
    for (;;)
    {
        std::size_t count = 0;
        bool running = false;
        // A child whose parent, killed earlier, has ended since: its reaper
        // has it now, where the next pass looks.
        bool moving = false;
        // The groups led by those this pass killed first: what a leader
        // forked since its list was read, or what no list shows, is in its
        // group, and a kill of the group reaches what is being forked too.
        std::array<PinnedLeader, 64> leaders{};
        std::size_t leaderCount = 0;
        // The bound cut the pass short: it proves nothing ended.
        bool cut = false;
        // Whether the process's parent was killed, in this pass or an earlier one.
        const auto below = [&](const ProcessEntry& entry)
        {
            if (WorkChild(entry, self, sparingAgentGroup) ||
                std::find(killed.begin(), killed.begin() + count, entry.parent) != killed.begin() + count)
                return true;
            for (std::size_t index = 0; index < earlierCount; ++index)
            {
                if (earlier[index].pid != entry.parent)
                    continue;
                ProcessEntry parent;
                if (ReadProcessEntry(entry.parent, parent) && parent.start == earlier[index].start)
                    return true;
                moving = true;
                return false;
            }
            return false;
        };
        // Kills the process unless it is spared; true when it was killed.
        const auto kill = [&](const ProcessEntry& entry)
        {
            if (!below(entry) || Spared(entry))
                return false;
            if (!killedEarlier(entry.pid))
            {
                // One its group's kill has reached is no new work: signalling
                // each of a thousand of them again took most of the bound.
                running = running || !entry.killed;
                if (earlierCount < earlier.size())
                    earlier[earlierCount++] = Killed{entry.pid, entry.start};
                if (entry.group == entry.pid && entry.group != ::getpgrp() && leaderCount < leaders.size())
                    leaders[leaderCount++] = PinLeader(entry);
            }
            if (!entry.killed)
                SignalPinned(entry, SIGKILL);
            if (count < killed.size())
                killed[count++] = entry.pid;
            return true;
        };
        // Down from the agent through its children and theirs: the pass reads
        // what descends from the agent alone, however many other processes the
        // machine runs.
        if (!overAll)
        {
            const auto take = [&](pid_t child)
            {
                ProcessEntry entry;
                if (cut || (cut = timeUp()))
                    return true;
                if (ReadProcessEntry(child, entry) && !entry.zombie)
                    kill(entry);
                return true;
            };
            ForEachListedChild(self, take);
            for (std::size_t index = 0; index < count && !cut; ++index)
                ForEachListedChild(killed[index], take);
        }
        else
            ForEachNumberIn<8192>("/proc",
                                  [&](pid_t pid)
                                  {
                                      ProcessEntry entry;
                                      if ((cut = timeUp()))
                                          return false;
                                      if (pid > 1 && pid != self && ReadProcessEntry(pid, entry) &&
                                          !entry.zombie)
                                          kill(entry);
                                      return true;
                                  });
        // The groups of the leaders the pass found are killed whole, even
        // once the bound has passed: a signal each. Where a member may have
        // been handed over (see HandedOver), a look at every process comes
        // first: a group that holds one is left to the kills one by one. The
        // look takes at most half of what is left of the bound: on a loaded
        // machine a look over thousands of processes took all of it, and the
        // next pass, which finds what this one's kills handed back to the
        // agent (the children of a process that ended before its list was
        // read), never came.
        const long lookEnd = ElapsedMilliseconds(start) + (bound.count() - ElapsedMilliseconds(start)) / 2;
        std::array<bool, 64> holdsHandedOver{};
        const bool known = FindGroupsHoldingHandedOver(
            leaderCount, [&leaders](std::size_t index) { return leaders[index].entry.pid; },
            holdsHandedOver.data(), [&start, lookEnd] { return ElapsedMilliseconds(start) >= lookEnd; });
        for (std::size_t index = 0; index < leaderCount; ++index)
        {
            if (known && !holdsHandedOver[index])
                KillGroupAndLetGo(leaders[index]);
            else if (leaders[index].pinned >= 0)
                ::close(leaders[index].pinned);
        }
        const bool nothingLeft = !cut && !running && !moving;
        if (nothingLeft && (overAll || !confirming))
            return true;
        if (timeUp())
            return false;
        overAll = nothingLeft || !listed;
        Pause(1);
    }
}

WorkCount WorkLeft(bool sparingAgentGroup, std::chrono::milliseconds bound)
{
    struct timespec start = {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    WorkCount left;
    std::size_t ending = 0;
    // What a SIGKILL has reached is ended, if not yet gone; a look cut short
    // tells nothing of what it did not see, so it counts all that is still
    // there (under load, it read only some of a thousand killed members,
    // and "at least 0" said nothing).
    ForEachOfTheWork(
        sparingAgentGroup, false,
        [&](const ProcessEntry& entry) { (entry.killed ? ending : left.processes) += 1; },
        [&] { return !(left.whole = ElapsedMilliseconds(start) < bound.count()); });
    if (!left.whole)
        left.processes += ending;
    return left;
}

std::ostream& operator<<(std::ostream& out, const WorkCount& count)
{
    // A look cut before it found any of the work knows nothing of it: once
    // "at least 0" stood for hundreds still running.
    if (!count.whole && count.processes == 0)
        return out << "an uncounted number of";
    if (!count.whole)
        out << "at least ";
    return out << count.processes;
}

void ResetForTests()
{
    for (auto& program : g_spared)
        program.pid = 0;
    for (auto& group : Shared().groups)
        group = 0;
    for (auto& program : Shared().programs)
        program = false;
    for (auto& child : g_inAgentGroup)
        child = 0;
    Shared().stopping = false;
    g_agentGroupMade = false;
    g_ownGroups.size = 0;
    g_end.cutAt = LONG_MAX;
    g_end.takenOver = false;
}
bool KillGroup(pid_t group, std::chrono::milliseconds bound)
{
    if (group <= 1)
        return false;
    if (g_ownGroups.size.load(std::memory_order_acquire) == 0 || !HoldsHandedOver(group))
        return ::kill(-group, SIGKILL) == 0 || errno == ESRCH;
    // One by one, a look can miss what a member forked while it ran, and a
    // member killed runs until the kernel ends it: looked at again until
    // none is left but what was handed over.
    const long end = MonotonicMilliseconds() + static_cast<long>(bound.count());
    std::size_t left = 0;
    while ((left = SignalMembersOneByOne(group, SIGKILL)) > 0 && MonotonicMilliseconds() < end)
    {
        struct timespec pause = {0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    if (left > 0)
        OVIK_LOG(warning) << "Process group " << group << " still held " << left << " processes of its own "
                          << bound.count() << " ms after SIGKILL; what was handed over is left to run";
    return left == 0;
}

} // namespace Util::ProcessGroups
