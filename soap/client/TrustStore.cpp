#include "soap/client/TrustStore.h"

#include "common/LogManager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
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
using Clock = TrustStore::Clock;

std::atomic<Clock::time_point (*)()> g_clock{nullptr};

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

// ---- the authorities on disk ------------------------------------------------

// What stat says of a file or folder that authorities were read from. Any
// change of it (one rewritten in place, replaced by a rename, gone, a folder
// whose links changed) may be a change of what it holds.
struct FileState
{
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

FileState StateOf(const std::string& path)
{
    struct stat now = {};
    FileState state;
    if (::stat(path.c_str(), &now) != 0)
        return state;
    state.present = true;
    state.device = now.st_dev;
    state.inode = now.st_ino;
    state.size = now.st_size;
    state.modified = now.st_mtim;
    state.changed = now.st_ctim;
    return state;
}

bool Same(const FileState& one, const FileState& other)
{
    return one.present == other.present && one.device == other.device && one.inode == other.inode &&
           one.size == other.size && one.modified.tv_sec == other.modified.tv_sec &&
           one.modified.tv_nsec == other.modified.tv_nsec && one.changed.tv_sec == other.changed.tv_sec &&
           one.changed.tv_nsec == other.changed.tv_nsec;
}

struct Watched
{
    std::string path;
    FileState state;
};

// The files and folders that one store's authorities came from, with their
// state when the store was made (and, for a file of a folder, when it was
// read): the store holds what they held then.
struct Reading
{
    std::mutex mutex;
    std::vector<Watched> watched;
};

// The names (in DER) that a source was found not to hold, so that a chain
// naming one again costs no read of the whole source: the last few only. The
// names come from the server's chain before anything of it is verified, and
// a hostile server, or anyone on the way, may name a new one in every
// handshake; a name pushed out by others costs one read more.
class MissingNames
{
  public:
    bool Has(const std::string& name) const { return m_names.count(name) != 0; }

    void Add(const std::string& name)
    {
        const auto [at, added] = m_names.insert(name);
        if (!added)
            return;
        m_order.push_back(at);
        if (m_order.size() > Kept)
        {
            m_names.erase(m_order.front());
            m_order.pop_front();
        }
    }

  private:
    // The server's intermediate authorities and those of a few dozen
    // monitored sites.
    static constexpr std::size_t Kept = 64;
    std::set<std::string> m_names;
    std::deque<std::set<std::string>::iterator> m_order; // the oldest first
};

// A bundle file or a folder of hashed links, whose authorities are looked up
// by name when a verification asks for one, rather than all parsed into the
// store at the start: the system's bundle holds well over a hundred, 1.5 MB
// of memory once parsed, of which a server's chain needs one or two. What is
// found stays in the store; a name it does not hold (an intermediate
// authority, which only the server sends) is not looked for again while it is
// among the last few missing. Both last as long as the store: a change on
// disk makes a new one.
struct Source
{
    std::string path;
    bool folder = false;
    std::mutex mutex;
    MissingNames missing;
};

// A store's one lookup (OpenSSL keeps one per method and store): its sources
// in order, each one's copies of a name offered.
struct Sources
{
    std::shared_ptr<Reading> reading;
    std::vector<std::unique_ptr<Source>> inOrder;
};

std::string NameKey(const X509_NAME* name)
{
    const unsigned char* der = nullptr;
    std::size_t length = 0;
    if (X509_NAME_get0_der(name, &der, &length) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(der), length);
}

// Adds to the store every authority of that name in the PEM file (a renewed
// or cross-signed one shares it); false when there is none.
bool AddAuthoritiesNamed(X509_STORE* store, BIO* file, const X509_NAME* name)
{
    bool any = false;
    while (X509* certificate = PEM_read_bio_X509_AUX(file, nullptr, nullptr, nullptr))
    {
        if (X509_NAME_cmp(X509_get_subject_name(certificate), name) == 0)
            any = X509_STORE_add_cert(store, certificate) == 1 || any;
        X509_free(certificate);
    }
    ERR_clear_error();
    return any;
}

// A folder names each authority's file by the hash of its name, "<hash>.0",
// then ".1" and on for others of the same hash. Each file read is watched:
// one rewritten in place leaves the folder as it was.
bool FindInFolder(const Source& source, Reading& reading, X509_STORE* store, const X509_NAME* name)
{
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok != 1)
    {
        ERR_clear_error();
        return false;
    }
    bool any = false;
    for (int index = 0;; ++index)
    {
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "/%08lx.%d", hash, index);
        const std::string path = source.path + leaf;
        const FileState state = StateOf(path);
        BIO* file = state.present ? BIO_new_file(path.c_str(), "r") : nullptr;
        if (!file)
        {
            ERR_clear_error();
            break;
        }
        {
            // Once: a file is read again when its name, pushed out of the
            // record of missing names, is named again, and what it held then
            // is what it holds now while the store lasts.
            std::lock_guard<std::mutex> lock(reading.mutex);
            if (std::none_of(reading.watched.begin(), reading.watched.end(),
                             [&](const Watched& watched) { return watched.path == path; }))
                reading.watched.push_back(Watched{path, state});
        }
        any = AddAuthoritiesNamed(store, file, name) || any;
        BIO_free(file);
    }
    return any;
}

bool FindInBundle(const Source& source, X509_STORE* store, const X509_NAME* name)
{
    BIO* file = BIO_new_file(source.path.c_str(), "r");
    if (!file)
    {
        ERR_clear_error();
        return false;
    }
    const bool any = AddAuthoritiesNamed(store, file, name);
    BIO_free(file);
    return any;
}

int BySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found)
{
    auto* sources = static_cast<Sources*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* const store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || !sources || !name || !store)
        return 0;
    const std::string key = NameKey(name);
    // Every source's copies: an authority renewed in a later source (the
    // bundle configured still holding the old one, say) shares its name with
    // the one before, and the verification picks, of all the store holds by
    // that name, the one that signed the chain and is valid now. OpenSSL
    // asks a lookup only for a name the store holds nothing of yet.
    bool any = false;
    for (const auto& source : sources->inOrder)
    {
        std::lock_guard<std::mutex> lock(source->mutex);
        if (source->missing.Has(key))
            continue;
        const bool found = source->folder ? FindInFolder(*source, *sources->reading, store, name)
                                          : FindInBundle(*source, store, name);
        if (found)
            any = true;
        else
            source->missing.Add(key);
    }
    if (!any)
        return 0;
    // What OpenSSL's own lookups hand back: one of the store's objects of
    // that name, borrowed (the caller takes its own reference), which another
    // thread's lookup of the same name may have put there first.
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

X509_LOOKUP_METHOD* LookupBySubject()
{
    static X509_LOOKUP_METHOD* const method = []
    {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("bundle file or folder, by name");
        if (made)
        {
            X509_LOOKUP_meth_set_get_by_subject(made, BySubject);
            X509_LOOKUP_meth_set_free(made, [](X509_LOOKUP* lookup)
                                      { delete static_cast<Sources*>(X509_LOOKUP_get_method_data(lookup)); });
        }
        return made;
    }();
    return method;
}

// The authorities of one pair of bundle file and folder, with the system's
// defaults beside them: the store that holds what they hold now, made anew
// when any file or folder it read from has changed since.
class TrustFiles
{
  public:
    TrustFiles(const std::string& caBundleFile, const std::string& caDirectory)
    {
        // A missing file or folder is no reason to drop the others: the
        // system defaults may still hold the server's authority. Each is
        // watched all the same, should it appear.
        if (!caBundleFile.empty())
            m_sources.emplace_back(caBundleFile, false);
        if (!caDirectory.empty())
            m_sources.emplace_back(caDirectory, true);
        // The system's defaults, as OpenSSL names them (its environment
        // variables first), unless they are the ones above.
        std::error_code error;
        const char* defaultFile = std::getenv(X509_get_default_cert_file_env());
        if (!defaultFile)
            defaultFile = X509_get_default_cert_file();
        if (defaultFile && *defaultFile &&
            (caBundleFile.empty() || !std::filesystem::equivalent(defaultFile, caBundleFile, error)))
            m_sources.emplace_back(defaultFile, false);
        const char* defaultFolder = std::getenv(X509_get_default_cert_dir_env());
        if (!defaultFolder)
            defaultFolder = X509_get_default_cert_dir();
        // OpenSSL's own variable may list several folders.
        if (defaultFolder && *defaultFolder)
        {
            const std::string folders = defaultFolder;
            for (std::size_t start = 0; start <= folders.size();)
            {
                const std::size_t end = std::min(folders.find(':', start), folders.size());
                const std::string folder = folders.substr(start, end - start);
                if (!folder.empty() &&
                    (caDirectory.empty() || !std::filesystem::equivalent(folder, caDirectory, error)))
                    m_sources.emplace_back(folder, true);
                start = end + 1;
            }
        }
        if (!caBundleFile.empty() && ::access(caBundleFile.c_str(), R_OK) != 0)
            OVIK_LOG(warning) << "Cannot read the CA bundle " << caBundleFile;
        if (!caDirectory.empty() && ::access(caDirectory.c_str(), R_OK | X_OK) != 0)
            OVIK_LOG(warning) << "Cannot use the CA folder " << caDirectory;
    }

    // The store (one reference, which the caller frees), or null after a
    // log line.
    X509_STORE* Current()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_store && Unchanged() && X509_STORE_up_ref(m_store) == 1)
            return m_store;
        X509_STORE* const made = Make();
        if (!made)
            return nullptr;
        if (m_store)
        {
            OVIK_LOG(debug) << "The certificate authorities on disk changed: they are read again";
            // Contexts and connections that use it hold their own reference.
            X509_STORE_free(m_store);
        }
        m_store = made;
        return X509_STORE_up_ref(m_store) == 1 ? m_store : nullptr;
    }

  private:
    bool Unchanged()
    {
        std::vector<Watched> watched;
        {
            std::lock_guard<std::mutex> lock(m_reading->mutex);
            watched = m_reading->watched;
        }
        for (const Watched& file : watched)
            if (!Same(StateOf(file.path), file.state))
                return false;
        return true;
    }

    X509_STORE* Make()
    {
        X509_STORE* const store = X509_STORE_new();
        X509_LOOKUP_METHOD* const method = LookupBySubject();
        if (!store || !method)
        {
            OVIK_LOG(error) << "Cannot create the certificate store: " << LastOpenSslError();
            X509_STORE_free(store);
            return nullptr;
        }
        auto* sources = new Sources;
        sources->reading = std::make_shared<Reading>();
        // Stated before anything is read: a change from now on is seen by
        // the next look.
        for (const auto& [path, folder] : m_sources)
        {
            sources->reading->watched.push_back(Watched{path, StateOf(path)});
            sources->inOrder.push_back(std::make_unique<Source>());
            sources->inOrder.back()->path = path;
            sources->inOrder.back()->folder = folder;
        }
        std::shared_ptr<Reading> reading = sources->reading;
        X509_LOOKUP* const lookup = X509_STORE_add_lookup(store, method);
        if (!lookup)
        {
            OVIK_LOG(error) << "Cannot create the certificate store: " << LastOpenSslError();
            delete sources;
            X509_STORE_free(store);
            return nullptr;
        }
        X509_LOOKUP_set_method_data(lookup, sources);
        m_reading = std::move(reading);
        return store;
    }

    std::vector<std::pair<std::string, bool>> m_sources; // path, whether a folder
    std::mutex m_mutex;
    X509_STORE* m_store = nullptr;
    std::shared_ptr<Reading> m_reading;
};

// One per pair of file and folder, for the life of the process.
TrustFiles& TrustFilesFor(const std::string& caBundleFile, const std::string& caDirectory)
{
    static std::mutex& mutex = *new std::mutex;
    static auto& all = *new std::map<std::pair<std::string, std::string>, std::unique_ptr<TrustFiles>>;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<TrustFiles>& files = all[{caBundleFile, caDirectory}];
    if (!files)
        files = std::make_unique<TrustFiles>(caBundleFile, caDirectory);
    return *files;
}

// What a client context was made for: its trust files, and the name they
// are a session's key by.
struct ContextTrust
{
    TrustFiles* files = nullptr;
    std::string key;
};

int ContextIndex()
{
    static const int index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                 [](void*, void* trust, CRYPTO_EX_DATA*, int, long, void*)
                                 { delete static_cast<ContextTrust*>(trust); });
    return index;
}

const ContextTrust* TrustOf(const SSL* connection)
{
    return static_cast<const ContextTrust*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), ContextIndex()));
}

// The store of the connection's trust files as they are now (one reference).
X509_STORE* CurrentStore(const SSL* connection)
{
    const ContextTrust* const trust = TrustOf(connection);
    return trust && trust->files ? trust->files->Current() : nullptr;
}

// Whether the chain (the server's certificate first) passes a handshake's
// checks now: the store's authorities, the current time, the name and
// purpose of the parameters.
bool ChainPasses(X509* server, STACK_OF(X509) * chain, const X509_VERIFY_PARAM* param, X509_STORE* store)
{
    X509_STORE_CTX* const check = X509_STORE_CTX_new();
    bool trusted = false;
    if (server && store && check && X509_STORE_CTX_init(check, store, server, chain) == 1 &&
        X509_STORE_CTX_set_default(check, "ssl_server") == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check), param) == 1)
        trusted = X509_verify_cert(check) == 1;
    X509_STORE_CTX_free(check);
    ERR_clear_error();
    return trusted;
}

// ---- sessions ---------------------------------------------------------------

// The last session of each server, for the handshakes of every connection:
// a connection lives for an exchange or a few, and a full handshake (the
// server's chain parsed and verified, its signature checked) costs more
// processor time than the rest of an idle agent's exchange. With it the chain
// of the full handshake it goes back to, which a resumed handshake does not
// show again.
struct KeptSession
{
    SSL_SESSION* session = nullptr;
    X509* server = nullptr;
    STACK_OF(X509) * chain = nullptr;
    Clock::time_point verified; // the full handshake it goes back to

    void Free()
    {
        SSL_SESSION_free(session);
        X509_free(server);
        sk_X509_pop_free(chain, X509_free);
        *this = KeptSession{};
    }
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

// The server of the handshakes on this thread.
thread_local std::string t_sessionServer;

// What a connection's handshake goes back to, on the connection itself,
// where OpenSSL hands a new session over: the server's key among the kept
// sessions, the session offered and the time of its full handshake, and when
// the handshake itself began.
struct Origin
{
    std::string key; // empty: no session offered or kept
    bool offered = false;
    Clock::time_point offeredVerified;
    Clock::time_point started;
};

int OriginIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                                  [](void*, void* origin, CRYPTO_EX_DATA*, int, long, void*)
                                                  { delete static_cast<Origin*>(origin); });
    return index;
}

// Offers the server's kept session, a copy of its own (the handshake writes
// to the session it resumes, and another thread may resume the same one), if
// the chain it goes back to passes the checks that a full handshake would
// make now against `store`. One that does not is dropped: the full handshake
// decides, and its own session takes the place.
void OfferSession(SSL* connection, X509_STORE* store, Origin& origin)
{
    const ContextTrust* const trust = TrustOf(connection);
    if (t_sessionServer.empty() || !trust)
        return;
    const std::string key = t_sessionServer + '\n' + trust->key;
    origin.key = key;
    SSL_SESSION* copy = nullptr;
    KeptSession checked;
    SessionStore& sessions = Sessions();
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        const auto kept = sessions.sessions.find(key);
        if (kept == sessions.sessions.end())
            return;
        if (TrustStore::Now() - kept->second.verified >= TrustStore::TrustedForAtMost ||
            !SSL_SESSION_is_resumable(kept->second.session) || !kept->second.server)
        {
            kept->second.Free();
            sessions.sessions.erase(kept);
            return;
        }
        copy = SSL_SESSION_dup(kept->second.session);
        checked = kept->second;
        X509_up_ref(checked.server);
        checked.chain = checked.chain ? X509_chain_up_ref(checked.chain) : nullptr;
        checked.session = nullptr;
    }
    // Outside the lock: the check may read an authority from disk.
    const bool passes = ChainPasses(checked.server, checked.chain, SSL_get0_param(connection), store);
    if (!passes)
    {
        OVIK_LOG(debug) << "The kept TLS session no longer passes the certificate checks; a full handshake "
                           "decides";
        std::lock_guard<std::mutex> lock(sessions.mutex);
        const auto kept = sessions.sessions.find(key);
        if (kept != sessions.sessions.end() && kept->second.server == checked.server)
        {
            kept->second.Free();
            sessions.sessions.erase(kept);
        }
    }
    if (copy && passes && SSL_set_session(connection, copy) == 1)
    {
        origin.offered = true;
        origin.offeredVerified = checked.verified;
    }
    checked.Free();
    SSL_SESSION_free(copy);
}

// OpenSSL's new session of a handshake (TLS 1.3: of each ticket the server
// sends after it): a copy is kept for the next handshake to the server, with
// the chain it goes back to and the time of the full handshake it goes back
// to (a resumed one's is that of the session it resumed, whatever another
// thread kept since). The session itself stays the connection's, which goes
// on changing it while other threads copy the one kept.
int KeepSession(SSL* connection, SSL_SESSION* fresh)
{
    const auto* origin = static_cast<const Origin*>(SSL_get_ex_data(connection, OriginIndex()));
    X509* const server = SSL_get0_peer_certificate(connection);
    STACK_OF(X509)* const chain = SSL_get_peer_cert_chain(connection);
    const bool resumed = SSL_session_reused(connection) == 1;
    if (!origin || origin->key.empty() || !server || !SSL_SESSION_is_resumable(fresh) ||
        (resumed && !origin->offered))
        return 0;
    const std::string& key = origin->key;
    KeptSession made;
    made.session = SSL_SESSION_dup(fresh);
    if (!made.session || X509_up_ref(server) != 1)
    {
        SSL_SESSION_free(made.session);
        return 0;
    }
    made.server = server;
    made.chain = chain ? X509_chain_up_ref(chain) : nullptr;
    made.verified = resumed ? origin->offeredVerified : origin->started;
    SessionStore& sessions = Sessions();
    std::lock_guard<std::mutex> lock(sessions.mutex);
    auto kept = sessions.sessions.find(key);
    if (kept == sessions.sessions.end())
    {
        // A resumed one goes back to a full handshake whose session was
        // dropped since.
        if (resumed)
        {
            made.Free();
            return 0;
        }
        if (sessions.sessions.size() >= KeptSessions)
        {
            sessions.sessions.begin()->second.Free();
            sessions.sessions.erase(sessions.sessions.begin());
        }
        kept = sessions.sessions.emplace(key, KeptSession{}).first;
    }
    kept->second.Free();
    kept->second = made;
    return 0;
}

// ---- handshakes -------------------------------------------------------------

// At the start of each handshake: the certificate is to be verified against
// the authorities on disk now, and the server's kept session is offered if it
// still passes against them.
//
// The connection hands the SOAP runtime the address it looked up, and the
// runtime would send that as the server's name in the handshake: the name
// sent is the one the certificate is checked against, so that a server of
// several names shows the right certificate. TLS allows no address there: for
// a server given by its IP address no name is sent (the certificate is still
// checked against that address).
void StartHandshake(const SSL* ssl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_is_server(ssl))
        return;
    SSL* const connection = const_cast<SSL*>(ssl);
    SSL_set_tlsext_host_name(connection, X509_VERIFY_PARAM_get0_host(SSL_get0_param(connection), 0));
    // TLS 1.3 starts a handshake again for each ticket the server sends
    // after the handshake proper: what the connection goes back to is set
    // at the first.
    Origin* origin = nullptr;
    if (!SSL_get_ex_data(connection, OriginIndex()))
    {
        origin = new Origin;
        origin->started = TrustStore::Now();
        if (SSL_set_ex_data(connection, OriginIndex(), origin) != 1)
        {
            delete origin;
            origin = nullptr;
        }
    }
    // Without a store the context's own, empty one refuses every chain.
    X509_STORE* const store = CurrentStore(connection);
    if (!store)
        return;
    SSL_set1_verify_cert_store(connection, store);
    if (origin)
        OfferSession(connection, store, *origin);
    X509_STORE_free(store);
}

// Whether a server's certificate reached the check since the last reset, on
// this thread: the handshake runs on the thread of its connection.
thread_local bool t_certificateChecked = false;

int NoteCertificate(int verified, X509_STORE_CTX*)
{
    t_certificateChecked = true;
    return verified;
}

SSL_CTX* CreateClientContext(const std::string& caBundleFile, const std::string& caDirectory,
                             const std::string& host)
{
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
    auto* trust =
        new ContextTrust{&TrustFilesFor(caBundleFile, caDirectory), caBundleFile + '\n' + caDirectory};
    if (SSL_CTX_set_ex_data(ctx, ContextIndex(), trust) != 1)
        delete trust;
    if (host.empty() || !hostSet || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        !SSL_CTX_get_ex_data(ctx, ContextIndex()))
    {
        OVIK_LOG(error) << "Cannot set up TLS verification for host '" << host << "': " << LastOpenSslError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NoteCertificate);
    // A kept connection idles for minutes between exchanges: its 33 KiB of
    // record buffers are given back while they are empty.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_info_callback(ctx, StartHandshake);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, KeepSession);
    return ctx;
}
} // namespace

SSL_CTX* TrustStore::ClientContext(const std::string& caBundleFile, const std::string& caDirectory,
                                   const std::string& host)
{
    // A context is not changed once made, so connections on any thread may
    // share it. The list is short: the server's address and, after a change
    // of address, the one before it.
    // Never destroyed: a connection may still be made while the process
    // exits, and the kept contexts stay reachable, as the trust files do.
    constexpr std::size_t kept = 4;
    static std::mutex& mutex = *new std::mutex;
    static auto& contexts = *new std::vector<std::pair<std::string, SSL_CTX*>>; // oldest first
    const std::string key = host + '\n' + caBundleFile + '\n' + caDirectory;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [made, ctx] : contexts)
    {
        if (made == key && SSL_CTX_up_ref(ctx) == 1)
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
    contexts.emplace_back(key, ctx);
    return ctx;
}

void TrustStore::ResumeSessionsWith(const std::string& server)
{
    t_sessionServer = server;
}

bool TrustStore::StillTrusted(SSL* connection)
{
    X509_STORE* const store = CurrentStore(connection);
    const bool trusted = ChainPasses(SSL_get0_peer_certificate(connection),
                                     SSL_get_peer_cert_chain(connection), SSL_get0_param(connection), store);
    X509_STORE_free(store);
    return trusted;
}

TrustStore::Clock::time_point TrustStore::VerifiedAt(const SSL* connection)
{
    const auto* origin = static_cast<const Origin*>(SSL_get_ex_data(connection, OriginIndex()));
    // A connection whose handshake never began goes back to nothing that
    // was verified.
    if (!origin)
        return Now() - TrustedForAtMost;
    return SSL_session_reused(connection) == 1 && origin->offered ? origin->offeredVerified : origin->started;
}

X509_STORE* TrustStore::Authorities(const std::string& caBundleFile, const std::string& caDirectory)
{
    return TrustFilesFor(caBundleFile, caDirectory).Current();
}

TrustStore::Clock::time_point TrustStore::Now()
{
    const auto clock = g_clock.load();
    return clock ? clock() : Clock::now();
}

void TrustStore::UseClock(Clock::time_point (*clock)())
{
    g_clock = clock;
}

void TrustStore::ForgetCheckedCertificate()
{
    t_certificateChecked = false;
}

bool TrustStore::CertificateChecked()
{
    return t_certificateChecked;
}
