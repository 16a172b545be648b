#pragma once

#include <chrono>

namespace Data
{
// A decorator that refreshes slow answers on its own timer thread.
class ICachedCollector
{
  public:
    virtual ~ICachedCollector() = default;

    // First refresh one period from now, then every period.
    virtual void StartCollection() = 0;
    // First refresh after the delay (0: at once), then every period.
    virtual void StartCollectionAfterDelay(std::chrono::seconds delay) = 0;
    // Returns once a refresh in progress has ended; never call from a refresh.
    virtual void StopCollection() = 0;
};
} // namespace Data
