// The run level that SIGTERM reads to tell a computer shutdown from a
// service stop.

#include "daemon/Signals.h"
#include "tests/support/FakeUtilFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
TEST(RunLevel, OnlyANumericCurrentLevelCounts)
{
    const struct
    {
        std::string output;
        int exitCode;
        int expected;
    } cases[] = {
        {"N 5\n", 0, 5},
        {"N 0\n", 0, 0},
        {"5 6", 0, 6},
        // A host without run levels: this used to read as 0, a halt.
        {"unknown\n", 1, -1},
        {"unknown\n", 0, -1},
        {"", 0, -1},
        {"N 5\n", 1, -1},
        {"N x\n", 0, -1},
        {"N 5 extra\n", 0, -1},
        {"N 99999999999\n", 0, -1},
    };
    for (const auto& c : cases)
    {
        auto system = std::make_shared<::Test::FakeSystem>();
        system->SetExecutable("runlevel", "/sbin/runlevel");
        system->Answer("/sbin/runlevel", {}, c.output, c.exitCode);
        ::Test::FakeProcessFactory processes(system);
        EXPECT_EQ(ReadRunLevel(processes), c.expected) << '"' << c.output << "\" exit " << c.exitCode;
        // Run directly, never through a shell.
        EXPECT_THAT(system->Commands(), ::testing::ElementsAre("/sbin/runlevel"));
    }
}

TEST(RunLevel, MissingToolOrFailedStartGivesMinusOne)
{
    auto system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeProcessFactory processes(system);
    EXPECT_EQ(ReadRunLevel(processes), -1);
    system->SetExecutable("runlevel", "/sbin/runlevel");
    // No answer: the process could not be started.
    EXPECT_EQ(ReadRunLevel(processes), -1);
}
TEST(RunLevel, OnlyAStoppingServiceManagerMeansAShutdown)
{
    const struct
    {
        std::string output;
        bool expected;
    } cases[] = {
        {"stopping\n", true},
        {"stopping", true},
        {"running\n", false},
        {"degraded\n", false},
        {"starting\n", false},
        {"offline\n", false},
        {"", false},
        {"System has not been booted with systemd as init system (PID 1). Can't operate.\n", false},
        {"not stopping\n", false},
        {"stopping now\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceManagerStopping(c.output), c.expected) << '"' << c.output << '"';
}
} // namespace
