// Connections kept open between exchanges, against loopback servers that keep
// them alive as the management server does.

#include "soap/client/TrustStore.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/Wait.h"
#include "util/FileDownloader.h"

#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using ::testing::HasSubstr;
using Sev = boost::log::trivial::severity_level;

namespace
{
using ::Test::ConnectionErrors;
using ::Test::LocalSettings;
using ::Test::LoopbackServer;
using ::Test::Reply;

const Reply Online = Reply::Soap(Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult/>"));

std::vector<std::size_t> ConnectionsOf(const LoopbackServer& server)
{
    std::vector<std::size_t> numbers;
    for (const auto& request : server.Requests())
        numbers.push_back(request.connection);
    return numbers;
}

class KeptConnectionTest : public LiveClientTest
{
  protected:
    void TearDown() override
    {
        // No connection kept here reaches the next test's servers.
        Connection::interruptRetries();
        Connection::allowRetries();
    }
};

// Every exchange after the first goes over the first one's connection, from
// one Connection or from several in turn, plain, with TLS or through a proxy's
// tunnel; a server that closes after each answer gets a connection for each.
TEST_F(KeptConnectionTest, ExchangesToOneServerShareAConnection)
{
    struct Case
    {
        const char* name;
        LoopbackServer::Scheme scheme;
        bool viaProxy;
        bool keptAlive;
        std::size_t connections;
    };
    const Case cases[] = {
        {"HTTPS", LoopbackServer::Https, false, true, 1},
        {"HTTPS through a proxy", LoopbackServer::Https, true, true, 1},
        {"a server that closes", LoopbackServer::Https, false, false, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.scheme);
        server.Answer("RegisterOnline", Online);
        if (c.keptAlive)
            server.KeepConnectionsAlive();
        ::Test::ConnectProxy proxy;
        ConnectionSettings settings =
            LocalSettings((c.scheme == LoopbackServer::Http ? "http://" : "") + server.Address());
        if (c.viaProxy)
        {
            settings.proxyEnabled = true;
            settings.proxyHost = "127.0.0.1";
            settings.proxyPort = proxy.Port();
        }
        for (int turn = 0; turn < 3; ++turn)
        {
            Connection connection(settings);
            connection.registerOnline("id");
            EXPECT_FALSE(connection.hasError()) << connection.getLastError();
            EXPECT_TRUE(connection.setCPUHistory("id", {turn})) << connection.getLastError();
        }
        EXPECT_EQ(server.Count(), 6u);
        EXPECT_EQ(server.Connections(), c.connections);
        const auto numbers = ConnectionsOf(server);
        EXPECT_EQ(std::set<std::size_t>(numbers.begin(), numbers.end()).size(), c.connections);
        if (c.scheme == LoopbackServer::Https)
        {
            EXPECT_EQ(server.HandshakeNames().size(), c.connections);
        }
        if (c.viaProxy)
        {
            EXPECT_EQ(proxy.Requests().size(), 1u); // one CONNECT
        }
        for (const auto& request : server.Requests())
            EXPECT_EQ(request.Header("Connection").value_or(""), "keep-alive");
    }
}

// A connection is kept for its own server only: the other server of the same
// address and another port, or the same server through a proxy, gets one of
// its own.
TEST_F(KeptConnectionTest, AConnectionServesOnlyItsOwnServer)
{
    LoopbackServer first(LoopbackServer::Https), second(LoopbackServer::Https);
    ::Test::ConnectProxy proxy;
    for (LoopbackServer* server : {&first, &second})
    {
        server->Answer("RegisterOnline", Online);
        server->KeepConnectionsAlive();
    }
    ConnectionSettings proxied = LocalSettings(first.Address());
    proxied.proxyEnabled = true;
    proxied.proxyHost = "127.0.0.1";
    proxied.proxyPort = proxy.Port();
    for (const ConnectionSettings& settings : {LocalSettings(first.Address()), LocalSettings(second.Address()),
                                               proxied, LocalSettings(first.Address()), proxied})
    {
        Connection connection(settings);
        connection.registerOnline("id");
        EXPECT_FALSE(connection.hasError()) << connection.getLastError();
    }
    EXPECT_EQ(first.Count(), 4u);
    EXPECT_EQ(first.Connections(), 2u); // direct, and through the proxy
    EXPECT_EQ(second.Connections(), 1u);
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

// A server that ends an idle connection costs the next exchange nothing: the
// closed connection is left, a new one made, and no error is logged.
TEST_F(KeptConnectionTest, AConnectionTheServerClosedIsNotUsed)
{
    ::Test::LogCapture log;
    LoopbackServer server(LoopbackServer::Https);
    server.Answer("RegisterOnline", Online);
    server.KeepConnectionsAlive(std::chrono::milliseconds(100));
    const ConnectionSettings settings = LocalSettings(server.Address());
    for (int turn = 0; turn < 3; ++turn)
    {
        Connection connection(settings);
        connection.registerOnline("id");
        EXPECT_FALSE(connection.hasError()) << connection.getLastError();
        ASSERT_TRUE(::Test::WaitUntil([&] { return server.OpenConnections() == 0; }));
    }
    EXPECT_EQ(server.Count(), 3u);
    EXPECT_EQ(ConnectionsOf(server), (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_TRUE(ConnectionErrors(log).empty());
}

// When a kept connection ends with no byte of the answer (the server's close
// crossed the request, or it read the request, acted on it and closed), a
// registration or a read goes again once over a new connection; on a new
// connection, or a second time, that is the exchange's failure. An upload, a
// notification or a status report is not sent again: the server may have
// acted on it, and one copy is all it may get.
TEST_F(KeptConnectionTest, OnlyARequestThatMayGoTwiceGoesAgainAfterAKeptConnectionEnds)
{
    struct Operation
    {
        const char* name;
        bool mayGoTwice;
        std::function<bool(Connection&)> call;
    };
    const Operation operations[] = {
        {"RegisterOnline", true,
         [](Connection& c)
         {
             c.registerOnline("id");
             return !c.hasError();
         }},
        {"GetAutomationAdHocScriptData", true,
         [](Connection& c)
         {
             c.getAutomationAdHocScriptData("id", "u", "7", "e");
             return !c.hasError();
         }},
        {"SetCPUHistory", false,
         [](Connection& c) {
             return c.setCPUHistory("id", {1, 2});
         }},
        {"SendNotification", false,
         [](Connection& c)
         {
             ns1__Notification notification;
             return c.sendNotification(&notification);
         }},
        {"SetAutomationAdHocExecutionResult", false,
         [](Connection& c)
         {
             ns1__AutomationAdHocExecutionResult result;
             return c.setAutomationAdHocExecutionResult("id", "7", &result);
         }},
        {"AcknowledgeCommandRequest", false,
         [](Connection& c) { return c.acknowledgeCommandRequest("id", 4); }},
    };
    struct Case
    {
        const char* name;
        std::vector<Reply> replies; // of the operation, on the kept connection and after
        bool succeedsWhenAgain;
        std::vector<std::size_t> connectionsWhenAgain; // of every request, the first exchange's too
    };
    const Case cases[] = {
        {"closed unanswered, then answered", {Reply::Close()}, true, {1, 1, 2}},
        {"closed unanswered twice", {Reply::Close(), Reply::Close()}, false, {1, 1, 2}},
        {"answer cut short", {Reply(Online).CutAfter(20)}, false, {1, 1}},
    };
    for (const Operation& operation : operations)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(operation.name) + ": " + c.name);
            LoopbackServer server(LoopbackServer::Https);
            const std::string name = operation.name;
            server.Answer(name, Reply::Soap(Reply::Element(name, "<ns1:" + name + "Result/>")));
            server.KeepConnectionsAlive();
            const ConnectionSettings settings = LocalSettings(server.Address());
            {
                Connection connection(settings);
                ASSERT_TRUE(connection.setMemoryHistory("id", {1})) << connection.getLastError();
            }
            for (const Reply& reply : c.replies)
                server.AnswerOnce(operation.name, reply);
            Connection connection(settings);
            const bool succeeded = operation.call(connection);
            const bool again = operation.mayGoTwice && c.connectionsWhenAgain.size() > 2;
            EXPECT_EQ(succeeded, operation.mayGoTwice && c.succeedsWhenAgain) << connection.getLastError();
            const std::vector<std::size_t> once{1, 1};
            EXPECT_EQ(ConnectionsOf(server), again ? c.connectionsWhenAgain : once);
            EXPECT_EQ(server.Count(operation.name), again ? 2u : 1u);
        }
    // A new connection closed unanswered is not tried again.
    LoopbackServer server(LoopbackServer::Https);
    server.KeepConnectionsAlive();
    server.AnswerOnce("RegisterOnline", Reply::Close());
    server.Answer("RegisterOnline", Online);
    Connection connection(LocalSettings(server.Address()));
    connection.registerOnline("id");
    EXPECT_TRUE(connection.hasError());
    EXPECT_EQ(server.Count(), 1u);
}

// A server that reads every second request on a connection and closes it
// unanswered, as one restarted after it acted on them: of a stream of
// uploads through one Connection, as a sender drains them, each reaches it
// once, those that met the close failing; the registrations between them
// all succeed, each the second time if need be.
TEST_F(KeptConnectionTest, AServerThatClosesAfterEverySecondRequestGetsEachUploadOnce)
{
    LoopbackServer server(LoopbackServer::Https);
    server.Answer("RegisterOnline", Online);
    server.KeepConnectionsAlive();
    server.CloseEverySecondRequest();
    Connection connection(LocalSettings(server.Address()));
    std::size_t failed = 0;
    for (int turn = 0; turn < 6; ++turn)
    {
        failed += connection.setCPUHistory("id", {turn}) ? 0 : 1;
        connection.registerOnline("id");
        EXPECT_FALSE(connection.hasError()) << connection.getLastError();
    }
    std::set<std::string> bodies;
    for (const auto& request : server.Requests("SetCPUHistory"))
        EXPECT_TRUE(bodies.insert(request.body).second) << "an upload arrived twice";
    EXPECT_EQ(bodies.size(), 6u);
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(server.Count("RegisterOnline"), 6u + (6u - failed));
}

// The stop closes the kept connections at once, and none is kept while it
// lasts; afterwards they are kept again.
TEST_F(KeptConnectionTest, TheStopClosesKeptConnections)
{
    LoopbackServer server(LoopbackServer::Https);
    server.Answer("RegisterOnline", Online);
    server.KeepConnectionsAlive(std::chrono::seconds(60));
    const ConnectionSettings settings = LocalSettings(server.Address());
    {
        Connection connection(settings);
        connection.registerOnline("id");
        ASSERT_FALSE(connection.hasError()) << connection.getLastError();
    }
    EXPECT_EQ(server.OpenConnections(), 1u);
    Connection::interruptRetries();
    EXPECT_TRUE(::Test::WaitUntil([&] { return server.OpenConnections() == 0; }));
    {
        Connection connection(settings);
        connection.registerOnline("id");
        EXPECT_TRUE(connection.hasError());
    }
    Connection::allowRetries();
    for (int turn = 0; turn < 2; ++turn)
    {
        Connection connection(settings);
        connection.registerOnline("id");
        EXPECT_FALSE(connection.hasError()) << connection.getLastError();
    }
    EXPECT_EQ(ConnectionsOf(server), (std::vector<std::size_t>{1, 2, 2}));
}

// A kept TLS connection is used again only while the certificate its server
// showed passes the handshake's checks: the same chain checked for another
// name fails.
TEST_F(KeptConnectionTest, AKeptCertificateIsCheckedAgain)
{
    LoopbackServer server(LoopbackServer::Https);
    server.Answer("RegisterOnline", Online);
    SSL_CTX* context = TrustStore::ClientContext(Util::FindCaBundleFile(), Util::FindCaDirectory(), "127.0.0.1");
    ASSERT_NE(context, nullptr);
    SSL* ssl = SSL_new(context);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_TRUE(TrustStore::StillTrusted(ssl));
    ASSERT_EQ(SSL_set1_host(ssl, "other.invalid"), 1);
    EXPECT_FALSE(TrustStore::StillTrusted(ssl));
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
}
} // namespace
