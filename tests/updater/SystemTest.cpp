#include "updater/System.h"

#include "tests/support/Sandbox.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Polls for a condition that a child process brings about; bounded, not timed.
template <typename Condition> bool Eventually(Condition condition)
{
    for (int i = 0; i < 500; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(UpdaterSpawn, PassesArgumentsVerbatimWithoutAShell)
{
    ::Test::TempDir dir;
    const fs::path script = dir / "record";
    ::Test::WriteAll(
        script,
        "#!/bin/sh\nout=$1; shift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out\"\nexit 7\n");
    chmod(script.c_str(), 0755);
    const fs::path out = dir / "args";
    const std::string hostile = "$(touch " + (dir / "pwned").string() + ")";

    int status = Updater::SpawnAndWait({script.string(), out.string(), "two words", hostile, ";", "*"});

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(::Test::ReadAll(out), "two words\n" + hostile + "\n;\n*\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(UpdaterSpawn, FindsNamesOnlyInTheFixedSearchPath)
{
    ::Test::TempDir dir;
    ::Test::WriteAll(dir / "tool", "#!/bin/sh\nexit 0\n");
    chmod((dir / "tool").c_str(), 0755);
    ::Test::WriteAll(dir / "plain", "not executable");
    const std::vector<std::string> search = {(dir / "missing").string(), dir.Path().string()};

    EXPECT_EQ(Updater::ResolveCommand("tool", search), (dir / "tool").string());
    EXPECT_EQ(Updater::ResolveCommand("plain", search), "");
    EXPECT_EQ(Updater::ResolveCommand("/abs/path", search), "/abs/path");
    EXPECT_EQ(Updater::ResolveCommand("", search), "");

    EXPECT_EQ(Updater::SpawnAndWait({"true"}), 0);
    EXPECT_EQ(Updater::SpawnAndWait({"ovik-no-such-command"}), 127 << 8);
    EXPECT_EQ(Updater::SpawnAndWait({(dir / "missing/tool").string()}), 127 << 8);
    EXPECT_EQ(Updater::SpawnAndWait({}), 127 << 8);
}

TEST(UpdaterSpawn, CommandsGetDefaultSignalHandling)
{
    // The daemon's thread that started us may have ignored or blocked signals.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &oldMask);

    int terminated = Updater::SpawnAndWait({"/bin/sh", "-c", "kill -TERM $$; exit 0"});
    int interrupted = Updater::SpawnAndWait({"/bin/sh", "-c", "kill -USR1 $$; exit 0"});

    sigaction(SIGTERM, &old, nullptr);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_TRUE(WIFSIGNALED(terminated)) << terminated;
    EXPECT_EQ(WTERMSIG(terminated), SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(interrupted)) << interrupted;
    EXPECT_EQ(WTERMSIG(interrupted), SIGUSR1);
}

pid_t StartSleeper()
{
    pid_t pid = fork();
    if (pid == 0)
    {
        for (;;)
            pause();
    }
    return pid;
}

TEST(UpdaterDaemonProcess, SeesTheEndEvenOfAnUnreapedProcess)
{
    pid_t pid = StartSleeper();
    ASSERT_GT(pid, 0);
    Updater::DaemonProcess daemon(pid);
    EXPECT_FALSE(daemon.Ended());

    // The daemon's parent may not reap it at once; a zombie has still ended.
    kill(pid, SIGTERM);
    EXPECT_TRUE(Eventually([&] { return daemon.Ended(); }));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(daemon.Ended());
}

TEST(UpdaterDaemonProcess, KillSendsSigkillToThatProcess)
{
    pid_t pid = StartSleeper();
    ASSERT_GT(pid, 0);
    Updater::DaemonProcess daemon(pid);
    daemon.Kill();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(UpdaterDaemonProcess, AProcessGoneBeforehandCountsAsEnded)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    Updater::DaemonProcess daemon(pid);
    EXPECT_TRUE(daemon.Ended());
    daemon.Kill(); // must not reach whatever reuses the number
}

// Runs Daemonize in a child; the detached process reports what it became.
int DaemonizeInChild(const std::string& folder, const fs::path& report)
{
    pid_t first = fork();
    if (first == 0)
    {
        Updater::Daemonize(folder, [](int, const std::string&) {});
        char cwd[4096] = {};
        bool ok = getcwd(cwd, sizeof cwd) != nullptr;
        mode_t mask = umask(0);
        std::string text = std::string(ok ? cwd : "?") + " " + std::to_string(getsid(0) == getpid()) + " " +
                           std::to_string(mask) + " " + std::to_string(fcntl(0, F_GETFD) == 0);
        ::Test::WriteAll(report.string() + ".tmp", text);
        rename((report.string() + ".tmp").c_str(), report.c_str());
        _exit(0);
    }
    int status = 0;
    waitpid(first, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UpdaterDaemonize, TheFirstProcessSucceedsOnlyOnceTheChildIsDetached)
{
    ::Test::TempDir dir;
    const fs::path report = dir / "report";
    EXPECT_EQ(DaemonizeInChild(dir.Path().string(), report), 0);
    ASSERT_TRUE(Eventually([&] { return fs::exists(report); }));
    EXPECT_EQ(::Test::ReadAll(report), dir.Path().string() + " 1 18 1");

    const fs::path never = dir / "never";
    EXPECT_EQ(DaemonizeInChild((dir / "missing").string(), never), 1);
    EXPECT_FALSE(fs::exists(never));
}
} // namespace
