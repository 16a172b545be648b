// What the daemon wires to the service monitor and the power tools: the power
// command codes and the lines they run, GET_SERVICES reading the monitor, and
// the service watcher that the collection pass starts.

#include "daemon/DaemonCommands.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/monitoring/DataCollection.h"
#include "services/ServiceMonitor.h"
#include "soap/client/Connection.h"
#include "tests/support/FakeServiceListing.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/SlowThreadExit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
using namespace std::chrono_literals;

// A monitor over a canned listing, installed as the daemon's own for the test.
struct DaemonMonitor
{
    DaemonMonitor()
        : installed(std::make_shared<::Test::InstalledServices>()), dataFactory(installed),
          utilFactory(std::make_shared<::Test::FakeSystem>())
    {
        installed->services =
            std::vector<Data::ServiceInfo>{{"cron", "cron", Data::ServiceState::Running, false}};
        Monitoring::Services::Sources sources;
        sources.profiles = [] { return std::vector<MonitoredServicesProfile>(); };
        sources.now = [this]
        { return std::chrono::system_clock::now() + std::chrono::minutes(minutesAhead.load()); };
        sources.configuredServices = []
        {
            MonitoredServiceEntry cron;
            cron.Name = "cron";
            cron.DisplayName = "Cron";
            cron.IsDaemon = true;
            cron.DaemonType = 1;
            return std::vector<MonitoredServiceEntry>{cron};
        };
        std::atomic_store(&g_serviceMonitor,
                          std::make_shared<Monitoring::Services>(dataFactory, utilFactory, nullptr, sources));
    }
    ~DaemonMonitor()
    {
        {
            std::lock_guard<std::mutex> lock(installed->mutex);
            installed->open = true;
        }
        installed->changed.notify_all();
        WaitForWatcherThreads(60s);
        std::atomic_store(&g_serviceMonitor, {});
    }

    // A state pass is due once a minute: moving the monitor's clock on by
    // one makes the next one due.
    void PassTheMinute() { ++minutesAhead; }

    std::atomic<int> minutesAhead{0};
    std::shared_ptr<::Test::InstalledServices> installed;
    ::Test::FakeServiceDataFactory dataFactory;
    ::Test::FakeUtilFactory utilFactory;
};
} // namespace

TEST(DaemonPowerCommands, EachCodeRunsItsAction)
{
    const struct
    {
        int code;
        std::vector<std::vector<std::string>> runs;
    } cases[] = {
        {ns1__Command__SHUTDOWN, {{"shutdown", "-h", "-P", "now"}}},
        {ns1__Command__POWEROFF, {{"shutdown", "-h", "-P", "now"}}},
        {ns1__Command__SUSPEND, {{"/usr/sbin/pm-suspend"}}},
        {ns1__Command__HIBERNATE, {{"/usr/sbin/pm-hibernate"}}},
        {ns1__Command__RESTART, {}},
        {ns1__Command__GET_USCORESERVICES, {}},
        {-1, {}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::vector<std::string>> runs;
        RunDaemonPowerCommand(c.code,
                              [&](const std::vector<std::string>& arguments)
                              {
                                  runs.push_back(arguments);
                                  return 0;
                              });
        EXPECT_EQ(runs, c.runs) << c.code;
    }
}

TEST(DaemonCommandEnvironment, PowerAndMonitoredServicesAreWired)
{
    const CommandEnvironment environment = DaemonCommandEnvironment();
    // Never called here: it would power the machine off.
    EXPECT_TRUE(environment.runPowerCommand);
    ASSERT_TRUE(environment.monitoredServices);

    std::atomic_store(&g_serviceMonitor, {});
    EXPECT_FALSE(environment.monitoredServices());

    DaemonMonitor monitor;
    ASSERT_TRUE(environment.monitoredServices());
    EXPECT_THAT(*environment.monitoredServices(), IsEmpty()) << "no pass yet";
    g_serviceMonitor->CollectData();
    const auto services = environment.monitoredServices();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 1u);
    EXPECT_EQ((*services)[0].Service.DisplayName, "Cron");
    EXPECT_TRUE((*services)[0].IsRunning);
}

TEST(ServiceWatcher, StartsOnlyWithAMonitorAndRefreshesIt)
{
    std::atomic_store(&g_serviceMonitor, {});
    StartServiceWatcher();
    EXPECT_EQ(RunningWatcherThreads(), 0u);

    ::Test::SlowThreadExit::Reset();
    DaemonMonitor monitor;
    ::Test::MarkThreadsThatLog marker("service_watcher_thread");
    StartServiceWatcher();
    ASSERT_TRUE(WaitForWatcherThreads(60s));
    const auto services = g_serviceMonitor->GetMonitoredServices();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].Service.Name, "cron");

    // The collection asks every few seconds; a thread starts only when the
    // minute's pass is due.
    for (int ask = 0; ask < 3; ++ask)
        StartServiceWatcher();
    ASSERT_TRUE(WaitForWatcherThreads(60s));
    EXPECT_EQ(::Test::SlowThreadExit::Marked().load(), 1);
    monitor.PassTheMinute();
    StartServiceWatcher();
    ASSERT_TRUE(WaitForWatcherThreads(60s));
    EXPECT_EQ(::Test::SlowThreadExit::Marked().load(), 2);
}

// The shutdown drops the monitor while a watcher is in the middle of its pass:
// the watcher's copy keeps it alive until the pass has ended.
TEST(ServiceWatcher, ConcurrentShutdownKeepsTheMonitorUntilTheWatcherEnds)
{
    DaemonMonitor monitor;
    {
        std::lock_guard<std::mutex> lock(monitor.installed->mutex);
        monitor.installed->gated = true;
    }
    StartServiceWatcher();
    {
        std::unique_lock<std::mutex> lock(monitor.installed->mutex);
        ASSERT_TRUE(
            monitor.installed->changed.wait_for(lock, 60s, [&] { return monitor.installed->waiting; }));
    }
    std::atomic_store(&g_serviceMonitor, {});
    EXPECT_FALSE(WaitForWatcherThreads(50ms));
    {
        std::lock_guard<std::mutex> lock(monitor.installed->mutex);
        EXPECT_FALSE(monitor.installed->destroyed);
        monitor.installed->open = true;
    }
    monitor.installed->changed.notify_all();
    ASSERT_TRUE(WaitForWatcherThreads(60s));
    std::lock_guard<std::mutex> lock(monitor.installed->mutex);
    EXPECT_TRUE(monitor.installed->destroyed);
    EXPECT_FALSE(monitor.installed->destroyedWhileListing);
}

// The watchers that ended have wholly ended (their exit clean-up, the TLS state
// of a web-site or certificate check, included) once the shutdown's wait
// returns; so have those that ended before a start, when it returns.
TEST(ServiceWatcher, ConcurrentWatchersHaveWhollyEndedWhenTheWaitReturns)
{
    ::Test::SlowThreadExit::Reset();
    DaemonMonitor monitor;
    ::Test::MarkThreadsThatLog marker("service_watcher_thread");
    StartServiceWatcher();
    ASSERT_TRUE(WaitForWatcherThreads(60s));
    EXPECT_EQ(::Test::SlowThreadExit::Marked().load(), 1);
    EXPECT_EQ(::Test::SlowThreadExit::Done().load(), 1);

    monitor.PassTheMinute();
    StartServiceWatcher();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (RunningWatcherThreads() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(RunningWatcherThreads(), 0u);
    monitor.PassTheMinute();
    StartServiceWatcher();
    EXPECT_GE(::Test::SlowThreadExit::Done().load(), 2);
    EXPECT_TRUE(WaitForWatcherThreads(60s));
    EXPECT_EQ(::Test::SlowThreadExit::Marked().load(), 3);
    EXPECT_EQ(::Test::SlowThreadExit::Done().load(), 3);
}
