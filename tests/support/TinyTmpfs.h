#pragma once

#include <cstddef>
#include <filesystem>

namespace Test
{
// A tmpfs of the given size mounted on a fresh folder, to make a full disk on
// demand; unmounted when the object dies. Needs root in a private mount
// namespace (tests/sandbox.sh): check InSandbox() first. Throws
// std::runtime_error when the mount fails.
class TinyTmpfs
{
  public:
    TinyTmpfs(const std::filesystem::path& mountPoint, std::size_t bytes);
    ~TinyTmpfs();
    TinyTmpfs(const TinyTmpfs&) = delete;
    TinyTmpfs& operator=(const TinyTmpfs&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};
} // namespace Test
