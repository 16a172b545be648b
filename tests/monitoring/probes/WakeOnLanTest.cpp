#include "monitoring/probes/WakeOnLan.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
// A UDP socket on 127.0.0.1 with a port of the kernel's choice.
class Receiver
{
  public:
    Receiver()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~Receiver()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    std::uint16_t Port() const { return m_port; }

    // The datagrams that arrive within the wait; the first wait may be long,
    // later ones only see whether more came.
    std::vector<std::vector<unsigned char>> Receive(int firstWaitMs, int laterWaitMs)
    {
        std::vector<std::vector<unsigned char>> datagrams;
        int wait = firstWaitMs;
        for (;;)
        {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, wait) != 1)
                return datagrams;
            std::vector<unsigned char> buffer(2048);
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
} // namespace

TEST(WakeOnLan, SendsOneMagicPacket)
{
    Receiver receiver;
    ASSERT_NE(receiver.Port(), 0);

    ASSERT_EQ(send_wake_on_lan("00:1a:2B:33:c4:FF", receiver.Port(), htonl(INADDR_LOOPBACK)), 0);

    const auto datagrams = receiver.Receive(5000, 100);
    ASSERT_EQ(datagrams.size(), 1u);
    const auto& packet = datagrams[0];
    ASSERT_EQ(packet.size(), MagicPacketSize);
    std::vector<unsigned char> expected(6, 0xFF);
    for (int i = 0; i < 16; ++i)
        expected.insert(expected.end(), {0x00, 0x1a, 0x2b, 0x33, 0xc4, 0xff});
    EXPECT_EQ(packet, expected);
}

TEST(WakeOnLan, RefusesEverythingButTheColonForm)
{
    Receiver receiver;
    ASSERT_NE(receiver.Port(), 0);
    for (const char* text :
         {"001122334455", "00-11-22-33-44-55", "0:11:22:33:44:55", "00:11:22:33:44:5",
          "00:11:22:33:44:55:", "0:11:22:33:44:55:", "00:11:22:33:44:55:66", "00:11:22:33:44:5g",
          "00:11:22:33:44:55 ", " 00:11:22:33:44:55", "00:11:22:33:44;55", ""})
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(send_wake_on_lan(text, receiver.Port(), htonl(INADDR_LOOPBACK)), -1) << text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\"" + std::string(text) + "\" is not a valid ether address!\n");
    }
    // The server's text cannot start a line of its own or run on without end.
    const struct
    {
        std::string text, shown;
    } hostile[] = {
        {"00:11\n[error]: forged\xc2\x85\xe2\x80\xa8", "00:11\\n[error]: forged\\u0085\\u2028"},
        {std::string(5000, 'a'), std::string(256, 'a') + " [4744 more bytes left out]"},
    };
    for (const auto& c : hostile)
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(send_wake_on_lan(c.text.c_str(), receiver.Port(), htonl(INADDR_LOOPBACK)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\"" + c.shown + "\" is not a valid ether address!\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_wake_on_lan(nullptr, receiver.Port(), htonl(INADDR_LOOPBACK)), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("is not a valid ether address!"));

    EXPECT_TRUE(receiver.Receive(200, 0).empty());
}
