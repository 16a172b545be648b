#pragma once

#include "data/ProcessTypes.h"

#include <vector>

namespace Data
{
// Every call lists the processes afresh; an empty list when nothing can be reported.
class IProcesses
{
  public:
    enum class SortOrder
    {
        Cpu = 0,
        Memory = 1,
        ResidentSize = 2,
    };

    virtual ~IProcesses() = default;

    virtual std::vector<Types::ProcessInfo> GetProcesses() const = 0;
    // Highest first; equal values come in no particular order.
    virtual std::vector<Types::ProcessInfo> GetProcessesSortedBy(SortOrder order) const = 0;
};
} // namespace Data
