#pragma once

#include "config/ConfigurationValues.h"

namespace Types
{
// One monitored service with the state the service monitor's last pass found.
struct MonitoredServiceStatus
{
    // A configured service, or one made up for a service of the group policy.
    MonitoredServiceEntry Service;
    bool IsRunning = false;
    // A policy service that is not installed.
    bool IsMissing = false;
};
} // namespace Types
