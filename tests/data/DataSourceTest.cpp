#include "data/DataSource.h"

#include "data/DataFactory.h"
#include "data/DmiTypes.h"
#include "data/DriveTypes.h"
#include "data/IReporting.h"
#include "tests/data/FakeCollectors.h"
#include "tests/support/FakeUtilFactory.h"
#include "util/Timer.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What the fakes did, in order, shared by all of them.
struct Journal
{
    std::mutex mutex;
    std::vector<std::string> entries;
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

class FakeDmiDecode : public Data::IDmiDecode
{
  public:
    std::optional<std::map<std::string, std::string>> GetDmiBlock(Data::DmiType) override
    {
        return std::nullopt;
    }
    std::vector<std::string> GetDmiHandles(Data::DmiType) override { return {}; }
    std::optional<std::map<std::string, std::string>> GetDmiBlockByHandle(const std::string&) override
    {
        return std::nullopt;
    }
    std::optional<std::string> GetSmbiosVersion() override { return std::nullopt; }
};

class FakeDriveCollector : public Data::IDriveCollector
{
  public:
    explicit FakeDriveCollector(Journal& journal) : m_journal(journal) {}
    void Stop() override { m_journal.Add("stop drive"); }
    std::optional<std::vector<Types::DriveInfo>> GetDrivesList() const override { return std::nullopt; }
    std::optional<std::vector<Types::DiskActivity>> GetDiskActivity() override { return std::nullopt; }
    std::optional<Types::DiskSpace> GetDiskSpace(const std::string&) override { return std::nullopt; }
    std::optional<std::uint64_t> GetFolderSize(const std::string&) override { return std::nullopt; }

  private:
    Journal& m_journal;
};

class FakeHardwareCollector : public Data::IHardwareCollector
{
  public:
    explicit FakeHardwareCollector(Journal& journal) : m_journal(journal) {}
    void Stop() override { m_journal.Add("stop hardware"); }
    std::optional<Types::CpuUsage> GetCpuUsage() override { return std::nullopt; }
    std::optional<Types::MemoryData> GetMemoryData() override { return std::nullopt; }

  private:
    Journal& m_journal;
};

class JournalledNetworkCollector : public ::Test::FakeNetworkCollector
{
  public:
    explicit JournalledNetworkCollector(Journal& journal) : m_journal(journal) {}
    void Stop() override { m_journal.Add("stop network"); }

  private:
    Journal& m_journal;
};

class JournalledSystemCollector : public ::Test::FakeSystemCollector
{
  public:
    explicit JournalledSystemCollector(Journal& journal) : m_journal(journal) {}
    void Stop() override { m_journal.Add("stop system"); }

  private:
    Journal& m_journal;
};

// Makes fakes, or nothing at all when failing is set.
class FakeDataFactory : public Data::IDataFactory
{
  public:
    explicit FakeDataFactory(Journal& journal) : m_journal(journal) {}

    bool failing = false;
    bool holdSystemRefresh = false;
    mutable Data::IDmiDecode* dmiMade = nullptr;
    mutable Data::IDmiDecode* dmiGivenToSystem = nullptr;
    mutable JournalledNetworkCollector* network = nullptr;
    mutable JournalledSystemCollector* system = nullptr;

    std::unique_ptr<Data::IProcesses> CreateProcesses(const Util::IUtilFactory& utilFactory) const override
    {
        m_journal.Add("create processes");
        return failing ? nullptr : Data::DataFactory::Instance().CreateProcesses(utilFactory);
    }
    std::unique_ptr<Data::IServices> CreateServices(const Util::IUtilFactory&) const override
    {
        m_journal.Add("create services");
        return nullptr;
    }
    std::unique_ptr<Data::IDataSource> CreateDataSource(const Util::IUtilFactory&,
                                                        std::chrono::seconds) const override
    {
        return nullptr;
    }
    std::unique_ptr<Data::IReporting> CreateReporting(const Util::IUtilFactory&, Data::IDataSource&,
                                                      std::chrono::seconds,
                                                      std::chrono::seconds) const override
    {
        return nullptr;
    }
    std::unique_ptr<Data::IReportingModule> CreateReportingModule(Data::ReportingModuleType,
                                                                  const Util::IUtilFactory&,
                                                                  Data::IDataSource&) const override
    {
        return nullptr;
    }
    std::unique_ptr<Data::IDmiDecode> CreateDmiDecode(const Util::IUtilFactory&) const override
    {
        m_journal.Add("create dmi");
        if (failing)
            return nullptr;
        auto dmi = std::make_unique<FakeDmiDecode>();
        dmiMade = dmi.get();
        return dmi;
    }
    std::unique_ptr<Data::IDriveCollector> CreateDriveCollector(const Util::IUtilFactory&,
                                                                std::chrono::seconds period) const override
    {
        m_journal.Add("create drive " + std::to_string(period.count()));
        return failing ? nullptr : std::make_unique<FakeDriveCollector>(m_journal);
    }
    std::unique_ptr<Data::IHardwareCollector>
    CreateHardwareCollector(const Util::IUtilFactory&, std::chrono::seconds period) const override
    {
        m_journal.Add("create hardware " + std::to_string(period.count()));
        return failing ? nullptr : std::make_unique<FakeHardwareCollector>(m_journal);
    }
    std::unique_ptr<Data::INetworkCollector>
    CreateNetworkCollector(const Util::IUtilFactory&, std::chrono::seconds period) const override
    {
        m_journal.Add("create network " + std::to_string(period.count()));
        if (failing)
            return nullptr;
        auto made = std::make_unique<JournalledNetworkCollector>(m_journal);
        network = made.get();
        return made;
    }
    std::unique_ptr<Data::IOsCollector> CreateOsCollector(const Util::IUtilFactory&) const override
    {
        m_journal.Add("create os");
        return nullptr;
    }
    std::unique_ptr<Data::ISystemCollector> CreateSystemCollector(Data::IDmiDecode& dmi,
                                                                  const Util::IUtilFactory&) const override
    {
        m_journal.Add("create system");
        dmiGivenToSystem = &dmi;
        auto made = std::make_unique<JournalledSystemCollector>(m_journal);
        if (holdSystemRefresh)
            made->gate.Close();
        system = made.get();
        return made;
    }

  private:
    Journal& m_journal;
};

struct Fixture
{
    Journal journal;
    FakeDataFactory dataFactory{journal};
    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory utilFactory{system};
};

std::string FirstName(const std::optional<std::vector<Types::NetworkAdapter>>& adapters)
{
    return adapters && !adapters->empty() ? adapters->front().name : "";
}

TEST(DataSource, BuildsEveryCollectorAndStartsBothCaches)
{
    Fixture f;
    Data::DataSource source(f.dataFactory, f.utilFactory, 10s);

    EXPECT_THAT(f.journal.Entries(),
                ElementsAre("create dmi", "create drive 10", "create hardware 10", "create network 10",
                            "create os", "create processes", "create services", "create system"));
    EXPECT_EQ(f.dataFactory.dmiGivenToSystem, f.dataFactory.dmiMade);
    EXPECT_TRUE(source.IsRunning());

    // Two cache timers, each armed for an immediate first refresh.
    auto timers = f.system->Timers();
    ASSERT_EQ(timers.size(), 2u);
    for (const auto& timer : timers)
    {
        EXPECT_TRUE(timer.armed);
        EXPECT_FALSE(timer.repeating);
        EXPECT_EQ(timer.delay, 0ms);
    }
    EXPECT_TRUE(source.GetDriveCollector());
    EXPECT_TRUE(source.GetHardwareCollector());
    EXPECT_TRUE(source.GetProcessesCollector());
    EXPECT_FALSE(source.GetOsCollector());
    EXPECT_FALSE(source.GetServicesCollector());

    // Before the first refresh the cached answers are absent.
    ASSERT_TRUE(source.GetNetworkCollector());
    ASSERT_TRUE(source.GetSystemCollector());
    EXPECT_FALSE(source.GetNetworkCollector()->GetAdapterList().has_value());
    EXPECT_FALSE(source.GetSystemCollector()->GetSystemData().has_value());

    f.system->FireTimers();
    timers = f.system->Timers();
    EXPECT_EQ(timers[0].delay, 120000ms);
    EXPECT_EQ(timers[1].delay, 300000ms);
    EXPECT_TRUE(timers[0].repeating && timers[1].repeating);
}

TEST(DataSource, NetworkAndSystemGettersServeTheCaches)
{
    Fixture f;
    Data::DataSource source(f.dataFactory, f.utilFactory, 10s);
    f.system->FireTimers();
    auto& network = source.GetNetworkCollector();
    auto& system = source.GetSystemCollector();
    EXPECT_NE(network.get(), static_cast<Data::INetworkCollector*>(f.dataFactory.network));
    EXPECT_NE(system.get(), static_cast<Data::ISystemCollector*>(f.dataFactory.system));

    EXPECT_EQ(FirstName(network->GetAdapterList()), "eth1");
    EXPECT_EQ(FirstName(network->GetAdapterList()), "eth1");
    EXPECT_EQ(f.dataFactory.network->adapterCalls.load(), 1);
    EXPECT_EQ(network->GetMacAddress("eth0"), "mac-of-eth0");
    EXPECT_EQ(network->GetNetworkUsage()->front().interfaceName, "live");
    EXPECT_EQ(system->GetSystemData()->model, "model-1");
    EXPECT_EQ(f.dataFactory.system->refreshes.load(), 1);
    EXPECT_EQ(system->GetHostname(), "host");
}

TEST(DataSource, StopEndsEveryTimerInOrderAndLeavesUsableGetters)
{
    Fixture f;
    Data::DataSource source(f.dataFactory, f.utilFactory, 10s);
    f.system->FireTimers();
    f.journal.entries.clear();

    source.Stop();
    EXPECT_FALSE(source.IsRunning());
    EXPECT_THAT(f.journal.Entries(),
                ElementsAre("stop drive", "stop hardware", "stop network", "stop system"));
    for (const auto& timer : f.system->Timers())
        EXPECT_FALSE(timer.armed);
    EXPECT_EQ(f.system->FireTimers(), 0);

    EXPECT_FALSE(source.GetNetworkCollector()->GetAdapterList().has_value());
    EXPECT_FALSE(source.GetSystemCollector()->GetBiosData().has_value());
    EXPECT_EQ(source.GetNetworkCollector()->GetMacAddress("eth0"), "mac-of-eth0");
    EXPECT_EQ(source.GetSystemCollector()->GetAgentArchitecture(), "x64");

    source.Stop();
    EXPECT_FALSE(source.IsRunning());
}

TEST(DataSource, FailedCollectorsLeaveEmptyPointers)
{
    Fixture f;
    f.dataFactory.failing = true;
    auto source = std::make_unique<Data::DataSource>(f.dataFactory, f.utilFactory, 10s);
    // Without a DMI decoder there is no system collector to make.
    EXPECT_THAT(f.journal.Entries(),
                ElementsAre("create dmi", "create drive 10", "create hardware 10", "create network 10",
                            "create os", "create processes", "create services"));
    EXPECT_FALSE(source->GetDriveCollector());
    EXPECT_FALSE(source->GetHardwareCollector());
    EXPECT_FALSE(source->GetProcessesCollector());
    f.system->FireTimers();
    ASSERT_TRUE(source->GetNetworkCollector());
    EXPECT_FALSE(source->GetNetworkCollector()->GetAdapterList().has_value());
    EXPECT_FALSE(source->GetNetworkCollector()->GetMacAddress("eth0").has_value());
    EXPECT_FALSE(source->GetSystemCollector()->GetHostname().has_value());
    source->Stop();
    source.reset();
}

TEST(DataSource, StopWaitsForASlowSystemRefresh)
{
    Fixture f;
    f.utilFactory.makeTimer = [] { return std::unique_ptr<Util::ITimer>(std::make_unique<Util::Timer>()); };
    f.dataFactory.holdSystemRefresh = true;
    auto source = std::make_unique<Data::DataSource>(f.dataFactory, f.utilFactory, 10s);
    auto* system = f.dataFactory.system;
    // The first refresh starts at once on the cache's thread and is held there.
    ASSERT_TRUE(system->gate.WaitForArrival(1, 10s));

    auto stopped = std::async(std::launch::async, [&source] { source->Stop(); });
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    system->gate.Open();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(system->refreshes.load(), 1);
    EXPECT_FALSE(source->IsRunning());
}

// The real collectors over fake platform services (this machine's are read by
// the inventory probe): each one reads through the utility factory it was given.
TEST(DataSource, RealCollectorsOverFakePlatformServices)
{
    auto system = std::make_shared<::Test::FakeSystem>();
    system->AddFile("/proc/meminfo", "MemTotal: 7 kB\n");
    system->AnswerShell(
        "ps axo pid,%cpu,%mem,rss,time,nlwp,user,command",
        "PID %CPU %MEM RSS TIME NLWP USER COMMAND\n4242 0.0 0.0 1 00:00:01 1 root /sbin/fake\n");
    system->AddFile("/etc/group", "fakes:x:4242:alice\n");
    ::Test::FakeUtilFactory utilFactory(system);
    auto source = Data::DataFactory::Instance().CreateDataSource(utilFactory, 10s);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->IsRunning());
    ASSERT_TRUE(source->GetHardwareCollector());
    ASSERT_TRUE(source->GetProcessesCollector());
    ASSERT_TRUE(source->GetOsCollector());
    EXPECT_TRUE(source->GetNetworkCollector());
    EXPECT_TRUE(source->GetSystemCollector());
    EXPECT_TRUE(source->GetDriveCollector());

    const auto memory = source->GetHardwareCollector()->GetMemoryData();
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->totalBytes, 7u * 1024u);
    const auto processes = source->GetProcessesCollector()->GetProcesses();
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].command, "/sbin/fake");
    const auto groups = source->GetOsCollector()->GetGroups();
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].name, "fakes");
    source->Stop();
    EXPECT_FALSE(source->IsRunning());
}
} // namespace
