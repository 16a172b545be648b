// The member rules of the full registration record, one table over the
// configuration, the policy store, the shared monitoring values and the data
// source's collectors.

#include "config/Configuration.h"
#include "core/SystemFields.h"
#include "daemon/ComputerInformation.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/monitoring/DataCollection.h"
#include "data/IDataSource.h"
#include "policy/GroupPolicyStore.h"
#include "tests/data/FakeCollectors.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/Sandbox.h"
#include "util/ScopeGuard.h"

#include <functional>
#include <gtest/gtest.h>

namespace
{
class FakeOsCollector : public Data::IOsCollector
{
  public:
    std::optional<Types::OsData> GetOsData() override { return osData; }
    std::optional<std::chrono::system_clock::time_point> GetBootTime() override { return std::nullopt; }
    std::optional<std::string> GetSystemDrive() override { return std::nullopt; }
    std::optional<std::vector<Types::UserAccount>> GetUserAccounts() override { return std::nullopt; }
    std::optional<std::vector<Types::LoggedInUser>> GetLoggedInUsers() const override { return users; }
    std::optional<std::vector<Types::UserGroup>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLoggedInUser() override { return std::nullopt; }

    std::optional<Types::OsData> osData;
    std::optional<std::vector<Types::LoggedInUser>> users;
};

class NoArchitecture : public ::Test::FakeSystemCollector
{
  public:
    std::optional<std::string> GetMachineArchitecture() override { return std::nullopt; }
};

class FakeDataSource : public Data::IDataSource
{
  public:
    void Stop() override {}
    bool IsRunning() override { return true; }
    std::unique_ptr<Data::IDriveCollector>& GetDriveCollector() override { return drives; }
    std::unique_ptr<Data::IHardwareCollector>& GetHardwareCollector() override { return hardware; }
    std::unique_ptr<Data::INetworkCollector>& GetNetworkCollector() override { return network; }
    std::unique_ptr<Data::IOsCollector>& GetOsCollector() override { return os; }
    std::unique_ptr<Data::IProcesses>& GetProcessesCollector() override { return processes; }
    std::unique_ptr<Data::IServices>& GetServicesCollector() override { return services; }
    std::unique_ptr<Data::ISystemCollector>& GetSystemCollector() override { return system; }

    std::unique_ptr<Data::IDriveCollector> drives;
    std::unique_ptr<Data::IHardwareCollector> hardware;
    std::unique_ptr<Data::INetworkCollector> network;
    std::unique_ptr<Data::IOsCollector> os;
    std::unique_ptr<Data::IProcesses> processes;
    std::unique_ptr<Data::IServices> services;
    std::unique_ptr<Data::ISystemCollector> system;
};

// Everything a case may change; the defaults are a plain machine.
struct Inputs
{
    std::string networkXml;
    std::optional<bool> localOffline, policyOffline, localIpChange, policyIpChange;
    std::uint64_t totalMemory = 0, freeMemory = 0;
    std::optional<std::string> osName = std::string("Debian GNU/Linux 12 (bookworm)");
    bool architecture = true;
    std::optional<int> users;
    bool systemFields = false;
};

// What a case looks at in the record.
struct Expected
{
    bool notifyOffline = false, notifyIpChange = false;
    int wowPort = -1;
    int memory = 0;
    int users = 0;
    std::string description;
    bool hash = false;
};

struct Case
{
    const char* name;
    std::function<void(Inputs&)> change;
    Expected out;
};

void WriteConfig(const std::string& networkXml)
{
    std::string text = ::Test::ReadAll(::Test::SourceDir() / "tests/fixtures/daemon/config.xml");
    text.replace(text.find("@SERVER@"), 8, "127.0.0.1:9");
    text.replace(text.find("</config>"), 9, networkXml + "</config>");
    ::Test::WriteAll(Configuration::DefaultPath, text);
}

TEST(RegistrationRecord, MemberRules)
{
    OVIK_REQUIRE_SANDBOX();
    const std::string debian = "Debian GNU/Linux 12 (bookworm)";
    const auto memory = [](std::uint64_t total, std::uint64_t free)
    {
        return [=](Inputs& in)
        {
            in.totalMemory = total;
            in.freeMemory = free;
        };
    };
    const std::string arch = debian + " (x86_64)";
    const std::vector<Case> cases = {
        {"plain machine", [](Inputs&) {}, {false, false, -1, 0, 0, arch, false}},
        {"offline notice from the one profile that has it",
         [](Inputs& in) { in.localOffline = in.policyIpChange = true; },
         {true, true, -1, 0, 0, arch, false}},
        {"the last profile that has the setting wins",
         [](Inputs& in)
         {
             in.localOffline = in.policyIpChange = true;
             in.policyOffline = in.localIpChange = false;
         },
         {false, true, -1, 0, 0, arch, false}},
        {"wake-on-WAN enabled sends its port",
         [](Inputs& in) { in.networkXml = "\t<Network><WoWAN Enabled=\"true\" Port=\"9\"/></Network>\n"; },
         {false, false, 9, 0, 0, arch, false}},
        {"wake-on-WAN disabled sends -1",
         [](Inputs& in) { in.networkXml = "\t<Network><WoWAN Enabled=\"false\" Port=\"9\"/></Network>\n"; },
         {false, false, -1, 0, 0, arch, false}},
        {"memory rounds half away from zero", memory(8, 1), {false, false, -1, 13, 0, arch, false}},
        {"memory rounds down below the half", memory(3, 1), {false, false, -1, 33, 0, arch, false}},
        {"memory of a zero total is 0", memory(0, 5), {false, false, -1, 0, 0, arch, false}},
        {"users are the sessions listed",
         [](Inputs& in) { in.users = 3; },
         {false, false, -1, 0, 3, arch, false}},
        {"no operating-system data and no architecture",
         [](Inputs& in)
         {
             in.osName.reset();
             in.architecture = false;
         },
         {false, false, -1, 0, 0, "Unknown", false}},
        {"architecture without operating-system data",
         [](Inputs& in) { in.osName.reset(); },
         {false, false, -1, 0, 0, "Unknown (x86_64)", false}},
        {"system fields present send their hash",
         [](Inputs& in) { in.systemFields = true; },
         {false, false, -1, 0, 0, arch, true}},
    };
    const auto restore = Util::MakeScopeGuard(
        []
        {
            g_systemFields.reset();
            g_dataSource.reset();
            GroupPolicyStore::Instance().Clear(PolicySettings());
            std::lock_guard<std::mutex> lock(g_memoryMutex);
            g_lastTotalMemory = g_lastFreeMemory = 0;
        });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Inputs input;
        c.change(input);
        const Inputs& in = input;
        WriteConfig(in.networkXml);
        ASSERT_TRUE(Configuration::Instance().Load());

        PolicySettings local, policy;
        local.Status().SendNotificationWhenOffline = in.localOffline;
        policy.Status().SendNotificationWhenOffline = in.policyOffline;
        local.Status().SendNotificationWhenIPChanged = in.localIpChange;
        policy.Status().SendNotificationWhenIPChanged = in.policyIpChange;
        GroupPolicyStore::Instance().ApplyPolicySettings(local, policy);
        {
            std::lock_guard<std::mutex> lock(g_memoryMutex);
            g_lastTotalMemory = in.totalMemory;
            g_lastFreeMemory = in.freeMemory;
        }

        auto source = std::make_unique<FakeDataSource>();
        auto os = std::make_unique<FakeOsCollector>();
        if (in.osName)
        {
            os->osData = Types::OsData();
            os->osData->name = *in.osName;
        }
        if (in.users)
            os->users = std::vector<Types::LoggedInUser>(static_cast<std::size_t>(*in.users));
        source->os = std::move(os);
        if (in.architecture)
            source->system = std::make_unique<::Test::FakeSystemCollector>();
        else
            source->system = std::make_unique<NoArchitecture>();
        auto& sourceRef = *source;
        g_dataSource = std::move(source);
        const ::Test::FakeUtilFactory utilFactory(std::make_shared<::Test::FakeSystem>());
        if (in.systemFields)
            g_systemFields =
                std::make_unique<Core::SystemFields>(utilFactory, sourceRef, std::chrono::seconds(10));

        const auto info = BuildComputerInformation();
        const ns1__ComputerInformation& r = *info->Get();
        EXPECT_EQ(r.NotifyWhenOffline, c.out.notifyOffline);
        EXPECT_EQ(r.NotifyIPChange, c.out.notifyIpChange);
        EXPECT_EQ(r.WoWPort, c.out.wowPort);
        EXPECT_EQ(r.Memory, c.out.memory);
        EXPECT_EQ(r.Users, c.out.users);
        ASSERT_NE(r.Description, nullptr);
        EXPECT_EQ(*r.Description, c.out.description);
        if (c.out.hash)
        {
            ASSERT_NE(r.SystemFieldsHash, nullptr);
            EXPECT_EQ(*r.SystemFieldsHash, g_systemFields->GetHash());
            EXPECT_EQ(r.SystemFieldsHash->size(), 95u);
        }
        else
        {
            EXPECT_EQ(r.SystemFieldsHash, nullptr);
        }
        g_systemFields.reset();
        g_dataSource.reset();
    }
}
} // namespace
