#include "soap/client/TrafficLog.h"

#include "common/LogManager.h"
#include "soapH.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace TrafficLog
{
namespace
{
constexpr std::string_view Mask = "***";
constexpr std::string_view SecretHeaders[] = {"authorization:", "proxy-authorization:"};
// A tag longer than this is no tag of the schema: it passes as text.
constexpr std::size_t MaxTagBytes = 4096;
// A Request whose Arguments come before its Command is held until the command
// is known; one that outgrows this is masked without waiting.
constexpr std::size_t MaxHeldRequestBytes = 64 * 1024;
constexpr std::size_t MaxCommandBytes = 64;
// Room left on the log's file system for the trace log.
constexpr std::uint64_t MaxReserveBytes = 4 * 1024 * 1024;

bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

bool IsSecretElement(std::string_view localName)
{
    return localName == "password" || localName == "Jwt" || localName == "PolicyProtoBytes";
}

bool IsSecretCommand(std::string value)
{
    static const std::string byNumber[] = {
        std::to_string(static_cast<int>(ns1__Command__CHANGE_USCOREPASSWORD)),
        std::to_string(static_cast<int>(ns1__Command__CHANGE_USCORETOKEN))};
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    value.erase(0, value.find_first_not_of(" \t\r\n"));
    return value == "CHANGE_PASSWORD" || value == "CHANGE_TOKEN" || value == byNumber[0] ||
           value == byNumber[1];
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool IsPrefixNoCase(std::string_view text, std::string_view of)
{
    return text.size() <= of.size() && strncasecmp(text.data(), of.data(), text.size()) == 0;
}

struct TagName
{
    bool closing = false;
    bool selfClosing = false;
    bool element = false; // not a declaration or processing instruction
    std::string_view localName;
};

TagName ParseTag(std::string_view tag)
{
    TagName parsed;
    std::size_t at = 1;
    if (at < tag.size() && tag[at] == '/')
    {
        parsed.closing = true;
        ++at;
    }
    const std::size_t start = at;
    while (at < tag.size() && IsNameChar(tag[at]))
        ++at;
    if (at == start)
        return parsed;
    parsed.element = true;
    std::string_view name = tag.substr(start, at - start);
    const std::size_t colon = name.rfind(':');
    parsed.localName = colon == std::string_view::npos ? name : name.substr(colon + 1);
    parsed.selfClosing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    return parsed;
}
} // namespace

// ---- Redactor --------------------------------------------------------------

void Redactor::Feed(std::string_view bytes, std::string& out)
{
    for (const char c : bytes)
        FeedLine(c, out);
}

void Redactor::Finish(std::string& out)
{
    for (const char c : std::exchange(m_lineStart, {}))
        FeedXml(c, out);
    if (m_markup == Markup::Tag)
    {
        const std::string tag = std::exchange(m_tag, {});
        m_markup = Markup::Text;
        Emit(tag, out);
    }
    if (m_requestDepth > 0 && m_holdingRequest)
    {
        // Cut off before its command was seen: what may be a secret stays masked.
        m_commandSecret = Secret::Yes;
        if (m_openArguments != std::string::npos)
        {
            m_heldArguments.emplace_back(m_openArguments, m_heldRequest.size());
            m_openArguments = std::string::npos;
        }
        FlushRequest(out);
    }
    *this = Redactor();
}

// Header lines: decided by their first bytes, so a line never has to be held whole.
void Redactor::FeedLine(char c, std::string& out)
{
    switch (m_line)
    {
    case Line::Start:
    {
        m_lineStart += c;
        if (c == '\n')
        {
            m_line = Line::Start;
            for (const char held : std::exchange(m_lineStart, {}))
                FeedXml(held, out);
            return;
        }
        bool couldBe = false;
        for (const std::string_view name : SecretHeaders)
        {
            if (StartsWithNoCase(m_lineStart, name))
            {
                // Headers hold no markup: past the XML scan, in order with the rest.
                Emit(m_lineStart, out);
                Emit(" ***", out);
                m_lineStart.clear();
                m_line = Line::Mask;
                return;
            }
            couldBe = couldBe || IsPrefixNoCase(m_lineStart, name);
        }
        if (!couldBe)
        {
            m_line = Line::Pass;
            for (const char held : std::exchange(m_lineStart, {}))
                FeedXml(held, out);
        }
        return;
    }
    case Line::Pass:
        FeedXml(c, out);
        if (c == '\n')
            m_line = Line::Start;
        return;
    case Line::Mask:
        if (c == '\r' || c == '\n')
            out += c;
        if (c == '\n')
            m_line = Line::Start;
        return;
    }
}

void Redactor::Emit(std::string_view bytes, std::string& out)
{
    if (m_secretDepth > 0)
        return;
    if (m_requestDepth > 0 && m_holdingRequest)
    {
        m_heldRequest.append(bytes);
        if (m_heldRequest.size() > MaxHeldRequestBytes)
        {
            m_commandSecret = Secret::Yes;
            if (m_openArguments != std::string::npos)
            {
                // The rest of these arguments is masked as it comes.
                m_heldArguments.emplace_back(m_openArguments, m_heldRequest.size());
                m_openArguments = std::string::npos;
                m_secretDepth = m_requestDepth - 1;
                m_requestDepth = 2;
            }
            FlushRequest(out);
        }
        return;
    }
    out.append(bytes);
}

void Redactor::FlushRequest(std::string& out)
{
    if (m_commandSecret == Secret::Yes)
    {
        std::sort(m_heldArguments.begin(), m_heldArguments.end());
        for (auto range = m_heldArguments.rbegin(); range != m_heldArguments.rend(); ++range)
            m_heldRequest.replace(range->first, range->second - range->first, Mask);
    }
    out += m_heldRequest;
    m_heldRequest.clear();
    m_heldArguments.clear();
    m_holdingRequest = false;
}

void Redactor::CommandKnown(std::string& out)
{
    m_commandSecret = IsSecretCommand(m_command) ? Secret::Yes : Secret::No;
    if (m_holdingRequest && m_openArguments == std::string::npos)
        FlushRequest(out);
}

void Redactor::FeedXml(char c, std::string& out)
{
    switch (m_markup)
    {
    case Markup::Text:
        if (c == '<')
        {
            m_markup = Markup::Tag;
            m_tag.assign(1, c);
            return;
        }
        if (m_inCommand && m_secretDepth == 0 && m_command.size() < MaxCommandBytes)
            m_command += c;
        Emit(std::string_view(&c, 1), out);
        return;
    case Markup::Comment:
    case Markup::CData:
    {
        Emit(std::string_view(&c, 1), out);
        const char end = m_markup == Markup::Comment ? '-' : ']';
        if (c == '>' && m_last[0] == end && m_last[1] == end)
            m_markup = Markup::Text;
        m_last[0] = m_last[1];
        m_last[1] = c;
        return;
    }
    case Markup::Tag:
        m_tag += c;
        if (m_tag == "<!--" || m_tag == "<![CDATA[")
        {
            m_markup = m_tag[2] == '-' ? Markup::Comment : Markup::CData;
            m_last[0] = m_last[1] = 0;
            Emit(std::exchange(m_tag, {}), out);
            return;
        }
        if (c == '>')
        {
            CompleteTag(out);
            return;
        }
        if (m_tag.size() > MaxTagBytes)
        {
            m_markup = Markup::Text;
            Emit(std::exchange(m_tag, {}), out);
        }
        return;
    }
}

void Redactor::CompleteTag(std::string& out)
{
    m_markup = Markup::Text;
    const std::string tag = std::exchange(m_tag, {});
    const TagName name = ParseTag(tag);
    if (m_secretDepth > 0)
    {
        if (!name.element || name.selfClosing)
            return;
        if (!name.closing)
        {
            ++m_secretDepth;
            return;
        }
        if (--m_secretDepth > 0)
            return;
        if (m_requestDepth > 0)
            --m_requestDepth;
        Emit(tag, out);
        return;
    }
    if (!name.element)
    {
        Emit(tag, out);
        return;
    }
    if (name.closing)
    {
        if (m_requestDepth == 0)
        {
            Emit(tag, out);
            return;
        }
        --m_requestDepth;
        if (m_requestDepth == 1 && name.localName == "Arguments" && m_openArguments != std::string::npos)
        {
            m_heldArguments.emplace_back(m_openArguments, m_heldRequest.size());
            m_openArguments = std::string::npos;
        }
        Emit(tag, out);
        if (m_requestDepth == 1 && m_inCommand && name.localName == "Command")
        {
            m_inCommand = false;
            CommandKnown(out);
        }
        if (m_requestDepth == 0)
        {
            if (m_holdingRequest)
            {
                if (m_commandSecret == Secret::Unknown)
                    m_commandSecret = Secret::No;
                FlushRequest(out);
            }
            m_commandSecret = Secret::Unknown;
            m_command.clear();
            m_inCommand = false;
        }
        return;
    }
    const bool opens = !name.selfClosing;
    const bool secretArguments =
        m_requestDepth == 1 && name.localName == "Arguments" && m_commandSecret == Secret::Yes;
    if (opens && (IsSecretElement(name.localName) || secretArguments))
    {
        Emit(tag, out);
        Emit(Mask, out);
        m_secretDepth = 1;
        if (m_requestDepth > 0)
            ++m_requestDepth;
        return;
    }
    if (m_requestDepth > 0)
    {
        Emit(tag, out);
        if (!opens)
            return;
        if (m_requestDepth == 1 && name.localName == "Command")
        {
            m_inCommand = true;
            m_command.clear();
        }
        else if (m_requestDepth == 1 && name.localName == "Arguments" && m_holdingRequest)
            m_openArguments = m_heldRequest.size();
        ++m_requestDepth;
        return;
    }
    Emit(tag, out);
    if (opens && name.localName == "Request")
    {
        m_requestDepth = 1;
        m_holdingRequest = true;
        m_commandSecret = Secret::Unknown;
        m_command.clear();
    }
}

std::string Redact(std::string_view message)
{
    Redactor redactor;
    std::string out;
    redactor.Feed(message, out);
    redactor.Finish(out);
    return out;
}

// ---- files -----------------------------------------------------------------

int Open(const std::string& folder, const std::string& fileName, const char* direction)
{
    const std::string path = folder + "/" + fileName;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        OVIK_LOG(error) << direction << " traffic log file check error: " << std::strerror(errno);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // An existing log may have been made by hand with wider rights.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fchmod(fd, 0600) != 0)
    {
        close(fd);
        return -1;
    }
    if (status.st_size > MaxSize && ftruncate(fd, 0) != 0)
        OVIK_LOG(error) << direction << " traffic log file check error: " << std::strerror(errno);
    return fd;
}

namespace
{
// Whether the file system of fd keeps its reserve after `size` more bytes.
bool Fits(int fd, std::size_t size)
{
    struct statvfs status;
    if (fstatvfs(fd, &status) != 0)
        return true;
    const std::uint64_t total = std::uint64_t(status.f_blocks) * status.f_frsize;
    const std::uint64_t available = std::uint64_t(status.f_bavail) * status.f_frsize;
    const std::uint64_t reserve = std::min(MaxReserveBytes, total / 4);
    return available >= size + reserve;
}
} // namespace

void WriteBounded(int fd, std::string_view text)
{
    if (fd < 0 || text.empty())
        return;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return;
    // Another connection may have filled the file since this one opened it.
    if ((status.st_size + static_cast<std::int64_t>(text.size()) > MaxSize || !Fits(fd, text.size())) &&
        ftruncate(fd, 0) != 0)
        return;
    if (!Fits(fd, text.size()))
        return;
    std::size_t written = 0;
    while (written < text.size())
    {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // A full disk: the traffic log is what gives way.
            if (n < 0 && errno == ENOSPC)
            {
                [[maybe_unused]] const int ignored = ftruncate(fd, 0);
            }
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

void Writer::Add(const char* data, std::size_t size)
{
    if (m_fd < 0 || size == 0)
        return;
    const std::uint64_t room = m_messageBytes < MaxMessageBytes ? MaxMessageBytes - m_messageBytes : 0;
    if (room > 0)
        m_redactor.Feed(std::string_view(data, std::min<std::uint64_t>(size, room)), m_pending);
    m_messageBytes += size;
}

void Writer::End()
{
    if (m_fd < 0 || m_messageBytes == 0)
        return;
    m_redactor.Finish(m_pending);
    if (m_messageBytes > MaxMessageBytes)
        m_pending += "\n[" + std::to_string(m_messageBytes - MaxMessageBytes) +
                     " more bytes of this message left out]\n";
    WriteBounded(m_fd, m_pending);
    m_pending.clear();
    m_pending.shrink_to_fit();
    m_messageBytes = 0;
}
} // namespace TrafficLog
