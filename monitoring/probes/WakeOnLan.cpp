#include "monitoring/probes/WakeOnLan.h"

#include "util/LogText.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr std::size_t MacTextLength = 17;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only the colon form of six two-digit groups: digit counts and colons that
// merely add up to seventeen characters ("0:11:22:33:44:55:") are refused.
std::optional<std::array<unsigned char, 6>> ParseMac(const char* text)
{
    if (text == nullptr || ::strnlen(text, MacTextLength + 1) != MacTextLength)
        return std::nullopt;
    std::array<unsigned char, 6> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const char* group = text + i * 3;
        const int high = HexValue(group[0]);
        const int low = HexValue(group[1]);
        if (high < 0 || low < 0 || (i + 1 < bytes.size() && group[2] != ':'))
            return std::nullopt;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return bytes;
}
} // namespace

int send_wake_on_lan(const char* mac, std::uint16_t port, std::uint32_t address)
{
    const auto bytes = ParseMac(mac);
    if (!bytes)
    {
        // The server's text, so escaped and cut like any other in a log record.
        const std::string shown = Util::LogSafeText(mac ? mac : "");
        std::fprintf(stderr, "\"%s\" is not a valid ether address!\n", shown.c_str());
        return -1;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
    {
        std::perror("socket");
        return -1;
    }

    unsigned char packet[MagicPacketSize];
    std::memset(packet, 0xFF, 6);
    for (std::size_t i = 0; i < 16; ++i)
        std::memcpy(packet + 6 + i * bytes->size(), bytes->data(), bytes->size());

    const int enable = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable) < 0)
    {
        std::perror("setsockopt");
        ::close(fd);
        return -1;
    }

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
    {
        std::perror("sendto");
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return 0;
}
