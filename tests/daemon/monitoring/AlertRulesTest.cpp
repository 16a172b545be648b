// The rules of the alerts thread on fake samples and an injected clock: when
// each fires, what it sends, and what it must never do with odd input.

#include "daemon/monitoring/Alerts.h"
#include "monitoring/NotificationTemplates.h"
#include "monitoring/Ping.h"
#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

namespace
{
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Sev = boost::log::trivial::severity_level;
using Order = Data::IProcesses::SortOrder;

constexpr std::int32_t T(NotificationTemplate t)
{
    return static_cast<std::int32_t>(t);
}

// Every input of the rules, set by the test; the clock moves only by Pass.
struct Harness
{
    std::time_t now = 1'700'000'000;
    std::vector<PerformanceProfile> performance;
    std::vector<StorageProfile> storage;
    std::vector<HddEntry> hdd;
    std::optional<MemoryFigures> memory;
    std::optional<std::int32_t> cpu;
    std::optional<std::vector<Types::DriveInfo>> drives = std::vector<Types::DriveInfo>{};
    std::vector<Types::ProcessInfo> processes;
    std::vector<Order> processOrders;
    PortStatusMap ports;
    WebSiteStatusMap sites;
    bool webEnabled = true;
    std::int64_t webMinutes = 2;
    std::vector<CertificateEntry> certificates;
    std::map<std::string, ssl_check_result> probes;
    bool certificateEnabled = true;
    std::int64_t certificateHours = 7 * 24;
    std::vector<std::string> calls;
    std::vector<NotificationRecord> fired;
    AlertRules rules;

    Harness() : rules(MakeSources()) {}

    AlertRules::Sources MakeSources()
    {
        AlertRules::Sources s;
        s.now = [this] { return now; };
        s.performanceProfiles = [this] { return performance; };
        s.storageProfiles = [this] { return storage; };
        s.lowDiskRules = [this] { return hdd; };
        s.memory = [this] { return memory; };
        s.cpuUsage = [this] { return cpu; };
        s.drives = [this] { return drives; };
        s.processes = [this](Order order)
        {
            processOrders.push_back(order);
            return processes;
        };
        s.portStatuses = [this] { return ports; };
        s.webSiteStatuses = [this]
        {
            calls.push_back("web sites");
            return sites;
        };
        s.certificates = [this] { return certificates; };
        s.probeCertificate = [this](const CertificateEntry& entry)
        {
            calls.push_back("certificate");
            return probes[entry.Server];
        };
        s.webSiteRuleEnabled = [this] { return webEnabled; };
        s.webSiteRuleMinutes = [this] { return webMinutes; };
        s.webSiteRulePriority = [] { return NotificationPriority::Elevated; };
        s.certificateRuleEnabled = [this] { return certificateEnabled; };
        s.certificateRuleHours = [this] { return certificateHours; };
        s.certificateRulePriority = [] { return NotificationPriority::Critical; };
        s.debug = [] { return true; };
        s.computer = [] { return std::make_pair(std::string("host"), std::string("grp")); };
        s.fire = [this](const NotificationRecord& record)
        {
            fired.push_back(record);
            return true;
        };
        s.serviceRules = [this](const std::string& id) { calls.push_back("services " + id); };
        s.pingRules = [this](const std::string& id) { calls.push_back("ping " + id); };
        return s;
    }

    // `count` passes, `step` seconds apart (the clock moves after each).
    void Passes(int count, std::time_t step = 15)
    {
        for (int i = 0; i < count; ++i)
        {
            rules.RunPass("pc-1");
            now += step;
        }
    }

    std::vector<std::string> TakeIdentifiers()
    {
        std::vector<std::string> ids;
        for (const auto& record : fired)
            ids.push_back(record.identifier);
        fired.clear();
        return ids;
    }
};

PerformanceProfile HighCpu(std::int32_t id, std::int32_t percentage, std::int64_t minutes)
{
    PerformanceProfile p;
    p.ProfileId = id;
    p.SendNotificationOnCPUUsage = true;
    p.CPUUsagePercentage = percentage;
    p.CPUUsageTimeInterval = minutes;
    return p;
}

PerformanceProfile LowCpu(std::int32_t id, std::int32_t percentage, std::int64_t minutes)
{
    PerformanceProfile p;
    p.ProfileId = id;
    p.SendNotificationOnBelowCPUUsage = true;
    p.BelowCPUUsagePercentage = percentage;
    p.BelowCPUUsageTimeInterval = minutes;
    return p;
}

PerformanceProfile LowMemory(std::int32_t id, std::int32_t percentage, std::int64_t minutes)
{
    PerformanceProfile p;
    p.ProfileId = id;
    p.SendNotificationOnLowMemory = true;
    p.LowMemoryPercentage = percentage;
    p.LowMemoryTimeInterval = minutes;
    return p;
}

Types::ProcessInfo Process(std::int32_t pid, const std::string& command, double cpu, std::uint64_t resident,
                           double memoryPercent = 0)
{
    Types::ProcessInfo p;
    p.pid = pid;
    p.command = command;
    p.cpuPercent = cpu;
    p.residentSize = resident;
    p.memoryPercent = memoryPercent;
    return p;
}

Types::DriveInfo Drive(const std::string& mountPoint, std::uint64_t total, std::uint64_t free,
                       const std::string& type = "ext4", std::uint64_t available = 0)
{
    Types::DriveInfo d;
    d.mountPoint = mountPoint;
    d.totalBytes = total;
    d.freeBytes = free;
    d.availableBytes = available;
    d.fileSystemType = type;
    return d;
}

std::vector<std::int32_t> Templates(const NotificationRecord& record)
{
    std::vector<std::int32_t> templates;
    for (const auto& part : record.parts)
        templates.push_back(part.messageTemplate);
    return templates;
}
} // namespace

TEST(AlertRules, HighCpuFiresAfterItsSpanWithTopProcessesThenStartsOver)
{
    Harness h;
    h.performance = {HighCpu(7, 80, 1)};
    h.cpu = 93;
    h.processes = {Process(11, "idle-one", 0.0, 1), Process(42, "/usr/bin/burn --hard", 61.456, 1),
                   Process(43, "second", 20.0, 1),  Process(44, "third", 5.0, 1),
                   Process(45, "fourth", 1.0, 1),   Process(46, "sixth is dropped", 1.0, 1)};
    ::Test::LogCapture log;

    h.Passes(4);
    EXPECT_THAT(h.fired, IsEmpty());
    h.Passes(1); // 60 s after the first
    ASSERT_EQ(h.fired.size(), 1u);
    const NotificationRecord& record = h.fired[0];
    EXPECT_EQ(record.identifier, "HIGH_CPU_USAGE_7_80_1");
    EXPECT_EQ(record.type, NotificationType::HIGH_CPU_USAGE);
    EXPECT_EQ(record.priority, NotificationPriority::Normal);
    EXPECT_EQ(record.computerIdentifier, "pc-1");
    ASSERT_EQ(record.parts.size(), 7u);
    EXPECT_EQ(record.parts[0].messageType, NotificationMessagePart::Title);
    EXPECT_EQ(record.parts[0].messageTemplate, T(NotificationTemplate::HighCPUUsage));
    EXPECT_EQ(record.parts[0].controlValue, 1);
    EXPECT_TRUE(record.parts[0].newLine);
    EXPECT_THAT(record.parts[0].parameters, ElementsAre("host", "grp", "80", "1"));
    EXPECT_EQ(record.parts[1].messageType, NotificationMessagePart::Message);
    // The zero-share process is left out and the sixth does not take its place.
    EXPECT_THAT(Templates(record), ElementsAre(3, 3, T(NotificationTemplate::TopProcesses), 13, 13, 13, 13));
    EXPECT_THAT(record.parts[3].parameters, ElementsAre("42", "/usr/bin/burn --hard", "61.46"));
    EXPECT_EQ(record.parametersText,
              R"({"usage" : "93","topProcessId" : "42","topProcessName" : "42",)"
              R"("topProcessFileName" : "/usr/bin/burn --hard","topProcessUsage" : "61"})");
    EXPECT_EQ(FormatNotificationMessage(record).find(
                  "The CPU usage on computer 'host' in group 'grp' is above 80% for the last 1 minutes\n"
                  "Top Processes:\n42 (/usr/bin/burn --hard): 61.46%\n"),
              0u);
    EXPECT_THAT(h.processOrders, ElementsAre(Order::Cpu));
    EXPECT_THAT(log.Messages(Sev::debug), ::testing::Contains("Last time checked for high cpu: 45 sec ago"));

    // The pass after the firing starts a new run: the next one a span later.
    h.fired.clear();
    h.Passes(4);
    EXPECT_THAT(h.fired, IsEmpty());
    h.Passes(1);
    EXPECT_THAT(h.TakeIdentifiers(), ElementsAre("HIGH_CPU_USAGE_7_80_1"));
}

TEST(AlertRules, ThresholdsAreStrictAndOneQuietPassRestartsTheSpan)
{
    struct Case
    {
        const char* name;
        PerformanceProfile profile;
        std::optional<std::int32_t> cpu;
        std::optional<MemoryFigures> memory;
        bool fires;
    };
    const Case cases[] = {
        {"load at the high threshold", HighCpu(1, 80, 1), 80, std::nullopt, false},
        {"load above the high threshold", HighCpu(1, 80, 1), 81, std::nullopt, true},
        {"load at the low threshold", LowCpu(1, 20, 1), 20, std::nullopt, false},
        {"load below the low threshold", LowCpu(1, 20, 1), 19, std::nullopt, true},
        {"free memory at the threshold", LowMemory(1, 20, 1), std::nullopt, MemoryFigures{1000, 200}, false},
        {"free memory below the threshold", LowMemory(1, 20, 1), std::nullopt, MemoryFigures{1000, 194},
         true},
        {"free memory rounding up to it", LowMemory(1, 20, 1), std::nullopt, MemoryFigures{1000, 195}, false},
        // No sample yet: an unread /proc/stat or a zero total is no alarm.
        {"no processor sample", LowCpu(1, 101, 1), std::nullopt, std::nullopt, false},
        {"no memory sample", LowMemory(1, 101, 1), std::nullopt, std::nullopt, false},
        {"zero memory total", LowMemory(1, 101, 1), std::nullopt, MemoryFigures{0, 0}, false},
        // Odd limits neither crash nor wrap.
        {"threshold above 100", LowCpu(1, 101, 1), 100, std::nullopt, true},
        {"negative threshold", HighCpu(1, -5, 1), 0, std::nullopt, true},
        {"threshold 0 never below", LowCpu(1, 0, 1), 0, std::nullopt, false},
        {"huge span never elapses", HighCpu(1, 10, std::numeric_limits<std::int64_t>::max()), 90,
         std::nullopt, false},
    };
    for (const Case& c : cases)
    {
        Harness h;
        h.performance = {c.profile};
        h.cpu = c.cpu;
        h.memory = c.memory;
        h.Passes(5);
        EXPECT_EQ(h.fired.size(), c.fires ? 1u : 0u) << c.name;
    }

    Harness h;
    h.performance = {HighCpu(1, 80, 1)};
    h.cpu = 90;
    h.Passes(3);
    h.cpu = 50;
    h.Passes(1);
    h.cpu = 90;
    h.Passes(4);
    EXPECT_THAT(h.fired, IsEmpty()) << "a quiet pass restarts the span";
    h.Passes(1);
    EXPECT_EQ(h.fired.size(), 1u);
}

TEST(AlertRules, InactiveRulesAndSeparateProfiles)
{
    Harness h;
    auto noSpan = LowCpu(1, 50, 1);
    noSpan.BelowCPUUsageTimeInterval.reset();
    auto noPercentage = HighCpu(2, 10, 1);
    noPercentage.CPUUsagePercentage.reset();
    auto switchedOff = LowMemory(3, 50, 1);
    switchedOff.SendNotificationOnLowMemory = false;
    auto elevated = LowCpu(8, 50, 1);
    elevated.PrioritySendNotificationOnBelowCPUUsage = NotificationPriority::Elevated;
    h.performance = {noSpan, noPercentage, switchedOff, LowCpu(7, 50, 1), elevated};
    h.cpu = 30;
    h.memory = MemoryFigures{1000, 10};
    h.Passes(5);
    ASSERT_EQ(h.fired.size(), 2u);
    EXPECT_EQ(h.fired[0].identifier, "LOW_CPU_USAGE_7_50_1");
    EXPECT_EQ(h.fired[0].priority, NotificationPriority::Normal);
    EXPECT_THAT(Templates(h.fired[0]), ElementsAre(7, 7));
    EXPECT_THAT(h.fired[0].parts[0].parameters, ElementsAre("host", "grp", "50", "1"));
    EXPECT_EQ(h.fired[0].parametersText, "");
    EXPECT_EQ(h.fired[1].identifier, "LOW_CPU_USAGE_8_50_1");
    EXPECT_EQ(h.fired[1].priority, NotificationPriority::Elevated);
    EXPECT_THAT(h.processOrders, IsEmpty()) << "no process listing for the low-load rule";
}

TEST(AlertRules, LowMemoryCarriesItsSizesAndTheLargestProcess)
{
    Harness h;
    h.performance = {LowMemory(7, 20, 1)};
    h.memory = MemoryFigures{8'000'000'000, 800'000'000};
    h.processes = {Process(1, "nothing", 50, 0), Process(99, "db \"main\"\n", 1, 3'500'000'000, 43.6)};
    h.Passes(5);
    ASSERT_EQ(h.fired.size(), 1u);
    const NotificationRecord& record = h.fired[0];
    EXPECT_EQ(record.identifier, "LOW_MEMORY_7_20_1");
    EXPECT_EQ(record.parts[0].messageTemplate, T(NotificationTemplate::LowMemory));
    EXPECT_EQ(record.parts[0].parameters.size(), 6u);
    EXPECT_EQ(record.parts[0].parameters[2], "20");
    EXPECT_EQ(record.parts[0].parameters[5], "1");
    EXPECT_THAT(Templates(record), ElementsAre(8, 8, T(NotificationTemplate::TopProcesses), 12));
    EXPECT_EQ(record.parts[3].parameters[0], "99");
    // The command line is a local user's text: escaped in the JSON.
    EXPECT_EQ(
        record.parametersText,
        R"({"totalMemory" : "8000000000","freeMemoryMB" : "800000000","totalUsagePercentage" : "90",)"
        R"("processName" : "99","processFileName" : "db \"main\"\u000a","processUsagePercentage" : "44"})");
    EXPECT_THAT(h.processOrders, ElementsAre(Order::Memory));
}

TEST(AlertRules, AnEmptyProcessListSendsTheMainPartOnly)
{
    Harness h;
    h.performance = {HighCpu(7, 10, 1)};
    h.cpu = 99;
    h.Passes(5);
    ASSERT_EQ(h.fired.size(), 1u);
    EXPECT_THAT(Templates(h.fired[0]), ElementsAre(3, 3));
    EXPECT_EQ(h.fired[0].parametersText, "");
}

TEST(AlertRules, LongHostileCommandLinesStayEscaped)
{
    Harness h;
    h.performance = {HighCpu(7, 10, 1)};
    h.cpu = 99;
    std::string command(64 * 1024, 'x');
    command += "\"\x01\\";
    h.processes = {Process(5, command, 99.9, 1)};
    h.Passes(5);
    ASSERT_EQ(h.fired.size(), 1u);
    const std::string& text = h.fired[0].parametersText;
    EXPECT_NE(text.find(R"(\"\u0001\\")"), std::string::npos);
    EXPECT_EQ(text.find('\x01'), std::string::npos);
}

TEST(AlertRules, DiskRulesFireOnTheThirdPassAndKeyTheirLimit)
{
    Harness h;
    h.hdd = {{"/home", 10, NotificationPriority::Elevated}};
    h.drives = std::vector<Types::DriveInfo>{Drive("/", 100'000'000'000, 50'000'000'000),
                                             Drive("/home", 200'000'000'000, 10'000'000'000)};
    h.Passes(2);
    EXPECT_THAT(h.fired, IsEmpty());
    h.Passes(1);
    ASSERT_EQ(h.fired.size(), 1u);
    const NotificationRecord& record = h.fired[0];
    EXPECT_EQ(record.identifier, "LOW_HDD_FREE_SPACE_0_/home_10");
    EXPECT_EQ(record.priority, NotificationPriority::Elevated);
    EXPECT_THAT(Templates(record), ElementsAre(1, 1));
    ASSERT_EQ(record.parts[0].parameters.size(), 7u);
    EXPECT_EQ(record.parts[0].parameters[0], "/home");
    EXPECT_EQ(record.parts[0].parameters[3], "10");
    EXPECT_EQ(record.parts[0].parameters[4], "%");
    EXPECT_EQ(FormatNotificationMessage(record).find(
                  "The free space on the disk drive /home on the computer 'host' "
                  "in group 'grp' is below 10% ("),
              0u);
    EXPECT_EQ(record.parametersText,
              R"({"partitionId" : "/home","partitionName" : "/home","totalSize" : "200000",)"
              R"("freeSizeInPercentage" : "5","freeSizeInMB" : "10000"})");
    h.fired.clear();
    h.Passes(2);
    EXPECT_THAT(h.fired, IsEmpty()) << "fired, removed, and timed afresh";
    h.Passes(1);
    EXPECT_EQ(h.fired.size(), 1u);
}

TEST(AlertRules, DiskRuleSelectionLimitsAndFileSystems)
{
    auto storage = [](std::vector<PolicyDisk> disks)
    {
        StorageProfile p;
        p.ProfileId = 7;
        p.Disks = std::move(disks);
        return p;
    };
    struct Case
    {
        const char* name;
        std::vector<StorageProfile> storage;
        std::vector<HddEntry> hdd;
        std::vector<Types::DriveInfo> drives;
        std::vector<std::string> fired;
    };
    StorageProfile system = storage({});
    system.SendNotificationOnLowStorageSpaceSystem = true;
    system.LowStorageSpaceSystem = 20;
    system.LowStorageSpaceSystemPercentage = true;
    StorageProfile others = storage({});
    others.SendNotificationOnLowStorageSpaceOther = true;
    others.LowStorageSpaceOther = 50;
    others.LowStorageSpaceOtherPercentage = true;
    StorageProfile disabling = storage({});
    disabling.DisableLocalStorageNotifications = true;
    const auto full = [](const std::string& mount) { return Drive(mount, 1000, 10); };
    const std::vector<Case> cases = {
        {"a byte limit of 2.5 GB",
         {storage({{"/data", false, 2.5, NotificationPriority::Low}})},
         {},
         {Drive("/data", 100'000'000'000, 2'400'000'000)},
         {"LOW_HDD_FREE_SPACE_7_/data_2500000000"}},
        {"just above the byte limit",
         {storage({{"/data", false, 2.5, NotificationPriority::Low}})},
         {},
         {Drive("/data", 100'000'000'000, 2'500'000'000)},
         {}},
        {"10.7 is keyed 10 and compared as 10.7",
         {storage({{"/data", true, 10.7, NotificationPriority::Low}})},
         {},
         {Drive("/data", 1000, 105)},
         {"LOW_HDD_FREE_SPACE_7_/data_10"}},
        {"the system rule on the root only",
         {system},
         {},
         {full("/"), full("/home")},
         {"LOW_HDD_FREE_SPACE_7_/_20"}},
        {"every other file system but the excluded ones",
         {others},
         {},
         {full("/"), full("/home"), full("/boot"), full("/run/user/0"), full("/srv")},
         {"LOW_HDD_FREE_SPACE_7_/home_50", "LOW_HDD_FREE_SPACE_7_/srv_50"}},
        {"excluded even when named", {}, {{"/boot", 50, NotificationPriority::Low}}, {full("/boot")}, {}},
        {"xfs judged by its available space",
         {},
         {{"/x", 50, NotificationPriority::Low}, {"/e", 50, NotificationPriority::Low}},
         {Drive("/x", 1000, 100, "xfs", 600), Drive("/e", 1000, 100, "ext4", 600)},
         {"LOW_HDD_FREE_SPACE_0_/e_50"}},
        {"an unknown size is skipped", {}, {{"/z", 50, NotificationPriority::Low}}, {Drive("/z", 0, 0)}, {}},
        {"the local rules disabled by one profile",
         {disabling, storage({{"/p", true, 50, NotificationPriority::Low}})},
         {{"/p", 50, NotificationPriority::Low}},
         {full("/p")},
         {"LOW_HDD_FREE_SPACE_7_/p_50"}},
        {"a huge byte limit saturates",
         {storage({{"/d", false, 1e300, NotificationPriority::Low}})},
         {},
         {full("/d")},
         {"LOW_HDD_FREE_SPACE_7_/d_18446744073709551615"}},
        {"a negative byte limit is nothing",
         {storage({{"/d", false, -3, NotificationPriority::Low}})},
         {},
         {full("/d")},
         {}},
    };
    for (const Case& c : cases)
    {
        Harness h;
        h.storage = c.storage;
        h.hdd = c.hdd;
        h.drives = c.drives;
        h.Passes(3);
        EXPECT_EQ(h.TakeIdentifiers(), c.fired) << c.name;
    }

    Harness h;
    h.hdd = {{"/home", 50, NotificationPriority::Low}};
    h.drives = std::nullopt;
    h.Passes(3);
    EXPECT_THAT(h.fired, IsEmpty()) << "no drive list";
}

TEST(AlertRules, ClosedPortsFireAfterTheirSpanOnEveryPassAndAreForgottenWithTheirProfile)
{
    Harness h;
    PerformanceProfile profile;
    profile.ProfileId = 3;
    profile.SendNotificationOnPortNotAccessible = true;
    h.performance = {profile};
    MonitoredPortEntry ssh;
    ssh.Number = 22;
    ssh.Name = "Port 22";
    MonitoredPortEntry dns;
    dns.Number = 53;
    dns.Type = 1;
    dns.Address = "10.0.0.2";
    dns.Name = "DNS";
    h.ports = {{ssh, false}, {dns, true}};

    h.Passes(20); // 0 .. 285 s
    EXPECT_THAT(h.fired, IsEmpty());
    h.Passes(2);
    ASSERT_EQ(h.fired.size(), 2u);
    const NotificationRecord& record = h.fired[0];
    EXPECT_EQ(record.identifier, "PORT_NOT_AVAILABLE_22_local_TCP");
    EXPECT_EQ(record.priority, NotificationPriority::Normal);
    EXPECT_THAT(Templates(record), ElementsAre(11, 11));
    EXPECT_THAT(record.parts[0].parameters, ElementsAre("Port 22 (TCP 22)", "host", "grp"));
    EXPECT_EQ(record.parametersText, R"({"portNumber" : "22","ipAddress" : "local"})");
    h.fired.clear();

    // A span of its own; the other port closes too.
    profile.PortInterval = 2;
    profile.PrioritySendNotificationOnPortNotAccessible = NotificationPriority::Critical;
    h.performance = {profile};
    h.ports = {{ssh, true}, {dns, false}};
    h.Passes(8); // 0 .. 105 s
    EXPECT_THAT(h.fired, IsEmpty());
    h.Passes(1);
    ASSERT_EQ(h.fired.size(), 1u);
    EXPECT_EQ(h.fired[0].identifier, "PORT_NOT_AVAILABLE_53_10.0.0.2_UDP");
    EXPECT_EQ(h.fired[0].priority, NotificationPriority::Critical);
    h.fired.clear();

    // No profile asks: the times go, so the rule starts afresh when one asks again.
    h.performance = {};
    h.Passes(1);
    h.performance = {profile};
    h.Passes(8);
    EXPECT_THAT(h.fired, IsEmpty());
}

TEST(AlertRules, WebSitesByTheirAnswer)
{
    struct Case
    {
        int code;
        double elapsed;
        bool available;
    };
    const Case cases[] = {{200, 12, true}, {301, 3, true}, {399, 3, true}, {404, 3, false},
                          {100, 3, false}, {101, 3, true}, {0, 0, false},  {200, 0, false}};
    for (const Case& c : cases)
    {
        Harness h;
        WebSiteEntry site;
        site.Name = "shop";
        site.Url = "https://shop.example/";
        url_check_result result;
        result.response_code = c.code;
        result.elapsed_ms = c.elapsed;
        result.status_text = c.code == 0 ? "Couldn't resolve host name" : "Some status";
        h.sites = {{site, result}};
        h.Passes(9); // 0 .. 120 s with the 2-minute span
        ASSERT_EQ(h.fired.size(), c.available ? 0u : 1u) << c.code;
        if (c.available)
            continue;
        EXPECT_EQ(h.fired[0].identifier, "WEB_SITE_ERROR_shop_https://shop.example/");
        EXPECT_EQ(h.fired[0].priority, NotificationPriority::Elevated);
        EXPECT_THAT(h.fired[0].parts[0].parameters,
                    ElementsAre("shop", "https://shop.example/", "host", "grp", result.status_text));
        EXPECT_EQ(h.fired[0].parametersText, R"({"url" : "https://shop.example/"})");
    }

    // Switched off, the check reads nothing and keeps its times.
    Harness h;
    WebSiteEntry site;
    site.Name = "s";
    site.Url = "u";
    h.sites = {{site, url_check_result{}}};
    h.Passes(1);
    h.webEnabled = false;
    h.calls.clear();
    h.Passes(10);
    EXPECT_THAT(h.calls, ::testing::Not(::testing::Contains("web sites")));
    h.webEnabled = true;
    h.Passes(1);
    EXPECT_THAT(h.TakeIdentifiers(), ElementsAre("WEB_SITE_ERROR_s_u"));
}

TEST(AlertRules, CertificatesInsideTheirWindowByDaysLeft)
{
    struct Case
    {
        int days;
        NotificationType type;
        NotificationTemplate messageTemplate;
        std::vector<std::string> parameters;
    };
    const std::vector<Case> cases = {
        {5,
         NotificationType::SSL_CERTIFICATE_WILL_EXPIRE,
         NotificationTemplate::SSLExpires,
         {"web.example", "5"}},
        {1,
         NotificationType::SSL_CERTIFICATE_WILL_EXPIRE,
         NotificationTemplate::SSLExpiresTomorrow,
         {"web.example"}},
        {0,
         NotificationType::SSL_CERTIFICATE_WILL_EXPIRE,
         NotificationTemplate::SSLExpiredToday,
         {"web.example"}},
        {-1,
         NotificationType::SSL_CERTIFICATE_HAS_EXPIRED,
         NotificationTemplate::SSLExpiredYesterday,
         {"web.example"}},
        {-3,
         NotificationType::SSL_CERTIFICATE_HAS_EXPIRED,
         NotificationTemplate::SSLExpired,
         {"web.example", "3"}},
    };
    for (const Case& c : cases)
    {
        Harness h;
        h.certificates = {{"web.example", 443}};
        h.probes["web.example"].days_left = c.days;
        h.Passes(1);
        EXPECT_THAT(h.fired, IsEmpty()) << c.days;
        h.Passes(1);
        ASSERT_EQ(h.fired.size(), 1u) << c.days;
        const NotificationRecord& record = h.fired[0];
        EXPECT_EQ(record.type, c.type);
        EXPECT_EQ(record.identifier, GetNotificationTypeName(c.type) + "_web.example_443");
        EXPECT_EQ(record.priority, NotificationPriority::Critical);
        EXPECT_THAT(Templates(record), ElementsAre(T(c.messageTemplate), T(c.messageTemplate)));
        EXPECT_EQ(record.parts[0].parameters, c.parameters);
        EXPECT_EQ(record.parametersText, "");
        // Two firings in every three passes.
        h.fired.clear();
        h.Passes(4);
        EXPECT_EQ(h.fired.size(), 3u) << c.days;
    }

    Harness h;
    h.certificates = {{"far.example", 443}, {"down.example", 8443}};
    h.probes["far.example"].days_left = 10;
    h.probes["down.example"].days_left = -30;
    h.probes["down.example"].error = "connection refused";
    h.Passes(6);
    EXPECT_THAT(h.fired, IsEmpty()) << "outside the window, or no answer";
}

TEST(AlertRules, APassRunsEveryCheckInOrder)
{
    Harness h;
    h.certificates = {{"c.example", 443}};
    h.probes["c.example"].days_left = 300;
    h.Passes(1);
    EXPECT_THAT(h.calls, ElementsAre("services pc-1", "ping pc-1", "certificate", "web sites"));
}

TEST(AlertRules, PingRecordsCarryTheirPartsAndTarget)
{
    Monitoring::PingAlert alert;
    alert.entry.Alias = "gw";
    alert.entry.Address = "10.0.0.1";
    alert.entry.Milliseconds = 100;
    alert.entry.Seconds = 120;
    alert.entry.PriorityOnNoResponse = NotificationPriority::Critical;
    alert.entry.PriorityOnSlowResponse = NotificationPriority::Elevated;
    alert.computerId = "pc-1";
    alert.result = -2;
    alert.status = Monitoring::Ping::StatusOf(-2, 100);

    alert.kind = Monitoring::PingAlert::Error;
    NotificationRecord error = MakePingAlertRecord(alert, "host", "grp");
    EXPECT_EQ(error.identifier, "PING_ERROR_10.0.0.1_100_2");
    EXPECT_EQ(error.priority, NotificationPriority::Critical);
    EXPECT_THAT(Templates(error), ElementsAre(9, 9, 0));
    EXPECT_EQ(error.parts[0].controlValue, 2);
    EXPECT_THAT(error.parts[0].parameters, ElementsAre("gw (10.0.0.1)", "host", "grp", "2"));
    EXPECT_THAT(error.parts[2].parameters, ElementsAre("No packets received, 100.0% packet loss"));
    EXPECT_EQ(error.parametersText, R"j({"pingUrl" : "gw (10.0.0.1)"})j");

    alert.kind = Monitoring::PingAlert::HighPingTime;
    alert.result = 250;
    NotificationRecord slow = MakePingAlertRecord(alert, "host", "grp");
    EXPECT_EQ(slow.identifier, "HIGH_PING_TIME_10.0.0.1_100_2");
    EXPECT_EQ(slow.priority, NotificationPriority::Elevated);
    EXPECT_THAT(Templates(slow), ElementsAre(4, 4, 6, 5));
    EXPECT_THAT(slow.parts[0].parameters, ElementsAre("gw (10.0.0.1)", "host", "grp", "100", "2"));
    EXPECT_THAT(slow.parts[2].parameters, ElementsAre("250"));
    EXPECT_EQ(slow.parametersText, R"j({"pingUrl" : "gw (10.0.0.1)"})j");

    alert.kind = Monitoring::PingAlert::Recovery;
    alert.result = 23;
    NotificationRecord recovery = MakePingAlertRecord(alert, "host", "grp");
    EXPECT_EQ(recovery.identifier, "PING_RECOVERY_10.0.0.1_100_2");
    EXPECT_EQ(recovery.priority, NotificationPriority::Normal);
    EXPECT_THAT(Templates(recovery), ElementsAre(10, 10));
    EXPECT_EQ(recovery.parts[0].controlValue, 0);
    EXPECT_THAT(recovery.parts[0].parameters, ElementsAre("gw (10.0.0.1)", "host", "grp", "23"));
    EXPECT_EQ(recovery.parametersText, "");
}

TEST(AlertRules, TimeScaleText)
{
    const std::pair<const char*, int> cases[] = {{nullptr, 1}, {"", 1},  {"30", 30}, {"600", 600},
                                                 {"601", 1},   {"0", 1}, {"-4", 1},  {"3x", 1}};
    for (const auto& [text, scale] : cases)
        EXPECT_EQ(AlertTimeScale(text), scale) << (text ? text : "null");
}
