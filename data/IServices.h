#pragma once

#include <optional>
#include <vector>

namespace Data
{
// Defined with the service back ends (data/ServiceTypes.h); ServiceManagerType
// is a scoped enumeration of the default underlying type.
enum class ServiceManagerType;
struct ServiceInfo;

class IServices
{
  public:
    virtual ~IServices() = default;

    virtual ServiceManagerType GetServiceManagerType() = 0;
    virtual std::optional<std::vector<ServiceInfo>> GetServices() = 0;
};
} // namespace Data
