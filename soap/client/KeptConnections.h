#pragma once

#include <chrono>
#include <openssl/ssl.h>
#include <string>

// Connections to the server left open between exchanges, for the next
// exchange to the same server: a connection lives for one exchange or a
// few, and opening one (name lookup, TCP, TLS key exchange) costs an idle
// agent several times what the exchange itself does. One is handed out only
// while the server has neither closed it nor sent anything on it, while it
// is young, and (for TLS) while the server's certificate still passes the
// checks of the handshake that opened it, against the authorities on disk
// and the clock of now.
class KeptConnections
{
  public:
    // An open connection: the socket and, for TLS, its session.
    struct Open
    {
        int socket = -1;
        SSL* ssl = nullptr;
        // On TrustStore's clock; for TLS, when the full handshake was made
        // that it goes back to (TrustStore::VerifiedAt).
        std::chrono::steady_clock::time_point opened;
    };

    // Keeps the connection for `server` (whatever names what it reaches: the
    // URL, and the proxy it goes through). When there is no room, or the
    // agent is stopping, it is closed instead. The caller's side no longer
    // owns it.
    static void Keep(const std::string& server, Open connection);
    // A kept connection to `server`, the last one kept first; closes those
    // that are no longer fit on the way. socket -1 when there is none.
    static Open Take(const std::string& server);
    // Closes every kept connection, and every one kept afterwards until
    // Reopen: the agent is stopping.
    static void CloseAll();
    static void Reopen();

    // Whether the server has closed or reset the connection (or sent
    // something on it): what ends a kept one while it was idle. `ssl` may be
    // null.
    static bool PeerHasClosed(int socket, SSL* ssl);
    // Ends the connection at once: a close alert when it can go without a
    // wait, then the socket.
    static void Close(Open connection);
};
