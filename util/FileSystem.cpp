#include "util/FileSystem.h"

#include "common/LogManager.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Util
{
namespace
{
// The operation's text, then the exception's own message (for file-system
// errors the call, the reason and the paths).
void Warn(const char* what, const std::exception& error)
{
    OVIK_LOG(warning) << what << error.what();
}

[[noreturn]] void ThrowErrno(const char* call, const fs::path& path)
{
    throw fs::filesystem_error(call, path, std::error_code(errno, std::generic_category()));
}

// Retries interrupted calls; the result is what the call finally returned.
template <typename Call> ssize_t Retry(Call call)
{
    ssize_t result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

std::optional<std::chrono::system_clock::time_point> StatTime(const fs::path& path,
                                                              time_t (*pick)(const struct stat&))
{
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(pick(info));
}
} // namespace

bool FileSystem::Copy(const fs::path& from, const fs::path& to) const noexcept
{
    try
    {
        fs::copy(from, to, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        return true;
    }
    catch (const std::exception& e)
    {
        Warn("Failed to copy: ", e);
        return false;
    }
}

bool FileSystem::Move(const fs::path& from, const fs::path& to) const noexcept
{
    try
    {
        fs::rename(from, to);
        return true;
    }
    catch (const std::exception& e)
    {
        Warn("Failed to move: ", e);
        return false;
    }
}

bool FileSystem::Exists(const fs::path& path) const noexcept
{
    try
    {
        return fs::exists(path);
    }
    catch (const std::exception& e)
    {
        Warn("Failed to check existence: ", e);
        return false;
    }
}

bool FileSystem::Remove(const fs::path& path, bool recursive) const noexcept
{
    try
    {
        if (recursive)
            return fs::remove_all(path) > 0;
        return fs::remove(path);
    }
    catch (const std::exception& e)
    {
        Warn("Failed to remove: ", e);
        return false;
    }
}

bool FileSystem::CreateDirectory(const fs::path& path) const noexcept
{
    try
    {
        return fs::create_directory(path);
    }
    catch (const std::exception& e)
    {
        Warn("Failed to create directory: ", e);
        return false;
    }
}

bool FileSystem::CreateParentDirectories(const fs::path& filePath) const noexcept
{
    try
    {
        const fs::path parent = filePath.parent_path();
        if (parent.empty())
            throw fs::filesystem_error("no parent folder", filePath,
                                       std::make_error_code(std::errc::invalid_argument));
        if (fs::is_directory(parent))
            return true;
        return fs::create_directories(parent);
    }
    catch (const std::exception& e)
    {
        Warn("Failed to create subdirectories for filepath: ", e);
        return false;
    }
}

std::optional<std::string> FileSystem::ReadFile(const fs::path& path) const noexcept
{
    // Plain descriptors rather than streams: they are opened close-on-exec, so
    // a program started meanwhile by another thread does not inherit them.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    try
    {
        std::string content;
        struct stat info = {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
            content.reserve(static_cast<std::size_t>(info.st_size));
        char chunk[65536];
        for (;;)
        {
            const ssize_t got = Retry([&] { return ::read(fd, chunk, sizeof chunk); });
            if (got < 0)
                ThrowErrno("cannot read", path);
            if (got == 0)
                break;
            content.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return content;
    }
    catch (const std::exception& e)
    {
        ::close(fd);
        Warn("Failed to read file contents: ", e);
        return std::nullopt;
    }
}

bool FileSystem::WriteFile(const fs::path& path, const std::string& content) const noexcept
{
    try
    {
        // The daemon runs with umask 0: an explicit mode keeps new files from
        // being writable by everyone.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            ThrowErrno("cannot open", path);
        const char* next = content.data();
        std::size_t left = content.size();
        while (left > 0)
        {
            const ssize_t put = Retry([&] { return ::write(fd, next, left); });
            if (put < 0)
            {
                const int error = errno;
                ::close(fd);
                errno = error;
                ThrowErrno("cannot write", path);
            }
            next += put;
            left -= static_cast<std::size_t>(put);
        }
        // A full disk on a delayed write shows up only here.
        if (::close(fd) != 0)
            ThrowErrno("cannot write", path);
        return true;
    }
    catch (const std::exception& e)
    {
        Warn("Failed to write file contents: ", e);
        return false;
    }
}

std::optional<std::vector<fs::path>> FileSystem::ListDirectory(const fs::path& path) const noexcept
{
    try
    {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(path))
            entries.push_back(entry.path());
        return entries;
    }
    catch (const std::exception& e)
    {
        Warn("Failed to list files: ", e);
        return std::nullopt;
    }
}

std::optional<std::chrono::system_clock::time_point>
FileSystem::GetChangeTime(const fs::path& path) const noexcept
{
    return StatTime(path, [](const struct stat& info) { return info.st_ctime; });
}

std::optional<std::chrono::system_clock::time_point>
FileSystem::GetModificationTime(const fs::path& path) const noexcept
{
    return StatTime(path, [](const struct stat& info) { return info.st_mtime; });
}

std::optional<std::chrono::system_clock::time_point>
FileSystem::GetAccessTime(const fs::path& path) const noexcept
{
    return StatTime(path, [](const struct stat& info) { return info.st_atime; });
}

bool FileSystem::DecompressFile(const fs::path& archive, const fs::path& destination) const noexcept
{
    try
    {
        ExtractArchive(archive, destination);
        return true;
    }
    catch (const std::exception& e)
    {
        Warn("Failed to decompress file: ", e);
        return false;
    }
}

bool FileSystem::CompressFile(ArchiveFormat format, const fs::path& source,
                              const fs::path& archive) const noexcept
{
    try
    {
        CreateArchive(format, source, archive);
        return true;
    }
    catch (const std::exception& e)
    {
        Warn("Failed to compress file: ", e);
        return false;
    }
}
} // namespace Util
