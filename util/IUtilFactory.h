#pragma once

#include <memory>

namespace Util
{
class IFileDownloader;
class IFileSystem;
class IPackageManager;
class IProcessFactory;
class ISystemApiWrapper;
class ITimer;

// The one door to the platform services. Each Create operation returns a new
// object owned by the caller, or an empty pointer when it could not be made;
// none throws. Include the service's own header before destroying the result.
class IUtilFactory
{
  public:
    virtual ~IUtilFactory() = default;

    virtual std::unique_ptr<IFileDownloader> CreateFileDownloader() const = 0;
    virtual std::unique_ptr<IFileSystem> CreateFileSystem() const = 0;
    // Detects the system's package tool while it is built, so it may run commands.
    virtual std::unique_ptr<IPackageManager> CreatePackageManager() const = 0;
    virtual std::unique_ptr<IProcessFactory> CreateProcessFactory() const = 0;
    virtual std::unique_ptr<ISystemApiWrapper> CreateSystemApiWrapper() const = 0;
    // A new, idle timer.
    virtual std::unique_ptr<ITimer> CreateTimer() const = 0;
};
} // namespace Util
