#pragma once

#include <optional>
#include <string>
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
    // Runs the init system's tool on one service with the word "start", "stop"
    // or "restart"; true when it ran and exited with 0. The name is passed as
    // one argument, never through a shell.
    virtual bool Control(const std::string& name, const std::string& word) = 0;
};
} // namespace Data
