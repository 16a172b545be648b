#pragma once

#include <string>

namespace Data
{
// The init system whose tools list and control the services. The numbers are
// also the configuration's per-service DaemonType.
enum class ServiceManagerType
{
    None = 0,
    SysV = 1,
    Upstart = 2,
    Systemd = 3,
    Bsd = 4,
};

enum class ServiceState
{
    Stopped = 0,
    StartPending = 1,
    StopPending = 2,
    Running = 3,
    ContinuePending = 4,
    PausePending = 5,
    Paused = 6,
};

// One installed service as the init system's tool lists it.
struct ServiceInfo
{
    std::string Name; // systemd units keep their ".service" suffix
    std::string Description;
    ServiceState State = ServiceState::Stopped;
    bool IsMissed = false;

    bool operator==(const ServiceInfo& other) const
    {
        return Name == other.Name && Description == other.Description && State == other.State &&
               IsMissed == other.IsMissed;
    }
};
} // namespace Data
