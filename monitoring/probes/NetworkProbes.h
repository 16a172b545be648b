#pragma once

// Probes of things outside the computer: a TCP connect or local UDP bind, one
// HTTP(S) request, one TLS handshake with the server certificate's state. They
// keep no state between calls, may run on several threads at once and report
// their own failures to the system log (syslog(3)), never to the trace log.

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

typedef struct asn1_string_st ASN1_TIME;

// --- Ports ---------------------------------------------------------------

// 0 open (TCP connected, UDP port in use), -1 UDP port free, -2 socket refused
// (EACCES), -3 host not resolvable, -4 no socket, -5 connect failed or timed
// out, -6 the wait for the connect failed, -7 bind failed otherwise.
int check_tcp_port(const std::string& host, int port);
// Connects the socket to host:port within the time-out (2 s by default).
int connect_with_timeout(int socket, const std::string& host, int port,
                         std::chrono::milliseconds timeout = std::chrono::seconds(2));
int check_udp_port(int port);
int bind_udp_port(int socket, int port);
const char* port_check_error_name(int code);

// --- Certificates ----------------------------------------------------------

struct ssl_check_result
{
    std::string host;
    // Whole days until the certificate's notAfter, negative once expired; 0
    // without a certificate.
    int days_left = 0;
    // "Valid" when the handshake completed.
    std::optional<std::string> status;
    // "Identity not verified" when the chain or the name did not verify.
    std::optional<std::string> identity_error;
    // The verification result's name when identity_error is set.
    std::optional<std::string> verify_error;
    std::optional<std::string> error;
};

struct SslCheckOptions
{
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
    // Trusted certificates; both empty means the system's store.
    std::string caFile;
    std::string caDirectory;
    // Asked a few times a second while the probe waits; true ends the probe as
    // a failed connection.
    std::function<bool()> stopRequested;
};

// port is the decimal port text.
ssl_check_result check_ssl_certificate(const std::string& host, const std::string& port,
                                       const SslCheckOptions& options = {});
const char* ssl_verify_error_name(long code);
// Seconds since the epoch, or 0 when the text is not a time this reads.
std::time_t asn1_time_to_time_t(const ASN1_TIME* time);

// --- Web sites ---------------------------------------------------------------

struct url_check_result
{
    std::string url;
    int use_head = 0;
    // The last response's code; 0 when the transfer failed.
    int response_code = 0;
    // http_status_text of the code, or the transfer's error text.
    std::string status_text;
    std::optional<std::string> error_text;
    double elapsed_ms = 0;
};

struct UrlCheckOptions
{
    long connectTimeoutMs = 5000;
    long totalTimeoutMs = 10000;
    // Asked at least once a second during the transfer; true aborts it.
    std::function<bool()> stopRequested;
};

// One GET (use_head 0) or HEAD request without its body; http and https only,
// redirects included. Certificates are not judged here: a site that answers is
// up, whoever signed its certificate.
url_check_result check_url(const std::string& url, int use_head, const UrlCheckOptions& options = {});
// "Client Error (404 Not Found)" and so on; empty for an unknown code.
std::string http_status_text(int code);
