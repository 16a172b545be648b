#include "soap/client/KeptConnections.h"

#include "soap/client/TrustStore.h"

#include <chrono>
#include <mutex>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using Clock = TrustStore::Clock;

// Idle for longer than this, a connection is closed: servers and the proxies
// in front of them end idle connections after a minute or so, and one the
// server has just ended would fail the exchange that took it.
constexpr std::chrono::seconds IdleForAtMost{30};
// Used for longer than this after its opening (for TLS, after the full
// handshake it goes back to, which a connection opened from a resumed session
// did not make itself), a connection is closed all the same, so that the
// server's name is looked up and its certificate shown and verified again.
constexpr std::chrono::minutes UsedForAtMost = TrustStore::TrustedForAtMost;
// The registration and, beside it, an upload or a command's answer; one
// server, or two while its address changes.
constexpr std::size_t KeptPerServer = 2;
constexpr std::size_t KeptInAll = 4;

struct Kept
{
    std::string server;
    KeptConnections::Open connection;
    Clock::time_point idleSince;
};

struct Pool
{
    std::mutex mutex;
    bool closed = false;
    std::vector<Kept> kept; // the last kept at the end
};

Pool& Connections()
{
    static auto* pool = new Pool;
    return *pool;
}

bool TooOld(const KeptConnections::Open& connection, Clock::time_point now)
{
    return now - connection.opened >= UsedForAtMost;
}
} // namespace

void KeptConnections::Keep(const std::string& server, Open connection)
{
    if (connection.socket < 0)
        return;
    std::vector<Open> closing;
    {
        Pool& pool = Connections();
        std::lock_guard<std::mutex> lock(pool.mutex);
        const Clock::time_point now = TrustStore::Now();
        if (pool.closed || TooOld(connection, now))
            closing.push_back(connection);
        else
        {
            std::size_t sameServer = 0;
            for (const Kept& kept : pool.kept)
                sameServer += kept.server == server ? 1 : 0;
            // The oldest give way.
            for (auto at = pool.kept.begin();
                 at != pool.kept.end() && (sameServer >= KeptPerServer || pool.kept.size() >= KeptInAll);)
            {
                if (sameServer < KeptPerServer || at->server == server)
                {
                    sameServer -= at->server == server ? 1 : 0;
                    closing.push_back(at->connection);
                    at = pool.kept.erase(at);
                }
                else
                    ++at;
            }
            pool.kept.push_back(Kept{server, connection, now});
        }
    }
    for (const Open& open : closing)
        Close(open);
}

KeptConnections::Open KeptConnections::Take(const std::string& server)
{
    for (;;)
    {
        Kept kept;
        std::vector<Open> expired;
        {
            Pool& pool = Connections();
            std::lock_guard<std::mutex> lock(pool.mutex);
            // Those of a server no longer asked for (its address changed)
            // would otherwise stay open until the agent ends.
            const Clock::time_point now = TrustStore::Now();
            for (auto old = pool.kept.begin(); old != pool.kept.end();)
            {
                if (now - old->idleSince >= IdleForAtMost || TooOld(old->connection, now))
                {
                    expired.push_back(old->connection);
                    old = pool.kept.erase(old);
                }
                else
                    ++old;
            }
            auto at = pool.kept.end();
            while (at != pool.kept.begin() && (at - 1)->server != server)
                --at;
            if (at != pool.kept.begin())
            {
                kept = *(at - 1);
                pool.kept.erase(at - 1);
            }
        }
        for (const Open& open : expired)
            Close(open);
        if (kept.connection.socket < 0)
            return Open{};
        const Clock::time_point now = TrustStore::Now();
        // A look at the socket and, for TLS, a verification of the chain the
        // server showed, kept in memory: far cheaper than a handshake.
        if (now - kept.idleSince < IdleForAtMost && !TooOld(kept.connection, now) &&
            !PeerHasClosed(kept.connection.socket, kept.connection.ssl) &&
            (!kept.connection.ssl || TrustStore::StillTrusted(kept.connection.ssl)))
            return kept.connection;
        Close(kept.connection);
    }
}

void KeptConnections::CloseAll()
{
    std::vector<Kept> closing;
    {
        Pool& pool = Connections();
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.closed = true;
        closing.swap(pool.kept);
    }
    for (const Kept& kept : closing)
        Close(kept.connection);
}

void KeptConnections::Reopen()
{
    Pool& pool = Connections();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.closed = false;
}

bool KeptConnections::PeerHasClosed(int socket, SSL* ssl)
{
    // A TLS server's close alert can be read before its TCP close arrives.
    if (ssl && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0)
        return true;
    pollfd watched{socket, POLLIN | POLLRDHUP, 0};
    // Readable while idle is as good as closed: nothing may arrive between
    // an answer and the next request but the server's close.
    return poll(&watched, 1, 0) != 0;
}

void KeptConnections::Close(Open connection)
{
    if (connection.ssl)
    {
        // The sockets are non-blocking: the alert goes out if it can, and
        // nothing waits for the server's.
        SSL_set_quiet_shutdown(connection.ssl, 0);
        if (SSL_shutdown(connection.ssl) < 0)
            ERR_clear_error();
        SSL_free(connection.ssl);
    }
    if (connection.socket >= 0)
        close(connection.socket);
}
