#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Util
{
enum class UpdateSeverity : std::int32_t
{
    Unspecified = 0,
    Low = 1,
    Moderate = 2,
    Important = 3,
    Critical = 4,
};

struct Package
{
    std::string name;
    std::string version;
};

struct PackageUpdate
{
    std::string name;
    // The version on offer.
    std::string version;
    UpdateSeverity severity = UpdateSeverity::Unspecified;
};

// The system's package tool. Every list is sorted by name in byte order and
// holds each name once. Each operation runs the tool to completion on the
// calling thread.
class IPackageManager
{
  public:
    virtual ~IPackageManager() = default;

    // Installs without asking; true when the tool succeeded. Names other than
    // [A-Za-z0-9][A-Za-z0-9+._-]* are refused.
    virtual bool InstallPackage(const std::string& name) const = 0;
    // Finishes what an install of the package that was ended halfway left
    // undone (dpkg: the package's configuration); false, after an error line,
    // when it is still undone. A tool that needs no such step, or a package
    // with nothing undone, is already finished.
    virtual bool FinishInterruptedInstall(const std::string& name) const
    {
        (void)name;
        return true;
    }
    // Empty when the list cannot be obtained.
    virtual std::optional<std::vector<Package>> GetInstalledPackages() const = 0;
    // Empty when the updates cannot be obtained or the tool cannot list them.
    virtual std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const = 0;
    // Empty when the tool cannot tell.
    virtual std::optional<bool> IsRebootRequired() const = 0;
};
} // namespace Util
