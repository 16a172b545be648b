// The reporting service over scripted modules and a hand-fired timer: when it
// refuses data, when it collects, and what a request gets back.

#include "reporting/Reporting.h"
#include "tests/reporting/ReportingFakes.h"
#include "tests/support/FakeServiceListing.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace
{
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Level = boost::log::trivial::severity_level;

struct Script
{
    bool periodic = false;
    bool loads = false;
    bool updates = true;
    std::string data;
    int updateCalls = 0;
    int loadCalls = 0;
};

class ScriptedModule : public Data::IReportingModule
{
  public:
    explicit ScriptedModule(Script& script) : m_script(script) {}
    bool LoadStoredData() override
    {
        ++m_script.loadCalls;
        return m_script.loads;
    }
    bool UpdatePeriodicalData() override
    {
        ++m_script.updateCalls;
        return m_script.updates;
    }
    std::string GetData() override { return m_script.data; }
    bool IsPeriodic() override { return m_script.periodic; }
    bool CollectPeriodicalSample() override { return false; }

  private:
    Script& m_script;
};

class ScriptedFactory : public ::Test::FakeServiceDataFactory
{
  public:
    ScriptedFactory() : FakeServiceDataFactory(nullptr) {}
    std::unique_ptr<Data::IReportingModule> CreateReportingModule(Data::ReportingModuleType type,
                                                                  const Util::IUtilFactory&,
                                                                  Data::IDataSource&) const override
    {
        requested.push_back(static_cast<int>(type));
        const auto found = scripts.find(static_cast<int>(type));
        if (found == scripts.end())
            return nullptr;
        return std::make_unique<ScriptedModule>(found->second);
    }

    mutable std::map<int, Script> scripts;
    mutable std::vector<int> requested;
};

class ReportingService : public ::testing::Test
{
  protected:
    ReportingService()
    {
        factory.scripts[0] = Script{true, false, true, "core"};
        factory.scripts[1] = Script{false, false, true, "drive"};
        factory.scripts[2] = Script{true, false, true, "network"};
        factory.scripts[7] = Script{false, false, true, "users"};
    }
    std::unique_ptr<Data::Reporting> Make()
    {
        return std::make_unique<Data::Reporting>(factory, rig.utilFactory, rig.dataSource, 300s, 1800s);
    }
    std::vector<int> TypesOf(const std::vector<Data::ReportData>& records)
    {
        std::vector<int> types;
        for (const auto& record : records)
            types.push_back(record.moduleType);
        return types;
    }

    ScriptedFactory factory;
    ::Test::ReportingRig rig;
};

TEST_F(ReportingService, RefusesDataUntilTheFirstCollectionThenCollectsEveryPeriod)
{
    auto service = Make();
    EXPECT_EQ(factory.requested, (std::vector<int>{0, 1, 2, 3, 4, 5, 7}));
    std::vector<Data::ReportData> output{{9, "untouched"}};
    EXPECT_EQ(service->GetAllReportData(output), Data::ReportDataTooEarly);

    ::Test::LogCapture log;
    service->StartPeriodicalCollection();
    ASSERT_EQ(rig.system->Timers().size(), 1u);
    EXPECT_EQ(rig.system->Timers()[0].delay, 300'000ms);
    EXPECT_FALSE(rig.system->Timers()[0].repeating);
    EXPECT_EQ(service->GetAllReportData(output), Data::ReportDataTooEarly);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].data, "untouched");

    ASSERT_EQ(rig.system->FireTimers(), 1);
    EXPECT_EQ(rig.system->Timers()[0].delay, 1'800'000ms);
    EXPECT_TRUE(rig.system->Timers()[0].repeating);
    EXPECT_THAT(log.Messages(Level::info), Contains("First reporting data collection finished"));
    for (int type : {0, 1, 2, 7})
        EXPECT_EQ(factory.scripts[type].updateCalls, 1) << type;

    EXPECT_EQ(service->GetAllReportData(output), Data::ReportDataReady);
    EXPECT_EQ(TypesOf(output), (std::vector<int>{0, 1, 2, 7}));
    EXPECT_EQ(output[0].data, "core");

    rig.system->FireTimers();
    EXPECT_EQ(factory.scripts[0].updateCalls, 2);
    EXPECT_EQ(rig.system->Timers()[0].delay, 1'800'000ms);
}

TEST_F(ReportingService, StoredDataServesAtOnce)
{
    factory.scripts[2].loads = true;
    factory.scripts[0].data.clear(); // no sample yet
    auto service = Make();
    ::Test::LogCapture log;
    service->StartPeriodicalCollection();
    EXPECT_EQ(factory.scripts[0].loadCalls, 1);
    EXPECT_EQ(factory.scripts[7].loadCalls, 1);
    EXPECT_THAT(log.Messages(Level::info),
                Contains("Loaded report data stored locally from the previous session"));
    ASSERT_EQ(rig.system->Timers().size(), 1u);
    EXPECT_EQ(rig.system->Timers()[0].delay, 1'800'000ms);
    EXPECT_TRUE(rig.system->Timers()[0].repeating);

    std::vector<Data::ReportData> output;
    EXPECT_EQ(service->GetAllReportData(output), Data::ReportDataReady);
    EXPECT_EQ(TypesOf(output), (std::vector<int>{1, 2, 7}));
}

TEST_F(ReportingService, StoredDataServesWithoutATimer)
{
    factory.scripts[2].loads = true;
    rig.utilFactory.makeTimer = [] { return std::unique_ptr<Util::ITimer>(); };
    auto service = Make();
    service->StartPeriodicalCollection();
    std::vector<Data::ReportData> output;
    EXPECT_EQ(service->GetAllReportData(output), Data::ReportDataReady);
    EXPECT_EQ(TypesOf(output), (std::vector<int>{0, 1, 2, 7}));
}

TEST_F(ReportingService, RequestsSelectModulesInTypeOrder)
{
    factory.scripts[0].loads = true;
    auto service = Make();
    service->StartPeriodicalCollection();
    struct Case
    {
        std::vector<int> types;
        int result;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {{7, 0}, Data::ReportDataReady, {0, 7}},
        {{2, 2, 2}, Data::ReportDataReady, {2}},
        {{6}, Data::ReportDataNone, {}},
        {{3, 99, -1}, Data::ReportDataNone, {}},
    };
    for (const auto& c : cases)
    {
        std::vector<Data::ReportData> output{{9, "stale"}};
        EXPECT_EQ(service->GetReportData(c.types, output), c.result);
        EXPECT_EQ(TypesOf(output), c.expected);
    }
}

TEST_F(ReportingService, AFailedModuleDoesNotStopTheOthers)
{
    factory.scripts[0].updates = false;
    auto service = Make();
    service->StartPeriodicalCollection();
    ::Test::LogCapture log;
    rig.system->FireTimers();
    EXPECT_THAT(log.Messages(Level::warning),
                ElementsAre("Failed to collect periodical reporting data for module 1"));
    EXPECT_EQ(factory.scripts[2].updateCalls, 1);
    std::vector<Data::ReportData> output;
    EXPECT_EQ(service->GetAllReportData(output), Data::ReportDataReady);
}

TEST_F(ReportingService, DatesFallBackWithoutATime)
{
    EXPECT_EQ(Data::FormatDateOrFallback(std::nullopt, "Unknown"), "Unknown");
    EXPECT_EQ(Data::FormatDateOrFallback(std::chrono::system_clock::from_time_t(0), "Unknown"),
              "Thursday, January 01, 1970 00:00");
}
} // namespace
