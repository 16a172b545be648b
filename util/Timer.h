#pragma once

#include "util/ITimer.h"

#include <memory>
#include <mutex>
#include <thread>

namespace Util
{
// One worker thread per armed timer. The worker waits on a condition variable,
// so Stop and re-arming take effect at once rather than at the next tick.
class Timer : public ITimer
{
  public:
    Timer();
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void FireOnce(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void FireRepeatedly(std::chrono::milliseconds interval, std::function<void()> callback) override;
    void Stop() override;

  private:
    struct State;

    void Arm(std::chrono::milliseconds delay, bool repeat, std::function<void()> callback);
    bool CalledFromWorker() const;
    // Ends the worker (waiting for a callback in progress); m_control must be held.
    void EndWorker();
    static void Work(std::shared_ptr<State> state);

    // Shared with the worker, so a timer destroyed from inside its own callback
    // leaves the worker something valid to finish with.
    std::shared_ptr<State> m_state;
    // Serialises arming and stopping from threads other than the worker.
    std::mutex m_control;
    std::thread m_worker;
};
} // namespace Util
