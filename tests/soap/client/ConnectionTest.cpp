// Connection against the loopback management server: endpoint choice, the
// bearer token, TLS verification, proxies and the error routine.

#include "tests/soap/client/ClientFixture.h"
#include "tests/support/NameServer.h"
#include "util/ScopeGuard.h"
#include "util/StringUtils.h"

#include <atomic>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Sev = boost::log::trivial::severity_level;

namespace
{
using ::Test::ConnectionErrors;
using ::Test::LocalSettings;
using ::Test::Token;

using ::Test::Base64Url;
using ::Test::ClosedPort;

class ConnectionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        Connection::resetLoggedEndpoint();
    }
};

using LiveConnectionTest = LiveClientTest;

struct EndpointCase
{
    const char* name;
    std::string token;
    bool useCustomServer;
    std::string address;
    std::string endpoint;
    std::uint16_t port;
    bool bearer;
};

TEST_F(ConnectionTest, EndpointChoice)
{
    const std::string alice = Util::BuildServiceUrl("Alice", true);
    const std::string owner = Util::BuildServiceUrl("agent-user", true);
    const EndpointCase cases[] = {
        {"custom address with port", "", true, "MyHost:8443", "https://myhost/Tessaline.asmx", 8443, false},
        {"full custom URL", "", true, "HTTPS://MyHost:8443/Tessaline.asmx", "https://myhost/Tessaline.asmx",
         8443, false},
        {"own path kept", "", true, "myhost/tessaline.asmx", "https://myhost/tessaline.asmx", 443, false},
        {"http becomes https", "", true, "http://myhost", "https://myhost/Tessaline.asmx", 443, false},
        {"port zero ignored", "", true, "myhost:0", "https://myhost/Tessaline.asmx", 443, false},
        {"port text ignored", "", true, "myhost:abc", "https://myhost/Tessaline.asmx", 443, false},
        {"port too big ignored", "", true, "myhost:65536", "https://myhost/Tessaline.asmx", 443, false},
        {"IPv6 keeps brackets", "", true, "[::1]:8443", "https://[::1]/Tessaline.asmx", 8443, false},
        {"token srv", Token(R"({"srv":"myhost:9443"})"), false, "", "https://myhost/Tessaline.asmx", 9443,
         true},
        {"token usr", Token(R"({"usr":"Alice"})"), false, "", alice, 443, true},
        {"token srv before usr", Token(R"({"srv":"","usr":"Alice"})"), false, "", "", 443, true},
        {"token srv not text", Token(R"({"srv":5,"usr":"Alice"})"), false, "", "", 443, true},
        {"custom without address uses token", Token(R"({"srv":"tokhost"})"), true, "",
         "https://tokhost/Tessaline.asmx", 443, true},
        {"custom address over token", Token(R"({"srv":"tokhost"})"), true, "custom:7000",
         "https://custom/Tessaline.asmx", 7000, true},
        {"no token, no address", "", true, "", owner, 443, false},
        {"no token, no custom server", "", false, "ignored", owner, 443, false},
        {"token of one part", "abc", false, "", "", 443, true},
        {"token with empty payload", "a..b", false, "", "", 443, true},
        {"token payload not JSON", "a." + Base64Url("not json") + ".b", false, "", "", 443, true},
        {"token payload not base64", "a.!!!.b", false, "", "", 443, true},
        {"token without srv or usr", Token(R"({"sub":"x"})"), false, "", "", 443, true},
    };
    for (const EndpointCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConnectionSettings settings = LocalSettings(c.address, c.token);
        settings.useCustomServer = c.useCustomServer;
        auto connection = std::make_unique<Connection>(settings);
        EXPECT_EQ(connection->getEndpoint(), c.endpoint);
        EXPECT_EQ(connection->getPort(), c.port);
        EXPECT_EQ(connection->sendsBearer(), c.bearer);
    }
}

TEST_F(ConnectionTest, TransportUrlCarriesTheChosenPort)
{
    EXPECT_EQ(Connection(LocalSettings("myhost:8443")).getTransportUrl(),
              "https://myhost:8443/Tessaline.asmx");
    EXPECT_EQ(Connection(LocalSettings("[::1]:8443")).getTransportUrl(), "https://[::1]:8443/Tessaline.asmx");
    EXPECT_EQ(Connection(LocalSettings("myhost")).getTransportUrl(), "https://myhost/Tessaline.asmx");
}

TEST_F(ConnectionTest, LogsEachNewEndpointOnce)
{
    ::Test::LogCapture log;
    auto count = [&log]
    {
        int n = 0;
        for (const std::string& line : log.Messages(Sev::debug))
            n += line.rfind("Connection to: ", 0) == 0;
        return n;
    };
    {
        Connection first(LocalSettings("one:8443"));
    }
    {
        Connection second(LocalSettings("one:8443"));
    }
    EXPECT_EQ(count(), 1);
    EXPECT_THAT(log.Messages(Sev::debug),
                ::testing::Contains("Connection to: https://one/Tessaline.asmx port 8443"));
    {
        Connection third(LocalSettings("two"));
    }
    {
        Connection fourth(LocalSettings("one:8443"));
    }
    EXPECT_EQ(count(), 3);
}

TEST_F(ConnectionTest, UnusableEndpointFailsBeforeAnyIo)
{
    const struct
    {
        const char* name;
        ConnectionSettings settings;
    } cases[] = {
        {"empty endpoint", LocalSettings("", "a.b.c")},
        {"endpoint without host", LocalSettings(":8443", "")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        ConnectionSettings settings = c.settings;
        if (settings.customServerAddress.empty())
            settings.useCustomServer = false;
        Connection connection(settings);
        EXPECT_TRUE(connection.registerOnline("id").empty());
        EXPECT_TRUE(connection.hasError());
        EXPECT_EQ(connection.getErrorCode(), SOAP_TCP_ERROR);
        EXPECT_EQ(ConnectionErrors(log).size(), 1u);
    }
}

TEST_F(LiveConnectionTest, RegisterOnlineOverTlsWithBearerOnEveryRequest)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    server.Answer(
        "RegisterOnline",
        ::Test::Reply::Soap(::Test::Reply::Element(
            "RegisterOnline", "<ns1:RegisterOnlineResult><ns1:Request><ns1:ComputerIdentifier>id-1"
                              "</ns1:ComputerIdentifier><ns1:Command>GET_PROCESSES</ns1:Command>"
                              "<ns1:Arguments>x</ns1:Arguments></ns1:Request></ns1:RegisterOnlineResult>")));
    Connection connection(LocalSettings(server.Address(), "hdr.pay.sig"));
    for (int i = 0; i < 2; ++i)
    {
        const std::vector<ns1__Request*> commands = connection.registerOnline("id-1");
        ASSERT_EQ(commands.size(), 1u) << connection.getLastError();
        EXPECT_EQ(commands[0]->Command, ns1__Command__GET_USCOREPROCESSES);
        ASSERT_TRUE(commands[0]->Arguments);
        EXPECT_EQ(*commands[0]->Arguments, "x");
        EXPECT_FALSE(connection.hasError());
    }
    const auto requests = server.Requests("RegisterOnline");
    ASSERT_EQ(requests.size(), 2u);
    for (const ::Test::RecordedRequest& request : requests)
    {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/Tessaline.asmx");
        EXPECT_EQ(request.Headers("Authorization"), std::vector<std::string>{"Bearer hdr.pay.sig"});
        EXPECT_THAT(request.body, HasSubstr("<ns1:username>agent-user</ns1:username>"));
        EXPECT_THAT(request.body, HasSubstr("<ns1:password>agent-secret</ns1:password>"));
        EXPECT_THAT(request.body, HasSubstr("<ns1:computerIdentifier>id-1</ns1:computerIdentifier>"));
    }
}

TEST_F(LiveConnectionTest, NoBearerWithoutToken)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    Connection connection(LocalSettings(server.Address(), ""));
    connection.getServerInfoForAccount();
    ASSERT_EQ(server.Count(), 1u);
    EXPECT_FALSE(server.Requests()[0].Header("Authorization"));
}

TEST_F(LiveConnectionTest, EndpointFromTokenReachedForReal)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    ConnectionSettings settings = LocalSettings("", Token(R"({"srv":")" + server.Address() + R"("})"));
    settings.useCustomServer = false;
    Connection connection(settings);
    EXPECT_EQ(connection.getPort(), server.Port());
    EXPECT_TRUE(connection.setCPUHistory("id", {1, 2}));
    EXPECT_EQ(server.Count("SetCPUHistory"), 1u);
}

TEST_F(LiveConnectionTest, UntrustedCertificatesFailWithoutSendingTheRequest)
{
    const struct
    {
        const char* name;
        ::Test::TlsIdentity identity;
    } cases[] = {
        {"unknown CA", ::Test::TestPki::Get().unknownCa},
        {"host name mismatch", ::Test::TestPki::Get().wrongHost},
        {"expired", ::Test::TestPki::Get().expired},
    };
    {
        // The same host's trusted server first: the TLS context kept for the
        // host must check the certificates that come after it all the same.
        ::Test::LoopbackServer trusted(::Test::LoopbackServer::Https);
        Connection connection(LocalSettings(trusted.Address()));
        connection.getServerInfoForAccount();
        ASSERT_EQ(trusted.Count(), 1u) << connection.getLastError();
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::LoopbackServer server(::Test::LoopbackServer::Https, c.identity);
        ::Test::LogCapture log;
        Connection connection(LocalSettings(server.Address()));
        EXPECT_TRUE(connection.registerOnline("id").empty());
        EXPECT_EQ(connection.getErrorCode(), SOAP_SSL_ERROR) << connection.getLastError();
        EXPECT_EQ(ConnectionErrors(log).size(), 1u);
        EXPECT_GE(server.Connections(), 1u);
        EXPECT_EQ(server.Count(), 0u);
    }
}

// A server given by name: each connection looks the name up once (the
// runtime connects to the address found and asks the resolver nothing more),
// the name stays the server's in the Host header and in the handshake, and
// its certificate must carry it.
TEST_F(LiveConnectionTest, ANameIsLookedUpOncePerConnectionAndStaysTheServers)
{
    ::Test::NameServer names(std::chrono::milliseconds(0));
    {
        ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
        const std::string address = "localhost:" + std::to_string(server.Port());
        Connection connection(LocalSettings(address));
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(connection.setCPUHistory("id", {1})) << connection.getLastError();
        ASSERT_EQ(server.Count(), 2u);
        EXPECT_GE(server.Connections(), 1u);
        EXPECT_EQ(names.Asked("localhost", 1), server.Connections()) << "A queries against connections";
        for (const ::Test::RecordedRequest& request : server.Requests())
            EXPECT_EQ(request.Header("Host"), address);
        for (const std::string& name : server.HandshakeNames())
            EXPECT_EQ(name, "localhost");
    }
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().wrongHost);
    ::Test::LogCapture log;
    Connection connection(LocalSettings("localhost:" + std::to_string(server.Port())));
    EXPECT_FALSE(connection.setCPUHistory("id", {1}));
    EXPECT_EQ(connection.getErrorCode(), SOAP_SSL_ERROR) << connection.getLastError();
    EXPECT_GE(server.Connections(), 1u);
    EXPECT_EQ(server.Count(), 0u);
}

// A name whose first address (::1) drops the connect: each exchange still
// looks the name up once, and reaches the next address after a short wait,
// not after the whole connect time-out.
TEST_F(LiveConnectionTest, ADeadFirstAddressIsLookedUpOnceAndCostsAShortWait)
{
    std::unique_ptr<::Test::UnansweredListener> dead;
    const std::unique_ptr<::Test::LoopbackServer> server = ::Test::ServerWithPortFreeBeside(
        [] { return std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https); },
        [&](std::uint16_t port) { dead = std::make_unique<::Test::UnansweredListener>("::1", port); });
    ::Test::NameServer names(std::chrono::milliseconds(0), "", true);
    Connection connection(LocalSettings("localhost:" + std::to_string(server->Port())));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(connection.setCPUHistory("id", {1})) << connection.getLastError();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 15.0);
    EXPECT_EQ(server->Count(), 1u);
    EXPECT_EQ(names.Asked("localhost", 1), 1u);
    EXPECT_EQ(names.Asked("localhost", 28), 1u);
}

// Through a proxy given by name the proxy's name is the one looked up, and
// within the connect time-out: the runtime's own lookup, which held the
// exchange for as long as the resolver took, is not made.
TEST_F(LiveConnectionTest, AProxyNameIsLookedUpWithinTheConnectTimeOut)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    ::Test::ConnectProxy proxy;
    ConnectionSettings settings = LocalSettings(server.Address());
    settings.proxyEnabled = true;
    settings.proxyHost = "localhost";
    settings.proxyPort = proxy.Port();
    {
        ::Test::NameServer names(std::chrono::milliseconds(0));
        Connection connection(settings);
        EXPECT_TRUE(connection.setCPUHistory("id", {1})) << connection.getLastError();
        EXPECT_EQ(proxy.Requests().size(), 1u);
        EXPECT_EQ(names.Asked("localhost", 1), 1u);
    }
    ::Test::NameServer names(std::chrono::seconds(3));
    const Connection::Timeouts saved = Connection::timeouts();
    Connection::Timeouts shortConnect = saved;
    shortConnect.connect = std::chrono::seconds(1);
    Connection::setTimeouts(shortConnect);
    const auto restore = Util::MakeScopeGuard([&] { Connection::setTimeouts(saved); });
    Connection connection(settings);
    EXPECT_FALSE(connection.setCPUHistory("id", {1}));
    EXPECT_THAT(connection.getLastError(), HasSubstr("Name lookup timed out"));
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

struct FailureCase
{
    const char* name;
    ::Test::Reply reply;
    int code; // 0: any non-zero code
    // What the message must say, when the runtime's own words would mislead.
    const char* says = nullptr;
};

TEST_F(LiveConnectionTest, BadAnswersGiveOneErrorLineAndAnEmptyResult)
{
    const std::string envelope = "<?xml version=\"1.0\"?><soap:Envelope "
                                 "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>";
    const FailureCase cases[] = {
        {"server fault", ::Test::Reply::Fault("soap:Server", "it broke"), 2},
        {"client fault", ::Test::Reply::Fault("soap:Client", "bad request"), 1},
        {"other fault", ::Test::Reply::Fault("soap:Strange", "what"), 12},
        {"forbidden", ::Test::Reply::HttpError(403, "no"), 403},
        {"server error without SOAP", ::Test::Reply::HttpError(503, "busy"), 503},
        {"garbage", ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot a xml"), 0,
         "HTTP 200 answer is not a readable SOAP message"},
        {"not HTTP", ::Test::Reply::Raw("\x01\x02garbage\r\n\r\n"), 0},
        {"closed without answer", ::Test::Reply::Close(), 0},
        {"closed mid-answer",
         ::Test::Reply::Soap(::Test::Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult/>"))
             .CutAfter(150),
         0},
        // HTTP's deflate is the zlib format, which such a stream lacks.
        {"bare deflate stream labelled deflate",
         ::Test::Reply::Soap(::Test::Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult/>"))
             .Encoded("deflate", 0, true),
         0, "not a readable SOAP message: its deflate content encoding could not be decoded"},
        {"truncated envelope",
         ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + envelope +
                            "<ns1:RegisterOnlineResponse"),
         0},
    };
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
        server.Answer("RegisterOnline", c.reply);
        ::Test::LogCapture log;
        Connection connection(LocalSettings(server.Address()));
        EXPECT_TRUE(connection.registerOnline("id").empty());
        EXPECT_TRUE(connection.hasError());
        if (c.code)
            EXPECT_EQ(connection.getErrorCode(), c.code) << connection.getLastError();
        else
            EXPECT_NE(connection.getErrorCode(), 0);
        if (c.says)
        {
            EXPECT_THAT(connection.getLastError(), HasSubstr(c.says));
        }
        EXPECT_THAT(connection.getLastError(), Not(HasSubstr("HTTP 200 OK")));
        const auto errors = ConnectionErrors(log);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Connection error: ERROR_CODE: " + std::to_string(connection.getErrorCode()) +
                                 " ERROR_MESSAGE: " + connection.getLastError());
    }
}

// A server that cannot be reached fails every exchange alike: its line names
// the server by host and port (nothing of the path, the user or the
// password) and is written once while nothing changes, the repeats at debug
// level; another error is written at once, and the first exchange that gets
// through says that the server is reached again.
TEST_F(LiveConnectionTest, AnUnreachableServerIsLoggedOnceWhileNothingChanges)
{
    const std::uint16_t port = ClosedPort();
    const std::string server = "127.0.0.1:" + std::to_string(port);
    const ConnectionSettings settings = LocalSettings(server);
    ::Test::LogCapture log;
    auto fail = [&]
    {
        Connection connection(settings);
        EXPECT_TRUE(connection.registerOnline("id").empty());
        EXPECT_THAT(connection.getLastError(), HasSubstr("(server " + server + ")"));
        return connection.errorWasLogged();
    };
    EXPECT_TRUE(fail());
    EXPECT_FALSE(fail());
    EXPECT_FALSE(fail());
    std::vector<std::string> errors = ConnectionErrors(log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("Connection error: ERROR_CODE: 28 ERROR_MESSAGE: "));
    for (const char* secret : {"Tessaline", "agent-user", "agent-secret", "tok.en"})
        EXPECT_THAT(errors[0], Not(HasSubstr(secret)));
    std::size_t repeats = 0;
    for (const std::string& line : log.Messages(Sev::debug))
        repeats += line.rfind("Connection error again: ERROR_CODE: 28 ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(repeats, 2u);

    {
        ::Test::LoopbackServer refusing(::Test::LoopbackServer::Https, ::Test::TestPki::Get().wrongHost,
                                        port);
        EXPECT_TRUE(fail());
    }
    errors = ConnectionErrors(log);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[1], HasSubstr("certificate verify failed"));

    ::Test::LoopbackServer serving(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server, port);
    serving.Answer("RegisterOnline", ::Test::Reply::Soap(::Test::Reply::Element(
                                         "RegisterOnline", "<ns1:RegisterOnlineResult/>")));
    Connection connection(settings);
    connection.registerOnline("id");
    EXPECT_FALSE(connection.hasError()) << connection.getLastError();
    std::size_t reached = 0;
    for (const std::string& line : log.Messages(Sev::info))
        reached += line.rfind("Server " + server + " reached again after 4 failed exchanges since ", 0) == 0;
    EXPECT_EQ(reached, 1u);
}

// The connections to a server resume the session of the one before instead
// of a full handshake each; a server that cannot resume it (another one on
// the same address and port, whose certificate names another host) gets the
// full handshake and its certificate is refused as before.
TEST_F(LiveConnectionTest, ConnectionsResumeTheLastSessionAndVerifyAServerThatCannot)
{
    const ::Test::Reply online =
        ::Test::Reply::Soap(::Test::Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult/>"));
    std::uint16_t port = 0;
    {
        ::Test::LoopbackServer server(::Test::LoopbackServer::Https, ::Test::TestPki::Get().server);
        server.Answer("RegisterOnline", online);
        port = server.Port();
        for (int exchange = 0; exchange < 4; ++exchange)
        {
            Connection connection(LocalSettings(server.Address()));
            connection.registerOnline("id");
            EXPECT_FALSE(connection.hasError()) << connection.getLastError();
        }
        EXPECT_EQ(server.Count("RegisterOnline"), 4u);
        EXPECT_EQ(server.ResumedHandshakes(), 3u);
    }
    for (const auto& identity :
         {::Test::TestPki::Get().wrongHost, ::Test::TestPki::Get().expired, ::Test::TestPki::Get().unknownCa})
    {
        ::Test::LoopbackServer other(::Test::LoopbackServer::Https, identity, port);
        Connection connection(LocalSettings(other.Address()));
        connection.registerOnline("id");
        EXPECT_EQ(connection.getErrorCode(), SOAP_SSL_ERROR) << connection.getLastError();
        EXPECT_THAT(connection.getLastError(), HasSubstr("certificate verify failed"));
        EXPECT_EQ(other.Count(), 0u);
        EXPECT_EQ(other.ResumedHandshakes(), 0u);
    }
}

// The largest legitimate text (a 1-MiB profile, the policy bytes) is taken
// whole; a text past the text bound, or an answer past the answer limit, is
// refused while it is read.
TEST_F(LiveConnectionTest, AnswerSizeBounds)
{
    auto request = [](const std::string& arguments)
    {
        return "<ns1:Request><ns1:Command>GET_PROCESSES</ns1:Command><ns1:Arguments>" + arguments +
               "</ns1:Arguments></ns1:Request>";
    };
    auto answer = [](const std::string& requests)
    {
        return ::Test::Reply::Soap(::Test::Reply::Element(
            "RegisterOnline", "<ns1:RegisterOnlineResult>" + requests + "</ns1:RegisterOnlineResult>"));
    };
    std::string manyTexts;
    for (std::size_t size = 0; size <= Connection::MaxAnswerBytes; size += Connection::MaxAnswerTextBytes / 2)
        manyTexts += request(std::string(Connection::MaxAnswerTextBytes / 2, 'm'));
    const struct
    {
        const char* name;
        std::string requests;
        std::size_t commands;
    } cases[] = {
        {"one text of 1 MiB", request(std::string(1024 * 1024, 'a')), 1},
        {"eight texts of 1 MiB",
         [&]
         {
             std::string all;
             for (int i = 0; i < 8; ++i)
                 all += request(std::string(1024 * 1024, 'p'));
             return all;
         }(),
         8},
        {"one text past the text bound", request(std::string(Connection::MaxAnswerTextBytes + 1, 'b')), 0},
        {"texts past the answer limit", manyTexts, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
        server.Answer("RegisterOnline", answer(c.requests));
        Connection connection(LocalSettings(server.Address()));
        const std::vector<ns1__Request*> commands = connection.registerOnline("id");
        EXPECT_EQ(commands.size(), c.commands) << connection.getLastError();
        if (c.commands == 0)
            EXPECT_THAT(connection.getLastError(), HasSubstr("Answer too large"));
        else
            EXPECT_FALSE(connection.hasError()) << connection.getLastError();
    }
}

TEST_F(LiveConnectionTest, ServerDownGivesTheTcpError)
{
    ::Test::LogCapture log;
    Connection connection(LocalSettings("127.0.0.1:" + std::to_string(ClosedPort())));
    EXPECT_EQ(connection.getServerInfoForAccount(), nullptr);
    EXPECT_EQ(connection.getErrorCode(), SOAP_TCP_ERROR);
    EXPECT_FALSE(connection.getLastError().empty());
    EXPECT_EQ(ConnectionErrors(log).size(), 1u);
    // The text stays until an operation that clears it runs.
    EXPECT_TRUE(connection.hasError());
}

TEST_F(LiveConnectionTest, SlowAnswerWithinTheTimeoutIsTaken)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    server.Answer("RegisterOnline",
                  ::Test::Reply::Soap(::Test::Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult/>"))
                      .After(std::chrono::milliseconds(300)));
    Connection connection(LocalSettings(server.Address()));
    EXPECT_TRUE(connection.registerOnline("id").empty());
    EXPECT_FALSE(connection.hasError()) << connection.getLastError();
}

TEST_F(LiveConnectionTest, ProxyCredentialsOnlyOnConnectAndBearerOnlyInTheTunnel)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    ::Test::ConnectProxy proxy;
    proxy.RequireCredentials("proxy-user", "proxy-secret");
    ConnectionSettings settings = LocalSettings(server.Address(), "the.bearer.token");
    settings.proxyEnabled = true;
    settings.proxyHost = "127.0.0.1";
    settings.proxyPort = proxy.Port();
    settings.proxyUser = "proxy-user";
    settings.proxyPassword = "proxy-secret";
    Connection connection(settings);
    EXPECT_TRUE(connection.setCPUHistory("id", {5})) << connection.getLastError();
    EXPECT_TRUE(connection.setMemoryHistory("id", {6})) << connection.getLastError();

    const auto connects = proxy.Requests();
    ASSERT_EQ(connects.size(), 2u);
    for (const ::Test::RecordedRequest& request : connects)
    {
        EXPECT_EQ(request.method, "CONNECT");
        EXPECT_EQ(request.target, server.Address());
        EXPECT_EQ(request.Header("Proxy-Authorization"), "Basic cHJveHktdXNlcjpwcm94eS1zZWNyZXQ=");
        EXPECT_FALSE(request.Header("Authorization"));
    }
    const auto tunnelled = server.Requests();
    ASSERT_EQ(tunnelled.size(), 2u);
    for (const ::Test::RecordedRequest& request : tunnelled)
    {
        EXPECT_EQ(request.Header("Authorization"), "Bearer the.bearer.token");
        EXPECT_FALSE(request.Header("Proxy-Authorization"));
        // The server itself reads the request: the origin form, as without a proxy.
        EXPECT_EQ(request.method + " " + request.target, "POST /Tessaline.asmx");
    }
}

TEST_F(LiveConnectionTest, ProxyRefusingCredentials)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    ::Test::ConnectProxy proxy;
    proxy.RequireCredentials("proxy-user", "right");
    ConnectionSettings settings = LocalSettings(server.Address());
    settings.proxyEnabled = true;
    settings.proxyHost = "127.0.0.1";
    settings.proxyPort = proxy.Port();
    settings.proxyUser = "proxy-user";
    settings.proxyPassword = "wrong";
    ::Test::LogCapture log;
    Connection connection(settings);
    try
    {
        connection.getServerSupportedFeatures("id");
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_THAT(error.what(), StartsWith("Connection error: ERROR_CODE:407, ERROR_MESSAGE: "));
    }
    EXPECT_EQ(ConnectionErrors(log).size(), 1u);
    EXPECT_EQ(server.Count(), 0u);
}

TEST_F(LiveConnectionTest, ProxyWithoutCredentialsSendsNone)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    ::Test::ConnectProxy proxy;
    ConnectionSettings settings = LocalSettings(server.Address());
    settings.proxyEnabled = true;
    settings.proxyHost = "127.0.0.1";
    settings.proxyPort = proxy.Port();
    settings.proxyUser = "only-user";
    Connection connection(settings);
    EXPECT_TRUE(connection.setCPUHistory("id", {1})) << connection.getLastError();
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_FALSE(proxy.Requests()[0].Header("Proxy-Authorization"));
}
} // namespace

namespace
{
TEST_F(LiveConnectionTest, ConcurrentConnectionsWhileTheAssignmentChanges)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    // The logger is set up on first use; do that before the threads start.
    Connection first(LocalSettings(server.Address()));
    std::atomic<bool> stop{false};
    std::thread flipper(
        [&]
        {
            for (int i = 0; !stop; ++i)
            {
                AgentCommunicationOverride data;
                if (i % 2)
                {
                    data.url = "host-" + std::to_string(i);
                    data.jwt = "jwt-" + std::to_string(i);
                }
                Connection::applyAgentCommunicationData(data);
                const AgentCommunicationOverride seen = Connection::agentCommunicationData();
                // Never a URL of one assignment with the token of another.
                if (seen.url && seen.jwt)
                {
                    EXPECT_EQ(seen.url->substr(5), seen.jwt->substr(4));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    std::atomic<int> succeeded{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back(
            [&]
            {
                for (int i = 0; i < 5; ++i)
                {
                    auto connection = std::make_unique<Connection>(LocalSettings(server.Address()));
                    succeeded += connection->setCPUHistory("id", {i});
                }
            });
    for (std::thread& worker : workers)
        worker.join();
    stop = true;
    flipper.join();
    Connection::applyAgentCommunicationData({});
    EXPECT_EQ(succeeded, 30);
    EXPECT_EQ(server.Count("SetCPUHistory"), 30u);
}
} // namespace

namespace
{
TEST_F(LiveConnectionTest, DefaultSettingsComeFromTheConfiguration)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    ::Test::ConnectProxy proxy;
    Connection::applyAgentCommunicationData({});
    ASSERT_TRUE(::Test::WriteAndLoadConfig(
        R"(Token="" Username="config-user" Password="config-secret" UseCustomServer="true" CustomServerAddress=")" +
            server.Address() + "\"",
        "<Proxy Enabled=\"true\" Host=\"127.0.0.1\" Port=\"" + std::to_string(proxy.Port()) +
            "\" User=\"pu\" Password=\"pp-secret\"/>\n"));
    Connection connection;
    EXPECT_FALSE(connection.sendsBearer());
    EXPECT_TRUE(connection.setCPUHistory("id", {1})) << connection.getLastError();
    ASSERT_EQ(server.Count(), 1u);
    EXPECT_THAT(server.Requests()[0].body, HasSubstr("<ns1:username>config-user</ns1:username>"));
    EXPECT_THAT(server.Requests()[0].body, HasSubstr("<ns1:password>config-secret</ns1:password>"));
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization"), "Basic cHU6cHAtc2VjcmV0");
}
} // namespace

namespace
{
// Slow on purpose: it shows that a server which never answers costs one
// receive time-out (30 s) and no more.
TEST_F(LiveConnectionTest, SilentServerEndsAtTheReceiveTimeout)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    server.Answer("RegisterOnline", ::Test::Reply::Close().After(std::chrono::minutes(5)));
    ::Test::LogCapture log;
    Connection connection(LocalSettings(server.Address()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(connection.registerOnline("id").empty());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(connection.hasError());
    EXPECT_EQ(ConnectionErrors(log).size(), 1u);
}
} // namespace
