#include "config/DeviceIdentity.h"

#include "tests/config/ConfigTestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
ConfigTest::FileSystemFactory factory;

// Runs body in a child process and returns its exit status.
int InChild(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeviceIdentity, FirstStartCreatesTheFilesInVarOvik)
{
    OVIK_REQUIRE_SANDBOX();
    ::umask(022);
    DeviceIdentity identity(factory);
    EXPECT_FALSE(identity.ReadVersion());
    ASSERT_TRUE(identity.WriteVersion());
    EXPECT_EQ(::Test::ReadAll("/var/ovik/ovik.ver2"), "2025011521");
    EXPECT_EQ(identity.ReadVersion(), "2025011521");

    ASSERT_TRUE(identity.Lock());
    struct stat status
    {
    };
    ASSERT_EQ(::stat("/var/ovik/ovik.id", &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_EQ(identity.ReadDeviceId(), "");

    ASSERT_TRUE(identity.GenerateDeviceId());
    std::string content = ::Test::ReadAll("/var/ovik/ovik.id");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(content, match,
                         std::regex("# DO NOT CHANGE THIS! Device ID\n([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                    "[0-9A-F]{4}-[0-9A-F]{12})")))
        << content;
    EXPECT_EQ(identity.ReadDeviceId(), match[1].str());
    identity.Unlock();
}

TEST(DeviceIdentity, ReadsTheFirstValueLine)
{
    ::Test::TempDir dir;
    DeviceIdentity identity(factory, dir.Path());
    struct Case
    {
        const char* content;
        const char* id;
    } cases[] = {
        {"# DO NOT CHANGE THIS! Device ID\nABC-123", "ABC-123"},
        {"\n\n# one\n  # two\n\t  ABC-123  \r\nsecond", "ABC-123"},
        {"ID#with-hash\n", "ID#with-hash"},
        {"# only comments\n\n   \n", ""},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        ::Test::WriteAll(dir / "ovik.id", c.content);
        EXPECT_EQ(identity.ReadDeviceId(), c.id) << c.content;
    }
    std::filesystem::remove(dir / "ovik.id");
    EXPECT_EQ(identity.ReadDeviceId(), "");
}

TEST(DeviceIdentity, WritersCreateAMissingFolder)
{
    ::Test::TempDir dir;
    DeviceIdentity identity(factory, dir / "a" / "b");
    ASSERT_TRUE(identity.WriteVersion());
    EXPECT_EQ(identity.ReadVersion(), "2025011521");
    ASSERT_TRUE(identity.GenerateDeviceId());
    EXPECT_EQ(identity.ReadDeviceId().size(), 36u);

    identity.RemoveAll();
    EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "a" / "b"));
}

TEST(DeviceIdentity, SecondProcessCannotTakeTheLock)
{
    OVIK_REQUIRE_SANDBOX();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    if (holder == 0)
    {
        DeviceIdentity identity(factory);
        char byte = identity.Lock() ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');

    DeviceIdentity identity(factory);
    EXPECT_FALSE(identity.Lock());
    int error = errno;
    EXPECT_EQ(error, EWOULDBLOCK);
    EXPECT_EQ(identity.LockFailureText(error),
              "Error acquiring unique lock. Another process may use the file. Code: " +
                  std::to_string(EWOULDBLOCK) + ", " + std::strerror(EWOULDBLOCK));

    (void)!::write(release[1], "x", 1);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(identity.Lock());
    identity.Unlock();
}

// The lock descriptor is close-on-exec, so a program the daemon started does
// not keep the lock after the daemon is gone.
TEST(DeviceIdentity, ChildProgramDoesNotKeepTheLock)
{
    OVIK_REQUIRE_SANDBOX();
    int pidPipe[2];
    ASSERT_EQ(::pipe(pidPipe), 0);
    int status = InChild(
        [&]
        {
            DeviceIdentity identity(factory);
            if (!identity.Lock())
                return 2;
            pid_t child = 0;
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
            if (::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0)
                return 3;
            (void)!::write(pidPipe[1], &child, sizeof child);
            return 0;
        });
    ASSERT_EQ(status, 0);
    pid_t sleeper = 0;
    ASSERT_EQ(::read(pidPipe[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    EXPECT_EQ(::kill(sleeper, 0), 0); // still running

    DeviceIdentity identity(factory);
    EXPECT_TRUE(identity.Lock());
    identity.Unlock();
    ::kill(sleeper, SIGKILL);
}

// After the daemon closed its standard descriptors the lock may sit on 0.
TEST(DeviceIdentity, UnlockReleasesALockOnDescriptorZero)
{
    ::Test::TempDir dir;
    int status = InChild(
        [&]
        {
            ::close(0);
            DeviceIdentity first(factory, dir.Path());
            DeviceIdentity second(factory, dir.Path());
            if (!first.Lock())
                return 2;
            if (::fcntl(0, F_GETFD) < 0)
                return 3; // the lock is not on descriptor 0 after all
            if (second.Lock())
                return 4;
            first.Unlock();
            if (!second.Lock())
                return 5;
            second.Unlock();
            return 0;
        });
    EXPECT_EQ(status, 0);
}

std::size_t OpenDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Every failed update releases the lock and takes it again: neither that nor
// a refused lock may leave a descriptor behind.
TEST(DeviceIdentity, LockAndUnlockLeaveNoDescriptorOpen)
{
    ::Test::TempDir dir;
    DeviceIdentity identity(factory, dir.Path());
    DeviceIdentity other(factory, dir.Path());
    const std::size_t before = OpenDescriptors();
    for (int cycle = 0; cycle < 5; ++cycle)
    {
        ASSERT_TRUE(identity.Lock());
        const bool taken = other.Lock();
        const int error = errno;
        EXPECT_FALSE(taken);
        EXPECT_EQ(error, EWOULDBLOCK);
        // Locking again replaces the held descriptor instead of adding one.
        ASSERT_TRUE(identity.Lock());
        EXPECT_EQ(OpenDescriptors(), before + 1);
        identity.Unlock();
        EXPECT_EQ(OpenDescriptors(), before);
    }
    ASSERT_TRUE(other.Lock());
    other.Unlock();
    EXPECT_EQ(OpenDescriptors(), before);
}
} // namespace
