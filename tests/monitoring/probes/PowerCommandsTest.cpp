#include "monitoring/probes/PowerCommands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
// Stands in for the shell: records the lines and answers with a fixed status,
// so that no test can power the machine off.
struct Recorder
{
    int status = 0;
    std::vector<std::string> lines;
    ShellCommandRunner Runner()
    {
        return [this](const std::string& line)
        {
            lines.push_back(line);
            return status;
        };
    }
};
} // namespace

TEST(PowerCommands, EachActionRunsItsOwnLineAndReturnsItsStatus)
{
    const struct
    {
        const char* action;
        const char* line;
    } cases[] = {
        {"SHUTDOWN", "shutdown -h -P now"},
        {"HIBERNATE", "/usr/sbin/pm-hibernate"},
        {"SUSPEND", "/usr/sbin/pm-suspend"},
    };
    for (const auto& c : cases)
    {
        Recorder recorder;
        recorder.status = 256;
        EXPECT_EQ(run_power_command(c.action, recorder.Runner()), 256) << c.action;
        EXPECT_THAT(recorder.lines, ElementsAre(c.line)) << c.action;
    }
}

TEST(PowerCommands, UnknownNamesRunNothing)
{
    for (const char* action : {"suspend", "Shutdown", "", "REBOOT", "SHUTDOWN ", "SHUTDOWN; rm -rf /"})
    {
        Recorder recorder;
        EXPECT_NE(run_power_command(action, recorder.Runner()), 0) << action;
        EXPECT_THAT(recorder.lines, IsEmpty()) << action;
    }
}

TEST(PowerCommands, AvailabilityAsksTheSearchPathForTheTool)
{
    Recorder found;
    EXPECT_TRUE(is_hibernate_available(found.Runner()));
    EXPECT_TRUE(is_suspend_available(found.Runner()));
    EXPECT_THAT(found.lines, ElementsAre("which /usr/sbin/pm-hibernate > /dev/null 2>&1",
                                         "which /usr/sbin/pm-suspend > /dev/null 2>&1"));

    Recorder missing;
    missing.status = 256;
    EXPECT_FALSE(is_hibernate_available(missing.Runner()));
    EXPECT_FALSE(is_suspend_available(missing.Runner()));
}

TEST(PowerCommands, TheSystemRunnerReturnsTheShellStatus)
{
    EXPECT_EQ(RunSystemCommand("true"), 0);
    EXPECT_NE(RunSystemCommand("exit 3"), 0);
}
