#include "util/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Util
{
namespace
{
// Room for the dot, the suffix and a few spare bytes within a 255-byte name.
constexpr std::size_t MaxBaseLength = 200;
constexpr const char* TemplateSuffix = ".XXXXXX";

// ".<name>.new-XXXXXX": the marker keeps the sweep off names that merely
// look like mkstemp's, such as ".<name>.backup".
std::string TemporaryPrefix(const fs::path& destination)
{
    return "." + destination.filename().string().substr(0, MaxBaseLength) + ".new-";
}

fs::path FolderOf(const fs::path& destination)
{
    return destination.has_parent_path() ? destination.parent_path() : fs::path(".");
}

bool IsTemplateSuffix(const char* text)
{
    std::size_t length = 0;
    for (; text[length] != '\0'; ++length)
    {
        const char c = text[length];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return length == std::strlen(TemplateSuffix) - 1;
}
} // namespace

AtomicFile::AtomicFile(fs::path destination, mode_t mode)
    : m_destination(std::move(destination)), m_mode(mode)
{
    if (m_destination.filename().empty())
    {
        m_error = EISDIR;
        m_errorText = "no file name in " + m_destination.string();
        return;
    }
    std::string pattern = (FolderOf(m_destination) / (TemporaryPrefix(m_destination) + "XXXXXX")).string();
    // Created exclusively with mode 0600: nobody else can open or swap it, and
    // the content is private until Commit gives it its mode.
    m_descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (m_descriptor < 0)
    {
        Fail("create a temporary file for");
        return;
    }
    m_temporary = pattern;
}

AtomicFile::~AtomicFile()
{
    Discard();
}

bool AtomicFile::Fail(const char* step)
{
    if (m_error == 0)
    {
        m_error = errno != 0 ? errno : EIO;
        m_errorText =
            std::string("cannot ") + step + " " + m_destination.string() + ": " + std::strerror(m_error);
    }
    return false;
}

void AtomicFile::Discard()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    if (!m_temporary.empty())
        ::unlink(m_temporary.c_str());
    m_temporary.clear();
}

bool AtomicFile::Write(const char* data, std::size_t size)
{
    if (m_descriptor < 0)
        return false;
    while (size > 0)
    {
        const ssize_t written = ::write(m_descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
        {
            Fail("write");
            Discard();
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool AtomicFile::Commit()
{
    if (m_descriptor < 0)
        return false;
    bool done = true;
    if (::fchmod(m_descriptor, m_mode) != 0)
        done = Fail("set the mode of");
    // A full disk on a delayed write shows up only at fsync or close.
    else if (::fsync(m_descriptor) != 0)
        done = Fail("write");
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    if (::close(descriptor) != 0 && done)
        done = Fail("write");
    if (done && ::rename(m_temporary.c_str(), m_destination.c_str()) != 0)
        done = Fail("rename the temporary file over");
    if (!done)
    {
        Discard();
        return false;
    }
    m_temporary.clear();
    // The rename itself must survive a power cut too.
    const int folder = ::open(FolderOf(m_destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0)
    {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool ReplaceFile(const fs::path& path, std::string_view content, mode_t mode, std::string& error)
{
    AtomicFile file(path, mode);
    if (file.IsOpen() && file.Write(content) && file.Commit())
        return true;
    error = file.ErrorText();
    return false;
}

namespace
{
// Removes the plain files of ours beside `path` whose names `matches` accepts
// and, when `mode` is not 0, whose permission bits are exactly `mode`.
template <typename Matches> std::size_t RemoveLeftovers(const fs::path& path, Matches matches, mode_t mode)
{
    if (path.filename().empty())
        return 0;
    const fs::path folder = FolderOf(path);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return 0;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing))
    {
        if (!matches(entry->d_name))
            continue;
        // Only plain files of ours: never a link or folder someone put there.
        struct stat status
        {
        };
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
            (mode != 0 && (status.st_mode & 07777) != mode))
            continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}
} // namespace

std::size_t RemoveReplacementLeftovers(const fs::path& path)
{
    const std::string prefix = TemporaryPrefix(path);
    return RemoveLeftovers(
        path,
        [&](const char* name) {
            return std::strncmp(name, prefix.c_str(), prefix.size()) == 0 &&
                   IsTemplateSuffix(name + prefix.size());
        },
        0);
}

std::size_t RemoveEarlierReplacementLeftovers(const fs::path& path)
{
    const std::string prefix = "." + path.filename().string() + ".";
    return RemoveLeftovers(
        path,
        [&](const char* name)
        {
            if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
                !IsTemplateSuffix(name + prefix.size()))
                return false;
            // A suffix of lower-case letters only is left alone: it reads as a
            // name someone chose (".config.xml.backup"); mkstemp makes one of
            // those about once in 180 times, and that one stays.
            for (const char* c = name + prefix.size(); *c != '\0'; ++c)
                if (!(*c >= 'a' && *c <= 'z'))
                    return true;
            return false;
        },
        0600);
}
} // namespace Util
