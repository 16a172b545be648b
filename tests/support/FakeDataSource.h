#pragma once

#include "data/IDataSource.h"
#include "data/IDriveCollector.h"
#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "data/IOsCollector.h"
#include "data/IProcesses.h"
#include "data/IServices.h"
#include "data/ISystemCollector.h"

#include <memory>

namespace Test
{
// A data source whose collectors a test sets one by one; the others stay empty,
// as after a failed creation.
class FakeDataSource : public Data::IDataSource
{
  public:
    bool running = true;

    void Stop() override { running = false; }
    bool IsRunning() override { return running; }
    std::unique_ptr<Data::IDriveCollector>& GetDriveCollector() override { return drives; }
    std::unique_ptr<Data::IHardwareCollector>& GetHardwareCollector() override { return hardware; }
    std::unique_ptr<Data::INetworkCollector>& GetNetworkCollector() override { return network; }
    std::unique_ptr<Data::IOsCollector>& GetOsCollector() override { return os; }
    std::unique_ptr<Data::IProcesses>& GetProcessesCollector() override { return processes; }
    std::unique_ptr<Data::IServices>& GetServicesCollector() override { return services; }
    std::unique_ptr<Data::ISystemCollector>& GetSystemCollector() override { return system; }

    std::unique_ptr<Data::IDriveCollector> drives;
    std::unique_ptr<Data::IHardwareCollector> hardware;
    std::unique_ptr<Data::INetworkCollector> network;
    std::unique_ptr<Data::IOsCollector> os;
    std::unique_ptr<Data::IProcesses> processes;
    std::unique_ptr<Data::IServices> services;
    std::unique_ptr<Data::ISystemCollector> system;
};
} // namespace Test
