#include "daemon/PublishLoop.h"
#include "tests/support/LogCapture.h"

#include <algorithm>
#include <boost/log/core.hpp>
#include <gtest/gtest.h>

namespace
{
using boost::log::trivial::debug;

class PublishScheduleTest : public ::testing::Test
{
  protected:
    void SetUp() override { boost::log::core::get()->reset_filter(); }
    ::Test::LogCapture log;
};
} // namespace

TEST_F(PublishScheduleTest, IdleCyclesGrowTheSleepUntilTheMaximum)
{
    PublishSchedule schedule;
    std::vector<int> sleeps;
    for (int cycle = 0; cycle < 70; ++cycle)
        sleeps.push_back(schedule.Next(false, 0, true, 5, 15));
    // Six cycles at each step: 5 x6, then 6 x6, ... up to 15.
    for (int cycle = 0; cycle < 60; ++cycle)
        EXPECT_EQ(sleeps[cycle], 5 + cycle / 6) << cycle;
    for (int cycle = 60; cycle < 70; ++cycle)
        EXPECT_EQ(sleeps[cycle], 15) << cycle;

    EXPECT_EQ(schedule.Next(true, 0, true, 5, 15), 5) << "commands bring the minimum back";
    EXPECT_EQ(schedule.BackOff(), 0);
}

TEST_F(PublishScheduleTest, SmallMaximumCapsEverySleep)
{
    // The back-off alone never passes the maximum; a minimum above it does.
    PublishSchedule schedule;
    for (int i = 0; i < 20; ++i)
        EXPECT_LE(schedule.Next(false, 0, true, 2, 3), 3);
    auto lines = log.Messages(debug);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Publish will sleep for: 3"), 0);

    PublishSchedule large;
    log.Clear();
    EXPECT_EQ(large.Next(false, 0, true, 5, 3), 3);
    lines = log.Messages(debug);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Publish will sleep for: 3"), 1);
}

TEST_F(PublishScheduleTest, SlowCyclesDoNotSleep)
{
    struct Case
    {
        int took;
        int expectedSleep;
        const char* line; // expected besides "Publish took", or null
    };
    const Case cases[] = {
        {2, 3, nullptr},
        {5, 0, nullptr},
        {8, 0, "Publish will not sleep because: -3"},
        {-4, 5, nullptr}, // a clock step back is not extra sleep
    };
    for (const Case& c : cases)
    {
        PublishSchedule schedule;
        log.Clear();
        EXPECT_EQ(schedule.Next(true, c.took, true, 5, 15), c.expectedSleep) << c.took;
        const auto lines = log.Messages(debug);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "Publish took: " + std::to_string(c.took) + "s");
        EXPECT_EQ(lines.size(), c.line ? 2u : 1u) << c.took;
        if (c.line && lines.size() == 2)
        {
            EXPECT_EQ(lines[1], c.line);
        }
    }
}

TEST_F(PublishScheduleTest, FailedPublishStepLeavesTheTookLineOut)
{
    PublishSchedule schedule;
    EXPECT_EQ(schedule.Next(true, 0, false, 5, 15), 5);
    EXPECT_TRUE(log.Messages(debug).empty());
}
