// The modules that build their message afresh at every request: drives,
// addresses, user accounts, packages and assets, from canned collectors.

#include "data/OsCollector.h"
#include "protobuf/reporting/ApplicationsReportData.pb.h"
#include "protobuf/reporting/AssetsReportData.pb.h"
#include "protobuf/reporting/DrivesReportData.pb.h"
#include "protobuf/reporting/IPReportData.pb.h"
#include "protobuf/reporting/UserAccountsReportData.pb.h"
#include "reporting/AssetsReportingModule.h"
#include "reporting/InventoryReportingModules.h"
#include "tests/reporting/ReportingFakes.h"
#include "tests/support/LogCapture.h"

#include <ctime>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace Report = ::ZN::Monitor::Types::Reporting::Data;
using Level = boost::log::trivial::severity_level;

class ListedDrives : public Data::IDriveCollector
{
  public:
    void Stop() override {}
    std::optional<std::vector<Types::DriveInfo>> GetDrivesList() const override
    {
        ++calls;
        return drives;
    }
    std::optional<std::vector<Types::DiskActivity>> GetDiskActivity() override { return std::nullopt; }
    std::optional<Types::DiskSpace> GetDiskSpace(const std::string&) override { return std::nullopt; }
    std::optional<std::uint64_t> GetFolderSize(const std::string&) override { return std::nullopt; }

    std::optional<std::vector<Types::DriveInfo>> drives;
    mutable int calls = 0;
};

Types::DriveInfo Drive(std::string device, std::string mountPoint, std::uint64_t total, std::uint64_t free)
{
    Types::DriveInfo drive;
    drive.device = std::move(device);
    drive.mountPoint = std::move(mountPoint);
    drive.fileSystemType = "ext4";
    drive.totalBytes = total;
    drive.freeBytes = free;
    drive.availableBytes = free / 2;
    return drive;
}

TEST(DriveModule, EveryMountWithItsSizesInKibibytes)
{
    ::Test::ReportingRig rig;
    auto collector = std::make_unique<ListedDrives>();
    auto* drives = collector.get();
    rig.dataSource.drives = std::move(collector);
    Data::DriveReportingModule module(rig.utilFactory, rig.dataSource, "");

    auto root = Drive("/dev/sda1", "/", 52'428'800'000, 10'485'760'000);
    root.isSystem = true;
    auto stick = Drive("/dev/sdb1", "/media/stick", 3, 1);
    stick.isReadOnly = true;
    stick.isRemovable = true;
    drives->drives = std::vector<Types::DriveInfo>{root, stick};

    Report::DrivesUsageData message;
    ASSERT_TRUE(message.ParseFromString(module.GetData()));
    ASSERT_EQ(message.drives_size(), 2);
    const auto& first = message.drives(0);
    EXPECT_EQ(first.id(), "/dev/sda1");
    EXPECT_EQ(first.name().value(), "/dev/sda1 (Mounted on /)");
    EXPECT_EQ(first.totalvalue().value(), 51'200'000);
    EXPECT_EQ(first.freevalue().value(), 10'240'000);
    EXPECT_EQ(first.freepercentage().value(), 20);
    EXPECT_TRUE(first.system().value());
    EXPECT_EQ(first.filesystem().value(), "ext4");
    EXPECT_EQ(first.volumetype().value(), "ext4");
    EXPECT_EQ(first.volumename().value(), "/dev/sda1");
    EXPECT_EQ(first.mountpoint().value(), "/");
    // Flags are present also when false.
    EXPECT_TRUE(first.has_isreadonly() && first.has_isremote() && first.has_isremovable() &&
                first.has_isencrypted());
    EXPECT_FALSE(first.isreadonly().value());
    const auto& second = message.drives(1);
    EXPECT_TRUE(second.isreadonly().value());
    EXPECT_TRUE(second.isremovable().value());
    EXPECT_EQ(second.freepercentage().value(), 33);

    // Two requests read the collector twice.
    module.GetData();
    EXPECT_EQ(drives->calls, 2);

    ::Test::LogCapture log;
    drives->drives = std::vector<Types::DriveInfo>{};
    EXPECT_EQ(module.GetData(), "");
    EXPECT_THAT(log.Lines(), IsEmpty());
    drives->drives.reset();
    EXPECT_EQ(module.GetData(), "");
    EXPECT_THAT(log.Messages(Level::error),
                ElementsAre("Failed to collect Reporting::Data::DrivesUsageData"));
}

TEST(DriveModule, ManyMountsAndLongPaths)
{
    ::Test::ReportingRig rig;
    auto collector = std::make_unique<ListedDrives>();
    std::vector<Types::DriveInfo> many;
    for (int i = 0; i < 10'000; ++i)
        many.push_back(Drive("/dev/loop" + std::to_string(i), "/snap/" + std::to_string(i), 4096, 0));
    many.push_back(Drive("/dev/long", "/" + std::string(4096, 'm'), 0, 0));
    collector->drives = many;
    rig.dataSource.drives = std::move(collector);
    Data::DriveReportingModule module(rig.utilFactory, rig.dataSource, "");
    Report::DrivesUsageData message;
    ASSERT_TRUE(message.ParseFromString(module.GetData()));
    ASSERT_EQ(message.drives_size(), 10'001);
    EXPECT_EQ(message.drives(10'000).mountpoint().value().size(), 4097u);
    EXPECT_EQ(message.drives(10'000).freepercentage().value(), 0);
}

TEST(DriveModule, RoundingOfSizesAndShares)
{
    for (const auto& [bytes, kib] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {1536, 2}, {1535, 1}, {0, 0}, {511, 0}, {512, 1}, {UINT64_MAX, 18'014'398'509'481'984}})
        EXPECT_EQ(Data::RoundedKibibytes(bytes), kib) << bytes;
    struct Case
    {
        std::uint64_t free, total;
        int percent;
    };
    // A drive without size has no free share (the division would give NaN).
    for (const Case& c :
         {Case{1, 3, 33}, Case{2, 3, 67}, Case{3, 3, 100}, Case{0, 0, 0}, Case{5, 0, 0}, Case{1, 200, 1}})
        EXPECT_EQ(Data::DriveFreePercentage(c.free, c.total), c.percent) << c.free << "/" << c.total;
}

TEST(IpModule, AdaptersThatAreUpWithTheirAddresses)
{
    ::Test::ReportingRig rig;
    Data::IpReportingModule module(rig.utilFactory, rig.dataSource, "");
    ::Test::LogCapture log;
    EXPECT_EQ(module.GetData(), "");
    EXPECT_THAT(log.Messages(Level::error), ElementsAre("Failed to collect Reporting::Data::NetworkIPData"));

    Types::NetworkAdapter eth0;
    eth0.name = "eth0";
    eth0.isUp = true;
    eth0.addresses = {{"192.168.1.10", false, "255.255.255.0"}, {"fe80::1", true, ""}};
    eth0.gateway = "192.168.1.1";
    eth0.dns1 = "192.168.1.2";
    Types::NetworkAdapter down = eth0;
    down.name = "eth1";
    down.isUp = false;
    Types::NetworkAdapter wlan0 = eth0;
    wlan0.name = "wlan0";
    wlan0.gateway.clear();
    rig.traffic->adapters = std::vector<Types::NetworkAdapter>{eth0, down, wlan0};
    rig.traffic->macs["eth0"] = "00:1a:2b:3c:4d:5e";

    Report::NetworkIPData message;
    ASSERT_TRUE(message.ParseFromString(module.GetData()));
    ASSERT_EQ(message.ips_size(), 2);
    const auto& first = message.ips(0);
    EXPECT_EQ(first.id(), "eth0");
    EXPECT_EQ(first.name().value(), "eth0");
    EXPECT_EQ(first.mac().value(), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(first.defaultgateway().value(), "192.168.1.1");
    ASSERT_EQ(first.ips_size(), 2);
    EXPECT_EQ(first.ips(0).ip(), "192.168.1.10");
    EXPECT_FALSE(first.ips(0).v6());
    EXPECT_EQ(first.ips(0).mask().value(), "255.255.255.0");
    EXPECT_TRUE(first.ips(1).v6());
    EXPECT_TRUE(first.ips(1).has_mask());
    EXPECT_EQ(first.ips(1).mask().value(), "");
    const auto& second = message.ips(1);
    EXPECT_EQ(second.id(), "wlan0");
    EXPECT_FALSE(second.has_mac());
    EXPECT_TRUE(second.has_defaultgateway() && second.has_dns1() && second.has_dns2());
    EXPECT_EQ(second.dns1().value(), first.dns1().value());
}

TEST(UserAccountModule, AccountsOfTheRegularUserRangeFromThePasswordFiles)
{
    ::Test::ReportingRig rig;
    // A line of 100 fields still has its first seven where the reader expects them.
    std::string longLine = "wide:x:1003:1003:Wide:/home/wide:/bin/sh";
    for (int field = 7; field < 100; ++field)
        longLine += ":f";
    rig.system->AddFile("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"
                                       "below:x:999:999:Below:/home/below:/bin/sh\n"
                                       "alice:x:1000:1000:Alice,,,:/home/alice:/bin/bash\n"
                                       "bob:x:60000:60000::/home/bob:/bin/sh\n"
                                       "above:x:60001:60001:Above:/home/above:/bin/sh\n" +
                                           longLine + "\n");
    const long today = static_cast<long>(std::time(nullptr) / 86400);
    rig.system->AddFile("/etc/shadow", "alice:!$6$hash:" + std::to_string(today - 10) + ":0:5:7:::\n" +
                                           "bob::" + std::to_string(today) +
                                           ":0::7::" + std::to_string(today - 1) + ":\n");
    rig.dataSource.os = std::make_unique<Data::OsCollector>(rig.utilFactory);
    Data::UserAccountReportingModule module(rig.utilFactory, rig.dataSource, "");

    Report::UserAccountsData message;
    ASSERT_TRUE(message.ParseFromString(module.GetData()));
    ASSERT_EQ(message.useraccounts_size(), 3);
    const auto& alice = message.useraccounts(0);
    EXPECT_EQ(alice.name(), "alice");
    EXPECT_EQ(alice.fullname().value(), "alice");
    EXPECT_EQ(alice.comment().value(), "Alice,,,");
    EXPECT_EQ(alice.homedirectory().value(), "/home/alice");
    EXPECT_TRUE(alice.lockedout());
    EXPECT_TRUE(alice.passwordexpired());
    EXPECT_TRUE(alice.passwordrequired());
    EXPECT_TRUE(alice.passwordchangeable());
    EXPECT_FALSE(alice.disabled());
    const auto& bob = message.useraccounts(1);
    EXPECT_EQ(bob.name(), "bob");
    EXPECT_TRUE(bob.has_comment());
    EXPECT_FALSE(bob.passwordrequired());
    EXPECT_FALSE(bob.passwordexpired());
    EXPECT_TRUE(bob.disabled());
    // No shadow line: the defaults.
    const auto& wide = message.useraccounts(2);
    EXPECT_EQ(wide.name(), "wide");
    EXPECT_FALSE(wide.lockedout() || wide.disabled() || wide.passwordexpired());
    EXPECT_TRUE(wide.passwordrequired());

    ::Test::LogCapture log;
    rig.system->AddFile("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    EXPECT_EQ(module.GetData(), "");
    EXPECT_THAT(log.Lines(), IsEmpty());
    rig.dataSource.os.reset();
    Data::UserAccountReportingModule without(rig.utilFactory, rig.dataSource, "");
    EXPECT_EQ(without.GetData(), "");
    EXPECT_THAT(log.Messages(Level::error), ElementsAre("Failed to collect data for user report"));
}

// Texts of the system that are not UTF-8 (a Latin-1 GECOS field, a package
// name) reach the messages as UTF-8, so the report still parses.
TEST(UserAccountModule, TextsThatAreNotUtf8BecomeUtf8)
{
    ::Test::ReportingRig rig;
    rig.system->AddFile("/etc/passwd", "j\xfcrgen:x:1000:1000:J\xfcrgen M\xfcller:/home/j\xfcrgen:/bin/sh\n");
    rig.dataSource.os = std::make_unique<Data::OsCollector>(rig.utilFactory);
    Data::UserAccountReportingModule module(rig.utilFactory, rig.dataSource, "");
    Report::UserAccountsData message;
    ASSERT_TRUE(message.ParseFromString(module.GetData()));
    ASSERT_EQ(message.useraccounts_size(), 1);
    EXPECT_EQ(message.useraccounts(0).name(), "j\uFFFDrgen");
    EXPECT_EQ(message.useraccounts(0).fullname().value(), "j\uFFFDrgen");
    EXPECT_EQ(message.useraccounts(0).comment().value(), "J\uFFFDrgen M\uFFFDller");
    EXPECT_EQ(message.useraccounts(0).homedirectory().value(), "/home/j\uFFFDrgen");
}

class InstalledPackages : public ::Test::FakeUpdates
{
  public:
    explicit InstalledPackages(std::optional<std::vector<Util::Package>> packages)
        : FakeUpdates(std::nullopt), m_packages(std::move(packages))
    {
    }
    std::optional<std::vector<Util::Package>> GetInstalledPackages() const override { return m_packages; }

  private:
    std::optional<std::vector<Util::Package>> m_packages;
};

TEST(ApplicationsModule, PackagesInTheManagersOrder)
{
    ::Test::ReportingRig rig;
    std::optional<std::vector<Util::Package>> packages = std::vector<Util::Package>{
        {"zlib1g", "1:1.2.13"}, {"bash", "5.2-1"}, {"noversion", ""}, {"p\xff", "1\xc0"}};
    rig.utilFactory.makePackageManager = [&packages]
    { return std::make_unique<InstalledPackages>(packages); };
    Data::ApplicationsReportingModule module(rig.utilFactory, "");
    Report::ApplicationsData message;
    ASSERT_TRUE(message.ParseFromString(module.GetData()));
    ASSERT_EQ(message.applications_size(), 4);
    // Not UTF-8: replaced, so that the report still parses.
    EXPECT_EQ(message.applications(3).name(), "p\uFFFD");
    EXPECT_EQ(message.applications(3).version(), "1\uFFFD");
    EXPECT_EQ(message.applications(0).name(), "zlib1g");
    EXPECT_EQ(message.applications(0).version(), "1:1.2.13");
    EXPECT_EQ(message.applications(1).name(), "bash");
    EXPECT_EQ(message.applications(2).version(), "");
    EXPECT_EQ(message.applications(0).publisher(), "");

    packages.reset();
    Data::ApplicationsReportingModule failing(rig.utilFactory, "");
    ::Test::LogCapture log;
    EXPECT_EQ(failing.GetData(), "");
    EXPECT_THAT(log.Messages(Level::error), ElementsAre("Failed to get package list"));
}

class CannedSystem : public Data::ISystemCollector
{
  public:
    void Stop() override {}
    std::optional<std::string> GetHostname() override { return hostname; }
    std::optional<std::string> GetMachineArchitecture() override { return architecture; }
    std::optional<std::string> GetAgentArchitecture() override { return std::string("x86_64"); }
    std::optional<Types::SystemData> GetSystemData() override { return system; }
    std::optional<Types::ProcessorData> GetProcessorData() override { return processor; }
    std::optional<Types::BiosData> GetBiosData() override { return bios; }

    std::optional<std::string> hostname, architecture;
    std::optional<Types::SystemData> system;
    std::optional<Types::ProcessorData> processor;
    std::optional<Types::BiosData> bios;
};

class CannedOs : public Data::IOsCollector
{
  public:
    std::optional<Types::OsData> GetOsData() override { return os; }
    std::optional<std::chrono::system_clock::time_point> GetBootTime() override { return boot; }
    std::optional<std::string> GetSystemDrive() override { return drive; }
    std::optional<std::vector<Types::UserAccount>> GetUserAccounts() override { return std::nullopt; }
    std::optional<std::vector<Types::LoggedInUser>> GetLoggedInUsers() const override { return std::nullopt; }
    std::optional<std::vector<Types::UserGroup>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLoggedInUser() override { return lastUser; }

    std::optional<Types::OsData> os;
    std::optional<std::chrono::system_clock::time_point> boot;
    std::optional<std::string> drive, lastUser;
};

// 2025-01-06 14:05:59 UTC.
const auto Monday = std::chrono::system_clock::from_time_t(1736172359);

struct AssetRig
{
    ::Test::ReportingRig rig;
    CannedSystem* system = nullptr;
    CannedOs* os = nullptr;

    AssetRig()
    {
        auto systemFake = std::make_unique<CannedSystem>();
        system = systemFake.get();
        rig.dataSource.system = std::move(systemFake);
        auto osFake = std::make_unique<CannedOs>();
        os = osFake.get();
        rig.dataSource.os = std::move(osFake);
    }
    void FillAll()
    {
        system->hostname = "host1";
        system->architecture = "x86_64";
        system->system = Types::SystemData{
            "Maker", "Model 7", "host1.example.org", "example.org", "1.0", "SN123", "UUID-1", "OK"};
        system->processor = Types::ProcessorData{"GenuineIntel", "Core i7", "3200 MHz", "4000 MHz", 1, 4, 8};
        system->bios = Types::BiosData{"Vendor 1.2 Release 3", "", "3", "1.2", "5.6", Monday, "3", "2"};
        os->os = Types::OsData{"Debian GNU/Linux 12", "", Monday};
        os->boot = Monday;
        os->drive = "/dev/sda1";
        os->lastUser = "alice";
    }
    std::vector<std::pair<std::string, std::string>> ModuleItems()
    {
        Data::AssetsReportingModule module(rig.utilFactory, rig.dataSource, "");
        Report::Assets message;
        EXPECT_TRUE(message.ParseFromString(module.GetData()));
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& item : message.assets())
            items.emplace_back(item.category() + "/" + item.name(), item.value());
        return items;
    }
    std::vector<std::pair<std::string, std::string>> ListItems()
    {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& item : Data::AssetItems(system, os, Monday))
            items.emplace_back(item.category + "/" + item.name, item.value);
        return items;
    }
};

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(AssetItems, EverySourceKnown)
{
    AssetRig a;
    a.FillAll();
    const Items module = a.ModuleItems();
    ASSERT_EQ(module.size(), 34u);
    EXPECT_EQ(module[0], (std::pair<std::string, std::string>{"System/Name", "host1"}));
    EXPECT_EQ(module[9], (std::pair<std::string, std::string>{"BIOS/Serial Number", "SN123"}));
    EXPECT_EQ(module[16], (std::pair<std::string, std::string>{"System/Number of Processors", "1"}));
    // An empty vendor stays empty in the module.
    EXPECT_EQ(module[18], (std::pair<std::string, std::string>{"BIOS/Manufacturer", ""}));
    EXPECT_EQ(module[20],
              (std::pair<std::string, std::string>{"BIOS/Release Date", "Monday, January 06, 2025 14:05"}));
    EXPECT_EQ(module[23], (std::pair<std::string, std::string>{"BIOS/Status", "OK"}));
    EXPECT_EQ(module[28], (std::pair<std::string, std::string>{"Operating System/Version", ""}));
    EXPECT_EQ(module[33],
              (std::pair<std::string, std::string>{"Operating System/Last Logged On User", "alice"}));

    const Items list = a.ListItems();
    EXPECT_EQ(list, (Items{
                        {"System/Name", "host1"},
                        {"System/Type", "x86_64"},
                        {"System/Manufacturer", "Maker"},
                        {"System/Model", "Model 7"},
                        {"System/Version", "1.0"},
                        {"System/Serial Number", "SN123"},
                        {"System/UUID", "UUID-1"},
                        {"System/Status", "OK"},
                        {"System/DNS Host Name", "host1.example.org"},
                        {"System/Number of Processors", "1"},
                        {"System/Number of Logical Processors", "8"},
                        {"BIOS/Vendor", "N/A"},
                        {"BIOS/Version", "3"},
                        {"BIOS/Release Date", "Monday, January 06, 2025 14:05"},
                        {"Operating System/Name", "Debian GNU/Linux 12"},
                        {"Operating System/Version", "None"},
                        {"Operating System/Install Date", "Monday, January 06, 2025 14:05"},
                        {"Operating System/Local Date and Time", "Monday, January 06, 2025 14:05"},
                        {"Operating System/Last Boot Up Time", "Monday, January 06, 2025 14:05"},
                    }));
}

TEST(AssetItems, NoFirmwareTablesYet)
{
    AssetRig a;
    a.FillAll();
    a.system->system.reset();
    a.system->processor.reset();
    a.system->bios.reset();
    a.system->hostname.reset();
    a.os->lastUser.reset();
    a.os->os->installDate.reset();

    ::Test::LogCapture log;
    const Items module = a.ModuleItems();
    std::vector<std::string> names;
    for (const auto& item : module)
        names.push_back(item.first);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "System/Type", "Operating System/Name", "Operating System/Version",
                         "Operating System/Local Date and Time", "Operating System/Last Boot Up Time",
                         "Operating System/System Device"}));
    EXPECT_THAT(log.Messages(Level::warning),
                ElementsAre("Failed to collect SystemData for assets report",
                            "Failed to collect ProcessorData for assets report",
                            "Failed to collect BiosData for assets report",
                            "Failed to collect Last Logged On User for assets report"));

    log.Clear();
    const Items list = a.ListItems();
    EXPECT_EQ(list, (Items{
                        {"System/Name", "Unknown"},
                        {"System/Type", "x86_64"},
                        {"Operating System/Name", "Debian GNU/Linux 12"},
                        {"Operating System/Version", "None"},
                        {"Operating System/Install Date", "None"},
                        {"Operating System/Local Date and Time", "Monday, January 06, 2025 14:05"},
                        {"Operating System/Last Boot Up Time", "Monday, January 06, 2025 14:05"},
                    }));
    EXPECT_THAT(log.Messages(Level::warning), ElementsAre("Failed to get Hostname for assets info",
                                                          "Failed to get SystemData for assets info",
                                                          "Failed to get ProcessorData for assets info",
                                                          "Failed to get BiosData for assets info"));

    // Nothing known at all: the list still has its name, type and date.
    AssetRig empty;
    EXPECT_EQ(empty.ListItems().size(), 3u);
    EXPECT_EQ(empty.ModuleItems().size(), 1u);
}
} // namespace
