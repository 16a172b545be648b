#pragma once

// A UDP socket on 127.0.0.1 that collects the datagrams sent to it.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Test
{
class UdpReceiver
{
  public:
    // Port 0: one of the kernel's choice.
    explicit UdpReceiver(std::uint16_t port = 0)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t size = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~UdpReceiver()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // 0 when the socket could not be bound.
    std::uint16_t Port() const { return m_port; }

    // The datagrams that arrive: the first wait may be long, each later one
    // only sees whether more came.
    std::vector<std::string> Receive(int firstWaitMs, int laterWaitMs = 200)
    {
        std::vector<std::string> datagrams;
        int wait = firstWaitMs;
        for (;;)
        {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, wait) != 1)
                return datagrams;
            std::string buffer(65536, '\0');
            const ssize_t got = recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got < 0)
                return datagrams;
            buffer.resize(static_cast<std::size_t>(got));
            datagrams.push_back(std::move(buffer));
            wait = laterWaitMs;
        }
    }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};
} // namespace Test
