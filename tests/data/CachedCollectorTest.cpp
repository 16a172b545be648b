#include "data/CachedCollector.h"

#include "tests/data/FakeCollectors.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "util/Timer.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct Fixture
{
    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory factory{system};

    void UseRealTimers()
    {
        factory.makeTimer = [] { return std::unique_ptr<Util::ITimer>(std::make_unique<Util::Timer>()); };
    }
};

std::string FirstName(const std::optional<std::vector<Types::NetworkAdapter>>& adapters)
{
    return adapters && !adapters->empty() ? adapters->front().name : "";
}

TEST(CachedNetworkCollector, DelayedStartThenPeriodicRefreshes)
{
    Fixture f;
    auto raw = std::make_unique<::Test::FakeNetworkCollector>();
    auto* fake = raw.get();
    std::unique_ptr<Data::INetworkCollector> wrapped = std::move(raw);
    Data::CachedNetworkCollector cache(f.factory, 120s, wrapped);

    ASSERT_EQ(f.system->Timers().size(), 1u);
    EXPECT_FALSE(f.system->Timers()[0].armed);
    EXPECT_FALSE(cache.GetAdapterList().has_value());

    cache.StartCollectionAfterDelay(0s);
    EXPECT_TRUE(f.system->Timers()[0].armed);
    EXPECT_FALSE(f.system->Timers()[0].repeating);
    EXPECT_EQ(f.system->Timers()[0].delay, 0ms);
    EXPECT_FALSE(cache.GetAdapterList().has_value()); // nothing refreshed yet

    f.system->FireTimers();
    EXPECT_EQ(FirstName(cache.GetAdapterList()), "eth1");
    // The first refresh put the same timer on the periodic schedule.
    EXPECT_TRUE(f.system->Timers()[0].repeating);
    EXPECT_EQ(f.system->Timers()[0].delay, 120000ms);
    EXPECT_EQ(FirstName(cache.GetAdapterList()), "eth1"); // served from memory
    EXPECT_EQ(fake->adapterCalls.load(), 1);

    f.system->FireTimers();
    EXPECT_EQ(FirstName(cache.GetAdapterList()), "eth2");

    // An absent answer is not covered up by the older list.
    fake->answerAdapters = false;
    f.system->FireTimers();
    EXPECT_FALSE(cache.GetAdapterList().has_value());
    fake->answerAdapters = true;
    f.system->FireTimers();
    EXPECT_EQ(FirstName(cache.GetAdapterList()), "eth4");

    // Forwarded operations go to the wrapped collector every time.
    EXPECT_EQ(cache.GetMacAddress("eth0"), "mac-of-eth0");
    ASSERT_TRUE(cache.GetNetworkUsage());
    EXPECT_EQ(cache.GetNetworkUsage()->front().interfaceName, "live");

    cache.Stop();
    EXPECT_FALSE(f.system->Timers()[0].armed);
    EXPECT_FALSE(cache.GetAdapterList().has_value());
    EXPECT_EQ(cache.GetMacAddress("eth0"), "mac-of-eth0");
    EXPECT_TRUE(cache.GetNetworkUsage().has_value());
    // Stopping the cache leaves the wrapped collector to its owner.
    EXPECT_EQ(fake->stops.load(), 0);

    // A stopped cache may be started again; it serves what it had.
    cache.StartCollection();
    EXPECT_TRUE(f.system->Timers()[0].repeating);
    EXPECT_EQ(f.system->Timers()[0].delay, 120000ms);
    EXPECT_EQ(FirstName(cache.GetAdapterList()), "eth4");
}

TEST(CachedSystemCollector, EachAnswerIsCachedOnItsOwn)
{
    Fixture f;
    auto raw = std::make_unique<::Test::FakeSystemCollector>();
    auto* fake = raw.get();
    std::unique_ptr<Data::ISystemCollector> wrapped = std::move(raw);
    Data::CachedSystemCollector cache(f.factory, 300s, wrapped);

    cache.StartCollection();
    EXPECT_TRUE(f.system->Timers()[0].repeating);
    EXPECT_EQ(f.system->Timers()[0].delay, 300000ms);
    EXPECT_FALSE(cache.GetSystemData().has_value());

    fake->answerProcessor = false;
    f.system->FireTimers();
    ASSERT_TRUE(cache.GetSystemData());
    EXPECT_EQ(cache.GetSystemData()->model, "model-1");
    EXPECT_FALSE(cache.GetProcessorData().has_value());
    ASSERT_TRUE(cache.GetBiosData());
    EXPECT_EQ(cache.GetBiosData()->version, "bios-1");

    fake->answerProcessor = true;
    f.system->FireTimers();
    ASSERT_TRUE(cache.GetProcessorData());
    EXPECT_EQ(cache.GetProcessorData()->name, "cpu-2");

    EXPECT_EQ(cache.GetHostname(), "host");
    EXPECT_EQ(cache.GetMachineArchitecture(), "x86_64");
    EXPECT_EQ(cache.GetAgentArchitecture(), "x64");

    cache.StopCollection();
    EXPECT_FALSE(cache.GetSystemData().has_value());
    EXPECT_FALSE(cache.GetProcessorData().has_value());
    EXPECT_FALSE(cache.GetBiosData().has_value());
    EXPECT_EQ(cache.GetHostname(), "host");
    EXPECT_EQ(cache.GetAgentArchitecture(), "x64");
}

TEST(CachedNetworkCollector, AThrowingRefreshKeepsTheSchedule)
{
    Fixture f;
    auto raw = std::make_unique<::Test::FakeNetworkCollector>();
    auto* fake = raw.get();
    std::unique_ptr<Data::INetworkCollector> wrapped = std::move(raw);
    Data::CachedNetworkCollector cache(f.factory, 120s, wrapped);
    cache.StartCollectionAfterDelay(0s);

    ::Test::LogCapture log;
    fake->throwOnAdapters = true;
    f.system->FireTimers();
    EXPECT_FALSE(cache.GetAdapterList().has_value());
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre("Failed to refresh cached inventory data: adapter enumeration broke"));
    // The delayed first run still switched to the periodic schedule.
    EXPECT_TRUE(f.system->Timers()[0].armed);
    EXPECT_TRUE(f.system->Timers()[0].repeating);

    fake->throwOnAdapters = false;
    f.system->FireTimers();
    EXPECT_EQ(FirstName(cache.GetAdapterList()), "eth2");
    fake->throwOnAdapters = true;
    f.system->FireTimers();
    EXPECT_EQ(FirstName(cache.GetAdapterList()), "eth2");
}

TEST(CachedCollectors, EmptyWrappedCollectorsAnswerNothing)
{
    Fixture f;
    std::unique_ptr<Data::INetworkCollector> noNetwork;
    std::unique_ptr<Data::ISystemCollector> noSystem;
    Data::CachedNetworkCollector network(f.factory, 120s, noNetwork);
    Data::CachedSystemCollector system(f.factory, 300s, noSystem);
    network.StartCollectionAfterDelay(0s);
    system.StartCollectionAfterDelay(0s);
    f.system->FireTimers();
    f.system->FireTimers();

    EXPECT_FALSE(network.GetAdapterList().has_value());
    EXPECT_FALSE(network.GetMacAddress("eth0").has_value());
    EXPECT_FALSE(network.GetNetworkUsage().has_value());
    EXPECT_FALSE(system.GetSystemData().has_value());
    EXPECT_FALSE(system.GetHostname().has_value());
    EXPECT_FALSE(system.GetAgentArchitecture().has_value());
}

TEST(CachedCollectors, WithoutATimerNothingRefreshes)
{
    Fixture f;
    f.factory.makeTimer = [] { return std::unique_ptr<Util::ITimer>(); };
    std::unique_ptr<Data::ISystemCollector> wrapped = std::make_unique<::Test::FakeSystemCollector>();
    Data::CachedSystemCollector cache(f.factory, 300s, wrapped);
    cache.StartCollectionAfterDelay(0s);
    EXPECT_FALSE(cache.GetSystemData().has_value());
    EXPECT_EQ(cache.GetHostname(), "host");
    cache.StopCollection();
}

// Real timers from here on.

TEST(CachedCollectors, DelayedFirstRefreshSwitchesToThePeriodOnItsOwnThread)
{
    Fixture f;
    f.UseRealTimers();
    auto raw = std::make_unique<::Test::FakeSystemCollector>();
    auto* fake = raw.get();
    std::unique_ptr<Data::ISystemCollector> wrapped = std::move(raw);
    Data::CachedSystemCollector cache(f.factory, 2s, wrapped);

    cache.StartCollectionAfterDelay(0s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fake->refreshes.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(fake->refreshes.load(), 2);
    EXPECT_TRUE(cache.GetSystemData().has_value());

    // Within one period, and without waiting for the timer's own thread.
    auto stopped = std::async(std::launch::async, [&cache] { cache.StopCollection(); });
    EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
}

TEST(CachedCollectors, StopWaitsForASlowRefresh)
{
    Fixture f;
    f.UseRealTimers();
    auto raw = std::make_unique<::Test::FakeSystemCollector>();
    auto* fake = raw.get();
    std::unique_ptr<Data::ISystemCollector> wrapped = std::move(raw);
    Data::CachedSystemCollector cache(f.factory, 300s, wrapped);

    fake->gate.Close();
    cache.StartCollectionAfterDelay(0s);
    ASSERT_TRUE(fake->gate.WaitForArrival(1, 10s));

    auto stopped = std::async(std::launch::async, [&cache] { cache.StopCollection(); });
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    fake->gate.Open();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // The refresh finished before Stop returned, and nothing runs afterwards.
    EXPECT_EQ(fake->refreshes.load(), 1);
    EXPECT_FALSE(cache.GetSystemData().has_value());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake->refreshes.load(), 1);
}

TEST(CachedCollectors, DestroyingDuringASlowRefreshWaitsForIt)
{
    Fixture f;
    f.UseRealTimers();
    auto raw = std::make_unique<::Test::FakeNetworkCollector>();
    auto* fake = raw.get();
    std::unique_ptr<Data::INetworkCollector> wrapped = std::move(raw);
    auto cache = std::make_unique<Data::CachedNetworkCollector>(f.factory, 120s, wrapped);

    fake->gate.Close();
    cache->StartCollectionAfterDelay(0s);
    ASSERT_TRUE(fake->gate.WaitForArrival(1, 10s));
    auto destroyed = std::async(std::launch::async, [&cache] { cache.reset(); });
    EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
    fake->gate.Open();
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

TEST(CachedCollectors, ConcurrentReadersDuringRefresh)
{
    Fixture f;
    f.UseRealTimers();
    std::unique_ptr<Data::INetworkCollector> network = std::make_unique<::Test::FakeNetworkCollector>();
    std::unique_ptr<Data::ISystemCollector> system = std::make_unique<::Test::FakeSystemCollector>();
    Data::CachedNetworkCollector networkCache(f.factory, 1s, network);
    Data::CachedSystemCollector systemCache(f.factory, 1s, system);
    networkCache.StartCollectionAfterDelay(0s);
    systemCache.StartCollectionAfterDelay(0s);

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(
            [&]
            {
                while (!done.load())
                {
                    auto adapters = networkCache.GetAdapterList();
                    if (adapters)
                        for (const auto& adapter : *adapters)
                            if (adapter.name != adapters->front().name)
                                ++mixed;
                    auto data = systemCache.GetSystemData();
                    if (data && data->model.rfind("model-", 0) != 0)
                        ++mixed;
                    networkCache.GetNetworkUsage();
                    systemCache.GetHostname();
                    ++reads;
                }
            });
    // Restarting with no delay refreshes at once each time, so refreshes and
    // reads overlap far more often than the period alone would allow.
    for (int i = 0; i < 200; ++i)
    {
        networkCache.StartCollectionAfterDelay(0s);
        systemCache.StartCollectionAfterDelay(0s);
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
    networkCache.StopCollection();
    systemCache.StopCollection();

    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(reads.load(), 0);
}
} // namespace
