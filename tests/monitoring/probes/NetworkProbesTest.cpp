#include "monitoring/probes/NetworkProbes.h"

#include "tests/monitoring/ProbeTargets.h"
#include "tests/server/LoopbackServer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <openssl/asn1.h>

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace
{
using Steady = std::chrono::steady_clock;

// ---- ports --------------------------------------------------------------------

TEST(PortProbe, AnswersOpenClosedInUseFreeAndUnresolvable)
{
    ProbeTargets::TcpListener listener;
    ProbeTargets::UdpSocket udp;
    const std::uint16_t closed = ::Test::ClosedPort();
    const std::uint16_t freeUdp = ProbeTargets::FreeUdpPort();

    EXPECT_EQ(check_tcp_port("127.0.0.1", listener.Port()), 0);
    EXPECT_EQ(check_tcp_port("", listener.Port()), 0) << "an empty host is the local computer";
    // A refused connect must never read as open.
    EXPECT_EQ(check_tcp_port("127.0.0.1", closed), -5);
    EXPECT_EQ(check_udp_port(udp.Port()), 0);
    EXPECT_EQ(check_udp_port(freeUdp), -1);
    EXPECT_EQ(check_tcp_port("no-such-host.invalid", 80), -3);
    EXPECT_STREQ(port_check_error_name(-3), "Could not resolve hostname");
}

TEST(PortProbe, RefusesPortsOutOfRangeAndHostsThatAreNoHostNames)
{
    for (const int port : {0, 65536, -1, 1 << 20})
    {
        EXPECT_EQ(check_tcp_port("127.0.0.1", port), -5) << port;
        EXPECT_EQ(check_udp_port(port), -7) << port;
    }
    EXPECT_EQ(check_tcp_port(std::string(100000, 'a'), 80), -3);
    EXPECT_EQ(check_tcp_port(std::string("local\0host", 10), 80), -3);
}

TEST(PortProbe, ConnectToAHostThatDropsSynPacketsEndsAtTheTimeOut)
{
    ProbeTargets::TcpListener blackHole(true);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto start = Steady::now();
    EXPECT_EQ(connect_with_timeout(fd, "127.0.0.1", blackHole.Port(), 300ms), -5);
    EXPECT_LT(Steady::now() - start, 30s);
    close(fd);
}

TEST(PortProbe, ErrorNames)
{
    const std::pair<int, const char*> cases[] = {
        {0, "Unknown error"},
        {-1, "Unknown error"},
        {-2, "Permission denied"},
        {-3, "Could not resolve hostname"},
        {-4, "Failed to create socket"},
        {-5, "Connect error"},
        {-6, "Error while receiving"},
        {-7, "Could not bind"},
        {-8, "Unknown error"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_STREQ(port_check_error_name(code), name) << code;
}

// ---- certificates -----------------------------------------------------------------

SslCheckOptions TrustTestCa()
{
    SslCheckOptions options;
    options.caFile = ProbeTargets::TestCaFile();
    return options;
}

ssl_check_result ProbeServer(const ::Test::TlsIdentity& identity, const std::string& host = "127.0.0.1")
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https, identity);
    return check_ssl_certificate(host, std::to_string(server.Port()), TrustTestCa());
}

TEST(CertificateProbe, ReportsDaysLeftAndIdentityErrorsByName)
{
    const ::Test::TestPki& pki = ::Test::TestPki::Get();
    struct Case
    {
        const char* name;
        const ::Test::TlsIdentity& identity;
        const char* host;
        int daysLeft;
        std::optional<std::string> verifyError;
    };
    const Case cases[] = {
        {"valid, 5 days left", pki.fiveDaysLeft, "127.0.0.1", 5, std::nullopt},
        {"valid by name", pki.server, "localhost", 364, std::nullopt},
        {"expired yesterday", pki.expired, "127.0.0.1", -1, "ERR_CERT_HAS_EXPIRED"},
        {"self-signed", pki.selfSigned, "127.0.0.1", 364, "ERR_DEPTH_ZERO_SELF_SIGNED_CERT"},
        {"unknown authority", pki.unknownCa, "127.0.0.1", 364, "ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY"},
        // Valid and trusted, but for another name: the host check catches it.
        {"wrong host", pki.wrongHost, "127.0.0.1", 364, "ERR_UNKNOWN"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ssl_check_result result = ProbeServer(c.identity, c.host);
        EXPECT_EQ(result.host, c.host);
        EXPECT_EQ(result.error, std::nullopt);
        EXPECT_EQ(result.status, "Valid") << "the handshake completes whatever the certificate";
        // The year-long ones read 365 within their first second, 364 after it.
        if (c.daysLeft == 364)
            EXPECT_THAT(result.days_left, ::testing::AnyOf(364, 365));
        else
            EXPECT_EQ(result.days_left, c.daysLeft);
        EXPECT_EQ(result.verify_error, c.verifyError);
        EXPECT_EQ(result.identity_error,
                  c.verifyError ? std::optional<std::string>("Identity not verified") : std::nullopt);
    }
}

TEST(CertificateProbe, TargetsThatSpeakNoTlsOrNeverAnswerAreProbeErrorsWithinTheDeadline)
{
    ProbeTargets::GarbageServer garbage("HTTP/1.0 400 Bad Request\r\n\r\nnot TLS at all");
    ProbeTargets::TcpListener silent;          // connects, never says a word
    ProbeTargets::TcpListener blackHole(true); // connects hang
    SslCheckOptions options = TrustTestCa();
    options.connectTimeout = 300ms;
    options.handshakeTimeout = 300ms;

    const auto start = Steady::now();
    const ssl_check_result noTls =
        check_ssl_certificate("127.0.0.1", std::to_string(garbage.Port()), options);
    const ssl_check_result mute = check_ssl_certificate("127.0.0.1", std::to_string(silent.Port()), options);
    const ssl_check_result dropped =
        check_ssl_certificate("127.0.0.1", std::to_string(blackHole.Port()), options);
    EXPECT_LT(Steady::now() - start, 30s);

    EXPECT_EQ(noTls.error, "Error establishing SSL connection");
    EXPECT_EQ(mute.error, "Error establishing SSL connection");
    EXPECT_EQ(dropped.error, "Failed connection");
    for (const ssl_check_result* result : {&noTls, &mute, &dropped})
    {
        EXPECT_EQ(result->status, std::nullopt);
        EXPECT_EQ(result->days_left, 0);
    }
}

// A stop request ends every wait of a probe, whatever its own time-out: the
// connect to a host that drops SYN packets, the handshake with a peer that
// never answers and a web request that never gets a response.
TEST(ProbeStop, AStopRequestEndsTheProbesWaits)
{
    ProbeTargets::TcpListener silent;
    ProbeTargets::TcpListener blackHole(true);
    // Set a moment after the probe has started waiting.
    std::atomic<bool> stop{false};
    const auto requested = [&] { return stop.load(); };
    const auto stopSoon = [&]
    {
        return std::thread(
            [&]
            {
                std::this_thread::sleep_for(300ms);
                stop = true;
            });
    };
    struct Case
    {
        const char* name;
        std::function<std::optional<std::string>()> probe;
        std::string error;
    };
    const Case cases[] = {
        {"certificate, connect",
         [&]
         {
             SslCheckOptions options = TrustTestCa();
             options.connectTimeout = 120s;
             options.stopRequested = requested;
             return check_ssl_certificate("127.0.0.1", std::to_string(blackHole.Port()), options).error;
         },
         "Failed connection"},
        {"certificate, handshake",
         [&]
         {
             SslCheckOptions options = TrustTestCa();
             options.handshakeTimeout = 120s;
             options.stopRequested = requested;
             return check_ssl_certificate("127.0.0.1", std::to_string(silent.Port()), options).error;
         },
         "Error establishing SSL connection"},
        {"web site",
         [&]
         {
             UrlCheckOptions options;
             options.totalTimeoutMs = 120000;
             options.stopRequested = requested;
             return check_url("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", 0, options).error_text;
         },
         "Operation was aborted by an application callback"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        stop = false;
        std::thread stopper = stopSoon();
        const auto start = Steady::now();
        const std::optional<std::string> error = c.probe();
        const auto took = Steady::now() - start;
        stopper.join();
        EXPECT_EQ(error, c.error);
        // Without the stop each would wait its two minutes.
        EXPECT_LT(took, 60s);
    }
}

TEST(CertificateProbe, RefusesBadTargetsAndMissingTrustWithoutConnecting)
{
    const ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    const std::string port = std::to_string(server.Port());
    const std::pair<std::string, std::string> refused[] = {
        {"", port},
        {"127.0.0.1;reboot", port},
        {"$(reboot)", port},
        {"-oProxyCommand=x", port},
        {std::string(5000, 'a'), port},
        {"127.0.0.1", "0"},
        {"127.0.0.1", "65536"},
        {"127.0.0.1", "-1"},
        {"127.0.0.1", "443 "},
        {"127.0.0.1", ""},
    };
    for (const auto& [host, portText] : refused)
        EXPECT_EQ(check_ssl_certificate(host, portText, TrustTestCa()).error, "Failed connection")
            << host.substr(0, 40) << ":" << portText;

    SslCheckOptions nowhere;
    nowhere.caFile = "/nonexistent/ca.pem";
    EXPECT_EQ(check_ssl_certificate("127.0.0.1", port, nowhere).error,
              "Failed load verify certificates location");
    EXPECT_EQ(server.Connections(), 0u);
}

TEST(CertificateProbe, VerifyErrorNames)
{
    const std::pair<long, const char*> cases[] = {
        {2, "ERR_UNABLE_TO_GET_ISSUER_CERT"},
        {10, "ERR_CERT_HAS_EXPIRED"},
        {18, "ERR_DEPTH_ZERO_SELF_SIGNED_CERT"},
        {24, "ERR_UNKNOWN"},
        {32, "ERR_KEYUSAGE_NO_CERTSIGN"},
        {33, "ERR_UNKNOWN"},
        {41, "ERR_INVALID_EXTENSION"},
        {50, "ERR_APPLICATION_VERIFICATION"},
        {62, "ERR_UNKNOWN"},
        {79, "ERR_INVALID_CA"},
        {0, "ERR_UNKNOWN"},
        {-1, "ERR_UNKNOWN"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_STREQ(ssl_verify_error_name(code), name) << code;
}

TEST(CertificateProbe, Asn1TimesReadAsUtc)
{
    struct Case
    {
        int type;
        const char* text;
        std::time_t expected;
    };
    const Case cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
        {V_ASN1_UTCTIME, "500101000000Z", -631152000},
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
        {V_ASN1_GENERALIZEDTIME, "20500101000000.123Z", 2524608000},
        {V_ASN1_UTCTIME, "4912312359Z", 2524607940},       // no seconds
        {V_ASN1_UTCTIME, "491231235959+0100", 2524604399}, // an hour ahead of UTC
        {V_ASN1_UTCTIME, "491231235959-0030", 2524609799},
        {V_ASN1_UTCTIME, "4912312359", 0}, // 10 characters
        {V_ASN1_UTCTIME, "491231235959X", 0},
        {V_ASN1_UTCTIME, "49123123595", 0}, // no zone
        {V_ASN1_GENERALIZEDTIME, "205001010000", 0},
        {V_ASN1_UTCTIME, "4a1231235959Z", 0},
    };
    for (const Case& c : cases)
    {
        ASN1_STRING* time = ASN1_STRING_type_new(c.type);
        ASN1_STRING_set(time, c.text, -1);
        EXPECT_EQ(asn1_time_to_time_t(time), c.expected) << c.text;
        ASN1_STRING_free(time);
    }
    EXPECT_EQ(asn1_time_to_time_t(nullptr), 0);
}

// ---- web sites -------------------------------------------------------------------

::Test::Reply Http(const std::string& statusLine, const std::string& headers = {})
{
    return ::Test::Reply::Raw("HTTP/1.1 " + statusLine + "\r\n" + headers +
                              "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
}

// Answers by path: /ok 200, /moved 301 to /ok, /missing 404, /slow 200 after 3 s,
// /to-file and /to-ftp redirect to other schemes.
void ServeSite(::Test::LoopbackServer& server)
{
    server.SetFallback(
        [](const ::Test::RecordedRequest& request)
        {
            if (request.target == "/ok")
                return Http("200 OK");
            if (request.target == "/moved")
                return Http("301 Moved Permanently", "Location: /ok\r\n");
            if (request.target == "/slow")
                return Http("200 OK").After(3s);
            if (request.target == "/to-file")
                return Http("302 Found", "Location: file:///etc/passwd\r\n");
            if (request.target == "/to-ftp")
                return Http("302 Found", "Location: ftp://127.0.0.1/\r\n");
            return Http("404 Not Found");
        });
}

UrlCheckOptions ShortTimeouts()
{
    UrlCheckOptions options;
    options.totalTimeoutMs = 1000;
    return options;
}

TEST(WebProbe, ReportsStatusTextsRedirectsAndTimeOuts)
{
    ::Test::LoopbackServer server;
    ServeSite(server);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

    const url_check_result ok = check_url(base + "/ok", 0, ShortTimeouts());
    EXPECT_EQ(ok.url, base + "/ok");
    EXPECT_EQ(ok.response_code, 200);
    EXPECT_EQ(ok.status_text, "Success (200 OK)");
    EXPECT_EQ(ok.error_text, std::nullopt);
    EXPECT_GT(ok.elapsed_ms, 0);

    const url_check_result moved = check_url(base + "/moved", 0, ShortTimeouts());
    EXPECT_EQ(moved.response_code, 200);
    EXPECT_EQ(moved.status_text, "Success (200 OK)");

    const url_check_result missing = check_url(base + "/missing", 1, ShortTimeouts());
    EXPECT_EQ(missing.response_code, 404);
    EXPECT_EQ(missing.status_text, "Client Error (404 Not Found)");
    EXPECT_EQ(missing.use_head, 1);

    const url_check_result slow = check_url(base + "/slow", 0, ShortTimeouts());
    EXPECT_EQ(slow.response_code, 0);
    EXPECT_EQ(slow.status_text, "Timeout was reached");
    EXPECT_EQ(slow.error_text, "Timeout was reached");
    EXPECT_EQ(slow.elapsed_ms, 0);

    const auto get = server.Requests();
    ASSERT_GE(get.size(), 4u);
    EXPECT_EQ(get[0].method, "GET");
    EXPECT_EQ(get[0].Header("User-Agent"), "Vantrel");
    const auto head =
        std::find_if(get.begin(), get.end(), [](const auto& r) { return r.target == "/missing"; });
    ASSERT_NE(head, get.end());
    EXPECT_EQ(head->method, "HEAD");
}

// Availability only: a site whose certificate is untrusted, self-signed or for
// another name is up; the certificate watcher reports the certificate.
TEST(WebProbe, CountsHttpsSitesUpWhateverTheirCertificate)
{
    const ::Test::TestPki& pki = ::Test::TestPki::Get();
    ::Test::LoopbackServer trusted(::Test::LoopbackServer::Https, pki.server);
    ::Test::LoopbackServer unknown(::Test::LoopbackServer::Https, pki.unknownCa);
    ::Test::LoopbackServer otherName(::Test::LoopbackServer::Https, pki.wrongHost);
    ::Test::LoopbackServer selfSigned(::Test::LoopbackServer::Https, pki.selfSigned);
    for (::Test::LoopbackServer* server : {&trusted, &unknown, &otherName, &selfSigned})
    {
        ServeSite(*server);
        const url_check_result result =
            check_url("https://127.0.0.1:" + std::to_string(server->Port()) + "/ok", 0, ShortTimeouts());
        EXPECT_EQ(result.response_code, 200);
        EXPECT_FALSE(result.error_text) << result.error_text.value_or("");
        EXPECT_EQ(server->Count(), 1u);
    }
}

TEST(WebProbe, AllowsOnlyHttpAndHttpsRedirectsIncluded)
{
    ::Test::LoopbackServer server;
    ServeSite(server);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    for (const std::string& url :
         {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/"),
          std::string("gopher://127.0.0.1/"), std::string("dict://127.0.0.1/"), std::string(""),
          std::string("127.0.0.1/ok"), "http://" + std::string(20000, 'a')})
    {
        const url_check_result result = check_url(url, 0, ShortTimeouts());
        EXPECT_EQ(result.response_code, 0) << url.substr(0, 40);
        EXPECT_EQ(result.status_text, "Unsupported protocol") << url.substr(0, 40);
    }
    for (const char* path : {"/to-file", "/to-ftp"})
    {
        const url_check_result result = check_url(base + path, 0, ShortTimeouts());
        EXPECT_EQ(result.response_code, 0) << path;
        EXPECT_TRUE(result.error_text) << path;
    }
}

TEST(WebProbe, StatusTexts)
{
    const std::pair<int, const char*> cases[] = {
        {404, "Client Error (404 Not Found)"},
        {200, "Success (200 OK)"},
        {102, "Informational (102 Processing )"},
        {454, "Client Error (454  Session Not Found)"},
        {502, "Server Error (502 502 Bad Gateway)"},
        {599, "Server Error (599 Network connect timeout error)"},
        {299, ""},
        {0, ""},
        {-404, ""},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(http_status_text(code), text) << code;
}
} // namespace
