#pragma once

// A services listing with canned answers, made by a data factory that makes
// nothing else: for the service monitor and the code that drives it.
//
//   auto installed = std::make_shared<::Test::InstalledServices>();
//   installed->services = std::vector<Data::ServiceInfo>{{"ssh", "ssh", Data::ServiceState::Running}};
//   ::Test::FakeServiceDataFactory dataFactory(installed);
//   Monitoring::Services monitor(dataFactory, utilFactory, nullptr);

#include "data/IDataFactory.h"
#include "data/IDataSource.h"
#include "data/IDmiDecode.h"
#include "data/IDriveCollector.h"
#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "data/IOsCollector.h"
#include "data/IProcesses.h"
#include "data/IReporting.h"
#include "data/IServices.h"
#include "data/ISystemCollector.h"
#include "data/ServiceTypes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Test
{
// What the installed-services listing answers; shared with the monitor's copy.
struct InstalledServices
{
    std::mutex mutex;
    std::optional<std::vector<Data::ServiceInfo>> services = std::vector<Data::ServiceInfo>();
    Data::ServiceManagerType type = Data::ServiceManagerType::Systemd;
    int listings = 0;
    // The names of each GetNamedServices call.
    std::vector<std::vector<std::string>> askedNames;
    // Control calls ("word name") and whether they succeed.
    std::vector<std::string> controls;
    bool controlSucceeds = true;
    // Set when the monitor's listing object is destroyed, and whether a
    // listing was still running then.
    bool destroyed = false;
    bool destroyedWhileListing = false;
    // When set, a listing waits until it is opened.
    bool gated = false;
    bool open = false;
    bool waiting = false;
    std::condition_variable changed;
};

class FakeServiceListing : public Data::IServices
{
  public:
    explicit FakeServiceListing(std::shared_ptr<InstalledServices> installed)
        : m_installed(std::move(installed))
    {
    }
    ~FakeServiceListing() override
    {
        std::lock_guard<std::mutex> lock(m_installed->mutex);
        m_installed->destroyed = true;
        m_installed->destroyedWhileListing = m_installed->waiting;
        m_installed->changed.notify_all();
    }
    Data::ServiceManagerType GetServiceManagerType() override
    {
        std::lock_guard<std::mutex> lock(m_installed->mutex);
        return m_installed->type;
    }
    bool Control(const std::string& name, const std::string& word) override
    {
        std::lock_guard<std::mutex> lock(m_installed->mutex);
        m_installed->controls.push_back(word + " " + name);
        return m_installed->controlSucceeds;
    }
    std::optional<std::vector<Data::ServiceInfo>>
    GetNamedServices(const std::vector<std::string>& names) override
    {
        {
            std::lock_guard<std::mutex> lock(m_installed->mutex);
            m_installed->askedNames.push_back(names);
        }
        return Data::IServices::GetNamedServices(names);
    }
    std::optional<std::vector<Data::ServiceInfo>> GetServices() override
    {
        std::unique_lock<std::mutex> lock(m_installed->mutex);
        ++m_installed->listings;
        m_installed->waiting = true;
        m_installed->changed.notify_all();
        m_installed->changed.wait(lock, [this] { return !m_installed->gated || m_installed->open; });
        m_installed->waiting = false;
        return m_installed->services;
    }

  private:
    std::shared_ptr<InstalledServices> m_installed;
};

// Makes only the services listing; every other collector fails to be made.
class FakeServiceDataFactory : public Data::IDataFactory
{
  public:
    explicit FakeServiceDataFactory(std::shared_ptr<InstalledServices> installed)
        : m_installed(std::move(installed))
    {
    }

    std::unique_ptr<Data::IServices> CreateServices(const Util::IUtilFactory&) const override
    {
        if (!m_installed)
            return nullptr;
        return std::make_unique<FakeServiceListing>(m_installed);
    }
    std::unique_ptr<Data::IProcesses> CreateProcesses(const Util::IUtilFactory&) const override { return {}; }
    std::unique_ptr<Data::IDataSource> CreateDataSource(const Util::IUtilFactory&,
                                                        std::chrono::seconds) const override
    {
        return {};
    }
    std::unique_ptr<Data::IReporting> CreateReporting(const Util::IUtilFactory&, Data::IDataSource&,
                                                      std::chrono::seconds,
                                                      std::chrono::seconds) const override
    {
        return {};
    }
    std::unique_ptr<Data::IReportingModule> CreateReportingModule(Data::ReportingModuleType,
                                                                  const Util::IUtilFactory&,
                                                                  Data::IDataSource&) const override
    {
        return {};
    }
    std::unique_ptr<Data::IDmiDecode> CreateDmiDecode(const Util::IUtilFactory&) const override { return {}; }
    std::unique_ptr<Data::IDriveCollector> CreateDriveCollector(const Util::IUtilFactory&,
                                                                std::chrono::seconds) const override
    {
        return {};
    }
    std::unique_ptr<Data::IHardwareCollector> CreateHardwareCollector(const Util::IUtilFactory&,
                                                                      std::chrono::seconds) const override
    {
        return {};
    }
    std::unique_ptr<Data::INetworkCollector> CreateNetworkCollector(const Util::IUtilFactory&,
                                                                    std::chrono::seconds) const override
    {
        return {};
    }
    std::unique_ptr<Data::IOsCollector> CreateOsCollector(const Util::IUtilFactory&) const override
    {
        return {};
    }
    std::unique_ptr<Data::ISystemCollector> CreateSystemCollector(Data::IDmiDecode&,
                                                                  const Util::IUtilFactory&) const override
    {
        return {};
    }

  private:
    std::shared_ptr<InstalledServices> m_installed;
};
} // namespace Test
