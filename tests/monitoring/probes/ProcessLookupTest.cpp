#include "monitoring/probes/ProcessLookup.h"

#include "tests/support/Sandbox.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

namespace
{
namespace fs = std::filesystem;

// Children that rename themselves (the kernel's short name) and wait to be
// killed; the constructor returns once every child carries its name.
class NamedChildren
{
  public:
    NamedChildren(const std::string& name, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            int ready[2];
            if (pipe(ready) != 0)
                return;
            const pid_t pid = fork();
            if (pid == 0)
            {
                prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
                const char byte = 1;
                (void)!write(ready[1], &byte, 1);
                for (;;)
                    pause();
            }
            close(ready[1]);
            char byte = 0;
            if (pid > 0 && read(ready[0], &byte, 1) == 1)
                m_pids.push_back(pid);
            close(ready[0]);
        }
    }
    ~NamedChildren()
    {
        for (const pid_t pid : m_pids)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    const std::vector<std::int32_t>& Pids() const { return m_pids; }

  private:
    std::vector<std::int32_t> m_pids;
};

// A name no other process of this machine carries, also under ctest -j.
std::string UniqueName(const std::string& prefix)
{
    return (prefix + std::to_string(getpid())).substr(0, 15);
}

void AddProcess(const fs::path& root, const std::string& entry, const std::optional<std::string>& comm)
{
    fs::create_directories(root / entry);
    if (comm)
        ::Test::WriteAll(root / entry / "comm", *comm);
}
} // namespace

TEST(ProcessLookup, AllDigits)
{
    const struct
    {
        const char* text;
        bool digits;
    } cases[] = {
        {"", true},    {"123", true}, {"0", true},   {"12a", false}, {".", false},
        {"..", false}, {" 1", false}, {"-1", false}, {"1 ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_all_digits(c.text), c.digits) << '"' << c.text << '"';
}

TEST(ProcessLookup, FindsEveryRunningProcessOfTheName)
{
    const std::string name = UniqueName("ovkpl");
    NamedChildren children(name, 3);
    ASSERT_EQ(children.Pids().size(), 3u);

    const auto pids = find_pids_by_name(name);
    ASSERT_TRUE(pids);
    EXPECT_THAT(*pids, UnorderedElementsAreArray(children.Pids()));

    const auto none = find_pids_by_name(UniqueName("ovkno"));
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
}

// The kernel keeps 15 bytes of a name: only that form finds the process.
TEST(ProcessLookup, LongNamesMatchOnlyInTheirKernelForm)
{
    const std::string name = "ovklongname" + std::to_string(getpid()) + "-with-tail";
    NamedChildren children(name, 1);
    ASSERT_EQ(children.Pids().size(), 1u);

    EXPECT_THAT(find_pids_by_name(name).value(), IsEmpty());
    EXPECT_THAT(find_pids_by_name(name.substr(0, 15)).value(), ElementsAre(children.Pids()[0]));
}

TEST(ProcessLookup, ReadsTheFirstWordOfEachProcessFolder)
{
    ::Test::TempDir proc;
    AddProcess(proc.Path(), "12", "worker\n");
    AddProcess(proc.Path(), "13", "worker\n");
    AddProcess(proc.Path(), "14", "workers\n");
    AddProcess(proc.Path(), "15", "  worker job\n"); // first word only, leading blanks skipped
    AddProcess(proc.Path(), "16", std::nullopt);     // gone between listing and reading
    AddProcess(proc.Path(), "self", "worker\n");     // not a process folder
    AddProcess(proc.Path(), "17x", "worker\n");
    AddProcess(proc.Path(), "18", "");
    AddProcess(proc.Path(), "99999999999", "worker\n"); // no process identifier fits this
    // A comm file far beyond the kernel's size reads only its bounded start.
    AddProcess(proc.Path(), "19", std::string(100000, 'w'));

    const auto pids = find_pids_by_name("worker", proc.Path().string() + "/");
    ASSERT_TRUE(pids);
    EXPECT_THAT(*pids, UnorderedElementsAreArray({12, 13, 15}));

    EXPECT_THAT(find_pids_by_name("job", proc.Path().string()).value(), IsEmpty());
    EXPECT_THAT(find_pids_by_name("", proc.Path().string()).value(), ElementsAre(18));
}

TEST(ProcessLookup, ManyMatchesAreAllReturned)
{
    ::Test::TempDir proc;
    std::vector<std::int32_t> expected;
    for (int pid = 100; pid < 140; ++pid)
    {
        AddProcess(proc.Path(), std::to_string(pid), "sshd\n");
        expected.push_back(pid);
    }
    EXPECT_THAT(find_pids_by_name("sshd", proc.Path().string()).value(), UnorderedElementsAreArray(expected));
}

TEST(ProcessLookup, AnUnreadableProcessFolderGivesNoList)
{
    ::Test::TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(find_pids_by_name("sshd", (dir / "missing").string()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("Fail: "));
}
