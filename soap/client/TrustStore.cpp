#include "soap/client/TrustStore.h"

#include "common/LogManager.h"

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <utility>
#include <vector>

namespace
{
std::string LastOpenSslError()
{
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

bool IsIpAddress(const std::string& host)
{
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A session is offered again for this long after the full handshake that
// verified the server's certificate; then the next handshake verifies it
// again.
constexpr std::chrono::minutes ResumeForAtMost{10};

// The last session of each server, for the handshakes of every connection:
// a connection lives for an exchange or a few, and a full handshake (the
// server's chain parsed and verified, its signature checked) costs more
// processor time than the rest of an idle agent's exchange.
struct KeptSession
{
    SSL_SESSION* session = nullptr;
    std::chrono::steady_clock::time_point verified;
};

struct SessionStore
{
    std::mutex mutex;
    std::map<std::string, KeptSession> sessions;
};

// A handful: the server and, after a change of address, the one before it.
constexpr std::size_t KeptSessions = 4;

SessionStore& Sessions()
{
    static auto* store = new SessionStore;
    return *store;
}

// The server of the handshakes on this thread, and the same on the
// handshake itself, where OpenSSL hands a new session over.
thread_local std::string t_sessionServer;

int ServerIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                  [](void*, void* server, CRYPTO_EX_DATA*, int, long, void*)
                                                  { delete static_cast<std::string*>(server); });
    return index;
}

// Offers the server's kept session, a copy of its own: the handshake writes
// to the session it resumes, and another thread may resume the same one.
void OfferSession(SSL* connection)
{
    if (t_sessionServer.empty() || SSL_get_ex_data(connection, ServerIndex()))
        return;
    SSL_set_ex_data(connection, ServerIndex(), new std::string(t_sessionServer));
    SSL_SESSION* copy = nullptr;
    {
        SessionStore& store = Sessions();
        std::lock_guard<std::mutex> lock(store.mutex);
        const auto kept = store.sessions.find(t_sessionServer);
        if (kept == store.sessions.end())
            return;
        if (std::chrono::steady_clock::now() - kept->second.verified >= ResumeForAtMost ||
            !SSL_SESSION_is_resumable(kept->second.session))
        {
            SSL_SESSION_free(kept->second.session);
            store.sessions.erase(kept);
            return;
        }
        copy = SSL_SESSION_dup(kept->second.session);
    }
    if (!copy)
        return;
    SSL_set_session(connection, copy);
    SSL_SESSION_free(copy);
}

// OpenSSL's new session of a handshake (TLS 1.3: of each ticket the server
// sends after it): a copy is kept for the next handshake to the server, with
// the time of the last full one. The session itself stays the connection's,
// which goes on changing it while other threads copy the one kept.
int KeepSession(SSL* connection, SSL_SESSION* fresh)
{
    const auto* server = static_cast<const std::string*>(SSL_get_ex_data(connection, ServerIndex()));
    if (!server || !SSL_SESSION_is_resumable(fresh))
        return 0;
    SSL_SESSION* const session = SSL_SESSION_dup(fresh);
    if (!session)
        return 0;
    const bool resumed = SSL_session_reused(connection) == 1;
    SessionStore& store = Sessions();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto kept = store.sessions.find(*server);
    if (kept == store.sessions.end())
    {
        if (resumed)
        {
            SSL_SESSION_free(session);
            return 0;
        }
        if (store.sessions.size() >= KeptSessions)
        {
            SSL_SESSION_free(store.sessions.begin()->second.session);
            store.sessions.erase(store.sessions.begin());
        }
        kept = store.sessions.emplace(*server, KeptSession{}).first;
    }
    if (kept->second.session)
        SSL_SESSION_free(kept->second.session);
    kept->second.session = session;
    if (!resumed)
        kept->second.verified = std::chrono::steady_clock::now();
    return 0;
}

// The connection hands the SOAP runtime the address it looked up, and the
// runtime would send that as the server's name in the handshake: the name
// sent is the one the certificate is checked against, so that a server of
// several names shows the right certificate. TLS allows no address there: for
// a server given by its IP address no name is sent (the certificate is still
// checked against that address).
void SendCheckedName(const SSL* ssl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_is_server(ssl))
        return;
    SSL* const connection = const_cast<SSL*>(ssl);
    SSL_set_tlsext_host_name(connection, X509_VERIFY_PARAM_get0_host(SSL_get0_param(connection), 0));
    OfferSession(connection);
}

// Whether a server's certificate reached the check since the last reset, on
// this thread: the handshake runs on the thread of its connection.
thread_local bool t_certificateChecked = false;

int NoteCertificate(int verified, X509_STORE_CTX*)
{
    t_certificateChecked = true;
    return verified;
}
} // namespace

X509_STORE* TrustStore::Shared(const std::string& caBundleFile, const std::string& caDirectory)
{
    static std::once_flag once;
    static X509_STORE* store = nullptr;
    std::call_once(once,
                   [&]
                   {
                       X509_STORE* built = X509_STORE_new();
                       if (!built)
                       {
                           OVIK_LOG(error) << "Cannot create the certificate store: " << LastOpenSslError();
                           return;
                       }
                       // A missing file or folder is no reason to drop the others: the
                       // system defaults may still hold the server's authority.
                       if (!caBundleFile.empty() && X509_STORE_load_file(built, caBundleFile.c_str()) != 1)
                           OVIK_LOG(warning)
                               << "Cannot read the CA bundle " << caBundleFile << ": " << LastOpenSslError();
                       if (!caDirectory.empty() && X509_STORE_load_path(built, caDirectory.c_str()) != 1)
                           OVIK_LOG(warning)
                               << "Cannot use the CA folder " << caDirectory << ": " << LastOpenSslError();
                       if (X509_STORE_set_default_paths(built) != 1)
                           OVIK_LOG(warning) << "Cannot use the default CA paths: " << LastOpenSslError();
                       ERR_clear_error();
                       store = built;
                   });
    return store;
}

SSL_CTX* TrustStore::CreateClientContext(const std::string& caBundleFile, const std::string& caDirectory,
                                         const std::string& host)
{
    X509_STORE* store = Shared(caBundleFile, caDirectory);
    if (!store)
        return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
    {
        OVIK_LOG(error) << "Cannot create a TLS context: " << LastOpenSslError();
        return nullptr;
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool hostSet = IsIpAddress(host)
                             ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    if (host.empty() || !hostSet || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    {
        OVIK_LOG(error) << "Cannot set up TLS verification for host '" << host << "': " << LastOpenSslError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set1_cert_store(ctx, store);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NoteCertificate);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_info_callback(ctx, SendCheckedName);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, KeepSession);
    return ctx;
}

SSL_CTX* TrustStore::ClientContext(const std::string& caBundleFile, const std::string& caDirectory,
                                   const std::string& host)
{
    // A context is not changed once made, so connections on any thread may
    // share it. The host list is short: the server's address and, after a
    // change of address, the one before it.
    // Never destroyed: a connection may still be made while the process
    // exits, and the kept contexts stay reachable, as the store does.
    constexpr std::size_t kept = 4;
    static std::mutex& mutex = *new std::mutex;
    static auto& contexts = *new std::vector<std::pair<std::string, SSL_CTX*>>; // oldest first
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [name, ctx] : contexts)
    {
        if (name == host && SSL_CTX_up_ref(ctx) == 1)
            return ctx;
    }
    SSL_CTX* ctx = CreateClientContext(caBundleFile, caDirectory, host);
    if (!ctx || SSL_CTX_up_ref(ctx) != 1)
        return ctx;
    if (contexts.size() >= kept)
    {
        // Connections that still use it hold their own reference.
        SSL_CTX_free(contexts.front().second);
        contexts.erase(contexts.begin());
    }
    contexts.emplace_back(host, ctx);
    return ctx;
}

void TrustStore::ResumeSessionsWith(const std::string& server)
{
    t_sessionServer = server;
}

void TrustStore::ForgetCheckedCertificate()
{
    t_certificateChecked = false;
}

bool TrustStore::CertificateChecked()
{
    return t_certificateChecked;
}
