#include "util/Timer.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace
{
// Counts calls and lets a test wait (bounded) for a number of them.
class Calls
{
  public:
    void Add()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    int Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    bool WaitFor(int count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count >= count; });
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};
} // namespace

TEST(TimerTest, FireOnceCallsOnce)
{
    Util::Timer timer;
    Calls calls;
    timer.FireOnce(0ms, [&] { calls.Add(); });
    ASSERT_TRUE(calls.WaitFor(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.Count(), 1);

    // A finished once-timer can be armed again.
    timer.FireOnce(10ms, [&] { calls.Add(); });
    ASSERT_TRUE(calls.WaitFor(2));
}

// A server can ask for a refresh after any number of minutes; a deadline past
// the clock's range once wrapped into the past, so the timer fired at once -
// and a repeating one without pause.
TEST(TimerTest, HugeDelaysWaitInsteadOfFiringAtOnce)
{
    for (const std::chrono::milliseconds delay :
         {std::chrono::milliseconds::max(), std::chrono::milliseconds(2147483647LL * 60000)})
    {
        Util::Timer once;
        Util::Timer repeated;
        Calls calls;
        once.FireOnce(delay, [&] { calls.Add(); });
        repeated.FireRepeatedly(delay, [&] { calls.Add(); });
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(calls.Count(), 0) << delay.count();
        once.Stop();
        repeated.Stop();
    }
}

TEST(TimerTest, FireRepeatedlyUntilStop)
{
    Util::Timer timer;
    Calls calls;
    timer.FireRepeatedly(10ms, [&] { calls.Add(); });
    ASSERT_TRUE(calls.WaitFor(5));
    timer.Stop();
    const int afterStop = calls.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.Count(), afterStop);
}

TEST(TimerTest, ArmingReplacesWhatTheTimerWasDoing)
{
    Util::Timer timer;
    Calls first, second;
    timer.FireRepeatedly(10ms, [&] { first.Add(); });
    ASSERT_TRUE(first.WaitFor(1));
    timer.FireOnce(10ms, [&] { second.Add(); });
    const int firstCalls = first.Count();
    ASSERT_TRUE(second.WaitFor(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.Count(), firstCalls);
    EXPECT_EQ(second.Count(), 1);

    // A long pending delay does not hold up Stop.
    timer.FireOnce(1h, [&] { first.Add(); });
    timer.Stop();
    EXPECT_EQ(first.Count(), firstCalls);
}

TEST(TimerTest, OnceTimerReArmedFromItsCallbackBecomesPeriodic)
{
    Util::Timer timer;
    Calls once, periodic;
    timer.FireOnce(10ms,
                   [&]
                   {
                       once.Add();
                       timer.FireRepeatedly(10ms, [&] { periodic.Add(); });
                   });
    ASSERT_TRUE(periodic.WaitFor(5));
    EXPECT_EQ(once.Count(), 1);
    timer.Stop();
}

TEST(TimerTest, CallbackThatStopsItsTimerIsNotCalledAgain)
{
    Util::Timer timer;
    Calls calls;
    timer.FireRepeatedly(10ms,
                         [&]
                         {
                             calls.Add();
                             timer.Stop();
                         });
    ASSERT_TRUE(calls.WaitFor(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.Count(), 1);

    // The timer is usable again afterwards.
    Calls again;
    timer.FireOnce(0ms, [&] { again.Add(); });
    EXPECT_TRUE(again.WaitFor(1));
}

TEST(TimerTest, ArmingFromAnotherThreadWaitsForTheRunningCallback)
{
    Util::Timer timer;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    timer.FireOnce(0ms,
                   [&]
                   {
                       started = true;
                       std::this_thread::sleep_for(200ms);
                       finished = true;
                   });
    while (!started)
        std::this_thread::sleep_for(1ms);
    Calls next;
    timer.FireOnce(0ms, [&] { next.Add(); });
    EXPECT_TRUE(finished);
    EXPECT_TRUE(next.WaitFor(1));
}

TEST(TimerTest, StopFromAnotherThreadWinsOverARearmingCallback)
{
    // The callback re-arms itself while another thread stops the timer: once
    // Stop returns, nothing is called any more.
    Util::Timer timer;
    Calls calls;
    std::atomic<bool> inCallback{false};
    std::function<void()> callback = [&]
    {
        calls.Add();
        inCallback = true;
        std::this_thread::sleep_for(50ms);
        timer.FireOnce(0ms, callback);
    };
    timer.FireOnce(0ms, callback);
    while (!inCallback)
        std::this_thread::sleep_for(1ms);
    timer.Stop();
    const int afterStop = calls.Count();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls.Count(), afterStop);
}

TEST(TimerTest, DestructionStopsTheTimer)
{
    Calls calls;
    {
        Util::Timer idle;
    }
    {
        Util::Timer armed;
        armed.FireRepeatedly(10ms, [&] { calls.Add(); });
        ASSERT_TRUE(calls.WaitFor(2));
    }
    const int afterDestruction = calls.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.Count(), afterDestruction);

    {
        Util::Timer pending;
        pending.FireOnce(1h, [&] { calls.Add(); });
    }
    EXPECT_EQ(calls.Count(), afterDestruction);
}

TEST(TimerTest, DestructionFromInsideTheCallback)
{
    auto timer = std::make_unique<Util::Timer>();
    Calls calls;
    std::mutex mutex;
    timer->FireRepeatedly(10ms,
                          [&]
                          {
                              std::lock_guard<std::mutex> lock(mutex);
                              calls.Add();
                              timer.reset();
                          });
    ASSERT_TRUE(calls.WaitFor(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.Count(), 1);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(timer, nullptr);
}
