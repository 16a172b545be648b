#pragma once

namespace Data
{
// A collector that may sample in the background. Stop ends that sampling and
// returns once a sample being taken has finished; the collector's getters stay
// usable afterwards.
class IStoppableCollector
{
  public:
    virtual ~IStoppableCollector() = default;

    virtual void Stop() = 0;
};
} // namespace Data
