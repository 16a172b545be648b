#include "monitoring/probes/NetworkProbes.h"

#include "soap/client/TrustStore.h"
#include "util/CurlLibrary.h"
#include "util/FileDownloader.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <type_traits>
#include <unistd.h>

namespace
{
// Longer texts are no host name (RFC 1035 allows 253 characters).
constexpr std::size_t MaxHostLength = 253;
constexpr std::size_t MaxUrlLength = 8192;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

using StopCheck = std::function<bool()>;

// How often a waiting probe asks whether the agent is stopping.
constexpr int StopCheckMs = 200;

bool StopRequested(const StopCheck& stop)
{
    try
    {
        return stop && stop();
    }
    catch (...)
    {
        return true;
    }
}

// Waits for events on the descriptor until the deadline or a stop request: 1
// ready, 0 timed out or stopped, -1 failed. Interruptions only shorten the wait.
int WaitFor(int fd, short events, Clock::time_point deadline, const StopCheck& stop = {})
{
    for (;;)
    {
        if (StopRequested(stop))
            return 0;
        pollfd entry{fd, events, 0};
        const int left = RemainingMs(deadline);
        const int ready = ::poll(&entry, 1, stop ? std::min(left, StopCheckMs) : left);
        if (ready > 0)
            return 1;
        if (ready == 0 && (!stop || RemainingMs(deadline) == 0))
            return 0;
        if (ready < 0 && errno != EINTR)
            return -1;
    }
}

struct AddressList
{
    addrinfo* head = nullptr;
    ~AddressList()
    {
        if (head)
            ::freeaddrinfo(head);
    }
};

// getaddrinfo is reentrant, unlike gethostbyname, so probes on several threads
// resolve at the same time.
bool Resolve(const std::string& host, int family, int type, int port, AddressList& out)
{
    if (host.empty() || host.size() > MaxHostLength || host.find('\0') != std::string::npos)
        return false;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    return ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head) == 0 && out.head;
}

bool ValidPort(int port)
{
    return port >= 1 && port <= 65535;
}

int SocketFailureCode()
{
    return errno == EACCES ? -2 : -4;
}

// A non-blocking connect bounded by the deadline: 0 connected, -5 refused or
// timed out, -6 the wait itself failed. The pending error decides: a socket
// that wakes up writable may well carry a refusal.
int ConnectBefore(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                  const StopCheck& stop = {})
{
    if (::connect(fd, address, length) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return -5;
    const int ready = WaitFor(fd, POLLOUT, deadline, stop);
    if (ready < 0)
        return -6;
    if (ready == 0)
    {
        errno = ETIMEDOUT;
        return -5;
    }
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
        return -5;
    errno = pending;
    return pending == 0 ? 0 : -5;
}

struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

// ---- ports ------------------------------------------------------------------

int check_tcp_port(const std::string& host, int port)
{
    Descriptor socket;
    socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket.fd < 0)
        return SocketFailureCode();
    return connect_with_timeout(socket.fd, host.empty() ? "localhost" : host, port);
}

int connect_with_timeout(int socket, const std::string& host, int port, std::chrono::milliseconds timeout)
{
    AddressList addresses;
    if (!Resolve(host, AF_INET, SOCK_STREAM, ValidPort(port) ? port : 0, addresses))
        return -3;
    if (!ValidPort(port))
    {
        errno = EINVAL;
        return -5;
    }
    // The socket may come from a caller that left it blocking.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        return -4;
    return ConnectBefore(socket, addresses.head->ai_addr, addresses.head->ai_addrlen, Clock::now() + timeout);
}

int check_udp_port(int port)
{
    Descriptor socket;
    socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0)
        return SocketFailureCode();
    return bind_udp_port(socket.fd, port);
}

int bind_udp_port(int socket, int port)
{
    AddressList addresses;
    if (!Resolve("localhost", AF_INET, SOCK_DGRAM, ValidPort(port) ? port : 0, addresses))
        return -3;
    if (!ValidPort(port))
    {
        errno = EINVAL;
        return -7;
    }
    if (::bind(socket, addresses.head->ai_addr, addresses.head->ai_addrlen) == 0)
        return -1;
    return errno == EADDRINUSE ? 0 : -7;
}

const char* port_check_error_name(int code)
{
    switch (code)
    {
    case -2:
        return "Permission denied";
    case -3:
        return "Could not resolve hostname";
    case -4:
        return "Failed to create socket";
    case -5:
        return "Connect error";
    case -6:
        return "Error while receiving";
    case -7:
        return "Could not bind";
    default:
        return "Unknown error";
    }
}

// ---- certificates -------------------------------------------------------------

namespace
{
const char* const VerifyDirectories[] = {"/etc/ssl/certs",
                                         "/etc/pki/tls/certs",
                                         "/etc/ssl",
                                         "/etc/pki/tls",
                                         "/etc/pki/ca-trust/extracted/pem",
                                         "/usr/share/ssl/certs",
                                         "/usr/local/share/certs"};

std::string FirstVerifyDirectory()
{
    for (const char* directory : VerifyDirectories)
    {
        struct stat status
        {
        };
        if (::stat(directory, &status) == 0 && S_ISDIR(status.st_mode))
            return directory;
    }
    return {};
}

bool IsIpLiteral(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A host name or address as a target may name it; anything else (blanks,
// control characters, quotes) is refused before it reaches a resolver or a log.
bool PlausibleHost(const std::string& host)
{
    if (host.empty() || host.size() > MaxHostLength || host.front() == '-')
        return false;
    for (const char c : host)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
        if (!ok)
            return false;
    }
    return true;
}

bool ParsePort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    port = value;
    return ValidPort(value);
}

struct Tls
{
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    X509* certificate = nullptr;
    ~Tls()
    {
        X509_free(certificate);
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

// Connects to the first address of host that answers before the deadline.
int ConnectTcp(const std::string& host, int port, Clock::time_point deadline, const StopCheck& stop)
{
    AddressList addresses;
    if (!Resolve(host, AF_UNSPEC, SOCK_STREAM, port, addresses))
        return -1;
    for (const addrinfo* address = addresses.head; address; address = address->ai_next)
    {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0)
            continue;
        if (ConnectBefore(fd, address->ai_addr, address->ai_addrlen, deadline, stop) == 0)
            return fd;
        ::close(fd);
        if (RemainingMs(deadline) == 0 || StopRequested(stop))
            break;
    }
    return -1;
}

// Drives the client handshake on a non-blocking socket until the deadline.
bool Handshake(SSL* ssl, int fd, Clock::time_point deadline, const StopCheck& stop)
{
    for (;;)
    {
        ERR_clear_error();
        const int result = SSL_connect(ssl);
        if (result == 1)
            return true;
        short events = 0;
        switch (SSL_get_error(ssl, result))
        {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            break;
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            break;
        default:
            return false;
        }
        if (WaitFor(fd, events, deadline, stop) <= 0)
            return false;
    }
}

// The context of every probe (one reference, freed by the caller). It holds
// no authorities of its own: each probe's connection is given those of its
// files as they are now, so a context made once serves them all, and an
// SSL_CTX may be shared by threads once set up.
SSL_CTX* ClientContext(const char*& failure)
{
    static std::mutex& mutex = *new std::mutex;
    static SSL_CTX* shared = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared)
        shared = SSL_CTX_new(TLS_client_method());
    if (!shared || SSL_CTX_up_ref(shared) != 1)
    {
        failure = "SSL_CTX is null";
        return nullptr;
    }
    return shared;
}

// The authorities a probe checks the certificate against (one reference,
// freed by the caller): the given locations, or the system's bundle and first
// verification folder, read by the rule of the server connections' trust
// (TrustStore), so that an authority cut from them is no longer trusted by
// the next probe, while an unchanged bundle of a few hundred authorities is
// not parsed again for each probe. The bundle file as well as the folder:
// some distributions keep their authorities only in the bundle, without the
// hashed links a folder lookup needs, and every certificate would then look
// untrusted.
X509_STORE* ProbeAuthorities(const SslCheckOptions& options, const char*& failure)
{
    const bool given = !options.caFile.empty() || !options.caDirectory.empty();
    const std::string file = given ? options.caFile : Util::FindCaBundleFile();
    const std::string folder = given ? options.caDirectory : FirstVerifyDirectory();
    // What loading them at once refused: no location, or a file that cannot
    // be read.
    X509_STORE* const store =
        (file.empty() && folder.empty()) || (!file.empty() && ::access(file.c_str(), R_OK) != 0)
            ? nullptr
            : TrustStore::Authorities(file, folder);
    if (!store)
        failure = "Failed load verify certificates location";
    return store;
}

ssl_check_result SslFailure(ssl_check_result result, const char* error)
{
    result.error = error;
    return result;
}
} // namespace

ssl_check_result check_ssl_certificate(const std::string& host, const std::string& port,
                                       const SslCheckOptions& options)
{
    ssl_check_result result;
    result.host = host;

    OPENSSL_init_ssl(0, nullptr);
    Tls tls;
    const char* failure = nullptr;
    tls.context = ClientContext(failure);
    if (!tls.context)
        return SslFailure(result, failure);
    X509_STORE* const authorities = ProbeAuthorities(options, failure);
    if (!authorities)
        return SslFailure(result, failure);
    // The connection takes its own reference.
    tls.ssl = SSL_new(tls.context);
    const bool trustSet = tls.ssl && SSL_set1_verify_cert_store(tls.ssl, authorities) == 1;
    X509_STORE_free(authorities);

    int portNumber = 0;
    if (!PlausibleHost(host) || !ParsePort(port, portNumber))
    {
        ::syslog(LOG_ERR, "Check SSL certificate: refused target (host of %zu bytes, port of %zu bytes)",
                 host.size(), port.size());
        return SslFailure(result, "Failed connection");
    }

    Descriptor socket;
    socket.fd = ConnectTcp(host, portNumber, Clock::now() + options.connectTimeout, options.stopRequested);
    if (socket.fd < 0)
        return SslFailure(result, "Failed connection");

    if (!trustSet || SSL_set_fd(tls.ssl, socket.fd) != 1)
        return SslFailure(result, "Error establishing SSL connection");
    if (!IsIpLiteral(host))
        SSL_set_tlsext_host_name(tls.ssl, host.c_str());
    // A valid certificate for another name is an identity error too. The
    // verification mode stays "none": the handshake completes whatever the
    // certificate, since reporting bad ones is the point.
    SSL_set1_host(tls.ssl, host.c_str());
    if (!Handshake(tls.ssl, socket.fd, Clock::now() + options.handshakeTimeout, options.stopRequested))
        return SslFailure(result, "Error establishing SSL connection");

    tls.certificate = SSL_get1_peer_certificate(tls.ssl);
    if (!tls.certificate)
        return SslFailure(result, "No server certificate");

    const long verified = SSL_get_verify_result(tls.ssl);
    if (verified != X509_V_OK)
    {
        const char* name = ssl_verify_error_name(verified);
        ::syslog(LOG_ERR, "Check SSL certificate: Identity for %s not verified. Error: %s", host.c_str(),
                 name);
        result.identity_error = "Identity not verified";
        result.verify_error = name;
    }

    const ASN1_TIME* notAfter = X509_get0_notAfter(tls.certificate);
    const std::time_t expires = asn1_time_to_time_t(notAfter);
    char when[32] = "?\n";
    ::ctime_r(&expires, when);
    ::syslog(LOG_ERR, "Check SSL certificate: Expire date for %s is %s", host.c_str(), when);
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1)
        result.days_left = days;
    result.status = "Valid";
    return result;
}

const char* ssl_verify_error_name(long code)
{
    switch (code)
    {
    case 2:
        return "ERR_UNABLE_TO_GET_ISSUER_CERT";
    case 3:
        return "ERR_UNABLE_TO_GET_CRL";
    case 4:
        return "ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE";
    case 5:
        return "ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE";
    case 6:
        return "ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY";
    case 7:
        return "ERR_CERT_SIGNATURE_FAILURE";
    case 8:
        return "ERR_CRL_SIGNATURE_FAILURE";
    case 9:
        return "ERR_CERT_NOT_YET_VALID";
    case 10:
        return "ERR_CERT_HAS_EXPIRED";
    case 11:
        return "ERR_CRL_NOT_YET_VALID";
    case 12:
        return "ERR_CRL_HAS_EXPIRED";
    case 13:
        return "ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD";
    case 14:
        return "ERR_ERROR_IN_CERT_NOT_AFTER_FIELD";
    case 15:
        return "ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD";
    case 16:
        return "ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD";
    case 17:
        return "ERR_OUT_OF_MEM";
    case 18:
        return "ERR_DEPTH_ZERO_SELF_SIGNED_CERT";
    case 19:
        return "ERR_SELF_SIGNED_CERT_IN_CHAIN";
    case 20:
        return "ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY";
    case 21:
        return "ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE";
    case 22:
        return "ERR_CERT_CHAIN_TOO_LONG";
    case 23:
        return "ERR_CERT_REVOKED";
    case 25:
        return "ERR_PATH_LENGTH_EXCEEDED";
    case 26:
        return "ERR_INVALID_PURPOSE";
    case 27:
        return "ERR_CERT_UNTRUSTED";
    case 28:
        return "ERR_CERT_REJECTED";
    case 29:
        return "ERR_SUBJECT_ISSUER_MISMATCH";
    case 30:
        return "ERR_AKID_SKID_MISMATCH";
    case 31:
        return "ERR_AKID_ISSUER_SERIAL_MISMATCH";
    case 32:
        return "ERR_KEYUSAGE_NO_CERTSIGN";
    case 41:
        return "ERR_INVALID_EXTENSION";
    case 42:
        return "ERR_INVALID_POLICY_EXTENSION";
    case 43:
        return "ERR_NO_EXPLICIT_POLICY";
    case 50:
        return "ERR_APPLICATION_VERIFICATION";
    case 79:
        return "ERR_INVALID_CA";
    default:
        return "ERR_UNKNOWN";
    }
}

namespace
{
// Reads count digits at text[at]; false when one is not a digit.
bool Digits(const unsigned char* text, int length, int& at, int count, int& value)
{
    if (at + count > length)
        return false;
    value = 0;
    for (int i = 0; i < count; ++i)
    {
        const unsigned char c = text[at + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}
} // namespace

std::time_t asn1_time_to_time_t(const ASN1_TIME* time)
{
    if (!time)
        return 0;
    const unsigned char* text = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    const bool utc = ASN1_STRING_type(time) == V_ASN1_UTCTIME;
    if (!text || (utc && (length < 11 || length > 17)) || (!utc && length < 13))
        return 0;

    int at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, length, at, utc ? 2 : 4, year) || !Digits(text, length, at, 2, month) ||
        !Digits(text, length, at, 2, day) || !Digits(text, length, at, 2, hour) ||
        !Digits(text, length, at, 2, minute))
        return 0;
    if (at < length && text[at] != 'Z' && text[at] != '+' && text[at] != '-')
    {
        if (!Digits(text, length, at, 2, second))
            return 0;
        if (at < length && text[at] == '.')
        {
            ++at;
            while (at < length && text[at] >= '0' && text[at] <= '9')
                ++at;
        }
    }
    if (at >= length)
        return 0;
    long offset = 0;
    if (text[at] == 'Z')
        ++at;
    else if (text[at] == '+' || text[at] == '-')
    {
        const int sign = text[at] == '+' ? 1 : -1;
        ++at;
        int offsetHours = 0, offsetMinutes = 0;
        if (!Digits(text, length, at, 2, offsetHours) || !Digits(text, length, at, 2, offsetMinutes))
            return 0;
        offset = sign * (offsetHours * 3600L + offsetMinutes * 60L);
    }
    else
        return 0;

    if (utc)
        year += year < 50 ? 2000 : 1900;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    errno = 0;
    const std::time_t seconds = ::timegm(&fields);
    if (seconds == static_cast<std::time_t>(-1) && errno != 0)
        return 0;
    // A time written ahead of UTC by the offset is that much earlier in UTC.
    return seconds - offset;
}

// ---- web sites ----------------------------------------------------------------

namespace
{
// Applies one option; libcurl reads the value through "...", so it must be the
// long or pointer the option expects.
template <typename Value>
bool SetOption(const Util::CurlLibrary& curl, CURL* handle, CURLoption option, Value value)
{
    static_assert(std::is_pointer_v<Value> || std::is_same_v<Value, long>,
                  "libcurl options take a long or a pointer");
    return curl.easy_setopt(handle, option, value) == CURLE_OK;
}

// libcurl's progress callback, called at least once a second even while no
// data arrives: non-zero aborts the transfer.
int CheckUrlStop(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return StopRequested(*static_cast<const StopCheck*>(userData)) ? 1 : 0;
}

double MonotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

url_check_result UrlSetupFailure(url_check_result result)
{
    result.url.clear();
    result.status_text = "Error";
    result.error_text = "Error";
    return result;
}

url_check_result UrlTransferFailure(url_check_result result, const std::string& error)
{
    ::syslog(LOG_ERR, "curl_easy_perform() failed: %s\n", error.c_str());
    result.status_text = error;
    result.error_text = error;
    return result;
}

// Only http and https, by the scheme's own name, before libcurl sees the URL.
bool HttpScheme(const std::string& url)
{
    auto startsWith = [&](const char* prefix)
    {
        const std::size_t length = std::strlen(prefix);
        if (url.size() < length)
            return false;
        for (std::size_t i = 0; i < length; ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}
} // namespace

url_check_result check_url(const std::string& url, int use_head, const UrlCheckOptions& options)
{
    url_check_result result;
    result.url = url;
    result.use_head = use_head;

    const Util::CurlLibrary* curl = Util::Curl();
    CURL* handle = curl ? curl->easy_init() : nullptr;
    if (!handle)
        return UrlSetupFailure(result);
    std::unique_ptr<CURL, decltype(curl->easy_cleanup)> guard(handle, curl->easy_cleanup);

    if (!HttpScheme(url) || url.size() > MaxUrlLength || url.find('\0') != std::string::npos)
        return UrlTransferFailure(result, curl->easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));

    // Every option must hold: a refused one (the protocol limits above all)
    // would leave a weaker transfer than intended.
    bool set = SetOption(*curl, handle, CURLOPT_VERBOSE, 0L) &&
               SetOption(*curl, handle, CURLOPT_URL, url.c_str()) &&
               Util::SetAllowedProtocols(*curl, handle, false) == CURLE_OK &&
               SetOption(*curl, handle, CURLOPT_USERAGENT, "Vantrel") &&
               SetOption(*curl, handle, CURLOPT_FOLLOWLOCATION, 1L) &&
               SetOption(*curl, handle, CURLOPT_MAXREDIRS, 16L) &&
               SetOption(*curl, handle, CURLOPT_CUSTOMREQUEST, use_head ? "HEAD" : "GET") &&
               SetOption(*curl, handle, CURLOPT_NOBODY, 1L) && SetOption(*curl, handle, CURLOPT_HEADER, 0L) &&
               // An availability probe: it sends no credentials and reads no
               // body, so an untrusted peer learns nothing and can harm nothing.
               // Internal and self-signed sites must count as up; judging their
               // certificates is the certificate watcher's job.
               SetOption(*curl, handle, CURLOPT_SSL_VERIFYPEER, 0L) &&
               SetOption(*curl, handle, CURLOPT_SSL_VERIFYHOST, 0L) &&
               SetOption(*curl, handle, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs) &&
               SetOption(*curl, handle, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs) &&
               SetOption(*curl, handle, CURLOPT_NOSIGNAL, 1L) &&
               SetOption(*curl, handle, CURLOPT_DNS_CACHE_TIMEOUT, 360L);
    if (set && options.stopRequested)
    {
        using ProgressCallback = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
        const ProgressCallback callback = &CheckUrlStop;
        set = SetOption(*curl, handle, CURLOPT_XFERINFOFUNCTION, callback) &&
              SetOption(*curl, handle, CURLOPT_XFERINFODATA,
                        const_cast<void*>(static_cast<const void*>(&options.stopRequested))) &&
              SetOption(*curl, handle, CURLOPT_NOPROGRESS, 0L);
    }
    if (!set)
        return UrlSetupFailure(result);

    const double start = MonotonicMs();
    const CURLcode code = curl->easy_perform(handle);
    const double end = MonotonicMs();
    if (code != CURLE_OK)
        return UrlTransferFailure(result, curl->easy_strerror(code));

    long responseCode = 0;
    curl->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &responseCode);
    result.response_code = static_cast<int>(responseCode);
    result.elapsed_ms = end - start;
    result.status_text = http_status_text(result.response_code);
    return result;
}

std::string http_status_text(int code)
{
    struct Entry
    {
        int code;
        const char* format;
    };
    static const Entry formats[] = {
        {100, "Informational (%d Continue)"},
        {101, "Informational (%d Switching Protocols)"},
        {102, "Informational (%d Processing )"},
        {200, "Success (%d OK)"},
        {201, "Success (%d Created)"},
        {202, "Success (%d Accepted)"},
        {203, "Success (%d Non-Authoritative Information)"},
        {204, "Success (%d No Content)"},
        {205, "Success (%d Reset Content)"},
        {206, "Success (%d Partial Content)"},
        {207, "Success (%d Multi-Status)"},
        {208, "Success (%d Already Reported)"},
        {226, "Success (%d IM Used)"},
        {250, "Success (%d Low on Storage Space)"},
        {300, "Redirection (%d Multiple Choices)"},
        {301, "Redirection (%d Moved Permanently)"},
        {302, "Redirection (%d Found)"},
        {303, "Redirection (%d See Other)"},
        {304, "Redirection (%d Not Modified)"},
        {305, "Redirection (%d Use Proxy)"},
        {306, "Redirection (%d Switch Proxy)"},
        {307, "Redirection (%d Temporary Redirect)"},
        {308, "Redirection (%d Permanent Redirect)"},
        {400, "Client Error (%d Bad Request)"},
        {401, "Client Error (%d Unauthorized)"},
        {402, "Client Error (%d Payment Required)"},
        {403, "Client Error (%d Forbidden)"},
        {404, "Client Error (%d Not Found)"},
        {405, "Client Error (%d Method Not Allowed)"},
        {406, "Client Error (%d Not Acceptable)"},
        {407, "Client Error (%d Proxy Authentication Required)"},
        {408, "Client Error (%d Request Timeout)"},
        {409, "Client Error (%d Conflict)"},
        {410, "Client Error (%d Gone)"},
        {411, "Client Error (%d Length Required)"},
        {412, "Client Error (%d Precondition Failed)"},
        {413, "Client Error (%d Request Entity Too Large)"},
        {414, "Client Error (%d Request-URI Too Long)"},
        {415, "Client Error (%d Unsupported Media Type)"},
        {416, "Client Error (%d Requested Range Not Satisfiable)"},
        {417, "Client Error (%d Expectation Failed)"},
        {418, "Client Error (%d I'm a teapot)"},
        {420, "Client Error (%d Enhance Your Calm)"},
        {422, "Client Error (%d Unprocessable Entity)"},
        {423, "Client Error (%d Locked)"},
        {424, "Client Error (%d Failed Dependency)"},
        {425, "Client Error (%d Unordered Collection)"},
        {426, "Client Error (%d Upgrade Required)"},
        {428, "Client Error (%d Precondition Required)"},
        {429, "Client Error (%d Too Many Requests)"},
        {431, "Client Error (%d Request Header Fields Too Large)"},
        {444, "Client Error (%d No Response)"},
        {449, "Client Error (%d Retry With)"},
        {450, "Client Error (%d Blocked by Windows Parental Controls)"},
        {451, "Client Error (%d Unavailable For Legal Reasons)"},
        {452, "Client Error (%d Conference Not Found)"},
        {453, "Client Error (%d Not Enough Bandwidth)"},
        {454, "Client Error (%d  Session Not Found)"},
        {455, "Client Error (%d  Method Not Valid in This State)"},
        {456, "Client Error (%d  Header Field Not Valid for Resource)"},
        {457, "Client Error (%d Invalid Range)"},
        {458, "Client Error (%d Parameter Is Read-Only)"},
        {459, "Client Error (%d Aggregate Operation Not Allowed)"},
        {460, "Client Error (%d Aggregate Operation Allowed)"},
        {461, "Client Error (%d Unsupported Transport)"},
        {462, "Client Error (%d Destination Unreachable)"},
        {494, "Client Error (%d Request Header Too Large)"},
        {495, "Client Error (%d Cert Error)"},
        {496, "Client Error (%d No Cert)"},
        {497, "Client Error (%d HTTP to HTTPS)"},
        {499, "Client Error (%d Client Closed Request)"},
        {500, "Server Error (%d Internal Server Error)"},
        {501, "Server Error (%d Not Implemented)"},
        {502, "Server Error (%d 502 Bad Gateway)"},
        {503, "Server Error (%d Service Unavailable)"},
        {504, "Server Error (%d Gateway Timeout)"},
        {505, "Server Error (%d HTTP Version Not Supported)"},
        {506, "Server Error (%d Variant Also Negotiates)"},
        {507, "Server Error (%d Insufficient Storage)"},
        {508, "Server Error (%d Loop Detected)"},
        {509, "Server Error (%d Bandwidth Limit Exceeded)"},
        {510, "Server Error (%d Not Extended)"},
        {511, "Server Error (%d  Network Authentication Required)"},
        {551, "Server Error (%d Option not supported)"},
        {598, "Server Error (%d Network read timeout error)"},
        {599, "Server Error (%d Network connect timeout error)"},
    };
    for (const Entry& entry : formats)
    {
        if (entry.code != code)
            continue;
        char text[128];
        std::snprintf(text, sizeof text, entry.format, code);
        return text;
    }
    return {};
}
