#pragma once

#include "util/Archive.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Util
{
// The one way the agent touches files and folders. No operation throws: each
// failure is a false, an empty optional, or an empty list holder, after one
// warning line in the trace log that begins "Failed to " and ends with the
// reason. The exceptions are said at each operation.
class IFileSystem
{
  public:
    virtual ~IFileSystem() = default;

    // Copies a file or a whole tree, overwriting files that exist in both.
    // A failed copy may leave part of the tree copied.
    virtual bool Copy(const std::filesystem::path& from, const std::filesystem::path& to) const noexcept = 0;
    // Renames; there is no copy fallback, so a move across file systems fails.
    virtual bool Move(const std::filesystem::path& from, const std::filesystem::path& to) const noexcept = 0;
    // Follows symbolic links: a dangling link does not exist.
    virtual bool Exists(const std::filesystem::path& path) const noexcept = 0;
    // recursive: true when at least one entry was removed (a missing path is a
    // quiet false). Otherwise removes one file or empty folder, true when it existed.
    virtual bool Remove(const std::filesystem::path& path, bool recursive) const noexcept = 0;
    // True when the folder was created; a quiet false when it already existed.
    virtual bool CreateDirectory(const std::filesystem::path& path) const noexcept = 0;
    // Makes sure the folder that holds filePath exists: true when it did, or
    // when it was created together with its missing ancestors.
    virtual bool CreateParentDirectories(const std::filesystem::path& filePath) const noexcept = 0;
    // The whole content; a quiet empty optional when the file cannot be opened.
    virtual std::optional<std::string> ReadFile(const std::filesystem::path& path) const noexcept = 0;
    // Replaces the content (a new file gets mode 0644); true when all of it was written.
    virtual bool WriteFile(const std::filesystem::path& path, const std::string& content) const noexcept = 0;
    // The folder's entries in the system's order, each as path / name.
    virtual std::optional<std::vector<std::filesystem::path>>
    ListDirectory(const std::filesystem::path& path) const noexcept = 0;
    // Time stamps in whole seconds, following links; a quiet empty optional
    // when the status cannot be read.
    virtual std::optional<std::chrono::system_clock::time_point>
    GetChangeTime(const std::filesystem::path& path) const noexcept = 0;
    virtual std::optional<std::chrono::system_clock::time_point>
    GetModificationTime(const std::filesystem::path& path) const noexcept = 0;
    virtual std::optional<std::chrono::system_clock::time_point>
    GetAccessTime(const std::filesystem::path& path) const noexcept = 0;
    // Unpacks every entry of the archive below destination (see ExtractArchive).
    virtual bool DecompressFile(const std::filesystem::path& archive,
                                const std::filesystem::path& destination) const noexcept = 0;
    // Packs the one source file into the archive (see CreateArchive).
    virtual bool CompressFile(ArchiveFormat format, const std::filesystem::path& source,
                              const std::filesystem::path& archive) const noexcept = 0;
};
} // namespace Util
