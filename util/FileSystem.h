#pragma once

#include "util/IFileSystem.h"

namespace Util
{
class FileSystem : public IFileSystem
{
  public:
    bool Copy(const std::filesystem::path& from, const std::filesystem::path& to) const noexcept override;
    bool Move(const std::filesystem::path& from, const std::filesystem::path& to) const noexcept override;
    bool Exists(const std::filesystem::path& path) const noexcept override;
    bool Remove(const std::filesystem::path& path, bool recursive) const noexcept override;
    bool CreateDirectory(const std::filesystem::path& path) const noexcept override;
    bool CreateParentDirectories(const std::filesystem::path& filePath) const noexcept override;
    std::optional<std::string> ReadFile(const std::filesystem::path& path) const noexcept override;
    bool WriteFile(const std::filesystem::path& path, const std::string& content) const noexcept override;
    std::optional<std::vector<std::filesystem::path>>
    ListDirectory(const std::filesystem::path& path) const noexcept override;
    std::optional<std::chrono::system_clock::time_point>
    GetChangeTime(const std::filesystem::path& path) const noexcept override;
    std::optional<std::chrono::system_clock::time_point>
    GetModificationTime(const std::filesystem::path& path) const noexcept override;
    std::optional<std::chrono::system_clock::time_point>
    GetAccessTime(const std::filesystem::path& path) const noexcept override;
    bool DecompressFile(const std::filesystem::path& archive,
                        const std::filesystem::path& destination) const noexcept override;
    bool CompressFile(ArchiveFormat format, const std::filesystem::path& source,
                      const std::filesystem::path& archive) const noexcept override;
};
} // namespace Util
