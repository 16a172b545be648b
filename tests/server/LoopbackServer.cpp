#include "tests/server/LoopbackServer.h"

#include "tests/support/Sandbox.h"
#include "util/FileDownloader.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <zlib.h>

namespace Test
{
std::string ToPem(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string ToPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

namespace
{
constexpr std::size_t MaxHeaderBytes = 64 * 1024;
constexpr std::size_t MaxBodyBytes = 64 * 1024 * 1024;
// Generous: an instrumented client beside other tests on one or two cores can
// take more than ten seconds for its side of the TLS handshake, and a server
// that gave up then would fail a test over a slow machine. Stopping the server
// shuts the sockets down, so it never waits this long.
constexpr int IoTimeoutSeconds = 60;

// ---- certificates ----------------------------------------------------------

struct Key
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ~Key() { EVP_PKEY_free(key); }
};

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension)
        throw std::runtime_error("bad certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for key, signed by issuerKey (self-signed when issuer is null).
X509* MakeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                      const char* altNames, long notBeforeDays, long notAfterDays)
{
    static long serial = 1;
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), notAfterDays * 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : certificate;
    if (!altNames)
    {
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
    }
    else
    {
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(certificate, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        AddExtension(certificate, signer, NID_subject_alt_name, altNames);
        AddExtension(certificate, signer, NID_authority_key_identifier, "keyid");
    }
    X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256());
    return certificate;
}

TestPki BuildPki()
{
    TestPki pki;
    Key caKey, otherCaKey;
    X509* ca = MakeCertificate(caKey.key, "ovik test CA", nullptr, nullptr, nullptr, -1, 3650);
    X509* otherCa = MakeCertificate(otherCaKey.key, "ovik untrusted CA", nullptr, nullptr, nullptr, -1, 3650);
    pki.caPem = ToPem(ca);
    pki.caKeyPem = ToPem(caKey.key);
    pki.untrustedCaPem = ToPem(otherCa);
    const char* loopback = "DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1";
    auto identity =
        [&](const char* cn, X509* issuer, EVP_PKEY* issuerKey, const char* names, long from, long to)
    {
        Key key;
        X509* certificate = MakeCertificate(key.key, cn, issuer, issuerKey, names, from, to);
        TlsIdentity result{ToPem(certificate), ToPem(key.key)};
        X509_free(certificate);
        return result;
    };
    pki.server = identity("127.0.0.1", ca, caKey.key, loopback, -1, 365);
    pki.wrongHost = identity("other.invalid", ca, caKey.key, "DNS:other.invalid", -1, 365);
    pki.expired = identity("127.0.0.1", ca, caKey.key, loopback, -30, -1);
    pki.unknownCa = identity("127.0.0.1", otherCa, otherCaKey.key, loopback, -1, 365);
    {
        // An hour past the fifth day, so that "days left" reads 5 for an hour.
        Key key;
        X509* certificate = MakeCertificate(key.key, "127.0.0.1", ca, caKey.key, loopback, -1, 5);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 5 * 86400 + 3600);
        X509_sign(certificate, caKey.key, EVP_sha256());
        pki.fiveDaysLeft = TlsIdentity{ToPem(certificate), ToPem(key.key)};
        X509_free(certificate);
    }
    pki.selfSigned = identity("127.0.0.1", nullptr, nullptr, nullptr, -1, 365);
    // The address only in its address form, as a certificate for an IP literal has it.
    pki.ipv6 = identity("ovik test server", ca, caKey.key, "IP:::1", -1, 365);
    X509_free(ca);
    X509_free(otherCa);
    return pki;
}

SSL_CTX* ServerContext(const TlsIdentity& identity)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Quick key exchanges, whatever the system's OpenSSL settings prefer.
    // Where its openssl.cnf puts P-384 or P-521 first, both sides computed
    // that exchange with OpenSSL's generic arithmetic on every connection:
    // most of the processor time of a case of many connections (ten thousand
    // commands' uploads: 30 CPU-s, 14 with these). A client that offers
    // another group first is asked for one of these, as a real server that
    // prefers them asks; the cases are about what the agent sends and whom
    // it trusts, not about the group.
    const bool groups = SSL_CTX_set1_groups_list(ctx, "X25519:P-256") == 1;
    BIO* certBio =
        BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
    X509* certificate = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool ok = groups && certificate && key && SSL_CTX_use_certificate(ctx, certificate) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok)
    {
        SSL_CTX_free(ctx);
        throw std::runtime_error("LoopbackServer: unusable TLS identity");
    }
    return ctx;
}

// ---- sockets ---------------------------------------------------------------

// A socket address of a numeric IPv4 or IPv6 address and a port.
socklen_t SocketAddress(const std::string& ip, std::uint16_t port, sockaddr_storage& address)
{
    address = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof *v6;
    }
    throw std::runtime_error("LoopbackServer: not an address: " + ip);
}

std::uint16_t PortOf(const sockaddr_storage& address)
{
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// A listening socket on the address and port (0: any free one); `bound`
// gets the address it listens on.
int Listen(const std::string& ip, std::uint16_t port, sockaddr_storage& bound, int backlog = 128)
{
    socklen_t length = SocketAddress(ip, port, bound);
    const int fd = socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("LoopbackServer: socket failed");
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bound.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr* const at = reinterpret_cast<sockaddr*>(&bound);
    if (bind(fd, at, length) != 0 || listen(fd, backlog) != 0 || getsockname(fd, at, &length) != 0)
    {
        const std::string error = std::strerror(errno);
        close(fd);
        throw std::runtime_error("LoopbackServer: cannot listen on " + ip + " port " + std::to_string(port) +
                                 ": " + error);
    }
    return fd;
}

int Listen(const std::string& ip, std::uint16_t port, std::uint16_t& boundPort)
{
    sockaddr_storage bound{};
    const int fd = Listen(ip, port, bound);
    boundPort = PortOf(bound);
    return fd;
}

const char* FamilyAddress(LoopbackServer::Family family)
{
    switch (family)
    {
    case LoopbackServer::Ipv6:
        return "::1";
    case LoopbackServer::Ipv4Alias:
        return "127.0.0.2";
    case LoopbackServer::Ipv4Far:
        return "127.0.0.9";
    case LoopbackServer::Ipv4:
        break;
    }
    return "127.0.0.1";
}

// Waits for a connection or the wake pipe; -1 when stopping.
int AcceptOrStop(int listener, int wake)
{
    for (;;)
    {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[1].revents)
            return -1;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
        {
            timeval timeout{IoTimeoutSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            return fd;
        }
        if (errno != EINTR && errno != ECONNABORTED)
            return -1;
    }
}

// A plain or TLS byte stream over one accepted socket.
class Stream
{
  public:
    Stream(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    ~Stream()
    {
        if (m_ssl)
        {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }
    long Read(char* buffer, std::size_t size)
    {
        if (m_ssl)
        {
            const int n = SSL_read(m_ssl, buffer, static_cast<int>(size));
            return n > 0 ? n : -1;
        }
        const ssize_t n = recv(m_fd, buffer, size, 0);
        return n > 0 ? n : -1;
    }
    bool Write(const char* data, std::size_t size)
    {
        while (size > 0)
        {
            const long n =
                m_ssl ? SSL_write(m_ssl, data, static_cast<int>(size)) : send(m_fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int m_fd;
    SSL* m_ssl;
};

std::string Trim(const std::string& text)
{
    const std::size_t start = text.find_first_not_of(" \t");
    const std::size_t end = text.find_last_not_of(" \t\r");
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

// Reads one request (request line, headers, Content-Length or chunked body).
std::optional<RecordedRequest> ReadRequest(Stream& stream)
{
    std::string data;
    char buffer[16384];
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
    {
        if (data.size() > MaxHeaderBytes)
            return std::nullopt;
        const long n = stream.Read(buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    std::size_t lineEnd = data.find("\r\n");
    const std::string requestLine = data.substr(0, lineEnd);
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 = requestLine.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos)
        return std::nullopt;
    request.method = requestLine.substr(0, space1);
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    std::size_t pos = lineEnd + 2;
    while (pos < headerEnd)
    {
        lineEnd = data.find("\r\n", pos);
        const std::string line = data.substr(pos, lineEnd - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        pos = lineEnd + 2;
    }
    std::string rest = data.substr(headerEnd + 4);
    auto more = [&]
    {
        const long n = stream.Read(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        rest.append(buffer, static_cast<std::size_t>(n));
        return rest.size() <= MaxBodyBytes;
    };
    const auto encoding = request.Header("Transfer-Encoding");
    if (encoding && strcasecmp(encoding->c_str(), "chunked") == 0)
    {
        for (;;)
        {
            std::size_t sizeEnd;
            while ((sizeEnd = rest.find("\r\n")) == std::string::npos)
                if (!more())
                    return std::nullopt;
            const std::size_t size = std::strtoul(rest.c_str(), nullptr, 16);
            while (rest.size() < sizeEnd + 2 + size + 2)
                if (!more())
                    return std::nullopt;
            request.body.append(rest, sizeEnd + 2, size);
            rest.erase(0, sizeEnd + 2 + size + 2);
            if (size == 0)
                break;
        }
    }
    else if (const auto length = request.Header("Content-Length"))
    {
        const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
        if (size > MaxBodyBytes)
            return std::nullopt;
        while (rest.size() < size)
            if (!more())
                return std::nullopt;
        request.body = rest.substr(0, size);
    }
    if (const auto action = request.Header("SOAPAction"))
    {
        std::string value = *action;
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        const std::size_t slash = value.find_last_of('/');
        request.operation = slash == std::string::npos ? value : value.substr(slash + 1);
    }
    if (request.operation.empty())
    {
        const std::size_t body = request.body.find(":Body");
        const std::size_t open = body == std::string::npos ? std::string::npos : request.body.find('<', body);
        if (open != std::string::npos)
        {
            const std::size_t end = request.body.find_first_of(" />", open);
            std::string name = request.body.substr(open + 1, end - open - 1);
            request.operation = name.substr(name.find(':') + 1);
        }
    }
    return request;
}

void Wake(int fd)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
}

std::string Base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string ReasonOf(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

std::string HttpAnswer(int status, const std::string& contentType, const std::string& body,
                       const std::string& extraHeaders = {})
{
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
           "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
}
// Writes the reply as scripted; stops early when the peer goes or `waitStop`
// (which waits up to the given time) says the server is stopping.
void SendReply(Stream& stream, const Reply& reply, bool twoParts,
               const std::function<bool(std::chrono::milliseconds)>& waitStop)
{
    const std::size_t count =
        reply.cutAfter ? std::min(*reply.cutAfter, reply.bytes.size()) : reply.bytes.size();
    const std::size_t headerEnd = reply.bytes.find("\r\n\r\n");
    if (reply.drip.count() == 0 && twoParts && headerEnd != std::string::npos && headerEnd + 4 < count)
    {
        if (!stream.Write(reply.bytes.data(), headerEnd + 4) ||
            !stream.Write(reply.bytes.data() + headerEnd + 4, count - headerEnd - 4))
            return;
    }
    else if (reply.drip.count() == 0)
    {
        if (!stream.Write(reply.bytes.data(), count))
            return;
    }
    else
        for (std::size_t at = 0; at < count; ++at)
        {
            if (!stream.Write(reply.bytes.data() + at, 1))
                return;
            if (waitStop(reply.drip))
                return;
        }
    while (!reply.endless.empty())
    {
        if (waitStop(std::chrono::milliseconds(0)))
            return;
        if (!stream.Write(reply.endless.data(), reply.endless.size()))
            return;
    }
}

} // namespace

// ---- public helpers --------------------------------------------------------

const TestPki& TestPki::Get()
{
    static const TestPki pki = BuildPki();
    return pki;
}

TlsIdentity TestPki::ServerValidUntil(std::chrono::system_clock::time_point end) const
{
    auto read = [](const std::string& pem, auto parse)
    {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        auto* parsed = parse(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!parsed)
            throw std::runtime_error("TestPki: unreadable CA");
        return parsed;
    };
    X509* ca = read(caPem, PEM_read_bio_X509);
    EVP_PKEY* caKey = read(caKeyPem, PEM_read_bio_PrivateKey);
    Key key;
    X509* certificate =
        MakeCertificate(key.key, "127.0.0.1", ca, caKey, "DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1", -1, 1);
    std::time_t at = std::chrono::system_clock::to_time_t(end);
    X509_time_adj_ex(X509_getm_notAfter(certificate), 0, 0, &at);
    X509_sign(certificate, caKey, EVP_sha256());
    TlsIdentity identity{ToPem(certificate), ToPem(key.key)};
    X509_free(certificate);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return identity;
}

bool TrustTestCaInSandbox()
{
    if (!InSandbox())
        return false;
    const std::string& bundle = Util::FindCaBundleFile();
    if (bundle.empty())
        return false;
    static std::once_flag once;
    static bool added = false;
    std::call_once(once,
                   [&]
                   {
                       std::ofstream out(bundle, std::ios::app);
                       out << "\n" << TestPki::Get().caPem;
                       added = static_cast<bool>(out);
                   });
    return added;
}

bool SetTestCaTrustedInSandbox(bool trusted)
{
    return SetAuthorityTrustedInSandbox(TestPki::Get().caPem, trusted);
}

bool SetAuthorityTrustedInSandbox(const std::string& ca, bool trusted)
{
    if (!InSandbox())
        return false;
    const std::string& bundle = Util::FindCaBundleFile();
    std::string text = ReadAll(bundle);
    const std::size_t at = text.find(ca);
    if (trusted)
    {
        if (at == std::string::npos)
            text += "\n" + ca;
    }
    else
    {
        if (at == std::string::npos)
            return false;
        text.erase(at, ca.size());
    }
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

std::uint16_t ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

const std::string& ServiceNamespace()
{
    static const std::string ns = OVIK_TEST_SOAP_NAMESPACE;
    return ns;
}

std::optional<std::string> RecordedRequest::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::Headers(const std::string& name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            values.push_back(value);
    return values;
}

Reply Reply::Soap(const std::string& bodyContent)
{
    const std::string envelope = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                 "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                 " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                                 " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
                                 bodyContent + "</soap:Body></soap:Envelope>";
    return Raw(HttpAnswer(200, "text/xml; charset=utf-8", envelope));
}

std::string Reply::Element(const std::string& operation, const std::string& content)
{
    return "<ns1:" + operation + "Response xmlns:ns1=\"" + ServiceNamespace() + "\">" + content +
           "</ns1:" + operation + "Response>";
}

Reply Reply::Fault(const std::string& faultCode, const std::string& faultString)
{
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<soap:Fault><faultcode>" +
        faultCode + "</faultcode><faultstring>" + faultString +
        "</faultstring></soap:Fault></soap:Body></soap:Envelope>";
    return Raw(HttpAnswer(500, "text/xml; charset=utf-8", envelope));
}

Reply Reply::HttpError(int status, const std::string& reason)
{
    return Raw(HttpAnswer(status, "text/plain", reason));
}

Reply Reply::Raw(std::string bytes)
{
    Reply reply;
    reply.bytes = std::move(bytes);
    return reply;
}

Reply& Reply::Encoded(const std::string& encoding, std::size_t chunkSize, bool rawDeflate)
{
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        throw std::invalid_argument("an answer without a head cannot be encoded");
    std::string head = bytes.substr(0, headEnd + 2);
    const std::string body = bytes.substr(headEnd + 4);
    bytes.clear();
    bytes.shrink_to_fit();

    // Window bits 15 make the zlib format of "deflate", 31 the gzip format,
    // -15 a bare deflate stream.
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED,
                     rawDeflate           ? -15
                     : encoding == "gzip" ? 31
                                          : 15,
                     8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string compressed(deflateBound(&stream, body.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    const int result = deflate(&stream, Z_FINISH);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");

    const std::size_t length = head.find("\r\nContent-Length: ");
    if (length != std::string::npos)
        head.erase(length, head.find("\r\n", length + 2) - length);
    head += "Content-Encoding: " + encoding + "\r\n";
    if (chunkSize == 0)
    {
        bytes = head + "Content-Length: " + std::to_string(compressed.size()) + "\r\n\r\n" + compressed;
        return *this;
    }
    bytes = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < compressed.size(); at += chunkSize)
    {
        const std::size_t size = std::min(chunkSize, compressed.size() - at);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        bytes += line;
        bytes.append(compressed, at, size);
        bytes += "\r\n";
    }
    bytes += "0\r\n\r\n";
    return *this;
}

Reply Reply::Close()
{
    Reply reply;
    reply.closeWithoutAnswer = true;
    return reply;
}

namespace
{
// Starts the thread of a connection, which is open until the thread closes
// it. On a machine out of threads (seen once, with four heavy cases at once)
// the connection is closed unanswered, which the agent must take as any
// failed exchange, and the test goes on.
template <typename Server>
void StartWorker(Server* server, void (Server::*handle)(int), std::vector<std::thread>& workers,
                 std::vector<int>& open, int fd)
{
    try
    {
        workers.emplace_back(handle, server, fd);
        open.push_back(fd);
    }
    catch (const std::system_error& error)
    {
        close(fd);
        std::fprintf(stderr, "Loopback server: no thread for a connection (%s) with %zu open; closed it\n",
                     error.what(), open.size());
    }
}
} // namespace

// ---- LoopbackServer --------------------------------------------------------

LoopbackServer::LoopbackServer(Scheme scheme, TlsIdentity identity, std::uint16_t port, Family family)
    : m_scheme(scheme), m_family(family), m_fallback(&LoopbackServer::EmptyResponse)
{
    // A TLS answer to a client that has gone (an agent a test killed) is a
    // write to a closed socket: without this the whole test program dies.
    std::signal(SIGPIPE, SIG_IGN);
    if (scheme == Https)
        m_tls = ServerContext(identity.certificatePem.empty() ? TestPki::Get().server : identity);
    m_listener = Listen(FamilyAddress(family), port, m_port);
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("LoopbackServer: pipe failed");
    m_acceptor = std::thread(&LoopbackServer::Serve, this);
}

LoopbackServer::~LoopbackServer()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (int fd : m_open)
            shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    Wake(m_wake[1]);
    m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (std::thread& worker : workers)
        worker.join();
    close(m_listener);
    close(m_wake[0]);
    close(m_wake[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
}

std::string LoopbackServer::Address() const
{
    const std::string ip = FamilyAddress(m_family);
    return (m_family == Ipv6 ? "[" + ip + "]:" : ip + ":") + std::to_string(m_port);
}

std::string LoopbackServer::Url() const
{
    return std::string(m_scheme == Https ? "https" : "http") + "://" + Address() + "/Tessaline.asmx";
}

void LoopbackServer::Answer(const std::string& operation, Reply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[operation] = std::move(reply);
}

void LoopbackServer::AnswerOnce(const std::string& operation, Reply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_once[operation].push_back(std::move(reply));
}

void LoopbackServer::SetFallback(std::function<Reply(const RecordedRequest&)> fallback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fallback = std::move(fallback);
}

std::vector<RecordedRequest> LoopbackServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> LoopbackServer::Requests(const std::string& operation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : m_requests)
        if (request.operation == operation)
            matching.push_back(request);
    return matching;
}

std::size_t LoopbackServer::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

std::size_t LoopbackServer::Count(const std::string& operation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                  [&](const RecordedRequest& r)
                                                  { return r.operation == operation; }));
}

void LoopbackServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

std::size_t LoopbackServer::Connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

std::size_t LoopbackServer::OpenConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open.size();
}

std::vector<std::string> LoopbackServer::HandshakeNames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handshakeNames;
}

void LoopbackServer::UseIdentity(const TlsIdentity& identity)
{
    SSL_CTX* const fresh = ServerContext(identity);
    SSL_CTX* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = static_cast<SSL_CTX*>(m_tls);
        m_tls = fresh;
    }
    // The connections made with it hold their own reference.
    SSL_CTX_free(old);
}

void LoopbackServer::CloseConnections()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_open)
        shutdown(fd, SHUT_RDWR);
}

std::size_t LoopbackServer::ResumedHandshakes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resumed;
}

bool LoopbackServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

Reply LoopbackServer::EmptyResponse(const RecordedRequest& request)
{
    if (request.operation.empty())
        return Reply::HttpError(404, "no such operation");
    return Reply::Soap(Reply::Element(request.operation));
}

void LoopbackServer::Record(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
    m_requests.back().received = std::chrono::steady_clock::now();
    m_changed.notify_all();
}

Reply LoopbackServer::Choose(const RecordedRequest& request)
{
    Record(request);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto once = m_once.find(request.operation);
    if (once != m_once.end() && !once->second.empty())
    {
        Reply reply = std::move(once->second.front());
        once->second.pop_front();
        return reply;
    }
    const auto answer = m_answers.find(request.operation);
    if (answer != m_answers.end())
        return answer->second;
    return m_fallback(request);
}

void LoopbackServer::Serve()
{
    for (;;)
    {
        const int fd = AcceptOrStop(m_listener, m_wake[0]);
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
        {
            close(fd);
            return;
        }
        ++m_connections;
        m_connectionNumbers[fd] = m_connections;
        // Finished workers are joined here, so that a long run (the benchmarks,
        // the standalone server) does not keep a stack per past connection.
        for (const std::thread::id id : m_finished)
        {
            const auto worker = std::find_if(m_workers.begin(), m_workers.end(),
                                             [id](const std::thread& t) { return t.get_id() == id; });
            if (worker != m_workers.end())
            {
                worker->join();
                m_workers.erase(worker);
            }
        }
        m_finished.clear();
        StartWorker(this, &LoopbackServer::Handle, m_workers, m_open, fd);
    }
}

void LoopbackServer::StallHandshakes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stallHandshakes = true;
}

void LoopbackServer::KeepConnectionsAlive(std::chrono::milliseconds idle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepAliveIdle = idle;
}

void LoopbackServer::CloseEverySecondRequest()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeEverySecond = true;
}

void LoopbackServer::WriteAnswersInTwoParts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_twoParts = true;
}

namespace
{
// The reply's bytes with "Connection: keep-alive" for its "Connection: close",
// when it is an answer that may leave the connection open; empty otherwise.
std::string KeptAliveAnswer(const RecordedRequest& request, const Reply& reply)
{
    const auto asked = request.Header("Connection");
    if (!asked || strcasecmp(asked->c_str(), "keep-alive") != 0 || reply.closeWithoutAnswer ||
        reply.cutAfter || !reply.endless.empty())
        return {};
    const std::size_t headerEnd = reply.bytes.find("\r\n\r\n");
    const std::string close = "\r\nConnection: close\r\n";
    const std::size_t at = reply.bytes.find(close);
    if (headerEnd == std::string::npos || at == std::string::npos || at > headerEnd ||
        reply.bytes.find("\r\nContent-Length:") > headerEnd)
        return {};
    return reply.bytes.substr(0, at) + "\r\nConnection: keep-alive\r\n" +
           reply.bytes.substr(at + close.size());
}

// Waits until the next request's first bytes are there; false when the
// connection stayed idle for `idle`, or ended.
bool NextRequestArrives(int fd, SSL* ssl, std::chrono::milliseconds idle)
{
    if (ssl && SSL_pending(ssl) > 0)
        return true;
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, static_cast<int>(idle.count())) > 0;
}
} // namespace

void LoopbackServer::Handle(int fd)
{
    bool stalled = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stallHandshakes)
        {
            m_changed.wait(lock, [this] { return m_stopping; });
            stalled = true;
        }
    }
    SSL* ssl = nullptr;
    bool handshakeOk = !stalled;
    if (m_scheme == Https && !stalled)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ssl = SSL_new(static_cast<SSL_CTX*>(m_tls));
        }
        SSL_set_fd(ssl, fd);
        handshakeOk = SSL_accept(ssl) == 1;
        ERR_clear_error();
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handshakeNames.emplace_back(name ? name : "");
        m_resumed += handshakeOk && SSL_session_reused(ssl) == 1 ? 1 : 0;
    }
    std::size_t number = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_connectionNumbers.find(fd);
        if (found != m_connectionNumbers.end())
        {
            number = found->second;
            m_connectionNumbers.erase(found);
        }
    }
    {
        Stream stream(fd, handshakeOk ? ssl : nullptr);
        if (!handshakeOk)
            SSL_free(ssl);
        for (std::size_t served = 0; handshakeOk; ++served)
        {
            std::chrono::milliseconds idle{0};
            bool closeThis = false, twoParts = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                idle = m_keepAliveIdle;
                closeThis = m_closeEverySecond && served % 2 == 1;
                twoParts = m_twoParts;
            }
            if (served > 0 && !NextRequestArrives(fd, ssl, idle))
                break;
            auto request = ReadRequest(stream);
            if (!request)
                break;
            request->connection = number;
            Reply reply = closeThis ? (Record(*request), Reply::Close()) : Choose(*request);
            std::string keptAlive = idle.count() > 0 ? KeptAliveAnswer(*request, reply) : std::string();
            const bool keepOpen = !keptAlive.empty();
            if (keepOpen)
                reply.bytes = std::move(keptAlive);
            bool stopped = false;
            if (reply.delay.count() > 0)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                stopped = m_changed.wait_for(lock, reply.delay, [this] { return m_stopping; });
            }
            if (!stopped && !reply.closeWithoutAnswer)
                SendReply(stream, reply, twoParts,
                          [this](std::chrono::milliseconds wait)
                          {
                              std::unique_lock<std::mutex> lock(m_mutex);
                              return m_changed.wait_for(lock, wait, [this] { return m_stopping; });
                          });
            if (stopped || !keepOpen)
                break;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
    close(fd);
    m_finished.push_back(std::this_thread::get_id());
}

// ---- UnansweredListener ----------------------------------------------------

UnansweredListener::UnansweredListener(const std::string& ip, std::uint16_t port) : m_ip(ip)
{
    sockaddr_storage address{};
    // A backlog of 0 holds one finished connection: the filler's.
    m_listener = Listen(ip, port, address, 0);
    m_port = PortOf(address);
    m_filler = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (m_filler < 0 || connect(m_filler, reinterpret_cast<sockaddr*>(&address), length) != 0)
        throw std::runtime_error(std::string("UnansweredListener: cannot fill: ") + std::strerror(errno));
}

UnansweredListener::~UnansweredListener()
{
    close(m_filler);
    close(m_listener);
}

std::string UnansweredListener::Address() const
{
    return (m_ip.find(':') != std::string::npos ? "[" + m_ip + "]" : m_ip) + ":" + std::to_string(m_port);
}

std::size_t UnansweredListener::WaitingConnects(pid_t from) const
{
    // The socket inodes of the process's descriptors.
    std::vector<std::string> owned;
    if (from > 0)
    {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(from) + "/fd", error))
        {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
            if (!linkError && target.rfind("socket:[", 0) == 0 && target.back() == ']')
                owned.push_back(target.substr(8, target.size() - 9));
        }
    }
    std::size_t count = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the heading
        while (std::getline(table, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const std::size_t colon = remote.find(':');
            constexpr const char* SynSent = "02";
            if (state == SynSent && colon != std::string::npos &&
                std::stoul(remote.substr(colon + 1), nullptr, 16) == m_port &&
                (from <= 0 || std::find(owned.begin(), owned.end(), inode) != owned.end()))
                ++count;
        }
    }
    return count;
}

// ---- SilentListener ---------------------------------------------------------

SilentListener::SilentListener(const std::string& ip, std::uint16_t port)
{
    sockaddr_storage address{};
    m_listener = Listen(ip, port, address, SOMAXCONN);
    m_port = PortOf(address);
}

SilentListener::~SilentListener()
{
    close(m_listener);
}

// ---- ServerWithPortFreeBeside ----------------------------------------------

std::unique_ptr<LoopbackServer>
ServerWithPortFreeBeside(const std::function<std::unique_ptr<LoopbackServer>()>& make,
                         const std::function<void(std::uint16_t)>& claim)
{
    for (int attempt = 1;; ++attempt)
    {
        std::unique_ptr<LoopbackServer> server = make();
        try
        {
            claim(server->Port());
            return server;
        }
        catch (const std::runtime_error&)
        {
            if (attempt == 20)
                throw;
        }
    }
}

// ---- ConnectProxy ----------------------------------------------------------

ConnectProxy::ConnectProxy()
{
    m_listener = Listen("127.0.0.1", 0, m_port);
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("ConnectProxy: pipe failed");
    m_acceptor = std::thread(&ConnectProxy::Serve, this);
}

ConnectProxy::~ConnectProxy()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (int fd : m_open)
            shutdown(fd, SHUT_RDWR);
    }
    Wake(m_wake[1]);
    m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (std::thread& worker : workers)
        worker.join();
    close(m_listener);
    close(m_wake[0]);
    close(m_wake[1]);
}

void ConnectProxy::RequireCredentials(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expectedAuthorization = "Basic " + Base64(user + ":" + password);
}

std::vector<RecordedRequest> ConnectProxy::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void ConnectProxy::Serve()
{
    for (;;)
    {
        const int fd = AcceptOrStop(m_listener, m_wake[0]);
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
        {
            close(fd);
            return;
        }
        StartWorker(this, &ConnectProxy::Handle, m_workers, m_open, fd);
    }
}

void ConnectProxy::Handle(int fd)
{
    Stream client(fd, nullptr);
    int upstream = -1;
    if (auto request = ReadRequest(client))
    {
        std::optional<std::string> expected;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(*request);
            expected = m_expectedAuthorization;
        }
        const auto given = request->Header("Proxy-Authorization");
        const std::size_t colon = request->target.rfind(':');
        const std::string host = request->target.substr(0, colon);
        if (request->method != "CONNECT" || colon == std::string::npos || host != "127.0.0.1")
        {
            const std::string answer = HttpAnswer(405, "text/plain", "CONNECT to 127.0.0.1 only");
            client.Write(answer.data(), answer.size());
        }
        else if (expected && (!given || *given != *expected))
        {
            const std::string answer = HttpAnswer(407, "text/plain", "credentials needed",
                                                  "Proxy-Authenticate: Basic realm=\"test\"\r\n");
            client.Write(answer.data(), answer.size());
        }
        else
        {
            upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port =
                htons(static_cast<std::uint16_t>(std::stoi(request->target.substr(colon + 1))));
            if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            {
                const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
                client.Write(established.data(), established.size());
                char buffer[16384];
                for (bool open = true; open;)
                {
                    pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
                    if (poll(fds, 2, IoTimeoutSeconds * 1000) <= 0)
                        break;
                    for (int i = 0; i < 2 && open; ++i)
                    {
                        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                            continue;
                        const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                        open = n > 0 &&
                               send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                    }
                }
            }
        }
    }
    if (upstream >= 0)
        close(upstream);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
    close(fd);
}
} // namespace Test
