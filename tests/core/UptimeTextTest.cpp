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
#include "tests/support/FakeDataSource.h"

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

using Source = ::Test::FakeDataSource;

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
