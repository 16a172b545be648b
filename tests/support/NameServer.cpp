#include "tests/support/NameServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Test
{
namespace
{
struct Query
{
    std::string name;
    int type = 0;
    std::size_t questionEnd = 0; // the header and the question, echoed in the answer
};

// The one question of a standard query; false for anything else.
bool ParseQuery(const std::string& packet, Query& query)
{
    if (packet.size() < 12 || (static_cast<unsigned char>(packet[2]) & 0x80) != 0 || packet[4] != 0 ||
        packet[5] != 1)
        return false;
    std::size_t at = 12;
    query.name.clear();
    while (at < packet.size())
    {
        const std::size_t length = static_cast<unsigned char>(packet[at++]);
        if (length == 0)
            break;
        if (length > 63 || at + length > packet.size())
            return false;
        if (!query.name.empty())
            query.name += '.';
        query.name.append(packet, at, length);
        at += length;
    }
    if (at + 4 > packet.size())
        return false;
    query.type = static_cast<unsigned char>(packet[at]) << 8 | static_cast<unsigned char>(packet[at + 1]);
    query.questionEnd = at + 4;
    std::transform(query.name.begin(), query.name.end(), query.name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return true;
}

// The answer: recursion available, the question echoed and, for an A query,
// one record of 127.0.0.1 (for an AAAA query one of ::1 when asked for). A
// name of the reserved "invalid" domain does not exist, as every resolver
// answers.
std::string Answer(const std::string& packet, const Query& query, bool ipv6)
{
    std::string answer = packet.substr(0, query.questionEnd);
    const std::string reserved = "invalid";
    const bool missing =
        query.name == reserved ||
        (query.name.size() > reserved.size() &&
         query.name.compare(query.name.size() - reserved.size() - 1, std::string::npos, "." + reserved) == 0);
    answer[2] = static_cast<char>(0x80 | (packet[2] & 0x01)); // a response, RD as asked
    answer[3] = static_cast<char>(missing ? 0x83 : 0x80);     // RA, no error or NXDOMAIN
    const bool address = !missing && (query.type == 1 || (ipv6 && query.type == 28));
    answer[6] = 0;
    answer[7] = address ? 1 : 0;
    std::fill(answer.begin() + 8, answer.begin() + 12, '\0');
    if (address && query.type == 1)
        answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    else if (address)
        answer += std::string("\xc0\x0c\x00\x1c\x00\x01\x00\x00\x00\x3c\x00\x10", 12) +
                  std::string(15, '\0') + "\x01";
    return answer;
}
} // namespace

int BindNameServerPort(int type, std::string& host)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("name server: no socket: ") + std::strerror(errno));
    const unsigned pid = static_cast<unsigned>(::getpid());
    for (unsigned attempt = 0;; ++attempt)
    {
        const unsigned low = (pid + attempt) & 0xffff;
        host = "127.54." + std::to_string(low >> 8) + "." + std::to_string(std::max(1u, low & 0xff));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (errno != EADDRINUSE || attempt == 255)
        {
            const std::string error = std::strerror(errno);
            ::close(fd);
            throw std::runtime_error("name server: cannot bind to " + host + ": " + error);
        }
    }
}

NameServer::NameServer(std::chrono::milliseconds delay, const std::string& hosts, bool ipv6)
    : m_delay(delay), m_ipv6(ipv6)
{
    std::string host;
    m_socket = BindNameServerPort(SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, host);
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
    {
        ::close(m_socket);
        throw std::runtime_error(std::string("NameServer: ") + std::strerror(errno));
    }
    // One attempt of 30 s, the longest the resolver takes: the answer comes
    // within it.
    WriteAll(m_folder / "resolv.conf", "nameserver " + host + "\noptions timeout:30 attempts:1\n");
    WriteAll(m_folder / "nsswitch.conf", "hosts: files dns\n");
    WriteAll(m_folder / "hosts", hosts);
    for (const char* name : {"resolv.conf", "nsswitch.conf", "hosts"})
    {
        const std::filesystem::path target = std::filesystem::path("/etc") / name;
        if (::mount((m_folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        {
            const std::string error = std::strerror(errno);
            for (const auto& mounted : m_mounted)
                ::umount2(mounted.c_str(), MNT_DETACH);
            throw std::runtime_error("NameServer: cannot bind over " + target.string() + ": " + error);
        }
        m_mounted.push_back(target);
    }
    m_thread = std::thread(&NameServer::Serve, this);
}

NameServer::~NameServer()
{
    if (m_thread.joinable())
    {
        const char stop = 1;
        (void)!::write(m_wake[1], &stop, 1);
        m_thread.join();
    }
    for (const auto& mounted : m_mounted)
        ::umount2(mounted.c_str(), MNT_DETACH);
    for (const int fd : {m_socket, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

std::size_t NameServer::Asked(const std::string& name, int type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t count = 0;
    for (const auto& [key, times] : m_asked)
        if ((name.empty() || key.first == name) && (type == 0 || key.second == type))
            count += times;
    return count;
}

std::size_t NameServer::Answered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answered;
}

void NameServer::Serve()
{
    struct Due
    {
        std::chrono::steady_clock::time_point at;
        std::string answer;
        sockaddr_storage peer;
        socklen_t peerLength;
    };
    std::deque<Due> due; // in the order they fall due: one delay for all
    for (;;)
    {
        int wait = -1;
        if (!due.empty())
            wait =
                static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(
                                                            due.front().at - std::chrono::steady_clock::now())
                                                            .count()));
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        for (;;)
        {
            std::array<char, 1500> buffer{};
            Due next{};
            next.peerLength = sizeof next.peer;
            const ssize_t length = ::recvfrom(m_socket, buffer.data(), buffer.size(), 0,
                                              reinterpret_cast<sockaddr*>(&next.peer), &next.peerLength);
            if (length <= 0)
                break;
            const std::string packet(buffer.data(), static_cast<std::size_t>(length));
            Query query;
            if (!ParseQuery(packet, query))
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_asked[{query.name, query.type}];
            }
            next.at = std::chrono::steady_clock::now() + m_delay;
            next.answer = Answer(packet, query, m_ipv6);
            due.push_back(std::move(next));
        }
        const auto now = std::chrono::steady_clock::now();
        while (!due.empty() && due.front().at <= now)
        {
            const Due& answer = due.front();
            ::sendto(m_socket, answer.answer.data(), answer.answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&answer.peer), answer.peerLength);
            due.pop_front();
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_answered;
        }
    }
}
} // namespace Test
