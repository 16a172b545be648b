#include "data/DataFactory.h"

#include "data/IDataSource.h"
#include "data/IDmiDecode.h"
#include "data/IReporting.h"
#include "tests/support/FakeUtilFactory.h"

#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

namespace
{
using namespace std::chrono_literals;

struct Fixture
{
    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory factory{system};
    const Data::IDataFactory& data = Data::DataFactory::Instance();
};

TEST(DataFactory, ThrowingConstructionGivesAnEmptyPointer)
{
    Fixture f;
    int attempts = 0;
    f.factory.makeFileSystem = [&attempts]() -> std::unique_ptr<Util::IFileSystem>
    {
        ++attempts;
        throw std::bad_alloc();
    };
    f.factory.makeTimer = []() -> std::unique_ptr<Util::ITimer> { throw std::runtime_error("no thread"); };

    std::unique_ptr<Data::IHardwareCollector> hardware;
    EXPECT_NO_THROW(hardware = f.data.CreateHardwareCollector(f.factory, 10s));
    EXPECT_FALSE(hardware);
    EXPECT_EQ(attempts, 1);

    // The data source's own caches need timers: it cannot be made either, and
    // what it had built by then is released.
    std::unique_ptr<Data::IDataSource> source;
    EXPECT_NO_THROW(source = f.data.CreateDataSource(f.factory, 10s));
    EXPECT_FALSE(source);
    EXPECT_TRUE(f.system->Timers().empty());
}

TEST(DataFactory, EachCallMakesANewObject)
{
    Fixture f;
    auto first = f.data.CreateProcesses(f.factory);
    auto second = f.data.CreateProcesses(f.factory);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    auto hardware = f.data.CreateHardwareCollector(f.factory, 10s);
    ASSERT_TRUE(hardware);
    EXPECT_EQ(f.system->Timers().size(), 1u);
    hardware.reset();
    EXPECT_TRUE(f.system->Timers().empty());
    EXPECT_EQ(&Data::DataFactory::Instance(), &Data::DataFactory::Instance());
}

TEST(DataFactory, ReportingModulesExistForEveryTypeButSix)
{
    Fixture f;
    auto source = f.data.CreateDataSource(f.factory, 10s);
    ASSERT_TRUE(source);
    EXPECT_TRUE(f.data.CreateReporting(f.factory, *source, 300s, 1800s));
    for (int type : {0, 1, 2, 3, 4, 5, 7})
    {
        auto module =
            f.data.CreateReportingModule(static_cast<Data::ReportingModuleType>(type), f.factory, *source);
        ASSERT_TRUE(module) << type;
        EXPECT_EQ(module->IsPeriodic(), type == 0 || type == 2) << type;
    }
    for (int type : {6, 8, 9, 255, -1})
        EXPECT_FALSE(
            f.data.CreateReportingModule(static_cast<Data::ReportingModuleType>(type), f.factory, *source))
            << type;
    source->Stop();
}
} // namespace
