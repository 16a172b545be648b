#include "reporting/StoredDataFile.h"

#include "common/LogManager.h"
#include "util/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Data
{
namespace
{
std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// Closes on every path out.
class Descriptor
{
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return m_fd; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

// The folder holds the computer's usage history: only root reads it. A
// symbolic link in its place is refused rather than written through.
bool PrepareFolder(const std::string& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        OVIK_LOG(error) << "Failed to create folder " << folder << ": " << ErrnoText(errno);
        return false;
    }
    struct stat status
    {
    };
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    {
        OVIK_LOG(error) << "Stored report data folder " << folder << " is not a folder";
        return false;
    }
    if ((status.st_mode & 07777) != 0700 && status.st_uid == ::geteuid() &&
        ::chmod(folder.c_str(), 0700) != 0)
        OVIK_LOG(warning) << "Could not restrict folder " << folder << ": " << ErrnoText(errno);
    return true;
}
} // namespace

StoredFile ReadStoredDataFile(const std::string& path, std::size_t maxBytes)
{
    StoredFile result;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0)
    {
        if (errno == ENOENT)
            return result;
        OVIK_LOG(warning) << "Failed to open stored report data " << path << ": " << ErrnoText(errno);
        result.state = StoredFileState::Unreadable;
        return result;
    }
    struct stat status
    {
    };
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        OVIK_LOG(warning) << "Stored report data " << path << " is not a regular file";
        result.state = StoredFileState::Unreadable;
        return result;
    }
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes)
    {
        OVIK_LOG(error) << "Stored report data " << path << " is too large (" << status.st_size << " bytes)";
        result.state = StoredFileState::TooLarge;
        return result;
    }
    std::string content;
    char buffer[8192];
    for (;;)
    {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            OVIK_LOG(warning) << "Failed to read stored report data " << path << ": " << ErrnoText(errno);
            result.state = StoredFileState::Unreadable;
            return result;
        }
        if (got == 0)
            break;
        // The file may grow while it is read.
        if (content.size() + static_cast<std::size_t>(got) > maxBytes)
        {
            OVIK_LOG(error) << "Stored report data " << path << " is too large (above " << maxBytes
                            << " bytes)";
            result.state = StoredFileState::TooLarge;
            return result;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    result.state = StoredFileState::Loaded;
    result.content = std::move(content);
    return result;
}

void RemoveStaleTemporaryFiles(const std::string&, const std::string& path)
{
    Util::RemoveReplacementLeftovers(path);
}

bool ReplaceStoredDataFile(const std::string& folder, const std::string& path, const std::string& content)
{
    if (!PrepareFolder(folder))
        return false;
    std::string error;
    if (!Util::ReplaceFile(path, content, 0600, error))
    {
        OVIK_LOG(error) << "Failed to save " << path << ": " << error;
        return false;
    }
    return true;
}

bool SetStoredDataFileAside(const std::string& path)
{
    const std::string aside = path + ".corrupt";
    if (::rename(path.c_str(), aside.c_str()) != 0)
    {
        OVIK_LOG(error) << "Failed to set aside stored report data " << path << ": " << ErrnoText(errno);
        return false;
    }
    OVIK_LOG(warning) << "Stored report data " << path << " set aside as " << aside;
    return true;
}
} // namespace Data
