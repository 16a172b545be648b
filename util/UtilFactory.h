#pragma once

#include "util/IUtilFactory.h"

namespace Util
{
// Holds nothing, so any instance serves as well as another; the daemon keeps
// one constant, statically initialised instance for the whole process.
class UtilFactory : public IUtilFactory
{
  public:
    constexpr UtilFactory() = default;

    std::unique_ptr<IFileDownloader> CreateFileDownloader() const override;
    std::unique_ptr<IFileSystem> CreateFileSystem() const override;
    std::unique_ptr<IPackageManager> CreatePackageManager() const override;
    std::unique_ptr<IProcessFactory> CreateProcessFactory() const override;
    std::unique_ptr<ISystemApiWrapper> CreateSystemApiWrapper() const override;
    std::unique_ptr<ITimer> CreateTimer() const override;
};
} // namespace Util
