#include "soap/client/TrafficLog.h"

#include "common/LogManager.h"
#include "soapH.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TrafficLog
{
namespace
{
constexpr const char* Mask = "***";

bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

// The element start tags of the message: qualified name, local name, the offset
// just after the tag's '>' and whether it closes itself.
struct StartTag
{
    std::string qualifiedName;
    std::string localName;
    std::size_t contentStart = 0;
    bool empty = false;
};

bool NextStartTag(const std::string& text, std::size_t& pos, std::size_t end, StartTag& tag)
{
    while (pos < end)
    {
        const std::size_t open = text.find('<', pos);
        if (open == std::string::npos || open + 1 >= end)
            return false;
        pos = open + 1;
        std::size_t nameEnd = pos;
        while (nameEnd < end && IsNameChar(text[nameEnd]))
            ++nameEnd;
        if (nameEnd == pos)
            continue; // "</", "<?", "<!" and stray '<'
        const std::size_t close = text.find('>', nameEnd);
        if (close == std::string::npos || close >= end)
            return false;
        tag.qualifiedName = text.substr(pos, nameEnd - pos);
        const std::size_t colon = tag.qualifiedName.rfind(':');
        tag.localName = colon == std::string::npos ? tag.qualifiedName : tag.qualifiedName.substr(colon + 1);
        tag.empty = text[close - 1] == '/';
        tag.contentStart = close + 1;
        pos = close + 1;
        return true;
    }
    return false;
}

// The text content of an element that starts at tag: [start, end) up to the
// next markup.
std::size_t TextEnd(const std::string& text, std::size_t start, std::size_t end)
{
    const std::size_t next = text.find('<', start);
    return next == std::string::npos || next > end ? end : next;
}

bool IsSecretCommand(const std::string& command)
{
    static const std::string byNumber[] = {
        std::to_string(static_cast<int>(ns1__Command__CHANGE_USCOREPASSWORD)),
        std::to_string(static_cast<int>(ns1__Command__CHANGE_USCORETOKEN))};
    std::string value = command;
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    value.erase(0, value.find_first_not_of(" \t\r\n"));
    return value == "CHANGE_PASSWORD" || value == "CHANGE_TOKEN" || value == byNumber[0] ||
           value == byNumber[1];
}

void RedactHeaders(std::string& message)
{
    static const char* const names[] = {"Authorization:", "Proxy-Authorization:"};
    std::size_t lineStart = 0;
    while (lineStart < message.size())
    {
        std::size_t lineEnd = message.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = message.size();
        for (const char* name : names)
        {
            const std::size_t length = std::strlen(name);
            if (lineEnd - lineStart >= length && strncasecmp(message.c_str() + lineStart, name, length) == 0)
            {
                std::size_t valueEnd = lineEnd;
                if (valueEnd > lineStart && message[valueEnd - 1] == '\r')
                    --valueEnd;
                const std::size_t valueStart = lineStart + length;
                message.replace(valueStart, valueEnd - valueStart, std::string(" ") + Mask);
                lineEnd = message.find('\n', lineStart);
                if (lineEnd == std::string::npos)
                    lineEnd = message.size();
                break;
            }
        }
        lineStart = lineEnd + 1;
    }
}

// Replaces [start, end) by the mask and returns the shift of later offsets.
long MaskRange(std::string& text, std::size_t start, std::size_t end)
{
    text.replace(start, end - start, Mask);
    return static_cast<long>(std::strlen(Mask)) - static_cast<long>(end - start);
}

void RedactElements(std::string& message)
{
    std::size_t pos = 0;
    StartTag tag;
    while (NextStartTag(message, pos, message.size(), tag))
    {
        if (tag.empty)
            continue;
        if (tag.localName == "password" || tag.localName == "Jwt" || tag.localName == "PolicyProtoBytes")
        {
            const std::size_t end = TextEnd(message, tag.contentStart, message.size());
            MaskRange(message, tag.contentStart, end);
            pos = tag.contentStart + std::strlen(Mask);
        }
        else if (tag.localName == "Request")
        {
            const std::size_t requestEnd = message.find("</" + tag.qualifiedName + ">", tag.contentStart);
            if (requestEnd == std::string::npos)
                continue;
            bool secret = false;
            std::size_t argumentsStart = std::string::npos, argumentsEnd = std::string::npos;
            std::size_t inner = tag.contentStart;
            StartTag child;
            while (NextStartTag(message, inner, requestEnd, child))
            {
                if (child.empty)
                    continue;
                const std::size_t end = TextEnd(message, child.contentStart, requestEnd);
                if (child.localName == "Command")
                    secret = IsSecretCommand(message.substr(child.contentStart, end - child.contentStart));
                else if (child.localName == "Arguments")
                {
                    argumentsStart = child.contentStart;
                    argumentsEnd = end;
                }
            }
            if (secret && argumentsStart != std::string::npos)
            {
                MaskRange(message, argumentsStart, argumentsEnd);
                pos = argumentsStart + std::strlen(Mask);
            }
        }
    }
}
} // namespace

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

std::string Redact(const std::string& message)
{
    std::string redacted = message;
    RedactHeaders(redacted);
    RedactElements(redacted);
    return redacted;
}

void Append(int fd, const std::string& message)
{
    if (fd < 0 || message.empty())
        return;
    const std::string redacted = Redact(message);
    std::size_t written = 0;
    while (written < redacted.size())
    {
        const ssize_t n = write(fd, redacted.data() + written, redacted.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}
} // namespace TrafficLog
