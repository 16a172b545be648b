#include "daemon/monitoring/DataCollection.h"

#include <gtest/gtest.h>

namespace
{
class DataCollectionTest : public ::testing::Test
{
  protected:
    void SetUp() override { ClearMonitoringData(); }
    void TearDown() override { ClearMonitoringData(); }
};

Types::CpuUsage Idle(double idle)
{
    Types::CpuUsage usage;
    usage.idle = idle;
    return usage;
}
} // namespace

TEST_F(DataCollectionTest, CpuLoadRoundsHalvesAwayFromZero)
{
    const std::pair<double, int> cases[] = {{99.5, 1}, {100.0, 0}, {0.0, 100}, {42.4, 58}, {42.5, 58}};
    for (const auto& [idle, load] : cases)
    {
        RecordCpuSample(Idle(idle));
        EXPECT_EQ(g_lastCpuUsage.load(), load) << idle;
    }
    RecordCpuSample(std::nullopt);
    EXPECT_EQ(g_cpuHistory.size(), 5u) << "an absent sample appends nothing";
}

TEST_F(DataCollectionTest, HistoriesDropTheOldestBeyondTheirCapacity)
{
    for (int i = 1; i <= 51; ++i)
        RecordCpuSample(Idle(100.0 - i));
    ASSERT_EQ(g_cpuHistory.size(), 50u);
    EXPECT_EQ(g_cpuHistory.front(), 2);
    EXPECT_EQ(g_cpuHistory.back(), 51);
    EXPECT_EQ(g_cpuDayHistory.size(), 51u);

    for (std::size_t i = 0; i < DayHistorySize + 3; ++i)
        RecordCpuSample(Idle(50.0));
    EXPECT_EQ(g_cpuDayHistory.size(), DayHistorySize);
}

TEST_F(DataCollectionTest, MemoryKeepsUsedShortAndFreeDayHistories)
{
    Types::MemoryData memory;
    memory.totalBytes = 8000000000ULL;
    memory.availableBytes = 2000000000ULL;
    RecordMemorySample(memory);
    EXPECT_EQ(g_memoryHistory.back(), 75);
    EXPECT_EQ(g_freeMemoryDayHistory.back(), 25);
    EXPECT_EQ(g_lastTotalMemory, 8000000000ULL);

    memory.availableBytes = 9000000000ULL; // more available than total: used is never negative
    RecordMemorySample(memory);
    EXPECT_EQ(g_memoryHistory.back(), 0);

    memory.totalBytes = 0;
    RecordMemorySample(memory);
    EXPECT_EQ(g_memoryHistory.size(), 2u);
}

TEST_F(DataCollectionTest, NetworkHistoriesFollowTheReportedInterfaces)
{
    RecordNetworkUsage(std::vector<Types::NetworkUsage>{{"eth0", 100, 10}, {"wlan0", 200, 20}});
    RecordNetworkUsage(std::vector<Types::NetworkUsage>{{"eth0", 101, 11}});
    ASSERT_EQ(g_networkSentHistory.size(), 1u);
    ASSERT_EQ(g_networkReceivedHistory.size(), 1u);
    EXPECT_EQ(g_networkSentHistory["eth0"], (std::deque<double>{10, 11}));
    EXPECT_EQ(g_networkReceivedHistory["eth0"], (std::deque<double>{100, 101}));

    RecordNetworkUsage(std::nullopt);
    EXPECT_EQ(g_networkSentHistory["eth0"].size(), 2u) << "no usage list leaves the histories alone";

    RecordNetworkUsage(std::vector<Types::NetworkUsage>{{"wlan0", 5, 6}});
    EXPECT_EQ(g_networkSentHistory.count("eth0"), 0u);
    EXPECT_EQ(g_networkReceivedHistory["wlan0"], (std::deque<double>{5}));
}

TEST(DataCollection, PauseAfterAPass)
{
    const std::pair<int, int> cases[] = {{0, 5}, {2, 3}, {4, 1}, {5, 5}, {7, 5}, {-3, 5}};
    for (const auto& [took, pause] : cases)
        EXPECT_EQ(DataCollectionPause(took), pause) << took;
}
