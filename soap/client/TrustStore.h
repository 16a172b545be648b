#pragma once

#include <chrono>
#include <openssl/ssl.h>
#include <string>

// The certificate authorities that server certificates are verified against,
// as the bundle files and folders hold them now. Reading the system bundle
// costs far more CPU than a whole exchange with the server, so an authority
// is read from it only when a chain names it, and what was read is kept until
// a file or folder it came from changes (a stat per handshake and per use of
// a kept connection tells): then it is read again, so that an authority cut
// from the bundle or the folder is no longer trusted by the next handshake.
class TrustStore
{
  public:
    using Clock = std::chrono::steady_clock;

    // What a full handshake verified is relied on for this long: its session
    // is offered again, and a connection that goes back to it (its own or
    // one resumed from its session) is used, only until then.
    static constexpr std::chrono::minutes TrustedForAtMost{10};

    // A client TLS context that trusts the bundle file and folder (either may
    // be empty) and the system's default locations, needs TLS 1.2 or later and
    // verifies the peer's certificate and the given host name (or IP address)
    // in every handshake against what they hold at that moment. Its
    // handshakes send that name as the server's, whatever address the
    // connection was made to, and no name for an IP address. One reference,
    // which the caller frees. The contexts of the last few hosts are kept and
    // shared, since building one costs about as much as the client's side of
    // a handshake. Null after a log line when it cannot be made.
    static SSL_CTX* ClientContext(const std::string& caBundleFile, const std::string& caDirectory,
                                  const std::string& host);

    // The handshakes on this thread from now on are to this server (whatever
    // names how it is reached: its name and port, and a proxy): each offers
    // the session of the last one to it under the same context's trust files,
    // so that the server may resume it rather than go through a full
    // handshake, and keeps the session it gets for the next. A session shows
    // no certificate when it is resumed, so it is offered only while the
    // chain of the full handshake that made it passes that handshake's
    // checks again (authorities on disk now, validity dates now, name); one
    // that fails them is dropped and a full handshake decides. A full
    // handshake is made at least every few minutes all the same. Empty: no
    // session is offered or kept.
    static void ResumeSessionsWith(const std::string& server);

    // Whether the certificate chain that the server of this connection showed
    // in its handshake (or in the one its session was resumed from) passes the
    // same checks again now: a connection kept open for later exchanges is
    // used again only then.
    static bool StillTrusted(SSL* connection);

    // When the full handshake was made that the connection's trust goes back
    // to: its own, or the one of the session it resumed.
    static Clock::time_point VerifiedAt(const SSL* connection);

    // The authorities that the bundle file and folder (either may be empty)
    // and the system's default locations hold now, by the same rule as the
    // contexts above: read when a chain names them, read again once a file
    // or folder they came from changes. One reference, which the caller
    // frees; null after a log line.
    static X509_STORE* Authorities(const std::string& caBundleFile, const std::string& caDirectory);

    // The clock that the ages of sessions and kept connections are measured
    // on: the monotonic one, or the one a test moves (null: the monotonic
    // one again).
    static Clock::time_point Now();
    static void UseClock(Clock::time_point (*clock)());

    // Whether a handshake on this thread got as far as the check of a server
    // certificate since ForgetCheckedCertificate: a server that showed one
    // answered, and its refusal stands; one that did not may be only the
    // address that is down.
    static void ForgetCheckedCertificate();
    static bool CertificateChecked();
};
