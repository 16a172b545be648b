#pragma once

#include "data/IDriveCollector.h"
#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "data/IOsCollector.h"
#include "data/IProcesses.h"
#include "data/IServices.h"
#include "data/ISystemCollector.h"

#include <memory>

namespace Data
{
// Owns the long-lived collectors and hands them to every thread. The getters
// return the data source's own pointers, which may be empty when a collector
// could not be made; callers check them and never keep them beyond the data
// source's life.
class IDataSource
{
  public:
    virtual ~IDataSource() = default;

    // Ends every sampling timer; returns when the last one has ended.
    virtual void Stop() = 0;
    virtual bool IsRunning() = 0;
    virtual std::unique_ptr<IDriveCollector>& GetDriveCollector() = 0;
    virtual std::unique_ptr<IHardwareCollector>& GetHardwareCollector() = 0;
    // The cached network collector.
    virtual std::unique_ptr<INetworkCollector>& GetNetworkCollector() = 0;
    virtual std::unique_ptr<IOsCollector>& GetOsCollector() = 0;
    virtual std::unique_ptr<IProcesses>& GetProcessesCollector() = 0;
    virtual std::unique_ptr<IServices>& GetServicesCollector() = 0;
    // The cached system collector.
    virtual std::unique_ptr<ISystemCollector>& GetSystemCollector() = 0;
};
} // namespace Data
