// A stop reaches an exchange that has not got its connection yet: a connect
// nobody answers, a TLS handshake the server never completes. The connect
// time-out is 30 s; the stop must not wait for it.

#include "tests/soap/client/ClientFixture.h"
#include "tests/support/NameServer.h"
#include "tests/support/Wait.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace
{
using namespace std::chrono_literals;

class StopWhileConnectingTest : public LiveClientTest
{
  protected:
    void TearDown() override { Connection::allowRetries(); }

    // Calls the server, stops once `stuck` holds, and expects the call to end
    // soon after with the stop as its error.
    void ExpectStopEndsTheCall(const ConnectionSettings& settings, const std::function<bool()>& stuck)
    {
        std::thread stopper(
            [&]
            {
                ::Test::WaitUntil(stuck);
                Connection::interruptRetries();
            });
        auto connection = std::make_unique<Connection>(settings);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(connection->registerOnline("id").empty());
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_LT(std::chrono::duration<double>(took).count(), 20.0);
        EXPECT_NE(connection->getLastError().find("The agent is stopping"), std::string::npos)
            << connection->getLastError();
    }
};

TEST_F(StopWhileConnectingTest, UnansweredConnect)
{
    ::Test::UnansweredListener listener;
    ExpectStopEndsTheCall(::Test::LocalSettings(listener.Address()),
                          [&] { return listener.WaitingConnects() > 0; });
}

TEST_F(StopWhileConnectingTest, HandshakeNeverAnswered)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server);
    server.StallHandshakes();
    ExpectStopEndsTheCall(::Test::LocalSettings(server.Address()), [&] { return server.Connections() > 0; });
}

// A name whose first address drops the connect: the stop ends the short wait
// for it, and the next address is not tried.
TEST_F(StopWhileConnectingTest, ADeadFirstAddressOfAName)
{
    std::unique_ptr<::Test::UnansweredListener> dead;
    const std::unique_ptr<::Test::LoopbackServer> server = ::Test::ServerWithPortFreeBeside(
        []
        {
            return std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                            ::Test::TestPki::Get().server);
        },
        [&](std::uint16_t port) { dead = std::make_unique<::Test::UnansweredListener>("::1", port); });
    ::Test::NameServer names(0ms, "::1 localhost\n127.0.0.1 localhost\n");
    ExpectStopEndsTheCall(::Test::LocalSettings("localhost:" + std::to_string(server->Port())),
                          [&] { return dead->WaitingConnects() > 0; });
    EXPECT_EQ(server->Connections(), 0u);
}

// Through a proxy the runtime sends CONNECT on the socket before the
// handshake; the server behind it never answers the handshake.
TEST_F(StopWhileConnectingTest, HandshakeNeverAnsweredThroughAProxy)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server);
    server.StallHandshakes();
    ::Test::ConnectProxy proxy;
    ConnectionSettings settings = ::Test::LocalSettings(server.Address());
    settings.proxyEnabled = true;
    settings.proxyHost = "127.0.0.1";
    settings.proxyPort = proxy.Port();
    ExpectStopEndsTheCall(settings, [&] { return server.Connections() > 0; });
}
} // namespace
