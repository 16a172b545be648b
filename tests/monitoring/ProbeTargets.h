#pragma once

// Real targets on 127.0.0.1 for the probe tests: listening and closed TCP
// ports, a bound UDP port, a listener whose queue is full (connects hang, as
// at a host that drops SYN packets), a server that answers a TLS hello with
// garbage, and a trusted-CA file for the test PKI.

#include "tests/server/LoopbackServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ProbeTargets
{
// The agent ignores SIGPIPE; so do these tests, where a probe and a server
// may each write to a connection the other side has just closed.
inline const bool IgnoresSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

inline std::uint16_t PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

inline int BoundSocket(int type)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "bind failed";
    return fd;
}

// A TCP port that listens; with full set, its accept queue is filled so that
// further connects get no answer at all.
class TcpListener
{
  public:
    explicit TcpListener(bool full = false)
    {
        m_fd = BoundSocket(SOCK_STREAM);
        listen(m_fd, full ? 0 : 16);
        m_port = PortOf(m_fd);
        if (full)
            Fill();
    }
    ~TcpListener()
    {
        for (const int fd : m_clients)
            close(fd);
        close(m_fd);
    }
    std::uint16_t Port() const { return m_port; }

  private:
    void Fill()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        for (int i = 0; i < 64; ++i)
        {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            m_clients.push_back(fd);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                continue;
            pollfd entry{fd, POLLOUT, 0};
            if (poll(&entry, 1, 200) == 0)
                return; // this one hangs: the queue is full
        }
        ADD_FAILURE() << "the listener's queue did not fill";
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
};

// A UDP port in use on 127.0.0.1.
class UdpSocket
{
  public:
    UdpSocket() : m_fd(BoundSocket(SOCK_DGRAM)), m_port(PortOf(m_fd)) {}
    ~UdpSocket() { close(m_fd); }
    std::uint16_t Port() const { return m_port; }

  private:
    int m_fd;
    std::uint16_t m_port;
};

// A UDP port that nothing uses (bound once, then closed).
inline std::uint16_t FreeUdpPort()
{
    UdpSocket socket;
    return socket.Port();
}

// Accepts connections and answers each with these bytes, then closes it.
class GarbageServer
{
  public:
    explicit GarbageServer(std::string bytes) : m_bytes(std::move(bytes))
    {
        m_fd = BoundSocket(SOCK_STREAM);
        listen(m_fd, 16);
        m_port = PortOf(m_fd);
        m_thread = std::thread([this] { Serve(); });
    }
    ~GarbageServer()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    std::uint16_t Port() const { return m_port; }

  private:
    void Serve()
    {
        while (!m_stop)
        {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0)
                continue;
            const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            char hello[512];
            pollfd in{client, POLLIN, 0};
            if (poll(&in, 1, 2000) > 0)
                (void)!read(client, hello, sizeof hello);
            (void)!write(client, m_bytes.data(), m_bytes.size());
            close(client);
        }
    }

    std::string m_bytes;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The test CA in a PEM file of its own, as a trust store for the probes;
// removed when the program ends, as every run makes one.
inline const std::string& TestCaFile()
{
    struct File
    {
        std::string path = ::testing::TempDir() + "ovik-probe-test-ca-" + std::to_string(getpid()) + ".pem";
        File() { std::ofstream(path) << ::Test::TestPki::Get().caPem; }
        ~File() { std::remove(path.c_str()); }
    };
    static const File file;
    return file.path;
}
} // namespace ProbeTargets
