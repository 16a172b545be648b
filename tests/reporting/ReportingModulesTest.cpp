// The two periodic modules: the figures of one sample, their folds over many,
// and what a report adds and leaves out.

#include "protobuf/reporting/CoreReportData.pb.h"
#include "protobuf/reporting/NetworkReportData.pb.h"
#include "reporting/CoreReportingModule.h"
#include "reporting/NetworkReportingModule.h"
#include "reporting/ReportValues.h"
#include "tests/reporting/ReportingFakes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace Report = ::ZN::Monitor::Types::Reporting::Data;
using Level = boost::log::trivial::severity_level;

struct MemoryCase
{
    std::uint64_t total, available, buffers, cached;
    std::int32_t expected;
};

TEST(ReportingValues, MemoryShareIsFormedInSinglePrecisionAndRoundedAwayFromZero)
{
    const MemoryCase cases[] = {
        // 3.8e9 / 8e9 is 0.47499999 as floats: 47, not 48.
        {8'000'000'000, 3'000'000'000, 200'000'000, 1'000'000'000, 47},
        // 37.5 rounds away from zero.
        {16'000'000'000, 9'000'000'000, 0, 1'000'000'000, 38},
        {1000, 600, 400, 0, 0},
        {1000, 900, 200, 300, 0},
        {1000, 0, 0, 0, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Data::MemoryUsageValue(Types::MemoryData{c.total, c.available, c.buffers, c.cached}),
                  c.expected)
            << c.total << " " << c.available << " " << c.buffers << " " << c.cached;

    Types::CpuUsage cpu;
    for (const auto& [idle, expected] :
         std::vector<std::pair<double, int>>{{87.4, 13}, {87.5, 13}, {12.5, 88}, {100, 0}})
    {
        cpu.idle = idle;
        EXPECT_EQ(Data::CpuUsageValue(cpu), expected) << idle;
    }
}

TEST(ReportingValues, FoldsHalveTheWeightOfEarlierSamples)
{
    auto integer = Data::MakeMinMaxAverageIntValue(13);
    Data::FoldSample(integer, 20);
    EXPECT_EQ(integer.min(), 13);
    EXPECT_EQ(integer.max(), 20);
    EXPECT_EQ(integer.average(), 16); // 16.5, fraction dropped
    // Values read back from a file must not overflow the sum.
    auto extreme = Data::MakeMinMaxAverageIntValue(INT32_MAX);
    Data::FoldSample(extreme, INT32_MAX);
    EXPECT_EQ(extreme.average(), INT32_MAX);

    auto rate = Data::MakeMinMaxAverageFloatValue(1500);
    Data::FoldSample(rate, 2500.0f);
    EXPECT_EQ(rate.min(), 1500.0f);
    EXPECT_EQ(rate.max(), 2500.0f);
    EXPECT_EQ(rate.average(), 2000.0f);
    Data::FoldSample(rate, 500.0f);
    EXPECT_EQ(rate.average(), 1250.0f);
    EXPECT_EQ(rate.min(), 500.0f);

    EXPECT_EQ(Data::MakeMinMaxAverageFloatValue(16'777'217).max(), 16'777'216.0f);
}

class CoreModule : public ::testing::Test
{
  protected:
    Report::CoreReportData Stored() const
    {
        Report::CoreReportData message;
        EXPECT_TRUE(message.ParseFromString(::Test::ReadAll(dir / "stats1.vtr")));
        return message;
    }
    Report::CoreReportData Reported()
    {
        Report::CoreReportData message;
        EXPECT_TRUE(message.ParseFromString(module.GetData()));
        return message;
    }

    ::Test::TempDir temp;
    std::filesystem::path dir = temp / "data";
    ::Test::ReportingRig rig;
    Data::CoreReportingModule module{rig.utilFactory, rig.dataSource, dir.string()};
};

TEST_F(CoreModule, SamplesFoldIntoTheStoredFile)
{
    rig.hardware->SetIdle(87.4);
    rig.hardware->SetMemory(8'000'000'000, 3'000'000'000, 200'000'000, 1'000'000'000);
    ASSERT_TRUE(module.UpdatePeriodicalData());
    auto stored = Stored();
    EXPECT_EQ(stored.cpuusage().min(), 13);
    EXPECT_EQ(stored.cpuusage().average(), 13);
    EXPECT_EQ(stored.memoryusage().max(), 47);
    EXPECT_EQ(stored.memorytotal().value(), 8'000'000'000);

    // A memory reading without a total changes only the processor figures.
    rig.hardware->SetIdle(80);
    rig.hardware->SetMemory(0, 0, 0, 0);
    ASSERT_TRUE(module.UpdatePeriodicalData());
    stored = Stored();
    EXPECT_EQ(stored.cpuusage().max(), 20);
    EXPECT_EQ(stored.cpuusage().average(), 16);
    EXPECT_EQ(stored.memoryusage().average(), 47);
    EXPECT_EQ(stored.memorytotal().value(), 8'000'000'000);
    for (bool present :
         {stored.has_firewallenabled(), stored.has_antivirusenabled(), stored.has_antivirusuptodate(),
          stored.has_uacenabled(), stored.has_eventlogs(), stored.has_updates()})
        EXPECT_FALSE(present);
}

TEST_F(CoreModule, NoProcessorReadingYetWritesNothing)
{
    rig.hardware->SetMemory(1000, 500, 0, 0);
    EXPECT_FALSE(module.UpdatePeriodicalData());
    rig.hardware->SetIdle(50);
    rig.hardware->memory.reset();
    EXPECT_FALSE(module.UpdatePeriodicalData());
    EXPECT_FALSE(std::filesystem::exists(dir / "stats1.vtr"));
}

TEST_F(CoreModule, ReportsCountPendingUpdatesBySeverity)
{
    rig.hardware->SetIdle(90);
    rig.hardware->SetMemory(1000, 500, 0, 0);
    ASSERT_TRUE(module.UpdatePeriodicalData());

    // The package manager is made with the module, so each case needs its own.
    using Util::UpdateSeverity;
    struct Case
    {
        std::optional<std::vector<Util::PackageUpdate>> updates;
        bool present;
        std::vector<int> counts; // critical, important, moderate, low, unspecified
    };
    const Case cases[] = {
        {std::vector<Util::PackageUpdate>{{"a", "1", UpdateSeverity::Important},
                                          {"b", "1", UpdateSeverity::Important},
                                          {"c", "1", UpdateSeverity::Low},
                                          {"d", "1", static_cast<UpdateSeverity>(9)}},
         true,
         {0, 2, 0, 1, 0}},
        {std::vector<Util::PackageUpdate>{}, true, {0, 0, 0, 0, 0}},
        {std::nullopt, false, {}},
    };
    for (const auto& c : cases)
    {
        rig.updates = c.updates;
        Data::CoreReportingModule reporter(rig.utilFactory, rig.dataSource, dir.string());
        ASSERT_TRUE(reporter.LoadStoredData());
        Report::CoreReportData message;
        ASSERT_TRUE(message.ParseFromString(reporter.GetData()));
        EXPECT_EQ(message.cpuusage().max(), 10);
        ASSERT_EQ(message.has_updates(), c.present);
        if (c.present)
        {
            const auto& u = message.updates();
            EXPECT_EQ((std::vector<int>{u.critical(), u.important(), u.moderate(), u.low(), u.unspecified()}),
                      c.counts);
        }
    }
    // The counts are never stored.
    EXPECT_FALSE(Stored().has_updates());
}

TEST_F(CoreModule, ReportWithoutOrWithBrokenStoredDataIsEmpty)
{
    const std::string notReady =
        "Periodically collected data not ready yet for Reporting::Data::CoreReportData";
    {
        ::Test::LogCapture log;
        EXPECT_FALSE(module.LoadStoredData());
        EXPECT_EQ(module.GetData(), "");
        EXPECT_THAT(log.Messages(Level::warning), ElementsAre(notReady));
    }

    // A stored file that does not parse is never served, and set aside.
    std::filesystem::create_directories(dir);
    ::Test::WriteAll(dir / "stats1.vtr", std::string("\xff\xff\xff\x0f broken"));
    ::Test::LogCapture log;
    EXPECT_FALSE(module.LoadStoredData());
    EXPECT_EQ(module.GetData(), "");
    EXPECT_THAT(log.Messages(Level::error),
                ElementsAre(::testing::HasSubstr("stats1.vtr of module 1 is corrupted (11 bytes)")));
    EXPECT_THAT(
        log.Messages(Level::warning),
        ElementsAre(::testing::EndsWith("stats1.vtr set aside as " + (dir / "stats1.vtr.corrupt").string()),
                    notReady));
    EXPECT_FALSE(std::filesystem::exists(dir / "stats1.vtr"));
    EXPECT_TRUE(std::filesystem::exists(dir / "stats1.vtr.corrupt"));
}

class NetworkModule : public ::testing::Test
{
  protected:
    Report::NetworksUsageData Stored() const
    {
        Report::NetworksUsageData message;
        EXPECT_TRUE(message.ParseFromString(::Test::ReadAll(dir / "stats3.vtr")));
        return message;
    }
    void Sample(std::vector<Types::NetworkUsage> rates)
    {
        rig.traffic->SetUsage(std::move(rates));
        ASSERT_TRUE(module.UpdatePeriodicalData());
    }

    ::Test::TempDir temp;
    std::filesystem::path dir = temp / "data";
    ::Test::ReportingRig rig;
    Data::NetworkReportingModule module{rig.utilFactory, rig.dataSource, dir.string()};
};

TEST_F(NetworkModule, RatesFoldPerInterfaceInOrderOfFirstSight)
{
    Sample({{"eth0", 1500, 300}});
    Sample({{"eth0", 2500, 100}, {"wlan0", 10, 20}});
    Sample({{"wlan0", 30, 40}, {"eth0", 500, 100}});
    const auto stored = Stored();
    ASSERT_EQ(stored.networks_size(), 2);
    const auto& eth0 = stored.networks(0);
    EXPECT_EQ(eth0.id(), "eth0");
    EXPECT_EQ(eth0.name().value(), "eth0");
    EXPECT_FALSE(eth0.has_mac());
    EXPECT_EQ(eth0.download().min(), 500.0f);
    EXPECT_EQ(eth0.download().max(), 2500.0f);
    EXPECT_EQ(eth0.download().average(), 1250.0f);
    EXPECT_EQ(eth0.upload().min(), 100.0f);
    EXPECT_EQ(eth0.upload().max(), 300.0f);
    EXPECT_EQ(eth0.upload().average(), 150.0f);
    EXPECT_EQ(stored.networks(1).id(), "wlan0");
    EXPECT_EQ(stored.networks(1).download().average(), 20.0f);
}

TEST_F(NetworkModule, ReportAddsCurrentAddressesButStoresNone)
{
    Sample({{"eth0", 1, 1}, {"gone0", 2, 2}});
    rig.traffic->macs["eth0"] = "02:fc:00:00:00:01";
    Report::NetworksUsageData reported;
    ASSERT_TRUE(reported.ParseFromString(module.GetData()));
    ASSERT_EQ(reported.networks_size(), 2);
    EXPECT_EQ(reported.networks(0).mac().value(), "02:fc:00:00:00:01");
    EXPECT_FALSE(reported.networks(1).has_mac());
    EXPECT_FALSE(Stored().networks(0).has_mac());
}

TEST_F(NetworkModule, InterfacesAbsentForFortyEightCollectionsAreDropped)
{
    Sample({{"eth0", 100, 100}, {"veth1", 7, 7}});
    for (int collection = 1; collection < Data::NetworkReportingModule::MaxMissedCollections; ++collection)
        Sample({{"eth0", 100, 100}});
    // Missing 47 times: still there, unchanged.
    auto stored = Stored();
    ASSERT_EQ(stored.networks_size(), 2);
    EXPECT_EQ(stored.networks(1).download().max(), 7.0f);

    // Back once: the count starts again.
    Sample({{"eth0", 100, 100}, {"veth1", 7, 7}});
    for (int collection = 1; collection < Data::NetworkReportingModule::MaxMissedCollections; ++collection)
        Sample({{"eth0", 100, 100}});
    EXPECT_EQ(Stored().networks_size(), 2);

    Sample({{"eth0", 100, 100}});
    stored = Stored();
    ASSERT_EQ(stored.networks_size(), 1);
    EXPECT_EQ(stored.networks(0).id(), "eth0");
}

// An interface name that is not UTF-8 (ip link add name $'dum\xe9') is stored
// as UTF-8: the stored data keeps parsing, folds under one entry, is reported
// and survives a restart instead of being set aside as corrupt.
TEST_F(NetworkModule, NamesThatAreNotUtf8AreStoredAsUtf8)
{
    const std::string stored = "dum\xEF\xBF\xBD";
    Sample({{"dum\xe9", 10, 10}, {"eth0", 1, 1}});
    Sample({{"dum\xe9", 30, 30}, {"eth0", 1, 1}});
    auto message = Stored();
    ASSERT_EQ(message.networks_size(), 2);
    EXPECT_EQ(message.networks(0).id(), stored);
    EXPECT_EQ(message.networks(0).name().value(), stored);
    EXPECT_EQ(message.networks(0).download().max(), 30.0f);

    Report::NetworksUsageData reported;
    ASSERT_TRUE(reported.ParseFromString(module.GetData()));
    EXPECT_EQ(reported.networks_size(), 2);

    ::Test::LogCapture log;
    Data::NetworkReportingModule restarted{rig.utilFactory, rig.dataSource, dir.string()};
    ASSERT_TRUE(restarted.LoadStoredData());
    rig.traffic->SetUsage({{"dum\xe9", 50, 50}, {"eth0", 1, 1}});
    ASSERT_TRUE(restarted.UpdatePeriodicalData());
    message = Stored();
    ASSERT_EQ(message.networks_size(), 2);
    EXPECT_EQ(message.networks(0).download().max(), 50.0f);
    EXPECT_EQ(message.networks(0).download().min(), 10.0f);
    EXPECT_THAT(log.Messages(Level::error), IsEmpty());
}

TEST_F(NetworkModule, NoUsableRatesWriteNothing)
{
    rig.traffic->usage.reset();
    EXPECT_FALSE(module.UpdatePeriodicalData());
    rig.traffic->SetUsage({});
    EXPECT_FALSE(module.UpdatePeriodicalData());
    EXPECT_FALSE(std::filesystem::exists(dir / "stats3.vtr"));
}
} // namespace
