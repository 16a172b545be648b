// The statistics commands on the wire: what GET_ALL_STATISTICS and
// GET_REPORTS_STATISTICS upload to a loopback server, and how they read
// their inputs.

#include "daemon/commands/ReportingCommands.h"

#include "daemon/monitoring/DataCollection.h"
#include "data/IReporting.h"
#include "tests/reporting/ReportingFakes.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/LogCapture.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Level = boost::log::trivial::severity_level;

// The ValueInteger of the first record of this type in a SetComputerStatistics
// body, -1 when there is none.
int IntegerOf(const std::string& body, const std::string& type)
{
    const std::string tag = "<ns1:ValueInteger>";
    const auto record = body.find("<ns1:ValueType>" + type + "</ns1:ValueType>");
    if (record == std::string::npos)
        return -1;
    const auto end = body.find("</ns1:ComputerStatisticsDetails>", record);
    const auto at = body.find(tag, record);
    if (at == std::string::npos || at > end)
        return -1;
    return std::atoi(body.c_str() + at + tag.size());
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

TEST(ReportingCommands, FiguresOfTheHistories)
{
    struct Case
    {
        std::deque<int> samples;
        int average, minimum, maximum;
    };
    const Case cases[] = {{{10, 20, 25}, 18, 10, 25}, {{7}, 7, 7, 7}, {{-3, 0}, -1, -3, 0}};
    for (const auto& c : cases)
    {
        const auto figures = FiguresOf(c.samples);
        ASSERT_TRUE(figures);
        EXPECT_EQ(figures->average, c.average);
        EXPECT_EQ(figures->minimum, c.minimum);
        EXPECT_EQ(figures->maximum, c.maximum);
    }
    EXPECT_FALSE(FiguresOf({}));

    for (const auto& [bytes, megabytes] : std::vector<std::pair<std::uint64_t, int>>{
             {8'270'000'000, 8270}, {499'999, 0}, {500'000, 1}, {0, 0}})
        EXPECT_EQ(TotalMemoryMegabytes(bytes), megabytes) << bytes;
}

// The test hook in the daemon's environment may bring the first collection
// forward, never push it back or make it come before the collectors have
// their two samples.
TEST(ReportingCommands, FirstCollectionDelayCanOnlyBeShortened)
{
    struct Case
    {
        const char* text;
        int seconds;
        bool logged;
    };
    const Case cases[] = {
        {nullptr, 300, false}, {"", 300, false},
        {"15", 15, false},     {"299", 299, false},
        {"14", 300, true},     {"300", 300, true},
        {"86400", 300, true},  {"-15", 300, true},
        {"soon", 300, true},   {"99999999999999999999", 300, true},
    };
    for (const auto& c : cases)
    {
        const std::string shown = c.text ? c.text : "(unset)";
        ::Test::LogCapture log;
        EXPECT_EQ(ReportingFirstCollectionDelay(c.text), std::chrono::seconds(c.seconds)) << shown;
        EXPECT_EQ(!log.Messages(Level::warning).empty(), c.logged) << shown;
    }
}

TEST(ReportingCommands, ModuleListsOfTheServer)
{
    struct Case
    {
        const char* argument;
        std::vector<int> types;
        bool logged;
    };
    const Case cases[] = {
        {"1.11.8", {0, 7}, false}, {"1.31.2", {2, 1}, false},
        {"1.01.9", {}, true},   // unknown ids only: every module
        {"2.101.1", {0}, true}, // 10 is unknown, 1 stays
        {"x.1", {}, true},      // unreadable length: every module
        {"5.1", {}, true},      // cut off by the end: nothing left
        {"1.a", {}, true},         {"", {}, false},
    };
    for (const auto& c : cases)
    {
        ::Test::LogCapture log;
        EXPECT_EQ(ReportModuleTypes(c.argument), c.types) << c.argument;
        EXPECT_EQ(!log.Messages(Level::warning).empty(), c.logged) << c.argument;
    }
}

class ScriptedReporting : public Data::IReporting
{
  public:
    void Stop() override {}
    void RequestStop() override {}
    void StartPeriodicalCollection() override {}
    int GetReportData(const std::vector<int>& moduleTypes, std::vector<Data::ReportData>& output) override
    {
        asked.push_back(moduleTypes);
        if (result == Data::ReportDataReady || result == Data::ReportDataNone)
            output = items;
        return result;
    }
    int GetAllReportData(std::vector<Data::ReportData>& output) override
    {
        ++askedAll;
        return GetReportData({}, output);
    }
    std::vector<Types::AssetItem> GetAssetItems() override { return assets; }

    std::vector<Types::AssetItem> assets;
    int result = Data::ReportDataReady;
    std::vector<Data::ReportData> items;
    std::vector<std::vector<int>> asked;
    int askedAll = 0;
};

class ReportingUploads : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        connect = [this] { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
    }
    std::vector<std::string> Bodies(const std::string& operation) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests(operation))
            bodies.push_back(request.body);
        return bodies;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    Core::ConnectionMaker connect;
};

TEST_F(ReportingUploads, LargeReportsGoOneModulePerCall)
{
    const std::vector<Data::ReportData> large{{0, std::string(600'000, 'c')}, {2, std::string(500'000, 'n')}};
    ::Test::LogCapture log;
    SendReportStatistics(false, 0, large, "comp-1", connect);
    EXPECT_THAT(log.Messages(Level::info),
                Contains("Collected report statistics is too large (1100000). Sending modules separately."));
    auto bodies = Bodies("SetComputerReportStatistics");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(Count(bodies[0], "<ns1:ModuleId>"), 1u);
    EXPECT_THAT(bodies[0], HasSubstr("<ns1:ModuleId>1</ns1:ModuleId>"));
    EXPECT_THAT(bodies[1], HasSubstr("<ns1:ModuleId>3</ns1:ModuleId>"));
    for (const auto& body : bodies)
    {
        EXPECT_THAT(body, HasSubstr("<ns1:Retry>false</ns1:Retry>"));
        EXPECT_THAT(body, HasSubstr("<ns1:RetryAfter>0</ns1:RetryAfter>"));
    }

    server->ClearRequests();
    SendReportStatistics(false, 0, {{0, std::string(2'000'000, 'c')}}, "comp-1", connect);
    EXPECT_EQ(server->Count("SetComputerReportStatistics"), 1u);

    // Exactly at the limit the modules still travel together.
    server->ClearRequests();
    SendReportStatistics(false, 0, {{0, std::string(524'288, 'c')}, {2, std::string(524'288, 'n')}}, "comp-1",
                         connect);
    bodies = Bodies("SetComputerReportStatistics");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Count(bodies[0], "<ns1:ModuleId>"), 2u);
}

TEST_F(ReportingUploads, DataNotReadyAsksTheServerToRetry)
{
    ScriptedReporting reporting;
    reporting.result = Data::ReportDataTooEarly;
    struct Case
    {
        Data::IReporting* service;
        const char* line;
    };
    const Case cases[] = {
        {&reporting,
         "Get reports statistics came too early after service initialization. Should retry after 5 "
         "minutes."},
        {nullptr, "Get reports statistics came before any data was collected. Should retry after 5 minutes."},
    };
    for (const auto& c : cases)
    {
        server->ClearRequests();
        ::Test::LogCapture log;
        SendReportStatisticsFor(c.service, std::nullopt, "comp-1", connect);
        EXPECT_THAT(log.Messages(Level::debug), Contains(c.line));
        const auto bodies = Bodies("SetComputerReportStatistics");
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_THAT(bodies[0], HasSubstr("<ns1:Retry>true</ns1:Retry>"));
        EXPECT_THAT(bodies[0], HasSubstr("<ns1:RetryAfter>5</ns1:RetryAfter>"));
        EXPECT_THAT(bodies[0], Not(HasSubstr("<ns1:ModuleId>")));
    }
}

TEST_F(ReportingUploads, AnArgumentSelectsTheModules)
{
    ScriptedReporting reporting;
    reporting.items = {{0, "core-bytes"}, {7, "user-bytes"}};
    SendReportStatisticsFor(&reporting, std::string("1.11.8"), "comp-1", connect);
    SendReportStatisticsFor(&reporting, std::nullopt, "comp-1", connect);
    EXPECT_THAT(reporting.asked, ElementsAre(std::vector<int>{0, 7}, std::vector<int>{}));
    EXPECT_EQ(reporting.askedAll, 1);
    const auto bodies = Bodies("SetComputerReportStatistics");
    ASSERT_EQ(bodies.size(), 2u);
    // The data travels as base64 of the module bytes.
    EXPECT_THAT(bodies[0], HasSubstr("<ns1:ModuleId>8</ns1:ModuleId><ns1:Data>dXNlci1ieXRlcw==</ns1:Data>"));
}

TEST_F(ReportingUploads, AssetsAreSentOnlyWhenThereAreSome)
{
    ScriptedReporting reporting;
    ::Test::LogCapture log;
    SendAssets(nullptr, "comp-1", connect);
    SendAssets(&reporting, "comp-1", connect);
    EXPECT_THAT(log.Messages(Level::error),
                ElementsAre("Failed to get asset items: No reporting", "Failed to get asset items"));
    EXPECT_THAT(server->Requests(), IsEmpty());

    reporting.assets = {{"System", "Name", "host<1>"}, {"BIOS", "Vendor", "N/A"}};
    SendAssets(&reporting, "comp-1", connect);
    const auto bodies = Bodies("SetAssets");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_THAT(bodies[0], HasSubstr("<ns1:Category>System</ns1:Category><ns1:Name>Name</ns1:Name>"
                                     "<ns1:Value>host&lt;1&gt;</ns1:Value>"));
    EXPECT_LT(bodies[0].find("System"), bodies[0].find("BIOS"));
}

class FakeDrives : public Data::IDriveCollector
{
  public:
    void Stop() override {}
    std::optional<std::vector<Types::DriveInfo>> GetDrivesList() const override { return drives; }
    std::optional<std::vector<Types::DiskActivity>> GetDiskActivity() override { return std::nullopt; }
    std::optional<Types::DiskSpace> GetDiskSpace(const std::string&) override { return std::nullopt; }
    std::optional<std::uint64_t> GetFolderSize(const std::string&) override { return std::nullopt; }

    std::optional<std::vector<Types::DriveInfo>> drives;
};

TEST_F(ReportingUploads, AllStatisticsAlwaysCarryTheTotalMemory)
{
    ::Test::FakeDataSource source;
    auto drives = std::make_unique<FakeDrives>();
    auto* driveList = drives.get();
    source.drives = std::move(drives);
    auto traffic = std::make_unique<::Test::FakeTraffic>();
    auto* adapters = traffic.get();
    source.network = std::move(traffic);

    ClearMonitoringData();
    SendAllStatistics(&source, "comp-1", connect);
    auto bodies = Bodies("SetComputerStatistics");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Count(bodies[0], "<ns1:ComputerStatisticsDetails>"), 1u);
    EXPECT_THAT(bodies[0], HasSubstr("<ns1:ValueType>TOTAL_MEMORY</ns1:ValueType>"));

    server->ClearRequests();
    {
        std::lock_guard<std::mutex> lock(g_cpuMutex);
        g_cpuDayHistory = {10, 20, 25};
    }
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        g_lastTotalMemory = 8'270'000'000;
    }
    Types::DriveInfo data;
    data.fileSystemId = 42;
    data.device = "/dev/sdb1";
    data.fileSystemType = "ext4";
    data.mountPoint = "/data";
    data.totalBytes = 1000;
    data.freeBytes = 255;
    driveList->drives = std::vector<Types::DriveInfo>{data};
    Types::NetworkAdapter v6only;
    v6only.name = "six0";
    v6only.addresses = {{"fe80::1", true, ""}};
    Types::NetworkAdapter both;
    both.name = "eth0";
    both.addresses = {{"fe80::2", true, ""}, {"192.0.2.7", false, "255.255.255.0"}};
    adapters->adapters = std::vector<Types::NetworkAdapter>{v6only, both};

    SendAllStatistics(&source, "comp-1", connect);
    bodies = Bodies("SetComputerStatistics");
    ASSERT_EQ(bodies.size(), 1u);
    const std::string& body = bodies[0];
    EXPECT_EQ(Count(body, "<ns1:ComputerStatisticsDetails>"), 4u);
    EXPECT_THAT(body, HasSubstr("<ns1:ValueType>CPU_USAGE</ns1:ValueType>"));
    EXPECT_THAT(body, HasSubstr("<ns1:ValueInteger>18</ns1:ValueInteger>"));
    EXPECT_THAT(body, HasSubstr("<ns1:ValueInteger>8270</ns1:ValueInteger>"));
    EXPECT_THAT(body, Not(HasSubstr("SYSTEM_DRIVE")));
    EXPECT_THAT(body, HasSubstr("<ns1:ValueString>42|/dev/sdb1, ext4|/data</ns1:ValueString>"));
    EXPECT_THAT(body, HasSubstr("<ns1:ValueInteger>25</ns1:ValueInteger>"));
    EXPECT_THAT(body, HasSubstr("<ns1:ValueObject>192.0.2.7</ns1:ValueObject>"));
    EXPECT_THAT(body, Not(HasSubstr("six0")));

    // A file system on "/" that reports no sizes has nothing free: the share
    // of 0 in 0 is no number and must not reach the wire as one.
    server->ClearRequests();
    Types::DriveInfo sizeless;
    sizeless.fileSystemId = 7;
    sizeless.device = "rootfs";
    sizeless.fileSystemType = "rootfs";
    sizeless.mountPoint = "/";
    driveList->drives = std::vector<Types::DriveInfo>{sizeless};
    SendAllStatistics(&source, "comp-1", connect);
    bodies = Bodies("SetComputerStatistics");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(IntegerOf(bodies[0], "SYSTEM_DRIVE"), 0);
    EXPECT_EQ(IntegerOf(bodies[0], "STORAGE_SPACE"), 0);

    server->ClearRequests();
    source.running = false;
    SendAllStatistics(&source, "comp-1", connect);
    EXPECT_THAT(server->Requests(), IsEmpty());
    ClearMonitoringData();
}

// Mount points, devices and interface names are the machine's, whatever bytes
// they hold: each log record stays one line, drives no terminal and is UTF-8.
TEST_F(ReportingUploads, AllStatisticsLogOutsideTextEscaped)
{
    ::Test::FakeDataSource source;
    auto drives = std::make_unique<FakeDrives>();
    Types::DriveInfo drive;
    drive.fileSystemId = 42;
    drive.device = "/dev/sd\x1b]0;title\a";
    drive.fileSystemType = "ext4";
    drive.mountPoint = "/mnt/x\n2026-Dec-13 10:00:00.000 [error]: forged\xc2\x85\xe2\x80\xa8";
    drive.totalBytes = 1000;
    drive.freeBytes = 255;
    drives->drives = std::vector<Types::DriveInfo>{drive};
    source.drives = std::move(drives);
    auto traffic = std::make_unique<::Test::FakeTraffic>();
    Types::NetworkAdapter adapter;
    adapter.name = "eth\x1b[31m\a\xff\xc2\x9b";
    adapter.addresses = {{"192.0.2.7", false, "255.255.255.0"}};
    traffic->adapters = std::vector<Types::NetworkAdapter>{adapter};
    source.network = std::move(traffic);

    ClearMonitoringData();
    ::Test::LogCapture log;
    SendAllStatistics(&source, "comp-1", connect);
    ASSERT_EQ(server->Count("SetComputerStatistics"), 1u);
    const auto lines = log.Messages(Level::debug);
    EXPECT_THAT(lines, Contains(HasSubstr("/mnt/x\\n2026-Dec-13")));
    EXPECT_THAT(lines, Contains(HasSubstr("Interface name: eth\\x1b[31m\\x07\\xff\\u009b, ip: 192.0.2.7")));
    for (const auto& line : lines)
    {
        EXPECT_EQ(line.find_first_of(std::string("\n\x1b\a\xff", 4)), std::string::npos) << line;
        for (const char* raw : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8"})
            EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
    ClearMonitoringData();
}
} // namespace
