#include "monitoring/probes/PowerCommands.h"

#include "tests/support/Sandbox.h"
#include "util/ProcessReaper.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
// Stands in for the process layer: records the argument vectors and answers
// with a fixed exit code, so that no test can power the machine off.
struct Recorder
{
    int status = 0;
    std::vector<std::vector<std::string>> runs;
    CommandRunner Runner()
    {
        return [this](const std::vector<std::string>& arguments)
        {
            runs.push_back(arguments);
            return status;
        };
    }
};
} // namespace

TEST(PowerCommands, EachActionRunsItsOwnProgramAndReturnsItsExitCode)
{
    const struct
    {
        const char* action;
        std::vector<std::string> arguments;
    } cases[] = {
        {"SHUTDOWN", {"shutdown", "-h", "-P", "now"}},
        {"HIBERNATE", {"/usr/sbin/pm-hibernate"}},
        {"SUSPEND", {"/usr/sbin/pm-suspend"}},
    };
    for (const auto& c : cases)
    {
        Recorder recorder;
        recorder.status = 2;
        EXPECT_EQ(run_power_command(c.action, recorder.Runner()), 2) << c.action;
        EXPECT_THAT(recorder.runs, ElementsAre(c.arguments)) << c.action;
    }
}

TEST(PowerCommands, UnknownNamesRunNothing)
{
    for (const char* action : {"suspend", "Shutdown", "", "REBOOT", "SHUTDOWN ", "SHUTDOWN; rm -rf /"})
    {
        Recorder recorder;
        EXPECT_NE(run_power_command(action, recorder.Runner()), 0) << action;
        EXPECT_THAT(recorder.runs, IsEmpty()) << action;
    }
}

// The status of the agent's runner is the program's own, as its starter
// reaps it, while the agent's reaper of orphans runs beside it.
TEST(PowerCommands, TheAgentsRunnerReturnsTheProgramsExitCode)
{
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
    ASSERT_TRUE(Util::ProcessReaper::Start());
    int wrong = 0;
    for (int run = 0; run < 50; ++run)
        if (RunProgram({"/bin/sh", "-c", "exit 3"}) != 3)
            ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(RunProgram({"/bin/true"}), 0);
    EXPECT_EQ(RunProgram({"/nonexistent/program"}), -1);
    EXPECT_EQ(RunProgram({}), -1);
    Util::ProcessReaper::Stop();
}

// A program named without a path (shutdown) is found on the search path, as
// the restart finds it, wherever the system keeps it. A stand-in of another
// name: no test may reach the machine's own shutdown.
TEST(PowerCommands, TheAgentsRunnerFindsANameOnTheSearchPath)
{
    ::Test::TempDir dir;
    ::Test::WriteAll(dir / "ovik-test-power-tool", "#!/bin/sh\n[ \"$*\" = \"-h now\" ] && exit 4\nexit 1\n");
    std::filesystem::permissions(dir / "ovik-test-power-tool", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (dir.Path().string() + ":" + path).c_str(), 1);
    const int found = RunProgram({"ovik-test-power-tool", "-h", "now"});
    const int missing = RunProgram({"ovik-test-no-such-tool"});
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(found, 4);
    EXPECT_EQ(missing, -1);
}
