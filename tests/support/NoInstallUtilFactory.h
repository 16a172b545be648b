#pragma once

#include "util/IPackageManager.h"
#include "util/UtilFactory.h"

#include <memory>
#include <string>
#include <vector>

namespace Test
{
// The real platform services for tests that look at this machine, except that
// the package manager never installs anything: a test must not change the
// machine's /usr. Everything else of the package manager is the real one.
class NoInstallUtilFactory : public Util::UtilFactory
{
  public:
    class PackageManager : public Util::IPackageManager
    {
      public:
        explicit PackageManager(std::unique_ptr<Util::IPackageManager> real) : m_real(std::move(real)) {}
        bool InstallPackage(const std::string& name) const override
        {
            refused->push_back(name);
            return false;
        }
        std::optional<std::vector<Util::Package>> GetInstalledPackages() const override
        {
            return m_real ? m_real->GetInstalledPackages() : std::nullopt;
        }
        std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() const override
        {
            return m_real ? m_real->GetAvailableUpdates() : std::nullopt;
        }
        std::optional<bool> IsRebootRequired() const override
        {
            return m_real ? m_real->IsRebootRequired() : std::nullopt;
        }
        std::shared_ptr<std::vector<std::string>> refused = std::make_shared<std::vector<std::string>>();

      private:
        std::unique_ptr<Util::IPackageManager> m_real;
    };

    std::unique_ptr<Util::IPackageManager> CreatePackageManager() const override
    {
        auto manager = std::make_unique<PackageManager>(Util::UtilFactory::CreatePackageManager());
        manager->refused = refusedInstalls;
        return manager;
    }

    // The names every package manager made here was asked to install.
    std::shared_ptr<std::vector<std::string>> refusedInstalls = std::make_shared<std::vector<std::string>>();
};
} // namespace Test
