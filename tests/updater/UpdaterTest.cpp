#include "updater/Updater.h"

#include "tests/support/Sandbox.h"
#include "tests/updater/FakeActions.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>

namespace fs = std::filesystem;

namespace
{
struct ArgumentCase
{
    std::vector<const char*> argv;
    int expected;
    pid_t pid;
};

TEST(UpdaterArguments, AcceptsOnlyAProgramPathAndAPlausibleDaemonPid)
{
    const pid_t own = 4321;
    const std::vector<ArgumentCase> cases = {
        {{"ovik-update", "/usr/sbin/ovik", "1234"}, 0, 1234},
        {{"ovik-update", "/usr/sbin/ovik"}, Updater::kExitWrongArgumentCount, 0},
        {{"ovik-update", "/usr/sbin/ovik", "1234", "extra"}, Updater::kExitWrongArgumentCount, 0},
        {{"ovik-update"}, Updater::kExitWrongArgumentCount, 0},
        {{"ovik-update", "/usr/sbin/ovik", "12a"}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", ""}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", "0"}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", "1"}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", "-1"}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", "+77"}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", " 77"}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", "4321"}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", "2147483648"}, Updater::kExitBadProcessId, 0},
        {{"ovik-update", "/usr/sbin/ovik", "99999999999999999999999"}, Updater::kExitBadProcessId, 0},
    };
    for (const auto& c : cases)
    {
        Updater::Arguments parsed;
        int result = Updater::ParseArguments(static_cast<int>(c.argv.size()), c.argv.data(), own, parsed);
        std::string shown = c.argv.size() > 2 ? c.argv[2] : "(count " + std::to_string(c.argv.size()) + ")";
        EXPECT_EQ(result, c.expected) << shown;
        if (c.expected == 0)
        {
            EXPECT_EQ(parsed.daemonPid, c.pid);
            EXPECT_EQ(parsed.programPath, "/usr/sbin/ovik");
        }
    }
}

struct WaitCase
{
    const char* name;
    int endsAfterSleeps;
    bool killWorks;
    bool expectEnded;
    int expectSleeps;
    bool expectKill;
};

TEST(UpdaterWait, ProbesOncePerSecondThenKillsOnlyAfterTheTenthWait)
{
    const std::vector<WaitCase> cases = {
        {"already gone", 0, true, true, 0, false},           {"ends after 4 s", 4, true, true, 4, false},
        {"ends at the last probe", 9, true, true, 9, false}, {"needs SIGKILL", 1000, true, true, 10, true},
        {"survives SIGKILL", 1000, false, false, 20, true},
    };
    for (const auto& c : cases)
    {
        ::Test::FakeActions fake;
        fake.daemonEndsAfterSleeps = c.endsAfterSleeps;
        fake.killWorks = c.killWorks;
        EXPECT_EQ(Updater::WaitForDaemonToEnd(fake.Make()), c.expectEnded) << c.name;
        EXPECT_EQ(fake.sleptSeconds, c.expectSleeps) << c.name;
        EXPECT_EQ(fake.killed, c.expectKill) << c.name;
        if (c.expectKill)
        {
            // SIGKILL only after ten full waits.
            auto kill = std::find(fake.events.begin(), fake.events.end(), "kill");
            EXPECT_EQ(std::count(fake.events.begin(), kill, "sleep"), 10) << c.name;
        }
    }
}

class UpdaterRun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        paths.stagingDir = (dir / "staging").string();
        paths.destinationRoot = (dir / "root").string();
        paths.systemdRuntimeDir = (dir / "run/systemd/system").string();
        paths.daemonUnitFile = paths.destinationRoot + "/etc/systemd/system/ovik.service";
        paths.watcherUnitFile = paths.destinationRoot + "/etc/systemd/system/ovik-watcher.service";
        fs::create_directories(dir / "root");
        Stage("usr/sbin/ovik", "new daemon");
        Stage("etc/systemd/system/ovik.service", "[Service]\nExecStart=/usr/sbin/ovik\n");
        Stage("lupdate.tar.gz", "package");
    }

    void Stage(const std::string& relative, const std::string& content)
    {
        fs::path path = fs::path(paths.stagingDir) / relative;
        fs::create_directories(path.parent_path());
        ::Test::WriteAll(path, content);
    }

    void WithSystemd()
    {
        fs::create_directories(paths.systemdRuntimeDir);
        fs::create_directories(fs::path(paths.daemonUnitFile).parent_path());
    }

    size_t IndexOf(const std::string& event) const
    {
        auto it = std::find(fake.events.begin(), fake.events.end(), event);
        EXPECT_NE(it, fake.events.end()) << event;
        return static_cast<size_t>(it - fake.events.begin());
    }

    ::Test::TempDir dir;
    Updater::Paths paths;
    ::Test::FakeActions fake;
    const std::string program = "/usr/sbin/ovik";
};

TEST_F(UpdaterRun, SystemdBranchPatchesStopsWaitsCopiesAndRestarts)
{
    WithSystemd();
    // systemctl stop returns before the process is gone: the copy must still wait.
    fake.daemonEndsAfterSleeps = 2;
    EXPECT_EQ(Updater::RunUpdate(paths, fake.Make(), program), 0);

    const std::vector<std::string> expected = {
        "systemctl daemon-reload",
        "systemctl stop ovik",
        "chmod 644 " + paths.watcherUnitFile,
        "chmod 644 " + paths.daemonUnitFile,
        "systemctl enable ovik-watcher",
        "systemctl enable ovik",
        "systemctl daemon-reload",
        "systemctl restart ovik-watcher",
        "systemctl restart ovik",
    };
    EXPECT_EQ(fake.CommandLines(), expected);
    const std::vector<std::string> info = {
        "Patch agent service file",
        "Stopping systemd service",
        "Copy to directory " + paths.stagingDir,
    };
    auto logged = fake.Messages(LOG_INFO);
    ASSERT_GE(logged.size(), info.size());
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 3), info);
    EXPECT_EQ(logged[logged.size() - 2], "Enabling services and reloading systemd");
    EXPECT_EQ(logged.back(), "Restart the daemons via systemd");
    EXPECT_TRUE(fake.Messages(LOG_ERR).empty());

    // Waited for the daemon between the stop and the copy.
    size_t stop = IndexOf("run systemctl stop ovik");
    size_t copy = IndexOf("log Copy to directory " + paths.stagingDir);
    EXPECT_EQ(std::count(fake.events.begin() + static_cast<long>(stop),
                         fake.events.begin() + static_cast<long>(copy), "sleep"),
              2);
    EXPECT_EQ(::Test::ReadAll(paths.destinationRoot + "/usr/sbin/ovik"), "new daemon");
    EXPECT_TRUE(fs::exists(paths.destinationRoot + "/etc/systemd/system/ovik.service"));
    EXPECT_EQ(::Test::ReadAll(paths.destinationRoot + "/etc/systemd/system/ovik.service.d/override.conf"),
              "[Service]\nKillMode=process\n");
    EXPECT_FALSE(fs::exists(paths.destinationRoot + "/lupdate.tar.gz"));
}

TEST_F(UpdaterRun, WithoutSystemdWaitsForTheDaemonAndUsesServiceSkippingUnitFiles)
{
    fake.daemonEndsAfterSleeps = 3;
    EXPECT_EQ(Updater::RunUpdate(paths, fake.Make(), program), 0);

    EXPECT_EQ(fake.CommandLines(), std::vector<std::string>{"service ovik start"});
    EXPECT_EQ(fake.logs.front().second, "Killing daemon");
    EXPECT_FALSE(fake.killed);
    EXPECT_EQ(fake.sleptSeconds, 3);
    EXPECT_TRUE(
        fake.Logged("Systemd not installed. Skiping the " + paths.stagingDir + "/etc/systemd/system folder"));
    EXPECT_TRUE(fake.Logged("Start the daemon via 'service' command"));
    EXPECT_TRUE(fake.Messages(LOG_ERR).empty());
    EXPECT_EQ(::Test::ReadAll(paths.destinationRoot + "/usr/sbin/ovik"), "new daemon");
    EXPECT_FALSE(fs::exists(paths.destinationRoot + "/etc/systemd/system/ovik.service"));
    EXPECT_TRUE(IndexOf("sleep") < IndexOf("log Copy to directory " + paths.stagingDir));
}

TEST_F(UpdaterRun, EveryStartCommandFailingGivesFiveAttemptsAndStillExitsZero)
{
    for (bool systemd : {true, false})
    {
        ::Test::FakeActions failing;
        failing.commandStatus = [](const std::vector<std::string>& argv)
        { return argv[0] == "chmod" ? 0 : (3 << 8); };
        if (systemd)
            WithSystemd();
        else
            fs::remove_all(paths.systemdRuntimeDir);
        EXPECT_EQ(Updater::RunUpdate(paths, failing.Make(), program), 0) << systemd;

        auto lines = failing.CommandLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), program), 5) << systemd;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "service ovik start"), 5) << systemd;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "systemctl enable ovik"), systemd ? 5 : 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "systemctl restart ovik"), systemd ? 5 : 0);
        EXPECT_EQ(lines.back(), program);

        std::vector<std::string> retries;
        for (const auto& message : failing.Messages(LOG_ERR))
        {
            if (message.rfind("Could not start the daemon", 0) == 0 &&
                message.find("via") == std::string::npos)
                retries.push_back(message);
        }
        const std::vector<std::string> expected = {
            "Could not start the daemon. Retry 1", "Could not start the daemon. Retry 2",
            "Could not start the daemon. Retry 3", "Could not start the daemon. Retry 4",
            "Could not start the daemon after 4 retries. Error code 3"};
        EXPECT_EQ(retries, expected) << systemd;
        EXPECT_TRUE(failing.Logged("Failed to execute '" + program + "': error code 3"));
        EXPECT_TRUE(failing.Logged(systemd ? "Start the daemon service via /usr/sbin/ovikd"
                                           : "Start the daemon via /usr/sbin/ovikd"));
        EXPECT_EQ(failing.sleptSeconds, 4) << systemd;
    }
}

TEST_F(UpdaterRun, AFailedCopyStillStartsTheServicesAndExitsOne)
{
    // A file where the staged tree has a folder.
    fs::create_directories(paths.destinationRoot + "/usr");
    ::Test::WriteAll(paths.destinationRoot + "/usr/sbin", "not a folder");
    EXPECT_EQ(Updater::RunUpdate(paths, fake.Make(), program), 1);

    EXPECT_TRUE(fake.Logged("Error while copying update -102"));
    EXPECT_EQ(fake.CommandLines(), std::vector<std::string>{"service ovik start"});
    EXPECT_EQ(::Test::ReadAll(paths.destinationRoot + "/usr/sbin"), "not a folder");
}

TEST_F(UpdaterRun, ADaemonThatOutlivesSigkillIsNotCopiedOverButRestartIsTried)
{
    fake.daemonEndsAfterSleeps = 1000;
    fake.killWorks = false;
    EXPECT_EQ(Updater::RunUpdate(paths, fake.Make(), program), 1);

    EXPECT_TRUE(fake.killed);
    EXPECT_FALSE(fs::exists(paths.destinationRoot + "/usr"));
    EXPECT_TRUE(fake.Logged("The daemon's process did not end; the update is not copied"));
    EXPECT_EQ(fake.CommandLines(), std::vector<std::string>{"service ovik start"});
}

TEST(UpdaterRunCommand, LogsTheExitCodeOrTheSignalOfAFailedCommand)
{
    struct Case
    {
        int status;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {0, nullptr},
        {5 << 8, "Failed to execute 'systemctl stop ovik': error code 5"},
        {SIGKILL, "Failed to execute 'systemctl stop ovik': error code 137"},
        {-1, "Failed to execute 'systemctl stop ovik': error code -1"},
    };
    for (const auto& c : cases)
    {
        ::Test::FakeActions fake;
        fake.commandStatus = [&](const std::vector<std::string>&) { return c.status; };
        EXPECT_EQ(Updater::RunCommand(fake.Make(), {"systemctl", "stop", "ovik"}), c.status);
        if (c.expected == nullptr)
        {
            EXPECT_TRUE(fake.logs.empty());
        }
        else
        {
            EXPECT_EQ(fake.Messages(LOG_ERR), std::vector<std::string>{c.expected});
        }
    }
}
} // namespace
