#pragma once

#include "util/IPackageManager.h"

#include <memory>

namespace Util
{
class IUtilFactory;

// Picks the system's package tool once, when built (apt with dpkg, dnf, yum,
// zypper, pacman, slackpkg, pkg or pkg-static, in this order of preference),
// and hands every operation to it. Without a tool every operation fails.
class PackageManager : public IPackageManager
{
  public:
    explicit PackageManager(const IUtilFactory& factory);
    ~PackageManager() override;

    bool InstallPackage(const std::string& name) const override;
    std::optional<std::vector<Package>> GetInstalledPackages() const override;
    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const override;
    std::optional<bool> IsRebootRequired() const override;

  private:
    std::unique_ptr<IPackageManager> m_manager;
};
} // namespace Util
