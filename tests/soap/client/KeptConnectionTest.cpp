// Connections kept open between exchanges, against loopback servers that keep
// them alive as the management server does.

#include "soap/client/TrustStore.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/Wait.h"
#include "util/FileDownloader.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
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

// The clock of the connections' and sessions' ages, moved on by the test.
std::atomic<std::int64_t> g_clockAhead{0}; // nanoseconds

TrustStore::Clock::time_point MovedClock()
{
    return TrustStore::Clock::now() + std::chrono::nanoseconds(g_clockAhead.load());
}

void MoveClockTo(std::chrono::seconds ahead)
{
    g_clockAhead = std::chrono::duration_cast<std::chrono::nanoseconds>(ahead).count();
}

class KeptConnectionTest : public LiveClientTest
{
  protected:
    void TearDown() override
    {
        // No connection kept here reaches the next test's servers.
        Connection::interruptRetries();
        Connection::allowRetries();
        TrustStore::UseClock(nullptr);
        g_clockAhead = 0;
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
// its own, and no TLS session of the other way there either.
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
    for (const ConnectionSettings& settings :
         {LocalSettings(first.Address()), LocalSettings(second.Address()), proxied,
          LocalSettings(first.Address()), proxied})
    {
        Connection connection(settings);
        connection.registerOnline("id");
        EXPECT_FALSE(connection.hasError()) << connection.getLastError();
    }
    EXPECT_EQ(first.Count(), 4u);
    EXPECT_EQ(first.Connections(), 2u); // direct, and through the proxy
    EXPECT_EQ(first.ResumedHandshakes(), 0u);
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

// A TLS connection of a context to a loopback port, its handshake made (or
// refused); the session tickets that a server sends after the handshake are
// read, as an exchange would.
class RawTls
{
  public:
    RawTls(SSL_CTX* context, std::uint16_t port) : m_ssl(SSL_new(context))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        SSL_set_fd(m_ssl, m_fd);
        m_made = SSL_connect(m_ssl) == 1;
        if (!m_made)
            return;
        // TLS 1.3 tickets come after the handshake; they are read without a
        // byte of data, so the read that takes them ends wanting more.
        pollfd watched{m_fd, POLLIN, 0};
        if (SSL_version(m_ssl) == TLS1_3_VERSION && poll(&watched, 1, 10000) == 1)
        {
            SSL_set_mode(m_ssl, SSL_MODE_AUTO_RETRY);
            timeval brief{0, 200000};
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
            char byte = 0;
            SSL_read(m_ssl, &byte, 1);
        }
        ERR_clear_error();
    }
    ~RawTls()
    {
        SSL_free(m_ssl);
        if (m_fd >= 0)
            close(m_fd);
    }
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;

    bool Made() const { return m_made; }
    SSL* Ssl() const { return m_ssl; }

  private:
    SSL* m_ssl;
    int m_fd = -1;
    bool m_made = false;
};

struct ContextRef
{
    SSL_CTX* context;
    ~ContextRef() { SSL_CTX_free(context); }
};

// A kept TLS connection is used again only while the certificate its server
// showed passes the handshake's checks: the same chain checked for another
// name fails.
TEST_F(KeptConnectionTest, AKeptCertificateIsCheckedAgain)
{
    LoopbackServer server(LoopbackServer::Https);
    server.Answer("RegisterOnline", Online);
    ContextRef context{
        TrustStore::ClientContext(Util::FindCaBundleFile(), Util::FindCaDirectory(), "127.0.0.1")};
    ASSERT_NE(context.context, nullptr);
    RawTls tls(context.context, server.Port());
    ASSERT_TRUE(tls.Made());
    EXPECT_TRUE(TrustStore::StillTrusted(tls.Ssl()));
    ASSERT_EQ(SSL_set1_host(tls.Ssl(), "other.invalid"), 1);
    EXPECT_FALSE(TrustStore::StillTrusted(tls.Ssl()));
}

// The checks of a full handshake hold for a connection kept open and for a
// session resumed alike: once the server's certificate has expired, or its
// authority has been cut from the system's bundle (rewritten in place), the
// next exchange is refused by a full handshake, whether it would have gone
// over the kept connection or resumed the last session. An authority put back
// is trusted again at the next exchange.
TEST_F(KeptConnectionTest, AKeptConnectionOrSessionMeetsTheChecksOfAFullHandshake)
{
    enum Change
    {
        Expiry,
        AuthorityCut
    };
    struct Case
    {
        const char* name;
        Change change;
        bool keptAlive;
    };
    const Case cases[] = {
        {"the certificate expires, the connection was kept", Expiry, true},
        {"the authority is cut, the connection was kept", AuthorityCut, true},
        {"the authority is cut, the server closed the connection", AuthorityCut, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto exchange = [](const ConnectionSettings& settings)
        {
            Connection connection(settings);
            connection.registerOnline("id");
            return connection.hasError() ? connection.getLastError() : std::string();
        };
        // The two exchanges before the change need the certificate valid: a
        // machine so loaded (the thread checker on two busy cores) that they
        // took longer than it was valid for tries again with one valid for
        // twice as long.
        std::unique_ptr<LoopbackServer> tried;
        std::chrono::system_clock::time_point expiry;
        for (std::chrono::seconds validFor{2};; validFor *= 2)
        {
            ASSERT_LE(validFor.count(), 64) << "the exchanges never came before the certificate expired";
            expiry = std::chrono::system_clock::now() + validFor;
            tried = std::make_unique<LoopbackServer>(
                LoopbackServer::Https, c.change == Expiry ? ::Test::TestPki::Get().ServerValidUntil(expiry)
                                                          : ::Test::TestPki::Get().server);
            tried->Answer("RegisterOnline", Online);
            if (c.keptAlive)
                tried->KeepConnectionsAlive(std::chrono::seconds(60));
            const ConnectionSettings settings = LocalSettings(tried->Address());
            const std::string first = exchange(settings);
            const std::string second = exchange(settings);
            // The expiry counts in whole seconds.
            if (c.change != Expiry || std::chrono::system_clock::now() < expiry - std::chrono::seconds(1))
            {
                ASSERT_EQ(first, "");
                ASSERT_EQ(second, "");
                break;
            }
        }
        LoopbackServer& server = *tried;
        const ConnectionSettings settings = LocalSettings(server.Address());
        // The second went over the first one's connection, or resumed its session.
        ASSERT_EQ(server.Connections() - server.ResumedHandshakes(), 1u);
        if (c.change == Expiry)
            std::this_thread::sleep_until(expiry + std::chrono::milliseconds(100));
        else
            ASSERT_TRUE(::Test::SetTestCaTrustedInSandbox(false));
        const std::size_t resumed = server.ResumedHandshakes();
        EXPECT_THAT(exchange(settings), HasSubstr("certificate verify failed"));
        EXPECT_EQ(server.Count(), 2u);
        EXPECT_EQ(server.ResumedHandshakes(), resumed);
        if (c.change == AuthorityCut)
        {
            ASSERT_TRUE(::Test::SetTestCaTrustedInSandbox(true));
            EXPECT_EQ(exchange(settings), "");
            EXPECT_EQ(server.Count(), 3u);
            // By a full handshake: the session went with the refusal.
            EXPECT_EQ(server.ResumedHandshakes(), resumed);
        }
    }
}

// Authorities of a bundle file or a folder of hashed links that the client
// context was made with: trusted once there, and no longer when cut, removed
// or replaced in place by another authority, at the next handshake and at
// the next look at a connection kept open; trusted again once back.
TEST_F(KeptConnectionTest, TheAuthoritiesAreWhatTheFilesHoldNow)
{
    LoopbackServer server(LoopbackServer::Https, ::Test::TestPki::Get().unknownCa);
    const std::string& signer = ::Test::TestPki::Get().untrustedCaPem;
    const std::string& other = ::Test::TestPki::Get().caPem;
    std::string hashedName;
    {
        BIO* bio = BIO_new_mem_buf(signer.data(), static_cast<int>(signer.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(ca, nullptr);
        char name[32];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
        hashedName = name;
        X509_free(ca);
    }
    struct Step
    {
        const char* name;
        std::optional<std::string> content; // none: the file is removed
        bool trusted;
    };
    const Step steps[] = {
        {"not there", std::nullopt, false},
        {"added", signer, true},
        {"replaced in place by another authority", other, false},
        {"the signer back in place", other + signer, true},
        {"removed", std::nullopt, false},
        {"added again", signer, true},
    };
    for (const bool folder : {false, true})
    {
        SCOPED_TRACE(folder ? "folder" : "bundle file");
        ::Test::TempDir files;
        const std::filesystem::path bundle = files / "bundle.pem";
        const std::filesystem::path hashed = files / hashedName;
        // A context of its own, as another pair of file and folder makes one.
        ContextRef context{TrustStore::ClientContext(folder ? "" : bundle.string(),
                                                     folder ? files.Path().string() : "", "127.0.0.1")};
        ASSERT_NE(context.context, nullptr);
        std::unique_ptr<RawTls> opened;
        for (const Step& step : steps)
        {
            SCOPED_TRACE(step.name);
            const std::filesystem::path& file = folder ? hashed : bundle;
            if (step.content)
                ::Test::WriteAll(file, *step.content);
            else
                std::filesystem::remove(file);
            if (opened)
            {
                EXPECT_EQ(TrustStore::StillTrusted(opened->Ssl()), step.trusted);
            }
            auto fresh = std::make_unique<RawTls>(context.context, server.Port());
            EXPECT_EQ(fresh->Made(), step.trusted);
            if (fresh->Made())
                opened = std::move(fresh);
        }
    }
}

// ---- authorities of a test's own ---------------------------------------------

struct Key
{
    // Ed25519 signs in a fraction of the time of the usual P-256.
    explicit Key(bool quick = false)
        : key(quick ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : EVP_EC_gen("P-256"))
    {
    }
    ~Key() { EVP_PKEY_free(key); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    EVP_PKEY* key;
};

struct Certificate
{
    X509* certificate = X509_new();
    ~Certificate() { X509_free(certificate); }
};

// A common name, and an organisation when given (each up to 64 characters).
X509_NAME* NameOf(const std::string& commonName, const std::string& organisation = {})
{
    X509_NAME* name = X509_NAME_new();
    const std::pair<const char*, const std::string*> fields[] = {{"CN", &commonName}, {"O", &organisation}};
    for (const auto& [field, value] : fields)
        if (!value->empty())
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(value->c_str()), -1, -1, 0);
    return name;
}

// An authority (CA:TRUE) or a server certificate for 127.0.0.1, valid from
// `fromDays` to `toDays` from now.
void Make(Certificate& made, const std::string& subject, const std::string& issuer, EVP_PKEY* key,
          EVP_PKEY* signer, long fromDays, long toDays, bool authority,
          const std::string& issuerOrganisation = {})
{
    static long serial = 1;
    X509* const certificate = made.certificate;
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), toDays * 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* const subjectName = NameOf(subject);
    X509_NAME* const issuerName = NameOf(issuer, issuerOrganisation);
    X509_set_subject_name(certificate, subjectName);
    X509_set_issuer_name(certificate, issuerName);
    X509_NAME_free(subjectName);
    X509_NAME_free(issuerName);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE"},
        {NID_key_usage, authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
        {NID_subject_alt_name, authority ? nullptr : "IP:127.0.0.1"},
    };
    for (const auto& [nid, value] : extensions)
    {
        if (!value)
            continue;
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* const extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(certificate, signer, EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
}

// An authority renewed (its name and key kept, a new validity), where the
// sources disagree: the bundle configured still holds the old copy, a later
// source the new one, or the other way round. Every source's copies of the
// name are offered, and the verification takes the one valid now, wherever
// it is.
TEST_F(KeptConnectionTest, AnAuthorityRenewedInAnotherSourceIsTrusted)
{
    const std::string authority = "ovik renewed test CA";
    Key authorityKey, serverKey;
    Certificate old, renewed, leaf;
    Make(old, authority, authority, authorityKey.key, authorityKey.key, -60, -1, true);
    Make(renewed, authority, authority, authorityKey.key, authorityKey.key, -1, 365, true);
    Make(leaf, "127.0.0.1", authority, serverKey.key, authorityKey.key, -1, 30, false);
    LoopbackServer server(LoopbackServer::Https,
                          ::Test::TlsIdentity{::Test::ToPem(leaf.certificate), ::Test::ToPem(serverKey.key)});
    char hashedName[32];
    std::snprintf(hashedName, sizeof hashedName, "%08lx.0", X509_subject_name_hash(renewed.certificate));
    struct Case
    {
        const char* name;
        X509* inBundle;
        X509* inFolder;
        bool trusted;
    };
    const Case cases[] = {
        {"the old copy in the bundle, the renewed one in the folder", old.certificate, renewed.certificate,
         true},
        {"the renewed copy in the bundle, the old one in the folder", renewed.certificate, old.certificate,
         true},
        {"the old copy in both", old.certificate, old.certificate, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::TempDir files;
        std::filesystem::create_directory(files / "certs");
        ::Test::WriteAll(files / "bundle.pem", ::Test::ToPem(c.inBundle));
        ::Test::WriteAll(files / "certs" / hashedName, ::Test::ToPem(c.inFolder));
        ContextRef context{TrustStore::ClientContext((files / "bundle.pem").string(),
                                                     (files / "certs").string(), "127.0.0.1")};
        ASSERT_NE(context.context, nullptr);
        EXPECT_EQ(RawTls(context.context, server.Port()).Made(), c.trusted);
    }
}

// A handshake in memory between a client of the context and a server that
// shows this certificate; whether it was made.
bool HandshakeInMemory(SSL_CTX* clientContext, SSL_CTX* serverContext, X509* certificate, EVP_PKEY* key)
{
    SSL* const client = SSL_new(clientContext);
    SSL* const server = SSL_new(serverContext);
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
    SSL_set_bio(client, clientEnd, clientEnd);
    SSL_set_bio(server, serverEnd, serverEnd);
    SSL_use_certificate(server, certificate);
    SSL_use_PrivateKey(server, key);
    // The quickest key exchange: the test is about what the certificate names.
    SSL_set1_groups_list(client, "X25519");
    SSL_set1_groups_list(server, "X25519");
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool made = false;
    for (int round = 0; round < 20; ++round)
    {
        const int clientResult = SSL_do_handshake(client);
        const int serverResult = SSL_do_handshake(server);
        made = clientResult == 1 && serverResult == 1;
        if (made || (clientResult != 1 && SSL_get_error(client, clientResult) != SSL_ERROR_WANT_READ) ||
            (serverResult != 1 && SSL_get_error(server, serverResult) != SSL_ERROR_WANT_READ))
            break;
    }
    ERR_clear_error();
    SSL_free(client);
    SSL_free(server);
    return made;
}

// A server's chain names its issuers before anything of it is verified: a
// hostile server, or anyone on the way, may name a new unknown one in every
// handshake, or cycle through more names than the lookups keep, each with a
// file of its hash in the folder that holds another authority. What the
// lookups keep of the names their sources do not hold, and of the files they
// read, stays within a small bound: measured as the heap in use over 9,500
// such handshakes, where a record of every name took 7.4 MB.
TEST_F(KeptConnectionTest, UnknownIssuersNamedInEveryHandshakeLeaveTheRecordOfMissingNamesBounded)
{
    struct Case
    {
        const char* name;
        int names; // distinct issuer names, named in turn
        bool hashedFiles;
    };
    const Case cases[] = {
        {"a new name in every handshake", 10000, false},
        {"100 names in turn, each one's hashed file holding another authority", 100, true},
    };
    ContextRef server{SSL_CTX_new(TLS_server_method())};
    ASSERT_NE(server.context, nullptr);
    Key key(true);
    // Names as long as real ones are.
    const std::string organisation(60, 'o');
    const auto issuer = [](int index) { return "unknown issuer " + std::to_string(index); };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Small sources all: the system's defaults too, which OpenSSL's own
        // variables name, so that each look for a name costs little.
        ::Test::TempDir files;
        // A folder of a long name, as what is kept of a file read is its path.
        const std::filesystem::path folder = files / ("certs" + std::string(150, '-'));
        std::filesystem::create_directory(folder);
        std::filesystem::create_directory(files / "default-certs");
        ::Test::WriteAll(files / "bundle.pem", ::Test::TestPki::Get().untrustedCaPem);
        ::Test::WriteAll(files / "default.pem", ::Test::TestPki::Get().untrustedCaPem);
        for (int index = 0; c.hashedFiles && index < c.names; ++index)
        {
            X509_NAME* const name = NameOf(issuer(index), organisation);
            char hashed[32];
            std::snprintf(hashed, sizeof hashed, "%08lx.0",
                          X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
            X509_NAME_free(name);
            ::Test::WriteAll(folder / hashed, ::Test::TestPki::Get().untrustedCaPem);
        }
        struct Variable
        {
            const char* name;
            std::optional<std::string> before;
        };
        Variable variables[] = {{X509_get_default_cert_file_env(), std::nullopt},
                                {X509_get_default_cert_dir_env(), std::nullopt}};
        for (Variable& variable : variables)
            if (const char* value = std::getenv(variable.name))
                variable.before = value;
        setenv(variables[0].name, (files / "default.pem").c_str(), 1);
        setenv(variables[1].name, (files / "default-certs").c_str(), 1);
        ContextRef client{
            TrustStore::ClientContext((files / "bundle.pem").string(), folder.string(), "127.0.0.1")};
        for (const Variable& variable : variables)
            if (variable.before)
                setenv(variable.name, variable.before->c_str(), 1);
            else
                unsetenv(variable.name);
        ASSERT_NE(client.context, nullptr);
        std::size_t made = 0;
        auto handshakes = [&](int from, int to)
        {
            for (int index = from; index < to; ++index)
            {
                Certificate certificate;
                Make(certificate, "127.0.0.1", issuer(index % c.names), key.key, key.key, -1, 30, false,
                     organisation);
                made += HandshakeInMemory(client.context, server.context, certificate.certificate, key.key)
                            ? 1
                            : 0;
            }
        };
        // Small blocks and the large ones that malloc maps on their own.
        const auto inUse = []
        {
            const struct mallinfo2 heap = mallinfo2();
            return heap.uordblks + heap.hblkhd;
        };
        handshakes(0, 500);
        const std::size_t before = inUse();
        handshakes(500, 10000);
        const std::size_t after = inUse();
        EXPECT_EQ(made, 0u);
        RecordProperty(
            c.hashedFiles ? "heap_growth_kib_hashed_files" : "heap_growth_kib",
            std::to_string((static_cast<long long>(after) - static_cast<long long>(before)) / 1024));
        EXPECT_LT(after, before + 1024 * 1024)
            << "the heap in use grew by " << (after - before) / 1024 << " KiB over 9,500 handshakes";
    }
}

// A connection goes back to the full handshake that verified the server's
// certificate, whether it made it or resumed its session: it is used no
// longer than 10 minutes after that handshake, also when it was opened from
// a session resumed 9 minutes after it.
TEST_F(KeptConnectionTest, AConnectionIsUsedNoLongerThanTenMinutesAfterTheFullHandshakeItGoesBackTo)
{
    using namespace std::chrono_literals;
    TrustStore::UseClock(MovedClock);
    LoopbackServer server(LoopbackServer::Https);
    server.Answer("RegisterOnline", Online);
    server.KeepConnectionsAlive(60s);
    const ConnectionSettings settings = LocalSettings(server.Address());
    struct Step
    {
        const char* name;
        std::chrono::seconds at; // after the first, on the moved clock
        std::size_t connections;
        std::size_t resumed;
    };
    // A connection kept idle for 30 s is closed; the steps come 20 s apart.
    const Step steps[] = {
        {"a full handshake", 0s, 1, 0},
        {"9 minutes later a new connection resumes its session", 9min, 2, 1},
        {"which is kept", 9min + 20s, 2, 1},
        {"and kept", 9min + 40s, 2, 1},
        {"10 minutes after the full handshake: another one", 10min, 3, 1},
        {"which is kept in turn", 10min + 20s, 3, 1},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        MoveClockTo(step.at);
        Connection connection(settings);
        connection.registerOnline("id");
        EXPECT_FALSE(connection.hasError()) << connection.getLastError();
        EXPECT_EQ(server.Connections(), step.connections);
        EXPECT_EQ(server.ResumedHandshakes(), step.resumed);
    }
}

// A session is offered only under the context's own trust files: another
// bundle that trusts the same authority gets a full handshake of its own.
TEST_F(KeptConnectionTest, SessionsAreKeptApartByTheAuthoritiesTrusted)
{
    LoopbackServer server(LoopbackServer::Https, ::Test::TestPki::Get().unknownCa);
    ::Test::TempDir files;
    for (const char* name : {"one.pem", "two.pem"})
        ::Test::WriteAll(files / name, ::Test::TestPki::Get().untrustedCaPem);
    ContextRef one{TrustStore::ClientContext((files / "one.pem").string(), "", "127.0.0.1")};
    ContextRef two{TrustStore::ClientContext((files / "two.pem").string(), "", "127.0.0.1")};
    ASSERT_NE(one.context, nullptr);
    ASSERT_NE(two.context, nullptr);
    TrustStore::ResumeSessionsWith("127.0.0.1 " + std::to_string(server.Port()));
    for (SSL_CTX* context : {one.context, one.context, two.context, two.context, one.context})
        EXPECT_TRUE(RawTls(context, server.Port()).Made());
    TrustStore::ResumeSessionsWith("");
    // The first of each file is a full handshake.
    EXPECT_EQ(server.ResumedHandshakes(), 3u);
}
} // namespace
