#pragma once

#include "data/IStoppableCollector.h"
#include "data/NetworkTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace Data
{
class INetworkCollector : public IStoppableCollector
{
  public:
    ~INetworkCollector() override = default;

    void Stop() override = 0;
    virtual std::optional<std::string> GetMacAddress(const std::string& interfaceName) const = 0;
    virtual std::optional<std::vector<Types::NetworkAdapter>> GetAdapterList() const = 0;
    virtual std::optional<std::vector<Types::NetworkUsage>> GetNetworkUsage() = 0;
};
} // namespace Data
