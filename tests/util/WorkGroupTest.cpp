// The work's control group: where it can be made, from the hierarchies a
// machine mounts and the agent's own groups in them; and, where this machine
// lets one be made, that the children the process layer starts join it, what
// they leave behind in sessions of their own included, that one ending of it
// takes all of it and leaves a detached start alone, that a group left by
// an earlier run is ended and removed, and that agents starting at once each
// get a group of their own.

#include "util/WorkGroup.h"

#include "tests/support/Processes.h"
#include "tests/support/Wait.h"
#include "util/Process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{
struct PlacesRow
{
    const char* name;
    const char* mountInfo;
    const char* ownGroups;
    const char* version2;
    const char* freezer;
};

// Mount lines as /proc/self/mountinfo writes them.
constexpr const char* Hybrid =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 31 0:34 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
    "38 31 0:35 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n";
constexpr const char* Unified = "29 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A container without a namespace of its own: its group is the mount's root.
constexpr const char* Container = "612 600 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n";

const PlacesRow PlacesRows[] = {
    {"HybridAtTheRoot", Hybrid, "6:freezer:/\n4:cpu,cpuacct:/\n0::/\n", "/sys/fs/cgroup/unified",
     "/sys/fs/cgroup/freezer"},
    {"UnifiedUnderTheServiceManager", Unified, "0::/system.slice/ovik.service\n",
     "/sys/fs/cgroup/system.slice/ovik.service", ""},
    {"ContainerAtItsMountsRoot", Container, "0::/docker/abc\n", "/sys/fs/cgroup", ""},
    {"ContainerBelowItsMountsRoot", Container, "0::/docker/abc/inner\n", "/sys/fs/cgroup/inner", ""},
    {"GroupOutsideTheMount", Container, "0::/docker/other\n", "", ""},
    {"FreezerOnly", "37 31 0:34 / /sys/fs/cgroup/freezer rw - cgroup cgroup rw,freezer\n", "6:freezer:/agent\n", "",
     "/sys/fs/cgroup/freezer/agent"},
    {"NoHierarchyMounted", "22 1 0:21 / /sys rw - sysfs sysfs rw\n", "0::/\n", "", ""},
    {"NoOwnGroupListed", Hybrid, "", "", ""},
    {"EscapedName", Unified, "0::/a\\040b\n", "", ""},
    {"GroupRemovedUnderTheAgent", Unified, "0::/gone (deleted)\n", "", ""},
};

void PrintTo(const PlacesRow& row, std::ostream* out)
{
    *out << row.name;
}

class WorkGroupPlaces : public ::testing::TestWithParam<PlacesRow>
{
};

std::string Marker(int which)
{
    char text[32];
    std::snprintf(text, sizeof text, "sleep 4%07d%d", static_cast<int>(::getpid()), which);
    return text;
}

// A group of the case's own below the one it starts in, which it joins for
// its life: agents of other cases, started beside it, end and remove what
// looks left over by an earlier run in their own group, as the case's
// made-up leftover would there.
class OwnGroup
{
  public:
    explicit OwnGroup(std::string parent)
        : m_parent(std::move(parent)), m_folder(m_parent + "/ovik-test-" + std::to_string(::getpid()))
    {
        m_joined = ::mkdir(m_folder.c_str(), 0755) == 0 && Join(m_folder);
    }
    ~OwnGroup()
    {
        Join(m_parent);
        // The case's last processes may still be ending.
        for (int attempt = 0; attempt < 100 && ::rmdir(m_folder.c_str()) != 0 && errno == EBUSY; ++attempt)
            std::this_thread::sleep_for(20ms);
    }
    OwnGroup(const OwnGroup&) = delete;
    OwnGroup& operator=(const OwnGroup&) = delete;

    bool Joined() const { return m_joined; }

  private:
    // Moves this whole process.
    static bool Join(const std::string& folder)
    {
        FILE* procs = std::fopen((folder + "/cgroup.procs").c_str(), "w");
        if (!procs)
            return false;
        const bool written = std::fputs("0", procs) >= 0;
        return std::fclose(procs) == 0 && written;
    }

    const std::string m_parent;
    const std::string m_folder;
    bool m_joined = false;
};

Util::WorkGroup::Places ProcessPlaces()
{
    return Util::WorkGroup::FindPlaces(::Test::ReadProcFile("/proc/self/mountinfo"),
                                       ::Test::ReadProcFile("/proc/self/cgroup"));
}

// The process's group in the unified hierarchy.
std::string Version2GroupOf(pid_t pid)
{
    const std::string groups = ::Test::ReadProcFile("/proc/" + std::to_string(pid) + "/cgroup");
    const std::size_t at = groups.find("0::");
    return at == std::string::npos ? std::string() : groups.substr(at + 3, groups.find('\n', at) - at - 3);
}
} // namespace

TEST_P(WorkGroupPlaces, FindsTheAgentsOwnGroupInEachHierarchy)
{
    const PlacesRow row = GetParam();
    const Util::WorkGroup::Places places = Util::WorkGroup::FindPlaces(row.mountInfo, row.ownGroups);
    EXPECT_EQ(places.version2, row.version2);
    EXPECT_EQ(places.freezer, row.freezer);
}

INSTANTIATE_TEST_SUITE_P(Rows, WorkGroupPlaces, ::testing::ValuesIn(PlacesRows),
                         [](const ::testing::TestParamInfo<PlacesRow>& info) { return std::string(info.param.name); });

// Needs a writable cgroup v2 hierarchy, which many containers (and CI) do
// not give; there the stop's looks are the way, tested by the stop's rows.
class WorkGroupTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const Util::WorkGroup::Places outer = ProcessPlaces();
        if (outer.version2.empty() || ::access(outer.version2.c_str(), W_OK) != 0)
            GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
        group.emplace(outer.version2);
        if (!group->Joined())
            GTEST_SKIP() << "no group can be made and joined here";
    }

    std::optional<OwnGroup> group;
};

TEST_F(WorkGroupTest, OneEndTakesAllTheWorkAndLeavesADetachedStartAlone)
{
    const Util::WorkGroup::Places places = ProcessPlaces();
    // What a run of the agent killed with SIGKILL left: its group, a process in it.
    const std::string left = places.version2 + "/ovik-work-0123456789abcdef";
    if (::mkdir(left.c_str(), 0755) != 0)
        GTEST_SKIP() << "no group can be made here";
    const std::string leftMarker = Marker(2);
    const pid_t leftChild = ::fork();
    if (leftChild == 0)
    {
        ::setsid();
        if (FILE* procs = std::fopen((left + "/cgroup.procs").c_str(), "w"))
        {
            std::fputs("0", procs);
            std::fclose(procs);
        }
        ::execl("/bin/sh", "sh", "-c", ("exec " + leftMarker).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(::Test::WaitUntil([&] { return ::Test::ProcessesWith(leftMarker, true).size() == 1; }));

    ASSERT_EQ(Util::WorkGroup::Make(), Util::WorkGroup::Way::Version2);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(::Test::WaitUntil([&] { return ::waitpid(leftChild, nullptr, WNOHANG) == leftChild; }));

    const std::string forking = Marker(0);
    const std::string detached = Marker(1);
    ASSERT_TRUE(Util::Process::RunDetached("/bin/sh", {"-c", "exec " + detached}));
    // Ignores SIGTERM, forks on in a session of its own, and its parent has ended.
    Util::Process script(Util::Process::ShellCommand{"setsid sh -c \"trap '' TERM; while :; do (trap '' TERM; exec " +
                                                     forking + ") & sleep 0.01; done\" >/dev/null 2>&1 & exit 0"});
    ASSERT_TRUE(script.Succeeded());
    ASSERT_TRUE(::Test::WaitUntil([&] { return ::Test::ProcessesWith(forking, true).size() >= 5; }));
    ASSERT_TRUE(::Test::WaitUntil([&] { return ::Test::ProcessesWith(detached, true).size() == 1; }));
    const std::string own = Version2GroupOf(::getpid());
    const std::string work = Version2GroupOf(::Test::ProcessesWith(forking, true).front());
    ASSERT_EQ(work.rfind((own == "/" ? "" : own) + "/ovik-work-", 0), 0u) << work;
    for (const pid_t pid : ::Test::ProcessesWith(forking, true))
        EXPECT_EQ(Version2GroupOf(pid), work);
    EXPECT_EQ(Version2GroupOf(::Test::ProcessesWith(detached, true).front()), own);

    Util::WorkGroup::SignalEach(SIGTERM);
    EXPECT_TRUE(Util::WorkGroup::Populated());
    EXPECT_TRUE(Util::WorkGroup::KillAll(1000ms));
    EXPECT_FALSE(Util::WorkGroup::Populated());
    EXPECT_TRUE(::Test::WaitUntil([&] { return ::Test::ProcessesWith(forking).empty(); }, 3s))
        << ::Test::ProcessesWith(forking).size() << " processes of the script are left";
    EXPECT_EQ(::Test::ProcessesWith(detached, true).size(), 1u);
    for (const pid_t pid : ::Test::ProcessesWith(detached))
        ::Test::SignalOwnProcess(pid, SIGKILL);
    Util::WorkGroup::Remove();
    EXPECT_EQ(Util::WorkGroup::TheWay(), Util::WorkGroup::Way::Looks);
    EXPECT_FALSE(std::filesystem::exists(places.version2 + work.substr(own == "/" ? 0 : own.size())));
}

// Agents that start at the same moment beside each other, as the cases of a
// test run do, each clean up what looks left over while the others make
// their groups, and may hold the lock of one at that moment: each still gets
// a group of its own.
TEST_F(WorkGroupTest, AgentsStartingAtOnceEachGetAGroupOfTheirOwn)
{
    constexpr int Agents = 16;
    int start[2];
    int made[2];
    int end[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(made), 0);
    ASSERT_EQ(::pipe(end), 0);
    std::vector<pid_t> agents;
    for (int i = 0; i < Agents; ++i)
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(start[1]);
            ::close(end[1]);
            char byte = 0;
            if (::read(start[0], &byte, 1) < 0)
                ::_exit(1);
            const bool own = Util::WorkGroup::Make() == Util::WorkGroup::Way::Version2;
            if (::write(made[1], own ? "y" : "n", 1) != 1)
                ::_exit(1);
            // Each holds its group until all have made theirs.
            if (::read(end[0], &byte, 1) < 0)
                ::_exit(1);
            Util::WorkGroup::Remove();
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        agents.push_back(child);
    }
    for (const int descriptor : {start[0], made[1], end[0]})
        ::close(descriptor);
    ::close(start[1]);
    int own = 0;
    char result = 0;
    for (int i = 0; i < Agents && ::read(made[0], &result, 1) == 1; ++i)
        own += result == 'y' ? 1 : 0;
    ::close(made[0]);
    ::close(end[1]);
    for (const pid_t agent : agents)
        ::waitpid(agent, nullptr, 0);
    EXPECT_EQ(own, Agents);
}
