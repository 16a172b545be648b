#include "util/WorkGroup.h"

#include "common/LogManager.h"
#include "util/NumberList.h"
#include "util/ProcessReaper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Util::WorkGroup
{
namespace
{
constexpr const char* GroupPrefix = "ovik-work-";
// A freeze waits for every member to reach a point where it can stop; one
// in an uninterruptible wait holds it up, and the SIGTERM it is for is only
// the work's chance to end by itself.
constexpr long FreezeWaitMilliseconds = 100;

// One group and its control files, named once so that the stop builds no path.
struct Group
{
    Way way = Way::Looks;
    std::string folder;
    std::string procs;
    std::string events;
    std::string freeze;
    std::string kill;

    Group() = default;
    Group(Way groupWay, const std::string& groupFolder) : way(groupWay), folder(groupFolder)
    {
        procs = folder + "/cgroup.procs";
        events = folder + "/cgroup.events";
        freeze = folder + (way == Way::Version2 ? "/cgroup.freeze" : "/freezer.state");
        kill = folder + "/cgroup.kill";
    }
};

// Written by Make before any thread that stops the work starts, read-only
// afterwards but for the way, which Remove clears.
Group g_group;
std::atomic<Way> g_way{Way::Looks};
std::atomic<int> g_join{-1};
int g_folderLock = -1;

long long GroupClockMilliseconds()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void GroupPause(long milliseconds)
{
    struct timespec pause = {0, milliseconds * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {
    }
}

bool WriteControl(const std::string& path, const char* text)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const std::size_t length = std::strlen(text);
    const bool written = ::write(descriptor, text, length) == static_cast<ssize_t>(length);
    ::close(descriptor);
    return written;
}

// The start of a control file, NUL-terminated; false when it cannot be read.
bool ReadControl(const std::string& path, char (&text)[256])
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const ssize_t count = ::read(descriptor, text, sizeof text - 1);
    ::close(descriptor);
    if (count < 0)
        return false;
    text[count] = '\0';
    return true;
}

// Whether cgroup.events says "key 1".
bool EventSet(const Group& group, const char* key)
{
    char text[256];
    if (!ReadControl(group.events, text))
        return false;
    const std::size_t length = std::strlen(key);
    for (const char* line = text; *line != '\0';)
    {
        if (std::strncmp(line, key, length) == 0 && line[length] == ' ')
            return line[length + 1] == '1';
        const char* next = std::strchr(line, '\n');
        if (!next)
            break;
        line = next + 1;
    }
    return false;
}

// Calls visit with each member's number; false when the list cannot be read.
template <typename Visit> bool ForEachMember(const Group& group, Visit&& visit)
{
    return ForEachNumberInFile(group.procs.c_str(), visit);
}

bool GroupPopulated(const Group& group)
{
    if (group.way == Way::Version2)
        return EventSet(group, "populated");
    bool any = false;
    ForEachMember(group, [&](pid_t) { any = true; });
    return any;
}

bool Frozen(const Group& group)
{
    if (group.way == Way::Version2)
        return EventSet(group, "frozen");
    char text[256];
    return ReadControl(group.freeze, text) && std::strncmp(text, "FROZEN", 6) == 0;
}

// Freezes the group, waiting up to `wait` milliseconds for every member to
// have stopped; true when they have.
bool Freeze(const Group& group, long wait)
{
    if (!WriteControl(group.freeze, group.way == Way::Version2 ? "1" : "FROZEN"))
        return false;
    const long long until = GroupClockMilliseconds() + wait;
    while (!Frozen(group))
    {
        if (GroupClockMilliseconds() >= until)
            return false;
        GroupPause(1);
    }
    return true;
}

void Thaw(const Group& group)
{
    WriteControl(group.freeze, group.way == Way::Version2 ? "0" : "THAWED");
}

// The freezes of the stop's orderly end under way, and whether the hard end
// has begun: none starts after it, and the hard end thaws once those under
// way are over, so that nothing is left frozen behind the process's end.
std::atomic<int> g_freezing{0};
std::atomic<bool> g_final{false};

// False, nothing counted, once the hard end has begun.
bool BeginFreeze()
{
    g_freezing.fetch_add(1);
    if (!g_final)
        return true;
    g_freezing.fetch_sub(1);
    return false;
}

void EndFreeze()
{
    g_freezing.fetch_sub(1);
}

// Frozen, no member starts another, nor ends and leaves its number to a
// newcomer, between the list and the signal. Nothing once the hard end has
// begun.
void SignalMembers(const Group& group, int signal)
{
    if (!BeginFreeze())
        return;
    Freeze(group, FreezeWaitMilliseconds);
    ForEachMember(group, [signal](pid_t pid) { ::kill(pid, signal); });
    Thaw(group);
    EndFreeze();
}

// Members killed by one end of a freezer group, so that a later pass tells
// a newcomer from a member still dying.
struct Killed
{
    std::array<pid_t, 4096> pids{};
    std::size_t count = 0;

    bool Has(pid_t pid) const
    {
        return std::find(pids.begin(), pids.begin() + count, pid) != pids.begin() + count;
    }
    // Past the table's room every member counts as new.
    void Add(pid_t pid)
    {
        if (count < pids.size() && !Has(pid))
            pids[count++] = pid;
    }
};

// One frozen pass of a freezer group: every member gets SIGKILL, and none
// forks or leaves its number to a newcomer between the list and the kill.
void KillFrozen(const Group& group, Killed& killed)
{
    Freeze(group, 20);
    ForEachMember(group,
                  [&killed](pid_t pid)
                  {
                      ::kill(pid, SIGKILL);
                      killed.Add(pid);
                  });
    Thaw(group);
}

// The v2 group ends at once by the kernel's hand, new forks included. A v1
// freezer group is killed frozen and thawed: a frozen process dies only once
// thawed, and a killed one needs the processor to finish dying, which a busy
// machine gives it slowly. It is frozen again only for a newcomer (one
// thawed mid-fork may have left a child), never merely to see whether the
// killed have died. Past the hard end's start, no end freezes but its own.
bool KillMembers(const Group& group, std::chrono::milliseconds bound, bool final = false)
{
    const long long until = GroupClockMilliseconds() + bound.count();
    if (group.way == Way::Version2)
        WriteControl(group.kill, "1");
    Killed killed;
    bool newcomer = group.way == Way::Freezer;
    for (;;)
    {
        if (newcomer)
        {
            if (final)
                KillFrozen(group, killed);
            else if (BeginFreeze())
            {
                KillFrozen(group, killed);
                EndFreeze();
            }
            else
                return false;
        }
        newcomer = false;
        bool populated = false;
        if (group.way == Way::Version2)
            populated = GroupPopulated(group);
        else
            ForEachMember(group,
                          [&](pid_t pid)
                          {
                              populated = true;
                              newcomer = newcomer || !killed.Has(pid);
                          });
        if (!populated)
            return true;
        if (GroupClockMilliseconds() >= until)
            return false;
        GroupPause(2);
    }
}

std::string ReadWhole(const char* path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> SplitOn(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

bool ListHas(const std::string& list, const std::string& item)
{
    for (const std::string& entry : SplitOn(list, ','))
        if (entry == item)
            return true;
    return false;
}

// The folder of the group at `path` in the hierarchy mounted at mountPoint
// from its `root`; empty when the mount does not show it.
std::string FolderOf(const std::string& mountPoint, const std::string& root, const std::string& path)
{
    // Escaped names (a space is "\040") and groups removed under the agent are not made into folders.
    if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos ||
        mountPoint.find('\\') != std::string::npos || path.find(" (deleted)") != std::string::npos)
        return {};
    if (root == "/")
        return path == "/" ? mountPoint : mountPoint + path;
    if (path == root)
        return mountPoint;
    if (path.compare(0, root.size() + 1, root + "/") == 0)
        return mountPoint + path.substr(root.size());
    return {};
}

std::string RandomName()
{
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
    {
        const long long mixed = GroupClockMilliseconds() ^ (static_cast<long long>(::getpid()) << 32);
        std::memcpy(bytes, &mixed, sizeof bytes);
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = GroupPrefix;
    for (const unsigned char byte : bytes)
    {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

// Ends and removes the groups that earlier runs of the agent left under
// `parent` (a crash, SIGKILL): each agent holds a lock on its own group's
// folder for as long as it runs, so one whose lock can be taken has no
// agent. A group made by another agent that has not locked it yet is empty
// and merely removed; that agent then finds it cannot join it and makes
// another.
void RemoveLeftovers(const std::string& parent, Way way)
{
    DIR* folder = ::opendir(parent.c_str());
    if (!folder)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder))
        if (std::strncmp(entry->d_name, GroupPrefix, std::strlen(GroupPrefix)) == 0)
            names.emplace_back(entry->d_name);
    ::closedir(folder);
    for (const std::string& name : names)
    {
        const Group left(way, parent + "/" + name);
        const int lock = ::open(left.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock < 0)
            continue;
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0)
        {
            std::size_t members = 0;
            ForEachMember(left, [&](pid_t) { ++members; });
            const bool emptied = members == 0 || KillMembers(left, std::chrono::milliseconds(1000));
            if (emptied && ::rmdir(left.folder.c_str()) == 0)
                OVIK_LOG(info) << "Removed the control group " << name << " of an earlier run of the agent"
                               << (members > 0
                                       ? ", and ended the " + std::to_string(members) + " processes it held"
                                       : std::string());
            else
                OVIK_LOG(warning) << "Could not remove the control group " << name
                                  << " of an earlier run of the agent: " << std::strerror(errno);
        }
        ::close(lock);
    }
}

// A child joins the group and ends: the way the process layer's children
// will join it. The error number, or 0.
int JoinTried(int join)
{
    pid_t child;
    {
        ProcessReaper::StartHold hold;
        child = ::fork();
        if (child == 0)
            ::_exit(::write(join, "0", 1) == 1 ? 0 : (errno & 0x7f) == 0 ? 1 : (errno & 0x7f));
        if (child < 0)
            return errno;
        hold.Register(child);
    }
    int status = 0;
    if (ProcessReaper::Reap(child, status) != child)
        return ECHILD;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// Makes the group under parent; the reason it could not, or empty.
std::string TryMake(Way way, const std::string& parent)
{
    RemoveLeftovers(parent, way);
    // Again when another agent's clean-up took the group between its making
    // and its lock: it holds the lock (EWOULDBLOCK) or has removed it.
    std::string reason;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const Group group(way, parent + "/" + RandomName());
        if (::mkdir(group.folder.c_str(), 0755) != 0)
            return parent + ": " + std::strerror(errno);
        const int lock = ::open(group.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int join = ::open(group.procs.c_str(), O_WRONLY | O_CLOEXEC);
        int error = 0;
        if (lock < 0 || join < 0)
            error = errno;
        else if (::flock(lock, LOCK_EX | LOCK_NB) != 0)
            error = errno;
        else if (::access(group.freeze.c_str(), W_OK) != 0 ||
                 (way == Way::Version2 && ::access(group.kill.c_str(), W_OK) != 0))
            // A kernel without the control, unless the group went under it.
            error = ::access(group.folder.c_str(), F_OK) == 0 ? ENOTSUP : ENOENT;
        else
            error = JoinTried(join);
        if (error == 0)
        {
            g_group = group;
            g_folderLock = lock;
            g_join = join;
            g_way = way;
            return {};
        }
        reason = group.folder + ": " + std::strerror(error);
        for (const int descriptor : {lock, join})
            if (descriptor >= 0)
                ::close(descriptor);
        ::rmdir(group.folder.c_str());
        if (error != ENOENT && error != ENODEV && error != EWOULDBLOCK)
            break;
    }
    return reason;
}
} // namespace

Places FindPlaces(const std::string& mountInfo, const std::string& ownGroups)
{
    std::string version2Path;
    std::string freezerPath;
    for (const std::string& line : SplitOn(ownGroups, '\n'))
    {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string hierarchy = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (hierarchy == "0" && controllers.empty())
            version2Path = path;
        else if (ListHas(controllers, "freezer"))
            freezerPath = path;
    }
    Places places;
    for (const std::string& line : SplitOn(mountInfo, '\n'))
    {
        std::vector<std::string> fields;
        for (const std::string& field : SplitOn(line, ' '))
            if (!field.empty())
                fields.push_back(field);
        // id parent device root mount-point options [optional...] - type source super-options
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (fields.size() < 6 || dash + 3 >= fields.size())
            continue;
        const std::string& type = fields[dash + 1];
        const std::string& root = fields[3];
        const std::string& mountPoint = fields[4];
        if (type == "cgroup2" && places.version2.empty() && !version2Path.empty())
            places.version2 = FolderOf(mountPoint, root, version2Path);
        else if (type == "cgroup" && places.freezer.empty() && !freezerPath.empty() &&
                 ListHas(fields[dash + 3], "freezer"))
            places.freezer = FolderOf(mountPoint, root, freezerPath);
    }
    return places;
}

Way Make()
{
    if (g_way != Way::Looks)
        return g_way;
    const Places places = FindPlaces(ReadWhole("/proc/self/mountinfo"), ReadWhole("/proc/self/cgroup"));
    std::string reasons;
    for (const auto& [way, parent] :
         {std::pair{Way::Version2, places.version2}, std::pair{Way::Freezer, places.freezer}})
    {
        if (parent.empty())
            continue;
        const std::string reason = TryMake(way, parent);
        if (reason.empty())
        {
            OVIK_LOG(info) << "The work runs in the control group " << g_group.folder
                           << (way == Way::Version2 ? " (cgroup v2)" : " (cgroup v1 freezer)");
            return way;
        }
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    OVIK_LOG(warning) << "No control group for the work ("
                      << (reasons.empty() ? std::string("no cgroup v2 or freezer hierarchy") : reasons)
                      << "); the stop looks for it through /proc";
    return Way::Looks;
}

Way TheWay()
{
    return g_way;
}

const char* WayText(Way way)
{
    switch (way)
    {
    case Way::Version2:
        return "its control group (cgroup v2)";
    case Way::Freezer:
        return "its freezer group (cgroup v1)";
    case Way::Looks:
        break;
    }
    return "/proc (no control group)";
}

void JoinFromChild()
{
    const int join = g_join.load(std::memory_order_relaxed);
    if (join >= 0)
    {
        const ssize_t written = ::write(join, "0", 1);
        (void)written;
    }
}

void SignalEach(int signal)
{
    if (g_way != Way::Looks)
        SignalMembers(g_group, signal);
}

bool Populated()
{
    return g_way != Way::Looks && GroupPopulated(g_group);
}

bool KillAll(std::chrono::milliseconds bound)
{
    return g_way == Way::Looks || KillMembers(g_group, bound);
}

void LetGo(bool (*handedOver)(pid_t))
{
    // In cgroup v2 the move itself took the process out of the work's group.
    if (g_way != Way::Freezer)
        return;
    // The agent's own freezer group holds the work's: "<own>/cgroup.procs".
    constexpr char Procs[] = "/cgroup.procs";
    char path[4096];
    const std::string& folder = g_group.folder;
    const std::size_t cut = folder.rfind('/');
    if (cut == std::string::npos || cut + sizeof Procs > sizeof path)
        return;
    std::memcpy(path, folder.data(), cut);
    std::memcpy(path + cut, Procs, sizeof Procs);
    ForEachMember(g_group,
                  [&](pid_t pid)
                  {
                      if (!handedOver(pid))
                          return;
                      char digits[16];
                      std::size_t count = 0;
                      for (unsigned long value = static_cast<unsigned long>(pid); count == 0 || value != 0;
                           value /= 10)
                          digits[count++] = static_cast<char>('0' + value % 10);
                      char text[16];
                      for (std::size_t index = 0; index < count; ++index)
                          text[index] = digits[count - 1 - index];
                      const int descriptor = ::open(path, O_WRONLY | O_CLOEXEC);
                      if (descriptor < 0)
                          return;
                      const ssize_t written = ::write(descriptor, text, count);
                      (void)written;
                      ::close(descriptor);
                  });
}

void KillAllFinal()
{
    g_final = true;
    if (g_way != Way::Looks)
        KillMembers(g_group, std::chrono::milliseconds(0), true);
}

void LeaveNothingFrozen(std::chrono::milliseconds bound)
{
    if (g_way == Way::Looks)
        return;
    const long long until = GroupClockMilliseconds() + bound.count();
    while (g_freezing > 0 && GroupClockMilliseconds() < until)
        GroupPause(1);
    Thaw(g_group);
}

void Remove()
{
    if (g_way.exchange(Way::Looks) == Way::Looks)
        return;
    const int join = g_join.exchange(-1);
    if (join >= 0)
        ::close(join);
    // Not empty yet (a member still dying): the next run removes it.
    ::rmdir(g_group.folder.c_str());
    if (g_folderLock >= 0)
        ::close(g_folderLock);
    g_folderLock = -1;
}

void ResetForTests()
{
    g_final = false;
    KillAll(std::chrono::milliseconds(1000));
    Remove();
    g_group = Group();
}
} // namespace Util::WorkGroup
