#include "core/UptimeText.h"

#include "data/IDataSource.h"
#include "data/IDriveCollector.h"
#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "data/IOsCollector.h"
#include "data/IProcesses.h"
#include "data/IServices.h"
#include "data/ISystemCollector.h"
#include "data/OsTypes.h"

#include <gtest/gtest.h>

#include OVIK_SOAP_NSMAP

namespace
{
using namespace std::chrono;

class BootOnly : public Data::IOsCollector
{
  public:
    std::optional<system_clock::time_point> boot;
    std::optional<Types::OsData> GetOsData() override { return std::nullopt; }
    std::optional<system_clock::time_point> GetBootTime() override { return boot; }
    std::optional<std::string> GetSystemDrive() override { return std::nullopt; }
    std::optional<std::vector<Types::UserAccount>> GetUserAccounts() override { return std::nullopt; }
    std::optional<std::vector<Types::LoggedInUser>> GetLoggedInUsers() const override { return std::nullopt; }
    std::optional<std::vector<Types::UserGroup>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLoggedInUser() override { return std::nullopt; }
};

class Source : public Data::IDataSource
{
  public:
    bool running = true;
    void Stop() override { running = false; }
    bool IsRunning() override { return running; }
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

TEST(UptimeText, Texts)
{
    const std::vector<std::pair<system_clock::duration, std::string>> table = {
        {seconds(0), "0 days, 0 hours, 0 minutes"},
        {seconds(59), "0 days, 0 hours, 0 minutes"},
        {seconds(86400 + 3600 + 60), "1 day, 1 hour, 1 minute"},
        {seconds(2 * 86400 + 3 * 3600 + 4 * 60 + 59), "2 days, 3 hours, 4 minutes"},
        {seconds(400 * 86400 + 23 * 3600 + 59 * 60), "400 days, 23 hours, 59 minutes"},
        {milliseconds(119999), "0 days, 0 hours, 1 minute"},
        {seconds(-30), "0 days, 0 hours, 0 minutes"},
    };
    for (const auto& [elapsed, text] : table)
        EXPECT_EQ(FormatUptime(elapsed), text);
}

TEST(UptimeText, FromTheDataSource)
{
    EXPECT_EQ(GetUptimeText(nullptr), "");
    Source source;
    EXPECT_EQ(GetUptimeText(&source), "-") << "no operating-system collector";
    auto os = std::make_unique<BootOnly>();
    auto* boot = os.get();
    source.os = std::move(os);
    EXPECT_EQ(GetUptimeText(&source), "-");
    boot->boot = system_clock::now() - hours(49) - minutes(1) - seconds(30);
    EXPECT_EQ(GetUptimeText(&source), "2 days, 1 hour, 1 minute");
    source.Stop();
    EXPECT_EQ(GetUptimeText(&source), "");
}
} // namespace
