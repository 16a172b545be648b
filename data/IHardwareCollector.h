#pragma once

#include "data/HardwareTypes.h"
#include "data/IStoppableCollector.h"

#include <optional>

namespace Data
{
class IHardwareCollector : public IStoppableCollector
{
  public:
    ~IHardwareCollector() override = default;

    void Stop() override = 0;
    // The load between the last two samples; absent until two readings exist.
    virtual std::optional<Types::CpuUsage> GetCpuUsage() = 0;
    // Read live at each call.
    virtual std::optional<Types::MemoryData> GetMemoryData() = 0;
};
} // namespace Data
