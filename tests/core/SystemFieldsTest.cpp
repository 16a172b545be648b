#include "core/SystemFields.h"

#include "core/SystemFieldsChangeKind.h"
#include "data/DataFactory.h"
#include "data/IDataSource.h"
#include "data/IDriveCollector.h"
#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "data/IOsCollector.h"
#include "data/IProcesses.h"
#include "data/IServices.h"
#include "data/ISystemCollector.h"
#include "data/NetworkTypes.h"
#include "data/OsTypes.h"
#include "data/SystemTypes.h"
#include "tests/support/FakeDataSource.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/NoInstallUtilFactory.h"
#include "tests/support/Sandbox.h"

#include <atomic>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

#include OVIK_SOAP_NSMAP

namespace
{
using Clock = std::chrono::system_clock;
using Field = Core::SystemFields::Field;
using ::testing::ElementsAre;

Clock::time_point Seconds(std::int64_t seconds)
{
    return Clock::time_point(std::chrono::seconds(seconds));
}

struct Calls
{
    std::atomic<int> sessions{0}, systemData{0}, hostname{0}, adapters{0}, macs{0}, bootTime{0}, lastUser{0},
        reboot{0};
    int Total() const
    {
        return sessions + systemData + hostname + adapters + macs + bootTime + lastUser + reboot;
    }
};

class FakeOs : public Data::IOsCollector
{
  public:
    explicit FakeOs(Calls& calls) : m_calls(calls) {}
    std::optional<std::vector<Types::LoggedInUser>> sessions;
    std::optional<Clock::time_point> bootTime;
    std::optional<std::string> lastUser;

    std::optional<Types::OsData> GetOsData() override { return std::nullopt; }
    std::optional<Clock::time_point> GetBootTime() override { return ++m_calls.bootTime, bootTime; }
    std::optional<std::string> GetSystemDrive() override { return std::nullopt; }
    std::optional<std::vector<Types::UserAccount>> GetUserAccounts() override { return std::nullopt; }
    std::optional<std::vector<Types::LoggedInUser>> GetLoggedInUsers() const override
    {
        return ++m_calls.sessions, sessions;
    }
    std::optional<std::vector<Types::UserGroup>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLoggedInUser() override { return ++m_calls.lastUser, lastUser; }

  private:
    Calls& m_calls;
};

class FakeSystemCollector : public Data::ISystemCollector
{
  public:
    explicit FakeSystemCollector(Calls& calls) : m_calls(calls) {}
    std::optional<Types::SystemData> systemData;
    std::optional<std::string> hostname;

    void Stop() override {}
    std::optional<std::string> GetHostname() override { return ++m_calls.hostname, hostname; }
    std::optional<std::string> GetMachineArchitecture() override { return std::nullopt; }
    std::optional<std::string> GetAgentArchitecture() override { return std::string("x86_64"); }
    std::optional<Types::SystemData> GetSystemData() override { return ++m_calls.systemData, systemData; }
    std::optional<Types::ProcessorData> GetProcessorData() override { return std::nullopt; }
    std::optional<Types::BiosData> GetBiosData() override { return std::nullopt; }

  private:
    Calls& m_calls;
};

class FakeNetwork : public Data::INetworkCollector
{
  public:
    explicit FakeNetwork(Calls& calls) : m_calls(calls) {}
    std::optional<std::vector<Types::NetworkAdapter>> adapters;
    std::map<std::string, std::string> macs;
    mutable std::vector<std::string> macQueries;

    void Stop() override {}
    std::optional<std::string> GetMacAddress(const std::string& name) const override
    {
        ++m_calls.macs;
        macQueries.push_back(name);
        auto it = macs.find(name);
        return it == macs.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::optional<std::vector<Types::NetworkAdapter>> GetAdapterList() const override
    {
        return ++m_calls.adapters, adapters;
    }
    std::optional<std::vector<Types::NetworkUsage>> GetNetworkUsage() override { return std::nullopt; }

  private:
    Calls& m_calls;
};

class FakeRebootCheck : public Util::IPackageManager
{
  public:
    FakeRebootCheck(Calls& calls, std::optional<bool> answer) : m_calls(calls), m_answer(answer) {}
    bool InstallPackage(const std::string&) const override { return false; }
    std::optional<std::vector<Util::Package>> GetInstalledPackages() const override { return std::nullopt; }
    std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() const override
    {
        return std::nullopt;
    }
    std::optional<bool> IsRebootRequired() const override { return ++m_calls.reboot, m_answer; }

  private:
    Calls& m_calls;
    std::optional<bool> m_answer;
};

using FakeDataSource = ::Test::FakeDataSource;

Types::LoggedInUser Session(std::int32_t id, const std::string& user, const std::string& terminal,
                            std::optional<Clock::time_point> lastInput,
                            std::optional<Clock::time_point> logon)
{
    Types::LoggedInUser s;
    s.sessionId = id;
    s.userName = user;
    s.terminal = terminal;
    s.displayName = user + " - " + terminal;
    s.clientName = "Local";
    s.lastInputTime = lastInput;
    s.connectionState = "Active";
    s.logonTime = logon;
    return s;
}

Types::NetworkAdapter Adapter(const std::string& name, bool up, bool dhcp, const std::string& gateway,
                              const std::string& dns1, const std::string& dns2,
                              std::vector<Types::NetworkAddress> addresses)
{
    Types::NetworkAdapter a;
    a.name = name;
    a.isUp = up;
    a.dhcpEnabled = dhcp;
    a.gateway = gateway;
    a.dns1 = dns1;
    a.dns2 = dns2;
    a.addresses = std::move(addresses);
    return a;
}

// A small office machine: two sessions, a pending reboot, two interfaces up and
// one down.
struct Machine
{
    Calls calls;
    std::shared_ptr<Test::FakeSystem> fakeSystem = std::make_shared<Test::FakeSystem>();
    Test::FakeUtilFactory factory{fakeSystem};
    FakeDataSource source;
    FakeOs* os = nullptr;
    FakeSystemCollector* system = nullptr;
    FakeNetwork* network = nullptr;

    explicit Machine(std::optional<bool> reboot = true)
    {
        factory.makePackageManager = [this, reboot]
        { return std::make_unique<FakeRebootCheck>(calls, reboot); };
        auto osCollector = std::make_unique<FakeOs>(calls);
        os = osCollector.get();
        os->sessions = std::vector<Types::LoggedInUser>{
            Session(1200, "alice", ":0", std::nullopt, Seconds(1714552200)),
            Session(1400, "bob", "pts/3", Seconds(1714555800), std::nullopt),
        };
        os->sessions->at(0).displayName = "alice - Current Display";
        os->bootTime = Seconds(1700000000);
        os->lastUser = "alice";
        source.os = std::move(osCollector);

        auto systemCollector = std::make_unique<FakeSystemCollector>(calls);
        system = systemCollector.get();
        Types::SystemData data;
        data.domain = "corp.example";
        data.serialNumber = "4XK9T53";
        system->systemData = data;
        system->hostname = "host1";
        source.system = std::move(systemCollector);

        auto networkCollector = std::make_unique<FakeNetwork>(calls);
        network = networkCollector.get();
        network->adapters = std::vector<Types::NetworkAdapter>{
            Adapter("eth0", true, true, "192.168.1.1", "192.168.1.1", "",
                    {{"192.168.1.20", false, "255.255.255.0"}, {"fe80::5054:ff:fe12:3456", true, ""}}),
            Adapter("docker0", false, false, "", "192.168.1.1", "", {{"172.17.0.1", false, "255.255.0.0"}}),
            Adapter("wlan0", true, false, "", "9.9.9.9", "1.1.1.1", {}),
        };
        network->macs = {{"eth0", "52:54:00:12:34:56"}, {"docker0", "02:42:ac:11:00:01"}};
        source.network = std::move(networkCollector);
    }
};

std::vector<Field> Fixture()
{
    return {
        {1,
         R"({"UserName": "alice", "Domain": "corp.example", "DisplayName": "alice - Current Display", )"
         R"("SessionName": ":0", "LastInputTime": null, "LogonTime": "2024-05-01T08:30:00+0000", "SessionId": 1200})"},
        {1,
         R"({"UserName": "bob", "Domain": "corp.example", "DisplayName": "bob - pts/3", "SessionName": "pts/3", )"
         R"("LastInputTime": "2024-05-01T09:30:00+0000", "LogonTime": null, "SessionId": 1400})"},
        {2, R"({"RebootType": 1})"},
        {3, R"({"Name": "eth0", "PhysicalAddress": "52:54:00:12:34:56", "DhcpEnabled": true, )"
            R"("Gateways": ["192.168.1.1"], "DnsServers": ["192.168.1.1"], "IpAddresses": [)"
            R"({"Address": "192.168.1.20", "SubnetMask": "255.255.255.0", "Ip6": false}, )"
            R"({"Address": "fe80::5054:ff:fe12:3456", "SubnetMask": "", "Ip6": true}]})"},
        {3,
         R"({"Name": "wlan0", "DhcpEnabled": false, "Gateways": [], "DnsServers": ["9.9.9.9", "1.1.1.1"], )"
         R"("IpAddresses": []})"},
        {4, R"({"LastBootUpTime": "2023-11-14T22:13:20+0000", "LastLoggedInUser": "alice", )"
            R"("SerialNumber": "4XK9T53", "DeviceName": "host1"})"},
    };
}

TEST(SystemFields, FixtureMachineTextsAndHash)
{
    Machine machine;
    Core::SystemFields fields(machine.factory, machine.source, std::chrono::seconds(10));
    EXPECT_EQ(fields.GetFields(), Fixture());
    // sha256 over the kind names and texts joined by ", ", worked out apart from this code.
    EXPECT_EQ(
        fields.GetHash(),
        "C2-88-A9-DA-82-4A-67-D8-CD-7D-9B-F3-4B-7F-17-D9-DB-E8-1C-17-A3-DF-DA-B6-3E-E9-69-E0-C1-FB-44-99");
    EXPECT_THAT(machine.network->macQueries, ElementsAre("eth0", "wlan0"))
        << "no query for an adapter that is down";
}

TEST(SystemFields, HashShape)
{
    Machine machine;
    Core::SystemFields fields(machine.factory, machine.source, std::chrono::seconds(0));
    const auto hash = fields.GetHash();
    EXPECT_EQ(hash.size(), 95u);
    EXPECT_TRUE(std::regex_match(hash, std::regex("([0-9A-F]{2}-){31}[0-9A-F]{2}"))) << hash;

    // Any one changed value changes the fingerprint.
    machine.system->systemData->serialNumber = "4XK9T54";
    const auto serialChanged = fields.GetHash();
    EXPECT_NE(serialChanged, hash);
    machine.network->adapters->at(0).dhcpEnabled = false;
    EXPECT_NE(fields.GetHash(), serialChanged);
}

TEST(SystemFields, CachedForTheLifetime)
{
    Machine machine;
    Core::SystemFields cached(machine.factory, machine.source, std::chrono::seconds(3600));
    const auto first = cached.GetFields();
    const int calls = machine.calls.Total();
    machine.system->systemData->serialNumber = "changed";
    EXPECT_EQ(cached.GetFields(), first);
    cached.GetHash();
    EXPECT_EQ(machine.calls.Total(), calls) << "no collector call within the lifetime";

    Core::SystemFields uncached(machine.factory, machine.source, std::chrono::seconds(0));
    uncached.GetFields();
    const auto again = uncached.GetFields();
    EXPECT_NE(again, first);
    EXPECT_EQ(machine.calls.sessions, 3);
}

// Right after start-up: no adapter list and no system data yet, no sessions,
// nothing from the package manager, last and the boot time.
TEST(SystemFields, MissingData)
{
    for (std::optional<bool> reboot : {std::optional<bool>(false), std::optional<bool>()})
    {
        Machine machine(reboot);
        machine.network->adapters.reset();
        machine.system->systemData.reset();
        machine.system->hostname.reset();
        machine.os->sessions = std::vector<Types::LoggedInUser>{};
        machine.os->bootTime.reset();
        machine.os->lastUser.reset();
        Core::SystemFields fields(machine.factory, machine.source, std::chrono::seconds(10));
        EXPECT_EQ(fields.GetFields(),
                  (std::vector<Field>{
                      {2, R"({"RebootType": 0})"},
                      {4, R"({"LastBootUpTime": null, "LastLoggedInUser": null, "SerialNumber": "", )"
                          R"("DeviceName": ""})"}}));
    }

    Machine noDomain;
    noDomain.system->systemData.reset();
    noDomain.factory.makePackageManager = [] { return nullptr; };
    Core::SystemFields fields(noDomain.factory, noDomain.source, std::chrono::seconds(10));
    auto list = fields.GetFields();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_THAT(list[0].second, ::testing::HasSubstr(R"("Domain": "",)"));
    EXPECT_EQ(list[2].second, R"({"RebootType": 0})") << "no package manager";

    // Collectors that could not be made.
    FakeDataSource empty;
    ::Test::FakeUtilFactory factory(std::make_shared<::Test::FakeSystem>());
    factory.makePackageManager = [] { return nullptr; };
    Core::SystemFields bare(factory, empty, std::chrono::seconds(10));
    EXPECT_EQ(bare.GetFields().size(), 2u);
    EXPECT_EQ(bare.GetHash().size(), 95u);
}

TEST(SystemFields, StringEscapesAndInvalidUtf8)
{
    Machine machine;
    machine.os->sessions = std::vector<Types::LoggedInUser>{
        Session(1, std::string("a\"b\\c\td\x01/\xc3\xa9\x7f\n\r\b\f", 16), "pts/0", std::nullopt,
                std::nullopt),
        Session(2, "\xff\xfeuser", "pts/1", std::nullopt, std::nullopt),
    };
    machine.network->adapters = std::vector<Types::NetworkAdapter>{
        Adapter("eth0", true, false, "\xff", "8.8.8.8", "\xc3", {}),
    };
    Core::SystemFields fields(machine.factory, machine.source, std::chrono::seconds(10));
    auto list = fields.GetFields();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(
        list[0].second,
        "{\"UserName\": \"a\\\"b\\\\c\\td\\u0001/\xc3\xa9\x7f\\n\\r\\b\\f\", "
        "\"Domain\": \"corp.example\", \"DisplayName\": \"a\\\"b\\\\c\\td\\u0001/\xc3\xa9\x7f\\n\\r\\b\\f"
        " - pts/0\", \"SessionName\": \"pts/0\", \"LastInputTime\": null, \"LogonTime\": null, "
        "\"SessionId\": 1}");
    // Not UTF-8: the member (or array element) is left out, the rest stays.
    EXPECT_EQ(list[1].second, R"({"Domain": "corp.example", "SessionName": "pts/1", "LastInputTime": null, )"
                              R"("LogonTime": null, "SessionId": 2})");
    EXPECT_EQ(
        list[3].second,
        R"({"Name": "eth0", "PhysicalAddress": "52:54:00:12:34:56", "DhcpEnabled": false, "Gateways": [], "DnsServers": ["8.8.8.8"], )"
        R"("IpAddresses": []})");
}

TEST(SystemFields, ChangeKindNames)
{
    const std::vector<std::pair<int, std::string>> table = {{1, "Logged in users"},
                                                            {2, "Pending OS reboot"},
                                                            {3, "Network interfaces"},
                                                            {4, "Assets"},
                                                            {0, ""},
                                                            {5, ""},
                                                            {-1, ""}};
    for (const auto& [kind, name] : table)
        EXPECT_EQ(SystemFieldsChangeKindName(kind), name) << kind;
}

// The registration and a command thread ask at the same time: one collection
// serves both.
TEST(SystemFields, ConcurrentCallersShareOneCollection)
{
    Machine machine;
    Core::SystemFields fields(machine.factory, machine.source, std::chrono::seconds(3600));
    std::vector<std::thread> threads;
    std::vector<std::string> hashes(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i]
            {
                for (int round = 0; round < 20; ++round)
                    hashes[i] = i % 2 ? fields.GetHash() : std::to_string(fields.GetFields().size());
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(machine.calls.sessions, 1);
    EXPECT_EQ(machine.calls.reboot, 1);
    for (int i = 1; i < 8; i += 2)
        EXPECT_EQ(hashes[i], hashes[1]);
}
} // namespace

namespace
{
// This machine through the real data source (nothing installed): a VM without
// SMBIOS tables and without login records. What the fields say must be true.
TEST(SystemFields, ThisMachine)
{
    ::Test::NoInstallUtilFactory factory;
    auto source = Data::DataFactory::Instance().CreateDataSource(factory, std::chrono::seconds(10));
    ASSERT_TRUE(source);
    auto& network = source->GetNetworkCollector();
    ASSERT_TRUE(network);
    for (int i = 0; i < 100 && !network->GetAdapterList(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto adapters = network->GetAdapterList();
    ASSERT_TRUE(adapters) << "the first refresh of the adapter list";

    Core::SystemFields fields(factory, *source, std::chrono::seconds(10));
    const auto list = fields.GetFields();
    const auto sessions = source->GetOsCollector()->GetLoggedInUsers();
    ASSERT_TRUE(sessions);
    std::size_t up = 0;
    for (const auto& adapter : *adapters)
        up += adapter.isUp ? 1 : 0;
    std::vector<int> kinds;
    for (const auto& field : list)
        kinds.push_back(field.first);
    std::vector<int> expected(sessions->size(), 1);
    expected.push_back(2);
    expected.insert(expected.end(), up, 3);
    expected.push_back(4);
    EXPECT_EQ(kinds, expected);

    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const auto& assets = list.back().second;
    EXPECT_THAT(assets, ::testing::HasSubstr(std::string(R"("DeviceName": ")") + name + "\""));
    const auto wtmp = ::Test::ReadAll("/var/log/wtmp");
    if (wtmp.empty())
    {
        EXPECT_THAT(assets, ::testing::HasSubstr(R"("LastLoggedInUser": null)")) << "no records, no user";
    }
    if (!std::filesystem::exists("/sys/firmware/dmi/tables/DMI"))
    {
        EXPECT_THAT(assets, ::testing::HasSubstr(R"("SerialNumber": "")"));
    }
    const bool rebootFlag = std::filesystem::exists("/var/run/reboot-required");
    if (std::filesystem::exists("/usr/bin/apt-get"))
    {
        EXPECT_EQ(list[sessions->size()].second,
                  rebootFlag ? R"({"RebootType": 1})" : R"({"RebootType": 0})");
    }
    EXPECT_EQ(fields.GetHash().size(), 95u);
    source->Stop();
}
} // namespace
