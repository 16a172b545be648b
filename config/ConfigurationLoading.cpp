// Loading config.xml safely: the file is read whole and checked before the
// in-place parser sees it.
#include "config/Configuration.h"
#include "config/ConfigurationXml.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ConfigXml
{
namespace
{
// The real file is a few levels deep; the parser recurses once per level, so a
// hostile file must not get to it with thousands.
constexpr int MaxNestingDepth = 64;

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

class FileDescriptor
{
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

// Whole file, zero-terminated for the in-place parser. Refuses what is not a
// plain file of sane size rather than following it.
std::vector<char> ReadConfigFile(const std::string& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0)
    {
        if (errno == ELOOP)
            throw std::runtime_error("config file is a symbolic link: " + path);
        throw std::runtime_error("cannot open file " + path);
    }
    struct stat status
    {
    };
    if (::fstat(fd.Get(), &status) != 0)
        throw std::runtime_error("cannot open file " + path + ": " + ErrnoText(errno));
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("config file is not a regular file: " + path);
    if (static_cast<std::uint64_t>(status.st_size) > Configuration::MaxFileSize)
        throw std::runtime_error("config file is too large (" + std::to_string(status.st_size) +
                                 " bytes): " + path);

    std::vector<char> text;
    text.reserve(static_cast<std::size_t>(status.st_size) + 1);
    char buffer[16384];
    for (;;)
    {
        ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("cannot read file " + path + ": " + ErrnoText(errno));
        if (got == 0)
            break;
        if (text.size() + static_cast<std::size_t>(got) > Configuration::MaxFileSize)
            throw std::runtime_error("config file is too large: " + path);
        text.insert(text.end(), buffer, buffer + got);
    }
    text.push_back('\0');
    return text;
}

// Element depth as the parser will see it, without recursion.
void CheckNestingDepth(const std::vector<char>& text)
{
    const char* p = text.data();
    const char* end = p + text.size() - 1;
    auto skipPast = [&](const char* marker)
    {
        const char* found = std::search(p, end, marker, marker + std::strlen(marker));
        p = found == end ? end : found + std::strlen(marker);
    };
    int depth = 0;
    while (p < end)
    {
        if (*p != '<')
        {
            ++p;
            continue;
        }
        if (std::strncmp(p, "<!--", 4) == 0)
            skipPast("-->");
        else if (std::strncmp(p, "<![CDATA[", 9) == 0)
            skipPast("]]>");
        else if (p[1] == '?')
            skipPast("?>");
        else if (p[1] == '!')
        {
            // Document type: may hold an internal subset in brackets.
            int brackets = 0;
            for (++p; p < end; ++p)
            {
                if (*p == '[')
                    ++brackets;
                else if (*p == ']')
                    --brackets;
                else if (*p == '>' && brackets <= 0)
                    break;
            }
            if (p < end)
                ++p;
        }
        else if (p[1] == '/')
        {
            --depth;
            skipPast(">");
        }
        else
        {
            char quote = 0;
            const char* q = p + 1;
            for (; q < end; ++q)
            {
                if (quote != 0)
                {
                    if (*q == quote)
                        quote = 0;
                }
                else if (*q == '"' || *q == '\'')
                    quote = *q;
                else if (*q == '>')
                    break;
            }
            if (q >= end || q[-1] != '/')
                ++depth;
            if (depth > MaxNestingDepth)
                throw std::runtime_error("config file nests elements deeper than " +
                                         std::to_string(MaxNestingDepth) + " levels");
            p = q < end ? q + 1 : end;
        }
    }
}
} // namespace

std::unique_ptr<ParsedFile> ParseConfigFile(const std::string& path)
{
    auto parsed = std::make_unique<ParsedFile>();
    parsed->text = ReadConfigFile(path);
    CheckNestingDepth(parsed->text);
    parsed->document.parse<rapidxml::parse_comment_nodes>(parsed->text.data());
    return parsed;
}

std::unique_ptr<ParsedFile> ParseConfigText(const std::string& text)
{
    auto parsed = std::make_unique<ParsedFile>();
    parsed->text.assign(text.begin(), text.end());
    parsed->text.push_back('\0');
    CheckNestingDepth(parsed->text);
    parsed->document.parse<rapidxml::parse_comment_nodes>(parsed->text.data());
    return parsed;
}
} // namespace ConfigXml
