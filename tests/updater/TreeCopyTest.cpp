#include "updater/TreeCopy.h"

#include "tests/support/Sandbox.h"
#include "tests/updater/FakeActions.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
class TreeCopy : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        paths.stagingDir = (dir / "staging").string();
        paths.destinationRoot = (dir / "root").string();
        paths.systemdRuntimeDir = (dir / "run/systemd/system").string();
        fs::create_directories(paths.stagingDir);
        fs::create_directories(paths.destinationRoot);
    }

    fs::path Staged(const std::string& relative) const { return fs::path(paths.stagingDir) / relative; }
    fs::path Installed(const std::string& relative) const
    {
        return fs::path(paths.destinationRoot) / relative;
    }

    void Stage(const std::string& relative, const std::string& content, mode_t mode = 0644)
    {
        fs::create_directories(Staged(relative).parent_path());
        ::Test::WriteAll(Staged(relative), content);
        chmod(Staged(relative).c_str(), mode);
    }

    void Install(const std::string& relative, const std::string& content)
    {
        fs::create_directories(Installed(relative).parent_path());
        ::Test::WriteAll(Installed(relative), content);
    }

    static mode_t ModeOf(const fs::path& path)
    {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // Temporary files of the copy that were left behind.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(paths.destinationRoot))
        {
            if (entry.path().filename().string().rfind(".ovik-update.", 0) == 0)
                found.push_back(entry.path().string());
        }
        return found;
    }

    int Copy() { return Updater::CopyTree(paths, fake.Make()); }

    ::Test::TempDir dir;
    Updater::Paths paths;
    ::Test::FakeActions fake;
};

TEST_F(TreeCopy, CopiesFilesFoldersAndLinksWithoutFollowingLinks)
{
    const std::string big(200000, 'x');
    Stage("usr/sbin/ovik", "new daemon", 0755);
    Stage("etc/ovik/defaults.conf", "secret=1", 0640);
    Stage("usr/lib/ovik/libx.so.1.2", big, 0644);
    Stage("usr/lupdate.tar.gz", "nested, so copied");
    Stage("lupdate.tar.gz", "the package itself");
    fs::create_symlink("libx.so.1.2", Staged("usr/lib/ovik/libx.so.1"));
    fs::create_symlink("/nonexistent/target", Staged("usr/lib/ovik/dangling"));
    fs::create_symlink("loopB", Staged("usr/lib/ovik/loopA"));
    fs::create_symlink("loopA", Staged("usr/lib/ovik/loopB"));
    fs::create_directories(dir / "elsewhere");
    ::Test::WriteAll(dir / "elsewhere/private", "must not be copied");
    fs::create_symlink(dir / "elsewhere", Staged("usr/lib/ovik/outside"));
    ASSERT_EQ(mkfifo(Staged("usr/lib/ovik/pipe").c_str(), 0600), 0);
    Install("usr/sbin/ovik", "old daemon");
    chmod(Installed("usr/sbin/ovik").c_str(), 0700);

    ASSERT_EQ(Copy(), Updater::kCopyOk);

    EXPECT_EQ(::Test::ReadAll(Installed("usr/sbin/ovik")), "new daemon");
    EXPECT_EQ(ModeOf(Installed("usr/sbin/ovik")), 0755u);
    EXPECT_EQ(::Test::ReadAll(Installed("etc/ovik/defaults.conf")), "secret=1");
    EXPECT_EQ(ModeOf(Installed("etc/ovik/defaults.conf")), 0640u);
    EXPECT_EQ(::Test::ReadAll(Installed("usr/lib/ovik/libx.so.1.2")), big);
    EXPECT_EQ(::Test::ReadAll(Installed("usr/lupdate.tar.gz")), "nested, so copied");
    EXPECT_FALSE(fs::exists(Installed("lupdate.tar.gz")));
    // New folders get exactly 0770; existing ones keep their mode.
    for (const char* folder : {"etc", "etc/ovik", "usr/lib", "usr/lib/ovik"})
        EXPECT_EQ(ModeOf(Installed(folder)), 0770u) << folder;
    EXPECT_TRUE(fake.Logged("Create directory " + Staged("etc/ovik").string()));
    // Links arrive as the same links, whatever they point at.
    const std::vector<std::pair<const char*, fs::path>> links = {
        {"usr/lib/ovik/libx.so.1", "libx.so.1.2"},
        {"usr/lib/ovik/dangling", "/nonexistent/target"},
        {"usr/lib/ovik/loopA", "loopB"},
        {"usr/lib/ovik/loopB", "loopA"},
        {"usr/lib/ovik/outside", dir / "elsewhere"},
    };
    for (const auto& [link, target] : links)
    {
        ASSERT_TRUE(fs::is_symlink(Installed(link))) << link;
        EXPECT_EQ(fs::read_symlink(Installed(link)), target) << link;
    }
    EXPECT_FALSE(fs::exists(Installed("usr/lib/ovik/pipe")));
    EXPECT_EQ(::Test::ReadAll(dir / "elsewhere/private"), "must not be copied");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), fs::directory_iterator()), 1);
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(TreeCopy, FollowsAFolderLinkOnTheDestinationSide)
{
    // Merged-/usr systems: /lib is a link to usr/lib.
    fs::create_directories(Installed("usr/lib"));
    fs::create_directory_symlink("usr/lib", Installed("lib"));
    Stage("lib/ovik/module.so", "module");
    ASSERT_EQ(Copy(), Updater::kCopyOk);
    EXPECT_TRUE(fs::is_symlink(Installed("lib")));
    EXPECT_EQ(::Test::ReadAll(Installed("usr/lib/ovik/module.so")), "module");
}

TEST_F(TreeCopy, SkipsUnitFilesOnlyWithoutSystemd)
{
    Stage("etc/systemd/system/ovik.service", "[Service]\n");
    Stage("etc/ovik/a.conf", "a");
    ASSERT_EQ(Copy(), Updater::kCopyOk);
    EXPECT_FALSE(fs::exists(Installed("etc/systemd/system/ovik.service")));
    EXPECT_TRUE(fs::exists(Installed("etc/ovik/a.conf")));
    EXPECT_TRUE(fake.Logged("Systemd not installed. Skiping the " + Staged("etc/systemd/system").string() +
                            " folder"));

    fs::create_directories(paths.systemdRuntimeDir);
    ASSERT_EQ(Copy(), Updater::kCopyOk);
    EXPECT_TRUE(fs::exists(Installed("etc/systemd/system/ovik.service")));
}

TEST_F(TreeCopy, AFailureLeavesEveryInstalledFileAsItWas)
{
    // Whatever the listing order, the other staged file must not have replaced
    // the installed one when the copy fails.
    Stage("usr/sbin/ovik", "new daemon", 0755);
    Install("usr/sbin/ovik", "old daemon");
    Stage("opt/ovik/new/deep/file", "x");

    struct Case
    {
        const char* name;
        const char* staged;
        const char* installedFile; // a file placed where the copy needs something else
        bool installedIsFolder;
        int expected;
    };
    const std::vector<Case> cases = {
        {"file where a folder is expected", "etc/ovik/a.conf", "etc/ovik", false, Updater::kCopyNotAFolder},
        {"folder where a file is expected", "etc/ovik.conf", "etc/ovik.conf", true,
         Updater::kCopyDestinationNotWritten},
        {"link into a file", "var/lib/x", "var", false, Updater::kCopyNotAFolder},
    };
    for (const auto& c : cases)
    {
        fs::remove_all(Staged("etc"));
        fs::remove_all(Staged("var"));
        fs::remove_all(Installed("etc"));
        fs::remove_all(Installed("var"));
        fs::remove_all(Installed("opt"));
        Stage(c.staged, "new");
        if (c.installedIsFolder)
            fs::create_directories(Installed(c.installedFile));
        else
            Install(c.installedFile, "installed");
        fake = ::Test::FakeActions();

        EXPECT_EQ(Copy(), c.expected) << c.name;
        EXPECT_EQ(::Test::ReadAll(Installed("usr/sbin/ovik")), "old daemon") << c.name;
        EXPECT_EQ(ModeOf(Installed("usr/sbin/ovik")) & 0111, 0u) << c.name;
        EXPECT_TRUE(Leftovers().empty()) << c.name;
        // Folders made for the abandoned copy are gone again.
        EXPECT_FALSE(fs::exists(Installed("opt"))) << c.name;
        EXPECT_FALSE(fake.Messages(LOG_ERR).empty()) << c.name;
    }
}

// A small, private file system for the destination: the mount lives in this
// test process's own mount namespace and vanishes with it.
class TreeCopyOnSmallDisk : public TreeCopy
{
  protected:
    void SetUp() override
    {
        TreeCopy::SetUp();
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        ASSERT_EQ(mount("tmpfs", paths.destinationRoot.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
        mounted = true;
        Install("usr/sbin/ovik", "old daemon");
        Install("usr/lib/ovik/libx.so", "old library");
    }

    void TearDown() override
    {
        if (mounted)
            umount2(paths.destinationRoot.c_str(), MNT_DETACH);
    }

    bool mounted = false;
};

// Mounts made in this test process's own mount namespace vanish with it.
class TreeCopyWithMounts : public TreeCopy
{
  protected:
    void SetUp() override
    {
        TreeCopy::SetUp();
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    }
};

// A file that is a mount point cannot be renamed over: the copy fails in the
// middle of its renames, after others have replaced their files.
TEST_F(TreeCopyWithMounts, ARenameFailingHalfWayPutsBackWhatWasReplaced)
{
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i)
    {
        names.push_back("usr/lib/ovik/lib" + std::to_string(i) + ".so");
        Install(names.back(), "old " + std::to_string(i));
        Stage(names.back(), "new " + std::to_string(i));
    }
    Stage("usr/lib/ovik/added.so", "added");
    Stage("usr/share/ovik/added.txt", "added");
    Install("usr/sbin/ovik", "old daemon");
    Stage("usr/sbin/ovik", "new daemon");
    const fs::path pinned = Installed(names[5]);
    ::Test::WriteAll(dir / "pin", "old 5");
    ASSERT_EQ(mount((dir / "pin").c_str(), pinned.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    EXPECT_EQ(Copy(), Updater::kCopyDestinationNotWritten);
    umount2(pinned.c_str(), MNT_DETACH);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(::Test::ReadAll(Installed(names[i])), "old " + std::to_string(i)) << names[i];
    EXPECT_EQ(::Test::ReadAll(Installed("usr/sbin/ovik")), "old daemon");
    EXPECT_FALSE(fs::exists(Installed("usr/lib/ovik/added.so")));
    EXPECT_FALSE(fs::exists(Installed("usr/share/ovik")));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_FALSE(fake.Messages(LOG_ERR).empty());
}

TEST_F(TreeCopyOnSmallDisk, AFullOrReadOnlyDiskReplacesNothing)
{
    for (bool readOnly : {false, true})
    {
        fs::remove_all(paths.stagingDir);
        Stage("usr/sbin/ovik", "new daemon");
        Stage("usr/lib/ovik/libx.so", std::string(256 * 1024, 'x'));
        if (readOnly)
        {
            Stage("usr/lib/ovik/libx.so", "fits");
            ASSERT_EQ(mount(nullptr, paths.destinationRoot.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                      0);
        }
        fake = ::Test::FakeActions();

        EXPECT_EQ(Copy(), Updater::kCopyDestinationNotWritten) << readOnly;
        EXPECT_EQ(::Test::ReadAll(Installed("usr/sbin/ovik")), "old daemon") << readOnly;
        EXPECT_EQ(::Test::ReadAll(Installed("usr/lib/ovik/libx.so")), "old library") << readOnly;
        EXPECT_TRUE(Leftovers().empty()) << readOnly;
    }
}
} // namespace
