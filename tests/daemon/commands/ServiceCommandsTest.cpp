// The service commands: each runs the monitor's control on a command thread
// and then asks the watcher for fresh states.

#include "daemon/commands/ServiceCommands.h"

#include "daemon/DaemonCommands.h"
#include "services/ServiceMonitor.h"
#include "soap/client/Connection.h"
#include "tests/support/FakeServiceListing.h"
#include "tests/support/FakeUtilFactory.h"

#include <atomic>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace
{
using namespace std::chrono_literals;

TEST(ServiceCommands, EachCommandDrivesTheMonitorThenTheWatcher)
{
    auto installed = std::make_shared<::Test::InstalledServices>();
    ::Test::FakeServiceDataFactory dataFactory(installed);
    ::Test::FakeUtilFactory utilFactory(std::make_shared<::Test::FakeSystem>());
    Monitoring::Services::Sources sources;
    sources.configuredServices = [] { return std::vector<MonitoredServiceEntry>(); };
    auto monitor = std::make_shared<Monitoring::Services>(dataFactory, utilFactory, nullptr, sources);
    std::atomic<int> watchers{0};

    CommandEnvironment environment;
    environment.isRunning = [] { return true; };
    environment.isDebug = [] { return false; };
    CommandDispatcher dispatcher(environment);
    InstallServiceCommandHandlers(
        dispatcher, [&] { return monitor; }, [&] { ++watchers; });

    std::deque<ns1__Request> requests;
    std::deque<std::string> texts;
    auto add = [&](int code, std::optional<std::string> argument)
    {
        auto& request = requests.emplace_back();
        request.Command = static_cast<ns1__Command>(code);
        if (argument)
            request.Arguments = &texts.emplace_back(*argument);
        return &request;
    };
    for (auto* request :
         {add(ns1__Command__START_USCORESERVICE, "ssh"), add(ns1__Command__STOP_USCORESERVICE, std::nullopt)})
        dispatcher.DispatchCommands({request});
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    dispatcher.DispatchCommands({add(ns1__Command__STOP_USCORESERVICE, "cron")});
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));
    dispatcher.DispatchCommands({add(ns1__Command__RESTART_USCORESERVICE, "nginx")});
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(60s));

    {
        std::lock_guard<std::mutex> lock(installed->mutex);
        EXPECT_THAT(installed->controls, ElementsAre("start ssh", "stop cron", "restart nginx"));
    }
    EXPECT_EQ(watchers, 3);
    EXPECT_TRUE(monitor->IsStoppedByCommand("cron"));
}

TEST(ServiceCommands, TheDaemonDispatcherServesThem)
{
    for (int code : {ns1__Command__START_USCORESERVICE, ns1__Command__STOP_USCORESERVICE,
                     ns1__Command__RESTART_USCORESERVICE})
        EXPECT_TRUE(DaemonCommandDispatcher().HasHandler(code)) << code;
}
} // namespace
