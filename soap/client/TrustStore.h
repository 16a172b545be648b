#pragma once

#include <openssl/ssl.h>
#include <string>

// The certificate authorities that server certificates are verified against,
// parsed once per process: reading the system bundle costs far more CPU than a
// whole exchange with the server, and every connection has its own TLS context.
// The store is shared by reference; OpenSSL locks it internally.
class TrustStore
{
  public:
    // The shared store (one reference owned by the caller's SSL_CTX once set
    // with SSL_CTX_set1_cert_store), or null when it could not be built. Built
    // at the first call from the bundle file and folder (either may be empty)
    // and the system's default locations.
    static X509_STORE* Shared(const std::string& caBundleFile, const std::string& caDirectory);

    // A client TLS context that trusts the shared store, needs TLS 1.2 or
    // later and verifies the peer's certificate and the given host name (or IP
    // address). Its handshakes send that name as the server's, whatever
    // address the connection was made to, and no name for an IP address. One
    // reference, which the caller frees. The contexts of the last few hosts
    // are kept and shared, since building one costs about as much as the
    // client's side of a handshake. Null after a log line when it cannot be
    // made.
    static SSL_CTX* ClientContext(const std::string& caBundleFile, const std::string& caDirectory,
                                  const std::string& host);

    // The handshakes on this thread from now on are to this server ("host
    // port", the name its certificate is checked against): each offers the
    // session of the last one to it, so that the server may resume it rather
    // than go through a full handshake, and keeps the session it gets for
    // the next. A session resumed goes back to a handshake that verified the
    // server's certificate; one that verified it is made at least every few
    // minutes all the same. Empty: no session is offered or kept.
    static void ResumeSessionsWith(const std::string& server);

    // Whether the certificate chain that the server of this connection showed
    // in its handshake passes the same checks again now (authority, validity
    // dates, name): a connection kept open for later exchanges is used again
    // only then.
    static bool StillTrusted(SSL* connection);

    // Whether a handshake on this thread got as far as the check of a server
    // certificate since ForgetCheckedCertificate: a server that showed one
    // answered, and its refusal stands; one that did not may be only the
    // address that is down.
    static void ForgetCheckedCertificate();
    static bool CertificateChecked();

  private:
    static SSL_CTX* CreateClientContext(const std::string& caBundleFile, const std::string& caDirectory,
                                        const std::string& host);
};
