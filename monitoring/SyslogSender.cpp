#include "monitoring/SyslogSender.h"

#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace
{
constexpr std::size_t PartBodyLimit = 768;
constexpr const char* LineEnd = "\r\n";

// The system log always gets a fixed format, whatever the text holds.
void SystemLog(int priority, const std::string& text)
{
    ::syslog(priority, "%s", text.c_str());
}
} // namespace

int send_syslog_message(const std::string& server, int port, const std::string& text)
{
    SystemLog(LOG_DEBUG, "Sending message to syslog server '" + server + "', port '" + std::to_string(port) +
                             "': '" + text + "'");

    // The reentrant resolver: notifications are copied from several threads.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (server.empty() || ::getaddrinfo(server.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    {
        std::fputs("Error resolving hostname\n", stderr);
        return -1;
    }
    sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    target.sin_port = htons(static_cast<std::uint16_t>(port));

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
    {
        std::fputs("Error create socket()\n", stderr);
        return -1;
    }
    const ssize_t sent =
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    ::close(fd);
    return sent < 0 ? -1 : 0;
}

std::string format_syslog_part_header(int part, int count, const std::string& heading,
                                      const std::string& body)
{
    std::string text = heading;
    if (count > 1)
        text += " - " + std::to_string(part) + "/" + std::to_string(count);
    else
        text += ' ';
    text += LineEnd;
    text += LineEnd;
    text += body;
    return text;
}

std::vector<std::string> frame_syslog_report(const std::string& text)
{
    const std::size_t length = text.size();
    const int count = length == 0 ? 1 : static_cast<int>((length + PartBodyLimit - 1) / PartBodyLimit);

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < length)
    {
        const std::size_t end = text.find_first_of("\r\n", start);
        const std::size_t stop = end == std::string::npos ? length : end;
        if (stop > start)
            lines.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }

    std::vector<std::string> parts;
    const std::string heading = lines.empty() ? std::string() : lines.front();
    std::string body;
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
        const bool closes = body.size() > PartBodyLimit;
        body += lines[i];
        body += LineEnd;
        if (closes)
        {
            parts.push_back(
                format_syslog_part_header(static_cast<int>(parts.size()) + 1, count, heading, body));
            body.clear();
        }
    }
    parts.push_back(format_syslog_part_header(static_cast<int>(parts.size()) + 1, count, heading, body));
    return {parts.rbegin(), parts.rend()};
}

void send_syslog(const std::string& server, int port, const syslog_message& message)
{
    if (message.is_notification)
    {
        if (send_syslog_message(server, port, message.text) == 0)
            SystemLog(LOG_DEBUG, "Syslog: notification sent successfully.");
        else
            SystemLog(LOG_ERR, "Syslog: an error occurred while sending the notification.");
        return;
    }
    for (const std::string& part : frame_syslog_report(message.text))
    {
        if (send_syslog_message(server, port, part) == 0)
            SystemLog(LOG_DEBUG, "Syslog: reporting completed successfully.");
        else
            SystemLog(LOG_ERR, "Syslog: an error occurred while sending the report.");
    }
}
