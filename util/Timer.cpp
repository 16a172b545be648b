#include "util/Timer.h"

#include "util/MemoryRelease.h"

#include <algorithm>
#include <condition_variable>

namespace
{
// Delays can come from the server and be of any size. A deadline beyond the
// clock's range would wrap into the past and fire at once - for ever, on a
// repeating timer - so a longer delay waits a hundred years instead.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds delay)
{
    constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365 * 100);
    return std::chrono::steady_clock::now() + std::min(delay, longest);
}
} // namespace

namespace Util
{
struct Timer::State
{
    std::mutex mutex;
    std::condition_variable wake;
    bool running = false;
    bool repeat = false;
    // Set when the callback re-armed its own timer.
    bool rearmed = false;
    // Set while another thread cancels the worker: the callback in progress may
    // then no longer re-arm, so that thread's call wins.
    bool cancelled = false;
    std::chrono::milliseconds interval{0};
    std::chrono::steady_clock::time_point due;
    // Shared so that a callback replaced while it runs stays alive until it returns.
    std::shared_ptr<std::function<void()>> callback;
    std::thread::id worker;
};

Timer::Timer() : m_state(std::make_shared<State>()) {}

Timer::~Timer()
{
    if (CalledFromWorker())
    {
        // Destroyed from inside its own callback: the worker cannot wait for
        // itself, so it is let go and ends as soon as the callback returns.
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->running = false;
        }
        m_worker.detach();
        return;
    }
    Stop();
}

void Timer::FireOnce(std::chrono::milliseconds delay, std::function<void()> callback)
{
    Arm(delay, false, std::move(callback));
}

void Timer::FireRepeatedly(std::chrono::milliseconds interval, std::function<void()> callback)
{
    Arm(interval, true, std::move(callback));
}

void Timer::Stop()
{
    if (CalledFromWorker())
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = false;
        return;
    }
    std::lock_guard<std::mutex> control(m_control);
    EndWorker();
}

bool Timer::CalledFromWorker() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->worker == std::this_thread::get_id();
}

void Timer::EndWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = false;
        m_state->cancelled = true;
    }
    m_state->wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Thread identifiers are reused once joined.
    m_state->worker = std::thread::id();
}

void Timer::Arm(std::chrono::milliseconds delay, bool repeat, std::function<void()> callback)
{
    auto shared = std::make_shared<std::function<void()>>(std::move(callback));
    if (CalledFromWorker())
    {
        // The worker goes on with these settings once the callback returns.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->running = true;
        m_state->repeat = repeat;
        m_state->interval = delay;
        m_state->rearmed = true;
        m_state->callback = std::move(shared);
        return;
    }

    std::unique_lock<std::mutex> control(m_control);
    EndWorker();
    // Held locally: once the state lock is released below, the callback may
    // destroy this timer, so nothing of the object may be touched after that.
    const std::shared_ptr<State> state = m_state;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->running = true;
    state->cancelled = false;
    state->repeat = repeat;
    state->rearmed = false;
    state->interval = delay;
    state->due = DeadlineAfter(delay);
    state->callback = std::move(shared);
    try
    {
        // The worker's first step takes the state lock, so it sees its identifier set.
        m_worker = std::thread(&Timer::Work, state);
        state->worker = m_worker.get_id();
    }
    catch (...)
    {
        // No thread could be started: the timer stays idle.
        state->running = false;
        state->callback.reset();
    }
    control.unlock();
}

void Timer::Work(std::shared_ptr<State> state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    while (state->running)
    {
        if (std::chrono::steady_clock::now() < state->due)
        {
            state->wake.wait_until(lock, state->due);
            continue;
        }
        auto callback = state->callback;
        state->rearmed = false;
        lock.unlock();
        if (callback && *callback)
            (*callback)();
        callback.reset();
        // A timer's thread waits most of its life: what its callback touched
        // of the stack need not stay resident while it does.
        Util::ReleaseUnusedStack();
        lock.lock();
        if (!state->running)
            break;
        if (!state->rearmed && !state->repeat)
        {
            state->running = false;
            break;
        }
        // Counted from the return of the callback, so a slow callback delays the schedule.
        state->due = DeadlineAfter(state->interval);
    }
}
} // namespace Util
