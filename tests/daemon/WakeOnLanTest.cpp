// Wake-on-LAN on the wire: magic packets from the MAC list of the command to
// port 9 of each broadcast address, received on loopback.

#include "daemon/WakeOnLan.h"

#include "daemon/CommandDispatcher.h"
#include "daemon/InlineCommands.h"
#include "daemon/RecordHelpers.h"
#include "soapStub.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Sev = boost::log::trivial::severity_level;

namespace
{
// Bound to 127.0.0.1:9 (root only, so in the sandbox). The port is the lock
// between the test processes that run at once: each waits for it to be free.
class Receiver
{
  public:
    Receiver()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(WakeOnLanPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!(m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) &&
               errno == EADDRINUSE && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Receiver() { ::close(m_fd); }

    bool Bound() const { return m_bound; }

    // Every datagram already queued: the sends are synchronous, so whatever
    // was sent to loopback is here when the call returns.
    std::vector<std::string> Drain() const
    {
        std::vector<std::string> datagrams;
        char buffer[2048];
        for (;;)
        {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0)
                return datagrams;
            datagrams.emplace_back(buffer, static_cast<std::size_t>(got));
        }
    }

  private:
    int m_fd = -1;
    bool m_bound = false;
};

std::string Magic(const std::string& mac)
{
    std::string packet(6, '\xff');
    for (int i = 0; i < 16; ++i)
        packet += mac;
    return packet;
}

const std::string First("\x00\x11\x22\x33\x44\x55", 6);
const std::string Second("\x66\x77\x88\x99\xaa\xbb", 6);
const std::vector<std::string> Loopback = {"127.0.0.1"};

class WakeOnLanTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(receiver.Bound()) << std::strerror(errno);
    }

    Receiver receiver;
    ::Test::LogCapture log;
};
} // namespace

TEST_F(WakeOnLanTest, MacListsBecomeOnePacketPerMacAndAddress)
{
    const struct
    {
        std::string list;
        std::vector<std::string> addresses;
        std::vector<std::string> packets;
        std::size_t errors; // "Error sending magic to 127.0.0.1"
    } cases[] = {
        {"00:11:22:33:44:55", Loopback, {Magic(First)}, 0},
        {"001122334455", Loopback, {Magic(First)}, 0},
        {"66:77:88:99:aa:bb", Loopback, {Magic(Second)}, 0},
        {"00:11:22:33:44:55,,66:77:88:99:AA:BB,", Loopback, {Magic(First), Magic(Second)}, 0},
        {"00:11:22:33:44:55", {"", "127.0.0.1", ""}, {Magic(First)}, 0},
        {"00:11:22:33:44:55", {"127.0.0.1", "127.0.0.1"}, {Magic(First), Magic(First)}, 0},
        // Colons go in at fixed places, so the hyphen form is refused.
        {"00-11-22-33-44-55", Loopback, {}, 1},
        // Blanks stay part of the item.
        {"00:11:22:33:44:55, 66:77:88:99:AA:BB", Loopback, {Magic(First)}, 1},
        {"00:11:22:33:44:5G", {"127.0.0.1", "127.0.0.1"}, {}, 2},
        {std::string("00:11:22:33:44:55\0", 18) + "junk", Loopback, {Magic(First)}, 0},
        {"", Loopback, {}, 0},
        {",,,", Loopback, {}, 0},
        {"00:11:22:33:44:55", {}, {}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.list);
        log.Clear();
        WakeOnLan(c.list, c.addresses);
        EXPECT_EQ(receiver.Drain(), c.packets);
        EXPECT_EQ(log.Messages(Sev::error),
                  std::vector<std::string>(c.errors, "Error sending magic to 127.0.0.1"));
    }
}

TEST_F(WakeOnLanTest, ShortMacWithoutColonsEndsTheList)
{
    EXPECT_THROW(WakeOnLan("00:11:22:33:44:55,0011,66:77:88:99:AA:BB", Loopback), std::out_of_range);
    // Those before it were sent.
    EXPECT_THAT(receiver.Drain(), ElementsAre(Magic(First)));
}

TEST_F(WakeOnLanTest, LongListsCostNothingWithoutAddresses)
{
    std::string list;
    for (int i = 0; i < 10000; ++i)
        list += "00:11:22:33:44:55,";
    WakeOnLan(list, {});
    WakeOnLan(std::string(1 << 20, ','), Loopback);
    EXPECT_THAT(receiver.Drain(), IsEmpty());
    EXPECT_THAT(log.Lines(), IsEmpty());
}

// The command: the broadcast list of the last collection pass, the request
// line, and the dispatcher's line for a MAC text too short for its colons.
TEST_F(WakeOnLanTest, CommandUsesTheCollectedBroadcastAddresses)
{
    CommandEnvironment environment;
    environment.isDebug = [] { return false; };
    CommandDispatcher dispatcher(environment);
    InstallInlineCommandHandlers(dispatcher);
    std::deque<ns1__Request> requests;
    std::deque<std::string> texts;
    const auto add = [&](std::optional<std::string> arguments)
    {
        auto& request = requests.emplace_back();
        request.Command = ns1__Command__SEND_USCOREWAKEONLAN;
        if (arguments)
            request.Arguments = &texts.emplace_back(*arguments);
        return &request;
    };

    // Before the first pass nothing is known: nothing is sent.
    UpdateBroadcastAddresses({});
    dispatcher.DispatchCommands({add("001122334455")});
    EXPECT_THAT(receiver.Drain(), IsEmpty());

    Types::NetworkAdapter loopback; // no broadcast address: contributes nothing
    Types::NetworkAdapter lan;
    lan.broadcast = "127.0.0.1";
    UpdateBroadcastAddresses({loopback, lan});
    log.Clear();
    dispatcher.DispatchCommands(
        {add("001122334455"), add(std::nullopt), add("0011"), add("66:77:88:99:AA:BB")});
    EXPECT_THAT(receiver.Drain(), ElementsAre(Magic(First), Magic(Second)));
    EXPECT_THAT(log.Messages(Sev::info),
                ElementsAre("Received request Send wake on lan", "Received request Send wake on lan",
                            "Received request Send wake on lan", "Received request Send wake on lan"));
    EXPECT_THAT(log.Messages(Sev::error),
                ElementsAre(::testing::StartsWith("Exception during processing Send wake on lan - ")));
    UpdateBroadcastAddresses({});
}
