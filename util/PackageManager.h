#pragma once

#include "util/IPackageManager.h"

#include <chrono>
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
    bool FinishInterruptedInstall(const std::string& name) const override;
    std::optional<std::vector<Package>> GetInstalledPackages() const override;
    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const override;
    std::optional<bool> IsRebootRequired() const override;

  private:
    std::unique_ptr<IPackageManager> m_manager;
};

// The longest one run of a package tool may take: one that waits on a held
// lock would otherwise hold its command for ever. Past it the tool's process
// group is ended and the run fails.
constexpr std::chrono::seconds DefaultPackageToolTimeLimit{600};
// Sets the bound of the package tools started from now on (tests shorten it).
void SetPackageToolTimeLimit(std::chrono::seconds limit);
} // namespace Util
