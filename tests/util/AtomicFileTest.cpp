#include "util/AtomicFile.h"

#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

namespace
{
std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

mode_t Mode(const fs::path& path)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}
} // namespace

TEST(AtomicFileTest, ReplacesTheFileWithTheGivenModeAndLeavesNothingBeside)
{
    ::Test::TempDir tmp;
    const fs::path target = tmp / "config.xml";
    // The daemon runs with umask 0: the mode must not depend on it.
    const mode_t old = ::umask(0);
    for (mode_t mode : {mode_t{0600}, mode_t{0644}})
    {
        SCOPED_TRACE(mode);
        std::string error;
        ASSERT_TRUE(Util::ReplaceFile(target, "content " + std::to_string(mode), mode, error)) << error;
        EXPECT_EQ(::Test::ReadAll(target), "content " + std::to_string(mode));
        EXPECT_EQ(Mode(target), mode);
        EXPECT_THAT(Names(tmp.Path()), UnorderedElementsAre("config.xml"));
    }
    ::umask(old);
}

TEST(AtomicFileTest, AFailedReplacementKeepsTheOldFileAndRemovesItsTemporaryFile)
{
    OVIK_REQUIRE_SANDBOX();
    ::Test::TempDir tmp;
    ::Test::TinyTmpfs small(tmp / "small", 65536);
    const fs::path target = small.Path() / "config.xml";
    ::Test::WriteAll(target, "old");

    std::string error;
    EXPECT_FALSE(Util::ReplaceFile(target, std::string(1 << 20, 'x'), 0600, error));
    EXPECT_THAT(error, HasSubstr("No space left on device"));
    EXPECT_EQ(::Test::ReadAll(target), "old");
    EXPECT_THAT(Names(small.Path()), UnorderedElementsAre("config.xml"));

    EXPECT_FALSE(Util::ReplaceFile(tmp / "missing" / "config.xml", "x", 0600, error));
    EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

TEST(AtomicFileTest, AnUncommittedFileChangesNothing)
{
    ::Test::TempDir tmp;
    const fs::path target = tmp / "file";
    ::Test::WriteAll(target, "old");
    {
        Util::AtomicFile file(target, 0600);
        ASSERT_TRUE(file.IsOpen());
        EXPECT_TRUE(file.Write("new"));
    }
    EXPECT_EQ(::Test::ReadAll(target), "old");
    EXPECT_THAT(Names(tmp.Path()), UnorderedElementsAre("file"));
}

TEST(AtomicFileTest, LeftoversOfAKilledReplacementAreRemovedAndNothingElse)
{
    ::Test::TempDir tmp;
    const fs::path target = tmp / "config.xml";
    ::Test::WriteAll(target, "current");
    // What mkostemp makes for this file, twice, as a kill would leave them.
    for (const char* name : {".config.xml.new-a1B2c3", ".config.xml.new-ZZZZZZ"})
        ::Test::WriteAll(tmp / name, "half");
    // Look-alikes that are not ours to remove.
    const std::vector<std::string> others = {
        ".config.xml.new-abc", ".config.xml.new-abcdefg", ".config.xml.new-ab-cde",
        ".config.xml.backup",  ".other.xml.new-a1B2c3",   "config.xml.new-a1B2c3",
        ".config.xml"};
    for (const std::string& name : others)
        ::Test::WriteAll(tmp / name, "keep");
    fs::create_directory(tmp / ".config.xml.new-folder");
    fs::create_symlink(target, tmp / ".config.xml.new-L1nk00");

    EXPECT_EQ(Util::RemoveReplacementLeftovers(target), 2u);
    std::vector<std::string> kept = others;
    kept.insert(kept.end(), {"config.xml", ".config.xml.new-folder", ".config.xml.new-L1nk00"});
    EXPECT_THAT(Names(tmp.Path()), testing::UnorderedElementsAreArray(kept));
    EXPECT_EQ(::Test::ReadAll(target), "current");
    EXPECT_EQ(Util::RemoveReplacementLeftovers(tmp / "missing" / "config.xml"), 0u);
}

// Earlier versions named their temporary files ".<name>.XXXXXX" (mode 0600):
// only those go, never a chosen name, another mode or today's files.
TEST(AtomicFileTest, LeftoversOfEarlierVersionsAreRemovedAndNothingElse)
{
    ::Test::TempDir tmp;
    const fs::path target = tmp / "config.xml";
    ::Test::WriteAll(target, "current");
    struct Case
    {
        std::string name;
        mode_t mode;
        bool removed;
    };
    const std::vector<Case> cases = {
        {".config.xml.aB3xQ9", 0600, true},
        {".config.xml.Z00000", 0600, true},
        {".config.xml.backup", 0600, false}, // lower-case letters only: a chosen name
        {".config.xml.aB3xQ9x", 0600, false},
        {".config.xml.aB3xQ", 0600, false},
        {".config.xml.aB-xQ9", 0600, false},
        {".config.xml.Q9aB3x", 0644, false},
        {".config.xml.Q9aB3y", 0400, false},
        {".other.xml.aB3xQ9", 0600, false},
        {"config.xml.aB3xQ9", 0600, false},
        {".config.xml.new-a1B2c3", 0600, false}, // today's: the other sweep's
    };
    for (const Case& c : cases)
    {
        ::Test::WriteAll(tmp / c.name, "<config/>");
        ASSERT_EQ(::chmod((tmp / c.name).c_str(), c.mode), 0);
    }
    fs::create_directory(tmp / ".config.xml.F0lder");
    fs::create_symlink(target, tmp / ".config.xml.L1nk00");

    EXPECT_EQ(Util::RemoveEarlierReplacementLeftovers(target), 2u);
    std::vector<std::string> kept = {"config.xml", ".config.xml.F0lder", ".config.xml.L1nk00"};
    for (const Case& c : cases)
        if (!c.removed)
            kept.push_back(c.name);
    EXPECT_THAT(Names(tmp.Path()), testing::UnorderedElementsAreArray(kept));
    EXPECT_EQ(::Test::ReadAll(target), "current");
}
