// The service monitor's state pass: its once-a-minute limit, the sources it
// reads, how policy and configured services are found, and what a failed
// listing leaves in place.

#include "services/ServiceMonitor.h"

#include "data/ServiceTypes.h"
#include "tests/support/FakeServiceListing.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"

#include <atomic>
#include <condition_variable>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using Data::ServiceInfo;
using Data::ServiceState;
using testing::ElementsAre;
using testing::IsEmpty;
using Sev = boost::log::trivial::severity_level;

namespace
{
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

ServiceInfo Unit(const std::string& name, ServiceState state)
{
    return ServiceInfo{name, name, state, false};
}

PolicyService Watched(const std::string& name, const std::string& description = {})
{
    PolicyService service;
    service.Name = name;
    service.Description = description.empty() ? name : description;
    service.NotStartedAction = NotStartedAction::Alert;
    return service;
}

MonitoredServicesProfile Profile(std::optional<bool> onStop, std::optional<bool> onMissed,
                                 std::vector<PolicyService> services)
{
    MonitoredServicesProfile profile;
    profile.ProfileId = 7;
    profile.SendNotificationOnServiceStop = onStop;
    profile.SendNotificationOnServiceMissed = onMissed;
    profile.Services = std::move(services);
    return profile;
}

MonitoredServiceEntry Daemon(const std::string& name, std::int32_t type = 3)
{
    MonitoredServiceEntry entry;
    entry.Name = name;
    entry.DisplayName = name;
    entry.IsDaemon = true;
    entry.DaemonType = type;
    return entry;
}

MonitoredServiceEntry Program(const std::string& name, const std::string& displayName,
                              const std::string& path)
{
    MonitoredServiceEntry entry;
    entry.Name = name;
    entry.DisplayName = displayName;
    entry.Path = path;
    entry.IsDaemon = false;
    entry.CanBeStopped = true;
    return entry;
}

// A monitor over fakes; the test sets the sources and moves the clock.
struct Fixture
{
    Fixture(bool withListing = true)
        : installed(withListing ? std::make_shared<::Test::InstalledServices>() : nullptr),
          dataFactory(installed), system(std::make_shared<::Test::FakeSystem>()), utilFactory(system)
    {
    }

    Monitoring::Services& Monitor()
    {
        if (!monitor)
        {
            Monitoring::Services::Sources sources;
            sources.profiles = [this] { return profiles; };
            sources.configuredServices = [this] { return configured; };
            sources.now = [this] { return TimePoint(std::chrono::nanoseconds(now.load())); };
            sources.findPids = [this](const std::string& name) -> std::optional<std::vector<std::int32_t>>
            {
                lookedUp.push_back(name);
                const auto found = pids.find(name);
                if (found == pids.end())
                    return std::vector<std::int32_t>();
                return found->second;
            };
            monitor = std::make_unique<Monitoring::Services>(dataFactory, utilFactory, nullptr, sources);
        }
        return *monitor;
    }
    void SetInstalled(std::optional<std::vector<ServiceInfo>> services)
    {
        std::lock_guard<std::mutex> lock(installed->mutex);
        installed->services = std::move(services);
    }
    int Listings()
    {
        std::lock_guard<std::mutex> lock(installed->mutex);
        return installed->listings;
    }
    void Advance(std::chrono::nanoseconds by) { now += by.count(); }
    // The pass of a fresh monitor always runs; later ones a minute apart.
    std::vector<Types::MonitoredServiceStatus> Pass()
    {
        Monitor().CollectData();
        Advance(Monitoring::Services::CollectInterval);
        return Monitor().GetMonitoredServices();
    }

    std::shared_ptr<::Test::InstalledServices> installed;
    ::Test::FakeServiceDataFactory dataFactory;
    std::shared_ptr<::Test::FakeSystem> system;
    ::Test::FakeUtilFactory utilFactory;
    std::vector<MonitoredServicesProfile> profiles;
    std::vector<MonitoredServiceEntry> configured;
    std::map<std::string, std::optional<std::vector<std::int32_t>>> pids;
    std::vector<std::string> lookedUp;
    // Some day in 2026, in nanoseconds since the epoch.
    std::atomic<std::int64_t> now{1'796'000'000'000'000'000};
    std::unique_ptr<Monitoring::Services> monitor;
};

std::vector<std::string> Names(const std::vector<Types::MonitoredServiceStatus>& services)
{
    std::vector<std::string> names;
    for (const auto& service : services)
        names.push_back(service.Service.Name);
    return names;
}

const Types::MonitoredServiceStatus* Find(const std::vector<Types::MonitoredServiceStatus>& services,
                                          const std::string& name)
{
    for (const auto& service : services)
        if (service.Service.Name == name)
            return &service;
    return nullptr;
}
} // namespace

TEST(ServiceMonitor, APassRunsOnceAMinute)
{
    Fixture f;
    const struct
    {
        std::chrono::nanoseconds advance; // since the previous step
        int listings;                     // listings so far
    } steps[] = {
        {0s, 1},  // a fresh monitor works at once
        {10s, 1}, // the watcher comes every 5 s
        {std::chrono::nanoseconds(49'999'999'999), 1},
        {1ns, 2}, // 60 s after the first start
        {59s, 2},
        {1s, 3},
        {-2h, 4}, // a clock set back does not freeze the state
        {30s, 4},
    };
    int step = 0;
    for (const auto& s : steps)
    {
        f.Advance(s.advance);
        f.Monitor().CollectData();
        EXPECT_EQ(f.Listings(), s.listings) << "step " << step;
        ++step;
    }
}

TEST(ServiceMonitor, PolicyServicesAreFoundByNameOrUnitName)
{
    Fixture f;
    f.installed->type = Data::ServiceManagerType::SysV;
    f.SetInstalled(std::vector<ServiceInfo>{
        Unit("sshd.service", ServiceState::Running), Unit("cron", ServiceState::Stopped),
        Unit("nginx.service", ServiceState::StartPending), Unit("sshd", ServiceState::Stopped)});
    f.profiles = {
        Profile(true, std::nullopt,
                {Watched("sshd", "Secure shell"), Watched("foo"), Watched("cron"), Watched("nginx")})};

    const auto services = f.Pass();

    ASSERT_THAT(Names(services), ElementsAre("cron", "foo", "nginx", "sshd"));
    const auto* sshd = Find(services, "sshd");
    // The first installed entry of either name decides.
    EXPECT_TRUE(sshd->IsRunning);
    EXPECT_FALSE(sshd->IsMissing);
    EXPECT_EQ(sshd->Service.DisplayName, "Secure shell");
    EXPECT_TRUE(sshd->Service.IsDaemon);
    EXPECT_TRUE(sshd->Service.CanBeStopped);
    EXPECT_EQ(sshd->Service.DaemonType, 1);
    EXPECT_TRUE(sshd->Service.Path.empty());
    EXPECT_TRUE(sshd->Service.Pids.empty());

    const auto* foo = Find(services, "foo");
    EXPECT_FALSE(foo->IsRunning);
    EXPECT_TRUE(foo->IsMissing);
    EXPECT_FALSE(Find(services, "cron")->IsRunning);
    EXPECT_FALSE(Find(services, "cron")->IsMissing);
    // Only Running counts as running.
    EXPECT_FALSE(Find(services, "nginx")->IsRunning);
    EXPECT_THAT(f.lookedUp, IsEmpty());
}

TEST(ServiceMonitor, ConfiguredDaemonsAndPrograms)
{
    Fixture f;
    f.SetInstalled(std::vector<ServiceInfo>{Unit("ssh.service", ServiceState::Running),
                                            Unit("cups", ServiceState::Stopped)});
    auto noType = Daemon("legacy", 0); // a daemon without a known type is looked up as a program
    f.configured = {Daemon("ssh"),
                    Daemon("cups", 1),
                    Daemon("absent"),
                    Program("worker", "Worker job", "/opt/w/run"),
                    Program("idle", "Idle tool", "/opt/idle"),
                    Program("broken", "Broken", "/opt/b"),
                    noType};
    f.pids["worker"] = std::vector<std::int32_t>{10, 11, 12};
    f.pids["broken"] = std::nullopt; // the look-up failed
    f.pids["legacy"] = std::vector<std::int32_t>{99};
    ::Test::LogCapture log;

    const auto services = f.Pass();

    // A configured daemon that is not installed is not reported at all.
    ASSERT_THAT(Names(services), ElementsAre("broken", "cups", "idle", "legacy", "ssh", "worker"));
    EXPECT_TRUE(Find(services, "ssh")->IsRunning);
    EXPECT_FALSE(Find(services, "cups")->IsRunning);
    const auto* worker = Find(services, "worker");
    EXPECT_TRUE(worker->IsRunning);
    EXPECT_FALSE(worker->IsMissing);
    EXPECT_THAT(worker->Service.Pids, ElementsAre(10, 11, 12));
    EXPECT_EQ(worker->Service.Path, "/opt/w/run");
    EXPECT_TRUE(worker->Service.CanBeStopped);
    EXPECT_FALSE(Find(services, "idle")->IsRunning);
    EXPECT_FALSE(Find(services, "broken")->IsRunning);
    EXPECT_TRUE(Find(services, "legacy")->IsRunning);
    EXPECT_THAT(f.lookedUp, ElementsAre("worker", "idle", "broken", "legacy"));
    EXPECT_THAT(log.Messages(Sev::debug),
                ElementsAre("Checking service Worker job status: running with pid(s): 10 11 12 ",
                            "Checking service Idle tool status: stopped",
                            "Checking service Broken status: stopped",
                            "Checking service legacy status: running with pid(s): 99 "));
}

// The configuration's services count beside the profiles only while some
// profile leaves its stop notification unset (or there is none).
TEST(ServiceMonitor, ProfilesDecideWhetherTheConfigurationIsUsed)
{
    const struct
    {
        const char* name;
        std::vector<MonitoredServicesProfile> profiles;
        std::vector<std::string> expected;
    } cases[] = {
        {"no profile", {}, {"conf"}},
        {"stop on", {Profile(true, std::nullopt, {Watched("pol")})}, {"pol"}},
        {"stop off", {Profile(false, std::nullopt, {Watched("pol")})}, {}},
        {"stop off, missed on", {Profile(false, true, {Watched("pol")})}, {"pol"}},
        {"stop unset, missed on", {Profile(std::nullopt, true, {Watched("pol")})}, {"conf", "pol"}},
        {"stop unset, nothing on", {Profile(std::nullopt, false, {Watched("pol")})}, {"conf"}},
        {"set and unset",
         {Profile(true, std::nullopt, {Watched("pol")}),
          Profile(std::nullopt, std::nullopt, {Watched("two")})},
         {"conf", "pol"}},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.SetInstalled(std::vector<ServiceInfo>{Unit("conf", ServiceState::Running)});
        f.profiles = c.profiles;
        f.configured = {Daemon("conf")};
        EXPECT_EQ(Names(f.Pass()), c.expected) << c.name;
    }
}

TEST(ServiceMonitor, TheConfigurationOverridesAProfileOfTheSameName)
{
    Fixture f;
    f.SetInstalled(std::vector<ServiceInfo>{Unit("web.service", ServiceState::Stopped)});
    f.profiles = {
        Profile(std::nullopt, true, {Watched("web", "From the policy"), Watched("db", "Policy db")})};
    auto web = Daemon("web");
    web.DisplayName = "From the configuration";
    // A configured daemon that is not installed leaves the profile's entry.
    auto db = Daemon("db");
    db.DisplayName = "Configured db";
    f.configured = {web, db};

    const auto services = f.Pass();

    ASSERT_THAT(Names(services), ElementsAre("db", "web"));
    EXPECT_EQ(Find(services, "web")->Service.DisplayName, "From the configuration");
    EXPECT_FALSE(Find(services, "web")->IsMissing);
    EXPECT_EQ(Find(services, "db")->Service.DisplayName, "Policy db");
    EXPECT_TRUE(Find(services, "db")->IsMissing);
}

TEST(ServiceMonitor, AFailedListingKeepsTheLastState)
{
    Fixture f;
    f.SetInstalled(std::vector<ServiceInfo>{Unit("ssh", ServiceState::Running)});
    f.configured = {Daemon("ssh"), Program("worker", "Worker", "/opt/w")};
    f.pids["worker"] = std::vector<std::int32_t>{5};
    ASSERT_THAT(Names(f.Pass()), ElementsAre("ssh", "worker"));

    f.SetInstalled(std::nullopt);
    f.pids["worker"] = std::vector<std::int32_t>{};
    const auto kept = f.Pass();
    ASSERT_THAT(Names(kept), ElementsAre("ssh", "worker"));
    EXPECT_TRUE(Find(kept, "ssh")->IsRunning);
    EXPECT_TRUE(Find(kept, "worker")->IsRunning);

    // The failed pass released its claim: the next one works and replaces all.
    f.SetInstalled(std::vector<ServiceInfo>{Unit("ssh", ServiceState::Stopped)});
    f.configured = {Daemon("ssh")};
    const auto fresh = f.Pass();
    ASSERT_THAT(Names(fresh), ElementsAre("ssh"));
    EXPECT_FALSE(fresh[0].IsRunning);
    EXPECT_EQ(f.Listings(), 3);
}

TEST(ServiceMonitor, WithoutAServiceListingNothingIsMonitored)
{
    Fixture f(false);
    f.configured = {Program("worker", "Worker", "/opt/w")};
    f.pids["worker"] = std::vector<std::int32_t>{5};
    EXPECT_THAT(f.Pass(), IsEmpty());
}

TEST(ServiceMonitor, StopsByCommandAreRemembered)
{
    Fixture f;
    EXPECT_FALSE(f.Monitor().IsStoppedByCommand("nginx"));
    f.Monitor().MarkStoppedByCommand("nginx");
    f.Monitor().MarkStoppedByCommand("nginx");
    EXPECT_TRUE(f.Monitor().IsStoppedByCommand("nginx"));
    EXPECT_FALSE(f.Monitor().IsStoppedByCommand("nginx.service"));
}

// Watchers start every 5 s whether or not the last one ended: while one pass
// lists the services, the others return at once, even when the minute is over.
TEST(ServiceMonitor, ConcurrentWatchersRunOnePassAtATime)
{
    Fixture f;
    f.SetInstalled(std::vector<ServiceInfo>{Unit("ssh", ServiceState::Running)});
    f.configured = {Daemon("ssh")};
    auto& monitor = f.Monitor();
    {
        std::lock_guard<std::mutex> lock(f.installed->mutex);
        f.installed->gated = true;
    }
    std::thread first([&] { monitor.CollectData(); });
    {
        std::unique_lock<std::mutex> lock(f.installed->mutex);
        ASSERT_TRUE(f.installed->changed.wait_for(lock, 10s, [&] { return f.installed->waiting; }));
    }
    f.Advance(2 * Monitoring::Services::CollectInterval);
    std::vector<std::thread> others;
    std::atomic<int> readers{0};
    for (int i = 0; i < 8; ++i)
        others.emplace_back(
            [&]
            {
                monitor.CollectData();
                readers += static_cast<int>(monitor.GetMonitoredServices().size());
                monitor.MarkStoppedByCommand("ssh");
            });
    for (auto& thread : others)
        thread.join();
    EXPECT_EQ(f.Listings(), 1);
    EXPECT_EQ(readers.load(), 0);
    {
        std::lock_guard<std::mutex> lock(f.installed->mutex);
        f.installed->open = true;
    }
    f.installed->changed.notify_all();
    first.join();
    EXPECT_THAT(Names(monitor.GetMonitoredServices()), ElementsAre("ssh"));
}
