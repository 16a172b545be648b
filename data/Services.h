#pragma once

#include "data/IServices.h"
#include "data/ServiceTypes.h"

#include <memory>

namespace Util
{
class IUtilFactory;
} // namespace Util

namespace Data
{
// The computer's installed services, through the tool of the init system found
// when the object was made. Every GetServices call runs the tools again;
// nothing is cached, and calls may overlap on several threads.
class Services : public IServices
{
  public:
    // Where a running systemd leaves its mark; systemctl alone (containers,
    // chroots) does not mean systemd manages the services.
    static constexpr const char* SystemdRunDirectory = "/run/systemd/system";

    explicit Services(const Util::IUtilFactory& utilFactory);
    ~Services() override;

    // The back end for this computer: systemd when it runs, else upstart, BSD rc
    // scripts or SysV by the tools found; empty when none is.
    static std::unique_ptr<IServices> CreateServiceManager(const Util::IUtilFactory& utilFactory);

    ServiceManagerType GetServiceManagerType() override;
    std::optional<std::vector<ServiceInfo>> GetServices() override;
    std::optional<std::vector<ServiceInfo>> GetNamedServices(const std::vector<std::string>& names) override;
    bool Control(const std::string& name, const std::string& word) override;

  private:
    std::unique_ptr<IServices> m_backEnd;
};
} // namespace Data
