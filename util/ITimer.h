#pragma once

#include <chrono>
#include <functional>

namespace Util
{
// Calls a function once after a delay or repeatedly at an interval, on a thread
// of its own. Every operation may be called from any thread, including from
// inside the callback (to re-arm or stop the timer). The callback must not throw.
class ITimer
{
  public:
    virtual ~ITimer() = default;

    // Cancels whatever the timer was doing, then calls the callback once after delay.
    virtual void FireOnce(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    // As FireOnce, then again every interval after each call returns.
    virtual void FireRepeatedly(std::chrono::milliseconds interval, std::function<void()> callback) = 0;
    // Cancels the timer. From another thread it returns once the worker has
    // ended; the callback is not called again afterwards.
    virtual void Stop() = 0;
};
} // namespace Util
