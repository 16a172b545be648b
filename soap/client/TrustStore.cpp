#include "soap/client/TrustStore.h"

#include "common/LogManager.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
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

// The authorities of a bundle file, looked up in the file by name when a
// verification asks for one, rather than all parsed into the store at the
// start: the system's bundle holds well over a hundred, 1.5 MB of memory
// once parsed, of which a server's chain needs one or two. What is found
// stays in the store; a name the file does not hold (an intermediate
// authority, which only the server sends) is not looked for again until the
// file changes.
struct BundleFile
{
    std::string path;
    std::mutex mutex;
    struct stat seen = {};
    std::set<std::string> missing; // names in DER
};

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino && one.st_size == other.st_size &&
           one.st_mtim.tv_sec == other.st_mtim.tv_sec && one.st_mtim.tv_nsec == other.st_mtim.tv_nsec;
}

std::string NameKey(const X509_NAME* name)
{
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (X509_NAME_get0_der(name, &der, &length) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(der), length);
}

int BundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found)
{
    auto* bundle = static_cast<BundleFile*>(X509_LOOKUP_get_method_data(lookup));
    if (type != X509_LU_X509 || !bundle || !name)
        return 0;
    std::lock_guard<std::mutex> lock(bundle->mutex);
    struct stat now = {};
    if (::stat(bundle->path.c_str(), &now) != 0)
        return 0;
    if (!SameFile(now, bundle->seen))
    {
        bundle->missing.clear();
        bundle->seen = now;
    }
    const std::string key = NameKey(name);
    if (bundle->missing.count(key) != 0)
        return 0;
    BIO* file = BIO_new_file(bundle->path.c_str(), "r");
    if (!file)
    {
        ERR_clear_error();
        return 0;
    }
    // Every authority of that name: a renewed or cross-signed one shares it.
    bool any = false;
    while (X509* certificate = PEM_read_bio_X509_AUX(file, nullptr, nullptr, nullptr))
    {
        if (X509_NAME_cmp(X509_get_subject_name(certificate), name) == 0)
            any = X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), certificate) == 1 || any;
        X509_free(certificate);
    }
    ERR_clear_error();
    BIO_free(file);
    if (!any)
    {
        bundle->missing.insert(key);
        return 0;
    }
    // What OpenSSL's own lookups hand back: the store's object, borrowed (the
    // caller takes its own reference), which another thread's lookup of the
    // same name may have put there first.
    X509_STORE* const store = X509_LOOKUP_get_store(lookup);
    if (X509_STORE_lock(store) != 1)
        return 0;
    X509_OBJECT* const held =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* const certificate = held ? X509_OBJECT_get0_X509(held) : nullptr;
    const int result = certificate ? X509_OBJECT_set1_X509(found, certificate) : 0;
    if (result == 1)
        X509_free(certificate);
    X509_STORE_unlock(store);
    return result;
}

// Adds the bundle file's lookup to the store; false when the file cannot be
// read now (it is looked up all the same, should it appear).
bool AddBundleLookup(X509_STORE* store, const std::string& path)
{
    static X509_LOOKUP_METHOD* const method = []
    {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("bundle file, by name");
        if (made)
            X509_LOOKUP_meth_set_get_by_subject(made, BundleBySubject);
        return made;
    }();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
    if (!lookup)
        return false;
    // Never freed: the store lives as long as the process.
    auto* bundle = new BundleFile;
    bundle->path = path;
    X509_LOOKUP_set_method_data(lookup, bundle);
    return ::access(path.c_str(), R_OK) == 0;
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
    std::call_once(
        once,
        [&]
        {
            X509_STORE* built = X509_STORE_new();
            if (!built)
            {
                OVIK_LOG(error) << "Cannot create the certificate store: " << LastOpenSslError();
                return;
            }
            // A missing file or folder is no reason to drop the others: the
            // system defaults may still hold the server's authority. Folders
            // are looked up by name, as bundles are (BundleBySubject).
            if (!caBundleFile.empty() && !AddBundleLookup(built, caBundleFile))
                OVIK_LOG(warning) << "Cannot read the CA bundle " << caBundleFile;
            if (!caDirectory.empty() && X509_STORE_load_path(built, caDirectory.c_str()) != 1)
                OVIK_LOG(warning) << "Cannot use the CA folder " << caDirectory << ": " << LastOpenSslError();
            // The system's defaults, as OpenSSL names them (its environment
            // variables first), looked up the same way.
            const char* defaultFile = std::getenv(X509_get_default_cert_file_env());
            if (!defaultFile)
                defaultFile = X509_get_default_cert_file();
            std::error_code error;
            if (defaultFile && *defaultFile &&
                (caBundleFile.empty() || !std::filesystem::equivalent(defaultFile, caBundleFile, error)) &&
                ::access(defaultFile, R_OK) == 0)
                AddBundleLookup(built, defaultFile);
            const char* defaultFolder = std::getenv(X509_get_default_cert_dir_env());
            if (!defaultFolder)
                defaultFolder = X509_get_default_cert_dir();
            if (defaultFolder && *defaultFolder &&
                (caDirectory.empty() || !std::filesystem::equivalent(defaultFolder, caDirectory, error)) &&
                X509_STORE_load_path(built, defaultFolder) != 1)
                OVIK_LOG(warning) << "Cannot use the default CA folder " << defaultFolder << ": "
                                  << LastOpenSslError();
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

bool TrustStore::StillTrusted(SSL* connection)
{
    X509* const server = SSL_get0_peer_certificate(connection);
    STACK_OF(X509)* const chain = SSL_get_peer_cert_chain(connection);
    X509_STORE* const store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(connection));
    X509_STORE_CTX* const check = X509_STORE_CTX_new();
    bool trusted = false;
    if (server && store && check && X509_STORE_CTX_init(check, store, server, chain) == 1 &&
        X509_STORE_CTX_set_default(check, "ssl_server") == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check), SSL_get0_param(connection)) == 1)
        trusted = X509_verify_cert(check) == 1;
    X509_STORE_CTX_free(check);
    ERR_clear_error();
    return trusted;
}

void TrustStore::ForgetCheckedCertificate()
{
    t_certificateChecked = false;
}

bool TrustStore::CertificateChecked()
{
    return t_certificateChecked;
}
