#include "data/HardwareCollector.h"

#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "util/UtilFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace
{
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Stat(const std::string& counters)
{
    return "cpu0 1 1 1 1 1 0 0 0 0 0\ncpu  " + counters + " 0 0 0 0 0\nintr 1 2 3\n";
}

struct Fixture
{
    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory factory{system};

    void SetStat(const std::string& counters) { system->AddFile("/proc/stat", Stat(counters)); }
};

void ExpectUsage(const std::optional<Types::CpuUsage>& usage, double user, double system, double ioWait,
                 double idle)
{
    ASSERT_TRUE(usage.has_value());
    EXPECT_DOUBLE_EQ(usage->user, user);
    EXPECT_DOUBLE_EQ(usage->system, system);
    EXPECT_DOUBLE_EQ(usage->ioWait, ioWait);
    EXPECT_DOUBLE_EQ(usage->idle, idle);
}

TEST(HardwareCollector, LoadBetweenTwoFixtureSamples)
{
    Fixture f;
    f.system->AddFile("/proc/stat", ::Test::ReadFixture("data/proc_stat_1.txt"));
    Data::HardwareCollector collector(f.factory, std::chrono::seconds(10));

    ASSERT_EQ(f.system->Timers().size(), 1u);
    EXPECT_TRUE(f.system->Timers()[0].repeating);
    EXPECT_EQ(f.system->Timers()[0].delay, std::chrono::milliseconds(10000));
    EXPECT_FALSE(collector.GetCpuUsage().has_value());

    // The per-processor lines around the aggregate one never count.
    f.system->AddFile("/proc/stat", ::Test::ReadFixture("data/proc_stat_2.txt"));
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 10, 5, 5, 80);
}

TEST(HardwareCollector, SamplingSteps)
{
    Fixture f;
    f.SetStat("100 0 50 850 0");
    Data::HardwareCollector collector(f.factory, std::chrono::seconds(10));

    // Same total: the previous load stays.
    f.SetStat("200 0 100 1650 50");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 10, 5, 5, 80);
    f.SetStat("200 0 100 1650 50");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 10, 5, 5, 80);

    // user and nice count together.
    f.SetStat("250 50 100 1750 50");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 50, 0, 0, 50);

    // iowait moving backwards counts as no time rather than wrapping, in its
    // share and in the total: 50 + 50 + 110.
    f.SetStat("300 50 150 1860 40");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 5000.0 / 210, 5000.0 / 210, 0, 11000.0 / 210);

    // A total below the previous one starts again from the new sample and
    // keeps the last load; the next step measures from there.
    f.SetStat("10 0 10 80 0");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 5000.0 / 210, 5000.0 / 210, 0, 11000.0 / 210);
    f.SetStat("20 0 10 170 0");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 10, 0, 0, 90);
}

TEST(HardwareCollector, UnreadableStatClearsTheLoadForTwoSteps)
{
    Fixture f;
    f.SetStat("100 0 50 850 0");
    ::Test::LogCapture log;
    Data::HardwareCollector collector(f.factory, std::chrono::seconds(10));
    f.SetStat("200 0 100 1650 50");
    f.system->FireTimers();
    ASSERT_TRUE(collector.GetCpuUsage().has_value());

    f.system->AddFile("/proc/stat", "garbage\ncpu 1 2 3\n");
    f.system->FireTimers();
    EXPECT_FALSE(collector.GetCpuUsage().has_value());
    f.system->FireTimers();
    EXPECT_FALSE(collector.GetCpuUsage().has_value());
    f.SetStat("300 0 100 1700 50");
    f.system->FireTimers();
    EXPECT_FALSE(collector.GetCpuUsage().has_value());
    f.SetStat("400 0 100 1800 50");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 50, 0, 0, 50);

    // Reported once per spell of failures, not once per period.
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre("Failed to read the processor load: /proc/stat has no aggregate cpu line"));
}

TEST(HardwareCollector, MissingStatAtConstructionDelaysTheFirstLoad)
{
    Fixture f;
    ::Test::LogCapture log;
    Data::HardwareCollector collector(f.factory, std::chrono::seconds(10));
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre("Failed to read the processor load: /proc/stat cannot be read"));
    f.SetStat("100 0 50 850 0");
    f.system->FireTimers();
    EXPECT_FALSE(collector.GetCpuUsage().has_value());
    f.SetStat("200 0 100 1650 50");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 10, 5, 5, 80);
}

TEST(HardwareCollector, AggregateLineForms)
{
    struct Case
    {
        const char* text;
        std::optional<std::uint64_t> total;
    };
    const Case cases[] = {
        {"cpu  1 2 3 4 5 6 7 8\n", 15},
        {"CPU 1 2 3 4 5\n", 15},      // case does not matter
        {"   cpu\t1 2 3 4 5x\n", 15}, // leading blanks; text may follow the fifth counter
        {"cpu0 1 2 3 4 5\ncpu 2 2 2 2 2\n", 10},
        {"cpu 1 2 3 4\n", std::nullopt}, // only four counters
        {"cpu 1 2 3 4 x\ncpu 1 1 1 1 1\n", 5},
        {"cpu 1 2 -3 4 5\n", std::nullopt},
        {"cpu 99999999999999999999 0 0 0 0\ncpu 3 0 0 0 0\n", 3}, // too big: the next line is tried
        {"cpu 18446744073709551615 1 0 0 0\ncpu 4 0 0 0 0\n", 4}, // the sum would wrap
        {"cpux 1 2 3 4 5\n", std::nullopt},
        {"cpu1 2 3 4 5 6\n", std::nullopt},
        {"intr cpu 1 2 3 4 5\n", std::nullopt},
        {"", std::nullopt},
        {"cpu", std::nullopt},
    };
    for (const auto& c : cases)
    {
        auto sample = Data::HardwareCollector::ParseCpuSample(c.text);
        ASSERT_EQ(sample.has_value(), c.total.has_value()) << c.text;
        if (sample)
        {
            EXPECT_EQ(sample->total, *c.total) << c.text;
        }
    }
    auto sample = Data::HardwareCollector::ParseCpuSample("cpu 10 20 30 40 50 60 70\n");
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->user, 30u);
    EXPECT_EQ(sample->system, 30u);
    EXPECT_EQ(sample->idle, 40u);
    EXPECT_EQ(sample->ioWait, 50u);
    EXPECT_EQ(sample->total, 150u);
}

TEST(HardwareCollector, MemoryFigures)
{
    struct Case
    {
        std::string text;
        std::optional<std::array<std::uint64_t, 4>> bytes; // total, available, buffers, cached
    };
    const Case cases[] = {
        {::Test::ReadFixture("data/meminfo.txt"), {{2097152, 1048576, 0, 524288}}},
        {"MemAvailable: 1024 kB\nCached: 512 kB\n", std::nullopt},
        {"MemTotal: 0 kB\n", std::nullopt},
        {"MemTotal: 2048\n", std::nullopt}, // no unit
        {"MemTotal: 2048 MB\n", std::nullopt},
        {"MemTotal:2048 kB\n", std::nullopt}, // no blank after the colon
        {"MemTotal: 1 kB\nMemTotal: 2 kB\n", {{2048, 0, 0, 0}}},
        {"  memtotal:  3 KB  \r\nBuffers: 1 kB\n", {{3072, 0, 1024, 0}}},
        {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
        {"MemTotal: 18014398509481984 kB\n", std::nullopt}, // bytes would not fit
        {"Mem Total: 5 kB\n", std::nullopt},
        {"MemTotal: 4 kB\n\x01\x02:\n:\n", {{4096, 0, 0, 0}}},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
    {
        auto memory = Data::HardwareCollector::ParseMemoryData(c.text);
        ASSERT_EQ(memory.has_value(), c.bytes.has_value()) << c.text;
        if (!memory)
            continue;
        EXPECT_EQ(memory->totalBytes, (*c.bytes)[0]) << c.text;
        EXPECT_EQ(memory->availableBytes, (*c.bytes)[1]) << c.text;
        EXPECT_EQ(memory->buffersBytes, (*c.bytes)[2]) << c.text;
        EXPECT_EQ(memory->cachedBytes, (*c.bytes)[3]) << c.text;
    }
}

TEST(HardwareCollector, StopKeepsTheLastLoadAndMemoryStaysLive)
{
    Fixture f;
    f.SetStat("100 0 50 850 0");
    f.system->AddFile("/proc/meminfo", "MemTotal: 1 kB\n");
    Data::HardwareCollector collector(f.factory, std::chrono::seconds(10));
    f.SetStat("200 0 100 1650 50");
    f.system->FireTimers();

    collector.Stop();
    EXPECT_FALSE(f.system->Timers()[0].armed);
    f.SetStat("300 0 100 1650 50");
    EXPECT_EQ(f.system->FireTimers(), 0);
    ExpectUsage(collector.GetCpuUsage(), 10, 5, 5, 80);

    ASSERT_TRUE(collector.GetMemoryData());
    EXPECT_EQ(collector.GetMemoryData()->totalBytes, 1024u);
    f.system->AddFile("/proc/meminfo", "MemTotal: 2 kB\n");
    EXPECT_EQ(collector.GetMemoryData()->totalBytes, 2048u);

    ::Test::LogCapture log;
    f.system->AddFile("/proc/meminfo", "nothing useful\n");
    EXPECT_FALSE(collector.GetMemoryData().has_value());
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre("Failed to read memory figures: no usable MemTotal line in /proc/meminfo"));
}

TEST(HardwareCollector, WithoutPlatformServicesNothingIsReported)
{
    Fixture f;
    f.factory.makeFileSystem = [] { return std::unique_ptr<Util::IFileSystem>(); };
    f.factory.makeTimer = [] { return std::unique_ptr<Util::ITimer>(); };
    Data::HardwareCollector collector(f.factory, std::chrono::seconds(10));
    EXPECT_FALSE(collector.GetCpuUsage().has_value());
    EXPECT_FALSE(collector.GetMemoryData().has_value());
    collector.Stop();
}

TEST(HardwareCollector, ThisMachinesLoadAfterOnePeriod)
{
    Util::UtilFactory real;
    Data::HardwareCollector collector(real, std::chrono::seconds(1));
    EXPECT_FALSE(collector.GetCpuUsage().has_value());
    auto memory = collector.GetMemoryData();
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(memory->totalBytes, 0u);
    EXPECT_LE(memory->availableBytes, memory->totalBytes);

    std::optional<Types::CpuUsage> usage;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(usage = collector.GetCpuUsage()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    collector.Stop();
    ASSERT_TRUE(usage.has_value());
    EXPECT_THAT(usage->user + usage->system + usage->ioWait + usage->idle, DoubleNear(100.0, 0.001));
}

// A counter that went back counts as 0 and so must not count in the total
// either: the shares stay within 100 %.
TEST(HardwareCollector, SharesFromTheClampedParts)
{
    const auto sample = [](std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t ioWait)
    {
        Types::CpuSample s;
        s.user = user;
        s.system = system;
        s.idle = idle;
        s.ioWait = ioWait;
        s.total = user + system + idle + ioWait;
        return s;
    };
    struct Case
    {
        const char* name;
        Types::CpuSample before, after;
        double user, system, ioWait, idle;
    };
    const Case cases[] = {
        {"all forward", sample(100, 50, 850, 0), sample(200, 100, 1650, 50), 10, 5, 5, 80},
        {"user went back", sample(100, 50, 850, 0), sample(90, 100, 900, 0), 0, 50, 0, 50},
        {"idle went back", sample(100, 50, 850, 0), sample(400, 150, 10, 0), 75, 25, 0, 0},
        {"all but ioWait went back", sample(100, 50, 850, 0), sample(0, 0, 0, 5000), 0, 0, 100, 0},
        {"nothing moved", sample(1, 1, 1, 1), sample(1, 1, 1, 1), 0, 0, 0, 0},
        // 858888888888030 * 100 / 858888888888030 rounds to 100.00000000000001.
        {"all of a large count in one part", sample(100, 50, 850, 0), sample(100, 50, 858888888888880, 0), 0,
         0, 0, 100},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto usage = Data::HardwareCollector::ComputeUsage(c.before, c.after);
        ExpectUsage(usage, c.user, c.system, c.ioWait, c.idle);
        EXPECT_LE(usage.user + usage.system + usage.ioWait + usage.idle, 100.0 + 1e-9);
        for (const double share : {usage.user, usage.system, usage.ioWait, usage.idle})
            EXPECT_LE(share, 100.0);
    }

    // Through the sampling step: the total grew although user time went back.
    Fixture f;
    f.SetStat("100 0 50 850 0");
    Data::HardwareCollector collector(f.factory, std::chrono::seconds(10));
    f.SetStat("90 0 100 900 0");
    f.system->FireTimers();
    ExpectUsage(collector.GetCpuUsage(), 0, 50, 0, 50);
}

// Memory figures are read on every question: a failure is reported once when
// it begins and once when it ends.
TEST(HardwareCollector, OneWarningPerSpellOfMemoryFailure)
{
    Fixture f;
    Data::HardwareCollector collector(f.factory, std::chrono::seconds(10));
    const auto lines = [](const ::Test::LogCapture& log)
    {
        std::vector<std::string> result;
        for (const auto& line : log.Lines())
            result.push_back(line.message);
        return result;
    };
    ::Test::LogCapture log;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(collector.GetMemoryData());
    f.system->AddFile("/proc/meminfo", "nothing useful\n");
    EXPECT_FALSE(collector.GetMemoryData());
    f.system->AddFile("/proc/meminfo", "MemTotal: 1 kB\n");
    EXPECT_TRUE(collector.GetMemoryData());
    EXPECT_TRUE(collector.GetMemoryData());
    f.system->AddFile("/proc/meminfo", "nothing useful\n");
    EXPECT_FALSE(collector.GetMemoryData());
    EXPECT_FALSE(collector.GetMemoryData());
    EXPECT_THAT(lines(log),
                ElementsAre("Failed to read memory figures: /proc/meminfo cannot be read",
                            "Read memory figures from /proc/meminfo again",
                            "Failed to read memory figures: no usable MemTotal line in /proc/meminfo"));
}
} // namespace
