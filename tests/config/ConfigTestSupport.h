#pragma once

#include "config/Configuration.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "util/FileSystem.h"
#include "util/IFileDownloader.h"
#include "util/IPackageManager.h"
#include "util/IProcessFactory.h"
#include "util/ISystemApiWrapper.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace ConfigTest
{
// The configuration code needs only the file system of the factory.
class FileSystemFactory : public Util::IUtilFactory
{
  public:
    std::unique_ptr<Util::IFileDownloader> CreateFileDownloader() const override { return {}; }
    std::unique_ptr<Util::IFileSystem> CreateFileSystem() const override
    {
        return std::make_unique<Util::FileSystem>();
    }
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() const override { return {}; }
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() const override { return {}; }
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() const override { return {}; }
    std::unique_ptr<Util::ITimer> CreateTimer() const override { return {}; }
};

inline std::filesystem::path Fixture(const std::string& name)
{
    return Test::SourceDir() / "tests" / "fixtures" / "config" / name;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool AnyContains(const std::vector<std::string>& lines, const std::string& part)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}
} // namespace ConfigTest
