#include "monitoring/probes/ProcessLookup.h"

#include "util/CharacterClasses.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace
{
// The kernel's name is 15 bytes and a line feed; more room costs nothing and
// still never lets a file run past the buffer.
constexpr std::size_t CommReadLimit = 64;

// The first whitespace-delimited word of the entry's comm file, as fscanf("%s")
// would read it; empty when the file cannot be read.
std::optional<std::string> ReadCommWord(int directoryFd, const char* entry)
{
    const std::string path = std::string(entry) + "/comm";
    const int fd = ::openat(directoryFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[CommReadLimit];
    ssize_t got;
    do
        got = ::read(fd, buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0)
        return std::nullopt;
    std::size_t begin = 0;
    const auto size = static_cast<std::size_t>(got);
    while (begin < size && Util::IsSpace(buffer[begin]))
        ++begin;
    std::size_t end = begin;
    while (end < size && !Util::IsSpace(buffer[end]))
        ++end;
    return std::string(buffer + begin, end - begin);
}

struct DirectoryCloser
{
    void operator()(DIR* directory) const { ::closedir(directory); }
};
} // namespace

bool is_all_digits(const std::string& text)
{
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<std::vector<std::int32_t>> find_pids_by_name(const std::string& name,
                                                           const std::string& procRoot)
{
    const int fd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirectoryCloser> directory(fd < 0 ? nullptr : ::fdopendir(fd));
    if (!directory)
    {
        std::perror("Fail");
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }

    std::vector<std::int32_t> pids;
    while (const dirent* entry = ::readdir(directory.get()))
    {
        if (!is_all_digits(entry->d_name))
            continue;
        const auto word = ReadCommWord(fd, entry->d_name);
        if (!word || *word != name)
            continue;
        errno = 0;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        // Process folders always fit; anything else is not a process.
        if (errno == 0 && pid >= 0 && pid <= INT32_MAX)
            pids.push_back(static_cast<std::int32_t>(pid));
    }
    return pids;
}
