// The service monitor: the state pass (its once-a-minute limit, the sources it
// reads, how policy and configured services are found, what a failed listing
// leaves in place), the alert pass, and service control.

#include "services/ServiceMonitor.h"

#include "data/DataFactory.h"
#include "data/ServiceTypes.h"
#include "monitoring/NotificationRecord.h"
#include "tests/support/FakeServiceListing.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WithoutPidDescriptors.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
            sources.fire = [this](const NotificationRecord& record)
            {
                fired.push_back(record);
                return true;
            };
            sources.computer = [] { return std::make_pair(std::string("host"), std::string("grp")); };
            sources.serviceStoppedRule = [this] { return stoppedRule; };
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
    std::vector<NotificationRecord> fired;
    Monitoring::Services::ServiceStoppedRule stoppedRule;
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
    f.configured = {Daemon("ssh")};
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

// The listing is asked for the watched daemons alone, and not run at all when
// there are none: on SysV every listed service costs a status run.
TEST(ServiceMonitor, OnlyWatchedDaemonsAreAskedFor)
{
    const struct
    {
        const char* name;
        std::vector<MonitoredServicesProfile> profiles;
        std::vector<MonitoredServiceEntry> configured;
        std::vector<std::vector<std::string>> asked;
        std::vector<std::string> states;
    } cases[] = {
        {"nothing watched", {}, {}, {}, {}},
        {"programs only",
         {},
         {Program("worker", "Worker", "/opt/w"), Daemon("legacy", 0)},
         {},
         {"legacy", "worker"}},
        {"profile takes nothing, configuration unused",
         {Profile(false, false, {Watched("pol")})},
         {Daemon("conf")},
         {},
         {}},
        {"profiles and configuration",
         {Profile(std::nullopt, true, {Watched("pol"), Watched("gone")}),
          Profile(false, false, {Watched("off")})},
         {Daemon("conf"), Program("worker", "Worker", "/opt/w"), Daemon("conf2", 1)},
         {{"pol", "gone", "conf", "conf2"}},
         {"conf", "gone", "pol", "worker"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.SetInstalled(std::vector<ServiceInfo>{Unit("conf.service", ServiceState::Running),
                                                Unit("pol", ServiceState::Running),
                                                Unit("unwatched", ServiceState::Running)});
        f.profiles = c.profiles;
        f.configured = c.configured;
        EXPECT_EQ(Names(f.Pass()), c.states);
        EXPECT_EQ(f.installed->askedNames, c.asked);
        EXPECT_EQ(f.Listings(), static_cast<int>(c.asked.size()));
    }
}

// The monitor over the real SysV back end on a fake machine: a watched script
// stopped and started again is seen both ways, an unwatched one never run.
TEST(ServiceMonitor, SysvWatchersRunOnlyTheirOwnScripts)
{
    auto system = std::make_shared<::Test::FakeSystem>();
    system->SetExecutable("service", "/usr/sbin/service");
    system->Answer("/usr/sbin/service", {"-e"}, "-e: unrecognized service\n", 1);
    for (const char* script : {"nginx", "cron", "ssh"})
        system->AddFile(std::string("/etc/init.d/") + script, "#!/bin/sh\n");
    system->AnswerSequence(
        "/usr/sbin/service nginx status",
        {{0, "nginx is running.\n"}, {3, "nginx is not running ... failed!\n"}, {0, "nginx is running.\n"}});
    system->Answer("/usr/sbin/service", {"ssh", "status"}, "sshd is running.\n", 0);
    ::Test::FakeUtilFactory utilFactory(system);
    std::int64_t now = 1'796'000'000'000'000'000;
    Monitoring::Services::Sources sources;
    sources.profiles = []
    { return std::vector<MonitoredServicesProfile>{Profile(true, true, {Watched("nginx")})}; };
    sources.configuredServices = [] { return std::vector<MonitoredServiceEntry>(); };
    sources.now = [&now] { return TimePoint(std::chrono::nanoseconds(now)); };
    Monitoring::Services monitor(Data::DataFactory::Instance(), utilFactory, nullptr, sources);
    system->ClearCalls();

    for (const bool running : {true, false, true})
    {
        monitor.CollectData();
        now += std::chrono::nanoseconds(Monitoring::Services::CollectInterval).count();
        const auto services = monitor.GetMonitoredServices();
        ASSERT_THAT(Names(services), ElementsAre("nginx"));
        EXPECT_EQ(services[0].IsRunning, running);
        EXPECT_FALSE(services[0].IsMissing);
        EXPECT_EQ(services[0].Service.DaemonType, 1);
    }
    EXPECT_THAT(system->Commands(), testing::Each("/usr/sbin/service nginx status"));
    EXPECT_EQ(system->Commands().size(), 3U);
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

namespace
{
struct Fired
{
    std::string identifier;
    NotificationPriority priority;
    std::vector<std::string> parameters;
    std::string parametersText;
    std::int32_t messageTemplate;
};

std::vector<Fired> TakeFired(Fixture& f)
{
    std::vector<Fired> out;
    for (const auto& record : f.fired)
    {
        EXPECT_EQ(record.parts.size(), 2u);
        EXPECT_EQ(record.computerIdentifier, "computer-1");
        out.push_back({record.identifier, record.priority, record.parts.at(1).parameters,
                       record.parametersText, record.parts.at(1).messageTemplate});
    }
    f.fired.clear();
    return out;
}

std::vector<std::string> TakeIdentifiers(Fixture& f)
{
    std::vector<std::string> identifiers;
    for (const auto& fired : TakeFired(f))
        identifiers.push_back(fired.identifier);
    return identifiers;
}
} // namespace

TEST(ServiceAlerts, StoppedPolicyServiceFiresAfterItsDelayAndOnEveryLaterPass)
{
    Fixture f;
    f.profiles = {Profile(true, std::nullopt, {Watched("cron")})};
    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron.service", ServiceState::Stopped)});
    f.Pass();
    ::Test::LogCapture log;

    f.Monitor().CheckStoppedServices("computer-1");
    f.Advance(299s);
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(TakeIdentifiers(f), IsEmpty());
    EXPECT_THAT(log.Messages(Sev::debug),
                ElementsAre("cron not on m_stopServicesChecked. Added.",
                            "Check for stopped services: cron is not running less than 300 sec. Skipping"));

    f.Advance(1s);
    f.Monitor().CheckStoppedServices("computer-1");
    const auto fired = TakeFired(f);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].identifier, "SERVICE_STOP_7_cron_");
    EXPECT_EQ(fired[0].priority, NotificationPriority::Normal);
    EXPECT_EQ(fired[0].messageTemplate, 15);
    EXPECT_THAT(fired[0].parameters, ElementsAre("cron", "host", "grp"));
    EXPECT_EQ(fired[0].parametersText, R"({"name" : "cron","displayName" : "cron"})");
    EXPECT_EQ(log.Messages(Sev::debug).back(),
              "Check for service: cron is not running for more than 300 sec");

    f.Advance(15s);
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(TakeIdentifiers(f), ElementsAre("SERVICE_STOP_7_cron_"));

    // Running again forgets the time; a new stop starts a new delay.
    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron.service", ServiceState::Running)});
    f.Pass();
    f.Monitor().CheckStoppedServices("computer-1");
    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron.service", ServiceState::Stopped)});
    f.Pass();
    f.Monitor().CheckStoppedServices("computer-1");
    f.Advance(200s);
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(TakeIdentifiers(f), IsEmpty());
}

TEST(ServiceAlerts, ProfileDelayAndPrioritiesAndMissingServices)
{
    Fixture f;
    auto profile = Profile(true, true, {Watched("cron"), Watched("foo")});
    profile.NotificationOnServiceStopMinutes = 1;
    profile.PrioritySendNotificationOnServiceStop = NotificationPriority::Critical;
    profile.PrioritySendNotificationOnServiceMissed = NotificationPriority::Elevated;
    f.profiles = {profile};
    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron", ServiceState::Stopped)});
    f.Pass();

    for (int pass = 0; pass < 3; ++pass)
    {
        f.Monitor().CheckStoppedServices("computer-1");
        const auto fired = TakeFired(f);
        // The missing one every pass, the stopped one once its minute is up.
        ASSERT_EQ(fired.size(), pass == 2 ? 2u : 1u) << pass;
        EXPECT_EQ(fired.back().identifier, "SERVICE_MISSED_7_foo_");
        EXPECT_EQ(fired.back().priority, NotificationPriority::Elevated);
        EXPECT_EQ(fired.back().messageTemplate, 16);
        EXPECT_THAT(fired.back().parameters, ElementsAre("foo", "host", "grp"));
        if (pass == 2)
        {
            EXPECT_EQ(fired[0].identifier, "SERVICE_STOP_7_cron_");
            EXPECT_EQ(fired[0].priority, NotificationPriority::Critical);
        }
        f.Advance(30s);
    }
}

TEST(ServiceAlerts, IgnoredPolicyServicesAndDroppedOnesRaiseNothing)
{
    Fixture f;
    auto ignored = Watched("cron");
    ignored.NotStartedAction = NotStartedAction::Ignore;
    f.profiles = {Profile(true, true, {ignored, Watched("ssh")})};
    f.SetInstalled(
        std::vector<ServiceInfo>{Unit("cron", ServiceState::Stopped), Unit("ssh", ServiceState::Stopped)});
    f.Pass();
    ::Test::LogCapture log;
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(log.Messages(Sev::debug), ElementsAre("ssh not on m_stopServicesChecked. Added."));

    // ssh leaves the policy: its time is forgotten, so its return starts afresh.
    f.profiles = {Profile(true, true, {ignored})};
    f.Monitor().CheckStoppedServices("computer-1");
    f.profiles = {Profile(true, true, {ignored, Watched("ssh")})};
    f.Advance(400s);
    log.Clear();
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(log.Messages(Sev::debug), ElementsAre("ssh not on m_stopServicesChecked. Added."));
    EXPECT_THAT(TakeIdentifiers(f), IsEmpty());
}

TEST(ServiceAlerts, ConfiguredProgramsFollowTheConfigurationRule)
{
    Fixture f;
    f.configured = {Program("myapp", "My app", "/opt/app/run"), Daemon("nginx")};
    f.SetInstalled(std::vector<ServiceInfo>{Unit("nginx.service", ServiceState::Stopped)});
    f.Pass();
    // Off: nothing, not even the first note.
    f.Monitor().CheckStoppedServices("computer-1");
    f.Advance(1h);
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(TakeIdentifiers(f), IsEmpty());

    f.stoppedRule = {true, 2, NotificationPriority::Elevated};
    f.Monitor().CheckStoppedServices("computer-1");
    f.Advance(120s);
    f.Monitor().CheckStoppedServices("computer-1");
    const auto fired = TakeFired(f);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].identifier, "SERVICE_STOP_myapp_/opt/app/run");
    EXPECT_THAT(fired[0].parameters, ElementsAre("myapp (/opt/app/run )", "host", "grp"));
    EXPECT_EQ(fired[0].parametersText,
              R"j({"name" : "myapp (/opt/app/run )","displayName" : "myapp (/opt/app/run )"})j");
    EXPECT_EQ(fired[0].priority, NotificationPriority::Elevated);
    EXPECT_EQ(fired[1].identifier, "SERVICE_STOP_nginx_");
}

TEST(ServiceAlerts, AServiceStoppedByCommandWaitsUntilSeenRunning)
{
    Fixture f;
    f.profiles = {Profile(true, std::nullopt, {Watched("cron")})};
    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron", ServiceState::Stopped)});
    f.Pass();
    f.Monitor().MarkStoppedByCommand("cron");
    f.Monitor().CheckStoppedServices("computer-1");
    f.Advance(1h);
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(TakeIdentifiers(f), IsEmpty());

    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron", ServiceState::Running)});
    f.Pass();
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_FALSE(f.Monitor().IsStoppedByCommand("cron"));
    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron", ServiceState::Stopped)});
    f.Pass();
    f.Monitor().CheckStoppedServices("computer-1");
    f.Advance(300s);
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(TakeIdentifiers(f), ElementsAre("SERVICE_STOP_7_cron_"));
}

TEST(ServiceAlerts, AStateReadBeforeTheStopCommandKeepsItsMark)
{
    // The state pass runs once a minute: right after STOP_SERVICE the alert pass
    // still sees the service running from the last state, which must not count
    // as having seen it running again.
    Fixture f;
    f.profiles = {Profile(true, std::nullopt, {Watched("cron")})};
    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron", ServiceState::Running)});
    f.Pass();
    f.Advance(10s);
    f.Monitor().MarkStoppedByCommand("cron");
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_TRUE(f.Monitor().IsStoppedByCommand("cron"));

    f.SetInstalled(std::vector<ServiceInfo>{Unit("cron", ServiceState::Stopped)});
    f.Pass();
    f.Monitor().CheckStoppedServices("computer-1");
    f.Advance(1h);
    f.Monitor().CheckStoppedServices("computer-1");
    EXPECT_THAT(TakeIdentifiers(f), IsEmpty());
    EXPECT_TRUE(f.Monitor().IsStoppedByCommand("cron"));
}

TEST(ServiceAlerts, OutsideNamesAreEscapedInTheParameters)
{
    Fixture f;
    f.profiles = {Profile(true, true, {Watched("we\"ird\\")})};
    f.SetInstalled(std::vector<ServiceInfo>{});
    f.Pass();
    f.Monitor().CheckStoppedServices("computer-1");
    const auto fired = TakeFired(f);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].parametersText, R"({"name" : "we\"ird\\","displayName" : "we\"ird\\"})");
}

// --- Service control ---

TEST(ServiceControl, TheInitSystemsToolComesFirst)
{
    Fixture f;
    f.configured = {Program("app", "App", "ssh")};
    f.Monitor().StartService("ssh");
    f.Monitor().StopService("ssh");
    f.Monitor().RestartService("ssh");
    {
        std::lock_guard<std::mutex> lock(f.installed->mutex);
        EXPECT_THAT(f.installed->controls, ElementsAre("start ssh", "stop ssh", "restart ssh"));
    }
    // It worked, so the configured program of that path was left alone.
    EXPECT_THAT(f.system->Calls(), IsEmpty());
    EXPECT_TRUE(f.Monitor().IsStoppedByCommand("ssh"));
}

TEST(ServiceControl, UnsafeNamesNeverReachTheTool)
{
    Fixture f;
    const std::string names[] = {
        "ssh; touch /tmp/ovik-marker", "",      "-h",      ".",     "..",       std::string(10000, 'a'),
        std::string("ss\0h", 4),       "ss\nh", "\"ssh\"", "'ssh'", "ssh tool", "$(id)",
        "ss\xc2\x85h\xe2\x80\xa8"};
    for (const auto& name : names)
    {
        ::Test::LogCapture log;
        f.Monitor().StartService(name);
        EXPECT_FALSE(log.Messages(Sev::warning).empty()) << name.size();
        // No line break of any kind survives: NEL and LINE SEPARATOR included.
        for (const auto& line : log.Lines())
        {
            EXPECT_LT(line.message.size(), 400u);
            for (const char* lineBreak : {"\n", "\r", "\xc2\x85", "\xe2\x80\xa8"})
                EXPECT_EQ(line.message.find(lineBreak), std::string::npos) << line.message;
        }
    }
    for (const char* good : {"ssh", "getty@tty1", "user-1000.slice", "a:b+c_d.e"})
        EXPECT_TRUE(Monitoring::IsValidServiceName(good)) << good;
    std::lock_guard<std::mutex> lock(f.installed->mutex);
    EXPECT_THAT(f.installed->controls, IsEmpty());
}

TEST(ServiceControl, WithoutAServiceManagerTheConfigurationIsUsed)
{
    Fixture f;
    {
        std::lock_guard<std::mutex> lock(f.installed->mutex);
        f.installed->type = Data::ServiceManagerType::None;
    }
    auto program = Program("app", "App", "/opt/app/run");
    program.StartParameters = " -d  --fast ";
    f.configured = {program, Program("other", "Other", "/opt/other"), program};
    ::Test::LogCapture log;
    f.Monitor().StartService("/opt/app/run");
    EXPECT_THAT(log.Messages(Sev::error), ElementsAre("RunServiceCommand with start: Bad service type"));
    // Both matching entries, each detached and without a shell.
    const auto calls = f.system->Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls)
    {
        EXPECT_EQ(call.command, "/opt/app/run -d --fast");
        EXPECT_TRUE(call.detached);
    }
    EXPECT_THAT(log.Messages(Sev::debug), ElementsAre("Command output: ", "Command output: "));
}

TEST(ServiceControl, ConfiguredDaemonsUseTheirOwnTool)
{
    Fixture f;
    {
        std::lock_guard<std::mutex> lock(f.installed->mutex);
        f.installed->controlSucceeds = false;
    }
    f.system->SetExecutable("service", "/usr/sbin/service");
    f.system->SetExecutable("systemctl", "/usr/bin/systemctl");
    f.system->SetExecutable("initctl", "/sbin/initctl");
    f.system->Answer("/usr/sbin/service", {"nginx", "start"}, "ok");
    f.system->Answer("/usr/bin/systemctl", {"stop", "cron"}, "");
    f.system->Answer("/sbin/initctl", {"stop", "tty"}, "");
    f.configured = {Daemon("nginx", 1), Daemon("cron", 3), Daemon("tty", 2), Daemon("odd", 7),
                    Daemon("bad;name", 3)};
    ::Test::LogCapture log;
    f.Monitor().StartService("nginx");
    f.Monitor().StopService("cron");
    f.Monitor().StopService("tty");
    f.Monitor().StartService("odd");
    f.Monitor().StartService("bad;name");
    EXPECT_THAT(f.system->Commands(), ElementsAre("/usr/sbin/service nginx start",
                                                  "/usr/bin/systemctl stop cron", "/sbin/initctl stop tty"));
    EXPECT_THAT(log.Messages(Sev::debug),
                ::testing::IsSupersetOf({"Starting daemon nginx : service nginx start", "Command output: ok",
                                         "Stopping daemon cron : systemctl stop cron"}));
    EXPECT_THAT(log.Messages(Sev::error), ::testing::Contains("start_service_thread: bad service type"));
    // A stop marks the name whether or not anything stopped; start and restart do not.
    EXPECT_TRUE(f.Monitor().IsStoppedByCommand("cron"));
    EXPECT_FALSE(f.Monitor().IsStoppedByCommand("nginx"));
}

TEST(ServiceControl, StopArgumentSplitsIntoNameAndProcess)
{
    const struct
    {
        std::string argument;
        std::string name;
        std::string pid;
    } cases[] = {
        {"/opt/app/run (4242)", "/opt/app/run", "(4242)"},
        {"/opt/app/run", "/opt/app/run", "/opt/app/run"},
        {"/opt/app/run  (7)", "/opt/app/run", "(7)"},
        {" x", "x", "x"},
        {"a b c", "b", "c"},
        {"a ", "a", ""},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Monitoring::SplitStopArgument(c.argument), std::make_pair(c.name, c.pid)) << c.argument;

    const struct
    {
        std::string text;
        std::optional<int> pid;
    } pids[] = {{"(4242)", 4242},
                {"4242", 4242},
                {" (17)x", 17},
                {"(0)", std::nullopt},
                {"(1)", std::nullopt},
                {"(-1)", std::nullopt},
                {"(99999999999)", std::nullopt},
                {"(abc)", std::nullopt},
                {"", std::nullopt},
                {"(4194305)", std::nullopt}};
    for (const auto& c : pids)
        EXPECT_EQ(Monitoring::ParseStopPid(c.text), c.pid) << c.text;
}

namespace
{
// A real process of the given program, our child, reaped by the destructor.
class Child
{
  public:
    explicit Child(const std::string& program)
    {
        m_pid = fork();
        if (m_pid == 0)
        {
            execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the exec the child is a copy of the test program.
        const std::string exe = "/proc/" + std::to_string(m_pid) + "/exe";
        for (int i = 0; i < 6000; ++i)
        {
            std::error_code error;
            if (std::filesystem::read_symlink(exe, error) == program)
                break;
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Child()
    {
        if (!m_reaped)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    // Whether it has ended (reaping it), without waiting.
    bool Ended()
    {
        if (!m_reaped && waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            m_reaped = true;
        return m_reaped;
    }

  private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};
} // namespace

TEST(ServiceControl, DirectStopEndsOnlyTheProgramItNames)
{
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    Fixture f;
    {
        std::lock_guard<std::mutex> lock(f.installed->mutex);
        f.installed->controlSucceeds = false;
    }
    f.configured = {Program("sleep", "Sleeper", sleep)};

    Child other(std::filesystem::canonical("/bin/sleep").string());
    f.configured = {Program("tail", "Tail", std::filesystem::canonical("/usr/bin/tail").string())};
    f.Monitor().StopService(f.configured[0].Path + " (" + std::to_string(other.Pid()) + ")");
    EXPECT_FALSE(other.Ended());

    f.configured = {Program("sleep", "Sleeper", sleep)};
    for (const std::string& refused :
         {std::string("(1)"), "(" + std::to_string(getpid()) + ")", std::string("(0)"), std::string("(-1)"),
          std::string("(99999999999)"), std::string("(abc)")})
    {
        ::Test::LogCapture log;
        f.Monitor().StopService(sleep + " " + refused);
        EXPECT_FALSE(log.Messages(Sev::warning).empty()) << refused;
    }
    EXPECT_FALSE(other.Ended());

    ::Test::LogCapture log;
    f.Monitor().StopService(sleep + " (" + std::to_string(other.Pid()) + ")");
    EXPECT_THAT(log.Messages(Sev::debug), ::testing::Contains("Killing service " + sleep +
                                                              " with PID: " + std::to_string(other.Pid())));
    // The stop waits for the end (or sends SIGKILL), so it has ended by now.
    for (int i = 0; i < 600 && !other.Ended(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(other.Ended());
}

// Without pid descriptors (older kernels, some filters) the direct stop still
// checks the program and ends it, by its number.
TEST(ServiceControl, DirectStopWithoutPidDescriptors)
{
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    Fixture f;
    {
        std::lock_guard<std::mutex> lock(f.installed->mutex);
        f.installed->controlSucceeds = false;
    }
    Child other(sleep);
    f.configured = {Program("tail", "Tail", std::filesystem::canonical("/usr/bin/tail").string())};
    Monitoring::Services& monitor = f.Monitor();
    EXPECT_EQ(::Test::RunWithout(
                  {SYS_pidfd_open}, [&]
                  { monitor.StopService(f.configured[0].Path + " (" + std::to_string(other.Pid()) + ")"); }),
              0);
    EXPECT_FALSE(other.Ended()) << "another program is not stopped";

    f.configured = {Program("sleep", "Sleeper", sleep)};
    EXPECT_EQ(::Test::RunWithout({SYS_pidfd_open}, [&]
                                 { monitor.StopService(sleep + " (" + std::to_string(other.Pid()) + ")"); }),
              0);
    EXPECT_TRUE(other.Ended());
}
