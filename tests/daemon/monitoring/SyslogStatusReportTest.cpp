// The syslog status report of a fixture machine, byte for byte as a UDP
// receiver gets it, its sections, its destination and its thread's pauses.

#include "daemon/monitoring/SyslogStatusReport.h"

#include "config/MonitoringEntries.h"
#include "policy/GroupPolicyStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/UdpReceiver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace
{
using namespace std::chrono_literals;

constexpr const char* Heading =
    "status report for computer 'web01' in group 'Servers' (2 days, 1 hour, 1 minute uptime)";

SyslogProfile AllSections(std::uint16_t port)
{
    SyslogProfile profile;
    profile.EnableSyslog = true;
    profile.SyslogServer = "127.0.0.1";
    profile.SyslogPort = port;
    profile.EnableSyslogReport = true;
    profile.SyslogReportIntervalMinutes = 30;
    profile.EnableSyslogProcessorReport = true;
    profile.EnableSyslogMemoryReport = true;
    profile.EnableSyslogUsersReport = true;
    profile.EnableSyslogDiskReport = true;
    profile.EnableSyslogNetworkReport = true;
    profile.EnableSyslogPingReport = true;
    profile.EnableSyslogPingResponseReport = true;
    return profile;
}

Types::DriveInfo Drive(const std::string& mountPoint, const std::string& device, const std::string& type,
                       std::uint64_t freeBytes, std::uint64_t totalBytes)
{
    Types::DriveInfo drive;
    drive.mountPoint = mountPoint;
    drive.device = device;
    drive.fileSystemType = type;
    drive.freeBytes = freeBytes;
    drive.totalBytes = totalBytes;
    return drive;
}

Types::NetworkAdapter Adapter(const std::string& name, std::vector<std::pair<std::string, bool>> addresses)
{
    Types::NetworkAdapter adapter;
    adapter.name = name;
    for (const auto& [text, isIPv6] : addresses)
    {
        Types::NetworkAddress address;
        address.address = text;
        address.isIPv6 = isIPv6;
        adapter.addresses.push_back(address);
    }
    return adapter;
}

PingResponseEntry PingTarget(const std::string& alias, const std::string& address)
{
    PingResponseEntry entry;
    entry.Alias = alias;
    entry.Address = address;
    entry.Milliseconds = 200;
    entry.Seconds = 120;
    return entry;
}

// A machine with something in every section; the profile is the test's.
struct FixtureMachine
{
    std::mutex mutex;
    SyslogProfile profile;
    std::size_t profileReads = 0;

    SyslogProfile Profile()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++profileReads;
        return profile;
    }
    void SetProfile(const SyslogProfile& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        profile = value;
    }
    std::size_t ProfileReads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return profileReads;
    }

    StatusReportSources Sources()
    {
        StatusReportSources sources;
        sources.profile = [this] { return Profile(); };
        sources.computerName = [] { return std::string("web01"); };
        sources.computerGroup = [] { return std::string("Servers"); };
        sources.uptime = [] { return std::string("2 days, 1 hour, 1 minute"); };
        sources.cpuUsage = [] { return 37; };
        sources.memory = [] { return std::pair<std::uint64_t, std::uint64_t>(1'500'000'000, 8'000'000'000); };
        sources.loggedInUsers = [] { return std::vector<Types::LoggedInUser>(3); };
        sources.drives = []
        {
            return std::vector<Types::DriveInfo>{
                Drive("/", "/dev/sda1", "ext4", 40'000'000'000, 250'000'000'000),
                Drive("/boot/efi", "/dev/sda2", "vfat", 500, 2'048)};
        };
        sources.adapters = []
        {
            return std::vector<Types::NetworkAdapter>{
                Adapter("eth0", {{"fe80::1", true}, {"192.168.1.20", false}, {"192.168.1.21", false}}),
                Adapter("docker0", {{"fe80::2", true}})};
        };
        sources.networkUsage = []
        {
            return std::vector<Types::NetworkUsage>{
                {"eth0", 125'000, 2'048}, {"docker0", 0, 0}, {"wlan0", 1'000'000'000'000, 999}};
        };
        sources.pingTargetsEnabled = [] { return true; };
        sources.pingHistory = [] {
            return std::map<std::string, std::list<std::int64_t>>{{"backup.example.org", {}},
                                                                  {"8.8.8.8", {15, 12}}};
        };
        sources.pingResponseEntries = [] {
            return std::vector<PingResponseEntry>{PingTarget("Gateway", "10.0.0.1"),
                                                  PingTarget("", "10.0.0.2")};
        };
        sources.pingResponses = []
        {
            return std::map<std::string, Monitoring::PingResponseStatus>{
                {PingResponseEntryKey(PingTarget("Gateway", "10.0.0.1")), {0, "23 ms"}}};
        };
        return sources;
    }
};

const std::string FixtureBody =
    "CPU usage: 37%\r\n"
    "Available memory: 1.50 GB of 8.00 GB\r\n"
    "Logged in users count: 3\r\n"
    "Free disk space on / (/dev/sda1, ext4): 40.0 GB of 250 GB\r\n"
    "Free disk space on /boot/efi (/dev/sda2, vfat): 500 B of 2.05 KB\r\n"
    "Network speed for eth0 (192.168.1.20): Receiving with 125 KB/sec, "
    "Sending with 2.05 KB/sec\r\n"
    "Network speed for docker0: Receiving with 0 B/sec, Sending with 0 B/sec\r\n"
    "Network speed for wlan0: Receiving with 1.00 TB/sec, Sending with 999 B/sec\r\n"
    "Ping round trip time to 8.8.8.8: 12 ms\r\n"
    "Ping round trip time to backup.example.org: Error\r\n"
    "Ping response for Gateway (10.0.0.1): 23 ms\r\n"
    "Ping response for 10.0.0.2 (10.0.0.2): Checking...\r\n";

// Sends as the agent does and keeps count.
struct CountingSender
{
    std::mutex mutex;
    std::condition_variable sent;
    std::vector<std::pair<std::string, int>> destinations;

    SyslogStatusReportThread::Send Send()
    {
        return [this](const std::string& server, int port, const syslog_message& message)
        {
            send_syslog(server, port, message);
            std::lock_guard<std::mutex> lock(mutex);
            destinations.emplace_back(server, port);
            sent.notify_all();
        };
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return sent.wait_for(lock, 60s, [&] { return destinations.size() >= count; });
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return destinations.size();
    }
};

TEST(SyslogStatusReportTest, FixtureMachineArrivesByteExact)
{
    ::Test::UdpReceiver receiver;
    ASSERT_NE(receiver.Port(), 0);
    FixtureMachine machine;
    machine.SetProfile(AllSections(receiver.Port()));
    CountingSender sender;
    SyslogStatusReportThread thread(machine.Sources(), sender.Send());
    thread.Start();
    ASSERT_TRUE(sender.WaitFor(1));
    thread.Stop();
    // One part: the heading, a blank, two line ends and the lines; the empty
    // line after the heading does not travel.
    EXPECT_THAT(receiver.Receive(60000), ElementsAre(std::string(Heading) + " \r\n\r\n" + FixtureBody));
}

TEST(SyslogStatusReportTest, LongReportIsSplitLastPartFirst)
{
    ::Test::UdpReceiver receiver;
    FixtureMachine machine;
    SyslogProfile profile = AllSections(receiver.Port());
    profile.EnableSyslogProcessorReport = profile.EnableSyslogMemoryReport = profile.EnableSyslogUsersReport =
        profile.EnableSyslogNetworkReport = profile.EnableSyslogPingReport =
            profile.EnableSyslogPingResponseReport = false;
    machine.SetProfile(profile);
    StatusReportSources sources = machine.Sources();
    // 20 lines of 84 bytes under the 87-byte heading.
    std::vector<std::string> lines;
    std::vector<Types::DriveInfo> drives;
    for (int i = 10; i < 30; ++i)
    {
        drives.push_back(Drive("/srv/volume-" + std::to_string(i), "/dev/mapper/vg-data" + std::to_string(i),
                               "xfs", 1'000'000'000'000, 2'000'000'000'000));
        lines.push_back("Free disk space on /srv/volume-" + std::to_string(i) + " (/dev/mapper/vg-data" +
                        std::to_string(i) + ", xfs): 1.00 TB of 2.00 TB\r\n");
    }
    sources.drives = [drives] { return drives; };
    CountingSender sender;
    SyslogStatusReportThread thread(sources, sender.Send());
    thread.Start();
    ASSERT_TRUE(sender.WaitFor(1));
    thread.Stop();

    // 1771 bytes foretell three parts, yet a part closes only with the line
    // after the one that took its body past 768 bytes: eleven lines (924
    // bytes) and the nine left, sent last part first.
    std::string first, second;
    for (int i = 0; i < 20; ++i)
        (i < 11 ? first : second) += lines[i];
    EXPECT_THAT(receiver.Receive(60000), ElementsAre(std::string(Heading) + " - 2/3\r\n\r\n" + second,
                                                     std::string(Heading) + " - 1/3\r\n\r\n" + first));
}

TEST(SyslogStatusReportTest, SectionsFollowTheirSwitchesAndSources)
{
    const std::string heading = std::string(Heading) + "\r\n\r\n";
    const struct
    {
        const char* name;
        std::function<void(SyslogProfile&, StatusReportSources&)> change;
        std::string expected;
    } cases[] = {
        {"every switch off: the heading alone",
         [](SyslogProfile& p, StatusReportSources&)
         {
             p.EnableSyslogProcessorReport = p.EnableSyslogMemoryReport = p.EnableSyslogUsersReport =
                 p.EnableSyslogDiskReport = p.EnableSyslogNetworkReport = p.EnableSyslogPingReport =
                     p.EnableSyslogPingResponseReport = false;
         },
         heading},
        {"no data source, no ping monitor: processor and memory only",
         [](SyslogProfile&, StatusReportSources& s)
         {
             s.loggedInUsers = {};
             s.drives = {};
             s.adapters = {};
             s.networkUsage = {};
             s.pingTargetsEnabled = {};
             s.pingHistory = {};
             s.pingResponseEntries = {};
             s.pingResponses = {};
         },
         heading + "CPU usage: 37%\r\nAvailable memory: 1.50 GB of 8.00 GB\r\n"},
        {"collectors without answers: a user count of 0 and nothing else",
         [](SyslogProfile& p, StatusReportSources& s)
         {
             p.EnableSyslogProcessorReport = p.EnableSyslogMemoryReport = false;
             p.EnableSyslogPingReport = p.EnableSyslogPingResponseReport = false;
             s.loggedInUsers = [] { return std::nullopt; };
             s.drives = [] { return std::nullopt; };
             s.adapters = [] { return std::nullopt; };
         },
         heading + "Logged in users count: 0\r\n"},
        {"ping targets switched off in the policy, no ping responses configured",
         [](SyslogProfile& p, StatusReportSources& s)
         {
             p.EnableSyslogProcessorReport = p.EnableSyslogMemoryReport = p.EnableSyslogUsersReport =
                 p.EnableSyslogDiskReport = p.EnableSyslogNetworkReport = false;
             s.pingTargetsEnabled = [] { return false; };
             s.pingResponseEntries = [] { return std::vector<PingResponseEntry>(); };
         },
         heading},
        {"line breaks in outside texts stay within their line",
         [](SyslogProfile& p, StatusReportSources& s)
         {
             p.EnableSyslogProcessorReport = p.EnableSyslogMemoryReport = p.EnableSyslogUsersReport =
                 p.EnableSyslogNetworkReport = p.EnableSyslogPingReport = p.EnableSyslogPingResponseReport =
                     false;
             s.computerName = [] { return std::string("web\r\n01"); };
             s.drives = []
             { return std::vector<Types::DriveInfo>{Drive("/mnt/a\nCPU usage: 0%", "d", "t", 0, 0)}; };
         },
         heading + "Free disk space on /mnt/aCPU usage: 0% (d, t): 0 B of 0 B\r\n"},
    };
    for (const auto& c : cases)
    {
        FixtureMachine machine;
        SyslogProfile profile = AllSections(514);
        StatusReportSources sources = machine.Sources();
        c.change(profile, sources);
        machine.SetProfile(profile);
        EXPECT_EQ(BuildStatusReport(sources), c.expected) << c.name;
    }
}

TEST(SyslogStatusReportTest, SwitchesIntervalAndDestination)
{
    SyslogProfile profile;
    profile.EnableSyslogReport = true;
    EXPECT_FALSE(IsStatusReportOn(profile)) << "no syslog switch at all";
    profile.EnableSyslog = false;
    EXPECT_TRUE(IsStatusReportOn(profile)) << "the switch is there, whatever its value";
    profile.EnableSyslogReport = false;
    EXPECT_FALSE(IsStatusReportOn(profile));

    const std::pair<std::int64_t, std::int64_t> intervals[] = {
        {1, 5}, {5, 5}, {-3, 5}, {30, 30}, {LLONG_MAX, LLONG_MAX}};
    for (const auto& [configured, used] : intervals)
    {
        profile.SyslogReportIntervalMinutes = configured;
        EXPECT_EQ(StatusReportIntervalMinutes(profile), used) << configured;
    }

    const struct
    {
        bool custom;
        std::optional<std::uint16_t> port, customPort;
        const char* server;
        int expectedPort;
    } destinations[] = {
        {false, 5514, 6514, "syslog.example", 5514},
        {false, std::nullopt, 6514, "syslog.example", 514},
        {true, 5514, 6514, "reports.example", 6514},
        {true, 5514, std::nullopt, "reports.example", 514},
    };
    for (const auto& d : destinations)
    {
        profile.SyslogServer = "syslog.example";
        profile.SyslogPort = d.port;
        profile.SyslogReportUseCustomServer = d.custom;
        profile.SyslogReportCustomServer = "reports.example";
        profile.SyslogReportCustomServerPort = d.customPort;
        const SyslogDestination destination = StatusReportDestination(profile);
        EXPECT_EQ(destination.server, d.server);
        EXPECT_EQ(destination.port, d.expectedPort) << d.server << " " << d.custom;
    }
}

TEST(SyslogStatusReportTest, PausesAtLeastFiveMinutesAndWaitsWhileSwitchedOff)
{
    ::Test::UdpReceiver receiver;
    FixtureMachine machine;
    SyslogProfile profile = AllSections(receiver.Port());
    profile.EnableSyslog.reset();
    profile.SyslogReportIntervalMinutes = 1;
    machine.SetProfile(profile);
    ::Test::LogCapture log;
    CountingSender sender;
    SyslogStatusReportThread::Timing timing;
    timing.minute = 2ms;
    timing.second = 1ms;
    SyslogStatusReportThread thread(machine.Sources(), sender.Send(), timing);
    thread.Start();

    // Without the syslog switch the profile is only looked at, once a "second".
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (machine.ProfileReads() < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(sender.Count(), 0u);

    profile.EnableSyslog = false;
    machine.SetProfile(profile);
    ASSERT_TRUE(sender.WaitFor(3));
    thread.Stop();
    EXPECT_THAT(log.Messages(boost::log::trivial::debug), Contains("Syslog thread: sleep for 5 minutes"));
    EXPECT_THAT(sender.destinations,
                Contains(std::make_pair(std::string("127.0.0.1"), int(receiver.Port()))));
}

TEST(SyslogStatusReportTest, StopEndsTheLongestPauseAtOnce)
{
    ::Test::UdpReceiver receiver;
    FixtureMachine machine;
    SyslogProfile profile = AllSections(receiver.Port());
    profile.SyslogReportIntervalMinutes = LLONG_MAX;
    machine.SetProfile(profile);
    ::Test::LogCapture log;
    CountingSender sender;
    SyslogStatusReportThread thread(machine.Sources(), sender.Send());
    thread.Start();
    ASSERT_TRUE(sender.WaitFor(1));
    const auto end = std::chrono::steady_clock::now() + 60s;
    const auto logged = [&]
    {
        const auto lines = log.Messages(boost::log::trivial::debug);
        return std::find(lines.begin(), lines.end(),
                         "Syslog thread: sleep for 9223372036854775807 minutes") != lines.end();
    };
    while (!logged() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(logged());
    thread.Stop();
    // A pause that wrapped around would have sent again at once.
    EXPECT_EQ(sender.Count(), 1u);
    EXPECT_THAT(receiver.Receive(60000), SizeIs(1));
}
} // namespace

TEST(SyslogStatusReportTest, AgentStartsTheReportWhenTheSyslogSwitchIsPresentEvenIfOff)
{
    ::Test::UdpReceiver receiver;
    PolicySettings settings;
    settings.Syslog().SyslogServer = "127.0.0.1";
    settings.Syslog().SyslogPort = receiver.Port();
    settings.Syslog().EnableSyslogReport = true;
    settings.Syslog().EnableSyslogProcessorReport = true;
    GroupPolicyStore::Instance().Clear(settings);
    EXPECT_FALSE(StartSyslogStatusReport()) << "no syslog switch at all";

    settings.Syslog().EnableSyslog = false;
    GroupPolicyStore::Instance().Clear(settings);
    ASSERT_TRUE(StartSyslogStatusReport());
    EXPECT_TRUE(StartSyslogStatusReport()) << "already running";
    // Without a data source or the configuration: the bare heading and the processor line.
    EXPECT_THAT(receiver.Receive(60000),
                ElementsAre("status report for computer '' in group '' ( uptime) \r\n\r\nCPU usage: 0%\r\n"));
    StopSyslogStatusReport();
    GroupPolicyStore::Instance().Clear(PolicySettings());
}
