#include "tests/support/TinyTmpfs.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/mount.h>

namespace Test
{
TinyTmpfs::TinyTmpfs(const std::filesystem::path& mountPoint, std::size_t bytes) : m_path(mountPoint)
{
    std::filesystem::create_directories(m_path);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("ovik-test-tiny", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw std::runtime_error("mount tmpfs on " + m_path.string() + ": " + std::strerror(errno));
}

TinyTmpfs::~TinyTmpfs()
{
    ::umount2(m_path.c_str(), MNT_DETACH);
}
} // namespace Test
