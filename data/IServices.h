#pragma once

#include "data/ServiceTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace Data
{
class IServices
{
  public:
    virtual ~IServices() = default;

    virtual ServiceManagerType GetServiceManagerType() = 0;
    virtual std::optional<std::vector<ServiceInfo>> GetServices() = 0;
    // The installed services among these names (a name also finds its
    // ".service" unit), in listing order, with the state GetServices would
    // give them. Back ends that can ask one service at a time override it, so
    // that a watcher of two services does not run every service's status.
    virtual std::optional<std::vector<ServiceInfo>> GetNamedServices(const std::vector<std::string>& names)
    {
        auto all = GetServices();
        if (!all)
            return std::nullopt;
        std::vector<ServiceInfo> named;
        for (auto& service : *all)
        {
            for (const auto& name : names)
            {
                if (service.Name == name || service.Name == name + ".service")
                {
                    named.push_back(std::move(service));
                    break;
                }
            }
        }
        return named;
    }
    // Runs the init system's tool on one service with the word "start", "stop"
    // or "restart"; true when it ran and exited with 0. The name is passed as
    // one argument, never through a shell.
    virtual bool Control(const std::string& name, const std::string& word) = 0;
};
} // namespace Data
