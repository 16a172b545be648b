#pragma once

#include "data/IStoppableCollector.h"
#include "data/SystemTypes.h"

#include <optional>
#include <string>

namespace Data
{
class ISystemCollector : public IStoppableCollector
{
  public:
    ~ISystemCollector() override = default;

    void Stop() override = 0;
    virtual std::optional<std::string> GetHostname() = 0;
    virtual std::optional<std::string> GetMachineArchitecture() = 0;
    // Always present: the architecture the agent was built for.
    virtual std::optional<std::string> GetAgentArchitecture() = 0;
    virtual std::optional<Types::SystemData> GetSystemData() = 0;
    virtual std::optional<Types::ProcessorData> GetProcessorData() = 0;
    virtual std::optional<Types::BiosData> GetBiosData() = 0;
};
} // namespace Data
