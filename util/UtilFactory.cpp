#include "util/UtilFactory.h"

#include "util/FileDownloader.h"
#include "util/FileSystem.h"
#include "util/PackageManager.h"
#include "util/ProcessFactory.h"
#include "util/SystemApiWrapper.h"
#include "util/Timer.h"

namespace Util
{
namespace
{
// Construction failures (memory, or a package tool probe that throws) become an
// empty pointer: no Create operation throws.
template <typename Interface, typename Make> std::unique_ptr<Interface> Create(Make make) noexcept
{
    try
    {
        return make();
    }
    catch (...)
    {
        return nullptr;
    }
}
} // namespace

std::unique_ptr<IFileDownloader> UtilFactory::CreateFileDownloader() const
{
    return Create<IFileDownloader>([] { return std::make_unique<FileDownloader>(); });
}

std::unique_ptr<IFileSystem> UtilFactory::CreateFileSystem() const
{
    return Create<IFileSystem>([] { return std::make_unique<FileSystem>(); });
}

std::unique_ptr<IPackageManager> UtilFactory::CreatePackageManager() const
{
    return Create<IPackageManager>([this] { return std::make_unique<PackageManager>(*this); });
}

std::unique_ptr<IProcessFactory> UtilFactory::CreateProcessFactory() const
{
    return Create<IProcessFactory>([] { return std::make_unique<ProcessFactory>(); });
}

std::unique_ptr<ISystemApiWrapper> UtilFactory::CreateSystemApiWrapper() const
{
    return Create<ISystemApiWrapper>([] { return std::make_unique<SystemApiWrapper>(); });
}

std::unique_ptr<ITimer> UtilFactory::CreateTimer() const
{
    return Create<ITimer>([] { return std::make_unique<Timer>(); });
}
} // namespace Util
