#pragma once

// A stand-in for the management server on 127.0.0.1, for tests and for running
// the agent locally. It speaks HTTP or HTTPS, keeps every request it is sent
// (request line, headers, body) and answers each SOAP operation with what the
// test scripted: canned SOAP bodies, faults, bare HTTP errors, raw bytes,
// delays, answers cut short or connections closed without a word.
//
//   Test::LoopbackServer server(Test::LoopbackServer::Https, Test::TestPki::Get().server);
//   server.Answer("RegisterOnline", Test::Reply::Soap(Test::Reply::Element("RegisterOnline",
//   "<ns1:RegisterOnlineResult/>")));
//   ... point the agent at server.Address() ...
//   EXPECT_EQ(server.Count("RegisterOnline"), 1);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/types.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace Test
{
// A certificate and its private key, both PEM.
struct TlsIdentity
{
    std::string certificatePem;
    std::string keyPem;
};

// PEM texts of a certificate and of a private key.
std::string ToPem(X509* certificate);
std::string ToPem(EVP_PKEY* key);

// A private certificate authority and the server identities that tests need,
// made with OpenSSL once per process (EC P-256, so it takes milliseconds).
struct TestPki
{
    static const TestPki& Get();

    std::string caPem;
    TlsIdentity server;         // 127.0.0.1 and localhost, signed by the CA
    TlsIdentity wrongHost;      // only "other.invalid", signed by the CA
    TlsIdentity expired;        // 127.0.0.1, signed by the CA, validity ended yesterday
    TlsIdentity unknownCa;      // 127.0.0.1, signed by an authority nobody trusts
    TlsIdentity fiveDaysLeft;   // 127.0.0.1, signed by the CA, ends in 5 days and an hour
    TlsIdentity selfSigned;     // 127.0.0.1, signed by its own key
    TlsIdentity ipv6;           // only the address ::1, signed by the CA
    std::string untrustedCaPem; // the authority that signed unknownCa

    // A certificate like `server`'s, signed by the CA, whose validity ends
    // at that second: one that expires while a test runs.
    TlsIdentity ServerValidUntil(std::chrono::system_clock::time_point end) const;

    std::string caKeyPem;
};

// A loopback port that nothing listens on (bound once, then closed).
std::uint16_t ClosedPort();

// Adds the test CA to the system's CA bundle inside the test sandbox (a private
// overlay of /etc), so that the agent's normal verification trusts the test
// servers. False outside the sandbox, where it touches nothing.
bool TrustTestCaInSandbox();
// Cuts the test CA out of that bundle, or puts it back at its end: the file
// is rewritten in place, as an update of the system's authorities leaves it.
// False outside the sandbox, or when it was not there to cut.
bool SetTestCaTrustedInSandbox(bool trusted);
// The same for another authority (a PEM certificate): added at the bundle's
// end, or cut from it.
bool SetAuthorityTrustedInSandbox(const std::string& pem, bool trusted);

// One request as the server read it.
struct RecordedRequest
{
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The SOAP operation: the last path segment of SOAPAction, else the first
    // element of the SOAP body; empty for other requests.
    std::string operation;
    // When the whole request had been read (the agent's cadence is seen here).
    std::chrono::steady_clock::time_point received;
    // The connection it came on: 1 for the first one the server accepted.
    std::size_t connection = 0;

    // The value of the first header of that name (any case), if any.
    std::optional<std::string> Header(const std::string& name) const;
    // All values of headers of that name.
    std::vector<std::string> Headers(const std::string& name) const;
};

// What the server does with one request.
struct Reply
{
    std::string bytes;                   // the whole HTTP answer
    std::chrono::milliseconds delay{0};  // before anything is written
    std::optional<std::size_t> cutAfter; // close after this many bytes of the answer
    bool closeWithoutAnswer = false;
    std::chrono::milliseconds drip{0}; // one byte of the answer per this interval
    std::string endless;               // after the answer, this again and again until the peer goes

    // 200 with a SOAP 1.1 envelope around the body content.
    static Reply Soap(const std::string& bodyContent);
    // The operation's response element ("ns1:<op>Response") around the content,
    // with the service namespace declared.
    static std::string Element(const std::string& operation, const std::string& content = {});
    // 500 with a SOAP 1.1 fault ("soap:Server", "soap:Client", ...).
    static Reply Fault(const std::string& faultCode, const std::string& faultString);
    // A bare HTTP status with a short text body.
    static Reply HttpError(int status, const std::string& reason);
    // Exactly these bytes.
    static Reply Raw(std::string bytes);
    static Reply Close();

    Reply& After(std::chrono::milliseconds wait)
    {
        delay = wait;
        return *this;
    }
    Reply& CutAfter(std::size_t count)
    {
        cutAfter = count;
        return *this;
    }
    Reply& Drip(std::chrono::milliseconds interval)
    {
        drip = interval;
        return *this;
    }
    Reply& Endless(std::string filler)
    {
        endless = std::move(filler);
        return *this;
    }

    // The body compressed with this Content-Encoding ("gzip" or "deflate"),
    // sent whole or in chunks of this size (Transfer-Encoding: chunked), as a
    // server does whether the client asked for it or not. For answers that
    // have their Content-Length. `rawDeflate` sends a bare deflate stream
    // (no zlib header and check) under that label, as some servers do.
    Reply& Encoded(const std::string& encoding, std::size_t chunkSize = 0, bool rawDeflate = false);
};

// The XML namespace of the service, as the agent writes it.
const std::string& ServiceNamespace();

class LoopbackServer
{
  public:
    enum Scheme
    {
        Http,
        Https
    };

    enum Family
    {
        Ipv4,      // 127.0.0.1
        Ipv6,      // ::1
        Ipv4Alias, // 127.0.0.2, another address of the loopback
        Ipv4Far,   // 127.0.0.9, which the resolver puts after 127.0.0.1 to 127.0.0.8
    };

    explicit LoopbackServer(Scheme scheme = Http, TlsIdentity identity = {}, std::uint16_t port = 0,
                            Family family = Ipv4);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // "127.0.0.1:<port>" (or "[::1]:<port>"), the form of a custom server address.
    std::string Address() const;
    // "<scheme>://127.0.0.1:<port>/Tessaline.asmx".
    std::string Url() const;

    // Every request of the operation gets this reply (until replaced).
    void Answer(const std::string& operation, Reply reply);
    // The next request of the operation gets this reply, before any Answer;
    // several queue up in order.
    void AnswerOnce(const std::string& operation, Reply reply);
    // Computes the reply of every request that nothing above answers.
    void SetFallback(std::function<Reply(const RecordedRequest&)> fallback);

    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> Requests(const std::string& operation) const;
    // How many there are, without copying them: what a wait looks at every
    // few milliseconds, while the requests kept may be uploads of tens of MB.
    std::size_t Count() const;
    std::size_t Count(const std::string& operation) const;
    void ClearRequests();
    // TCP connections accepted so far, including those whose TLS handshake failed.
    std::size_t Connections() const;
    // Those of them that are still open on the server's side.
    std::size_t OpenConnections() const;
    // The server name each TLS handshake so far asked for (empty: none), in order.
    std::vector<std::string> HandshakeNames() const;
    // TLS handshakes so far that resumed a session of an earlier one.
    std::size_t ResumedHandshakes() const;
    // Waits until this many requests arrived; false on time-out.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections accepted from now on get no TLS handshake and no byte at all
    // until the server stops: a peer that took the connection and went silent.
    void StallHandshakes();
    // From now on a connection serves request after request, as a server that
    // keeps connections alive does: a whole answer to a request that asked
    // for it ("Connection: keep-alive") says so, and the connection then
    // waits up to `idle` for the next request before the server closes it.
    // Other answers (cut, endless, closing) end the connection as before.
    void KeepConnectionsAlive(std::chrono::milliseconds idle = std::chrono::seconds(15));
    // From now on the second, fourth, ... request on each connection is read
    // whole and the connection then closed without a byte of answer, as a
    // server restarted (or a balancer's reset) after it acted on the request.
    void CloseEverySecondRequest();
    // From now on an answer goes in two writes, its header and then its body,
    // with the socket's default (Nagle's) coalescing, as many servers write.
    void WriteAnswersInTwoParts();
    // The TLS server's certificate and key for the connections accepted from
    // now on, with new session ticket keys: no session of the one before is
    // resumed, so a client's next connection gets a full handshake.
    void UseIdentity(const TlsIdentity& identity);
    // Shuts every open connection down on the server's side now, as a server
    // that restarts does; it goes on accepting new ones (and resuming their
    // TLS sessions).
    void CloseConnections();

    // The default fallback: an empty response element of the operation.
    static Reply EmptyResponse(const RecordedRequest& request);

  private:
    void Serve();
    void Handle(int fd);
    void Record(const RecordedRequest& request);
    // Records the request and picks its reply.
    Reply Choose(const RecordedRequest& request);

    Scheme m_scheme;
    Family m_family;
    void* m_tls = nullptr; // SSL_CTX*
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_stallHandshakes = false;
    std::chrono::milliseconds m_keepAliveIdle{0};
    bool m_closeEverySecond = false;
    bool m_twoParts = false;
    std::map<int, std::size_t> m_connectionNumbers;
    std::map<std::string, Reply> m_answers;
    std::map<std::string, std::deque<Reply>> m_once;
    std::function<Reply(const RecordedRequest&)> m_fallback;
    std::vector<RecordedRequest> m_requests;
    std::size_t m_connections = 0;
    std::vector<std::string> m_handshakeNames;
    std::size_t m_resumed = 0;
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
    std::vector<std::thread::id> m_finished;
    std::thread m_acceptor;
};

// A port on 127.0.0.1 (or the address given) whose connects never complete:
// its listener's queue is full with a connection of its own and nobody
// accepts, so the kernel drops every further SYN and the peer waits for an
// answer that never comes, as from an address whose route is down.
class UnansweredListener
{
  public:
    // Port 0: a free one. Throws when the port cannot be had.
    explicit UnansweredListener(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
    ~UnansweredListener();
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    std::uint16_t Port() const { return m_port; }
    // "<ip>:<port>", an IPv6 address in brackets.
    std::string Address() const;
    // Connects to the port that wait for their SYN's answer, of any process of
    // this network namespace, or only of process `from`: other programs
    // beside the test (a suite's other cases) may connect to a port of that
    // number too.
    std::size_t WaitingConnects(pid_t from = 0) const;

  private:
    std::string m_ip;
    int m_listener = -1;
    int m_filler = -1;
    std::uint16_t m_port = 0;
};

// A port on the address given whose connects complete, and that never says a
// word: nobody accepts, the kernel holds what the peer sends. A TLS client
// waits in its handshake.
class SilentListener
{
  public:
    // Port 0: a free one. Throws when the port cannot be had.
    explicit SilentListener(const std::string& ip, std::uint16_t port = 0);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t Port() const { return m_port; }

  private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
};

// A server made by `make` whose port `claim` could also take on another
// address (a dead one beside it, say). Another program may hold that port
// there, a listener or a connection's end, since bind(0) picks a port free
// on the server's own address only. Then the server is made again, on
// another port, up to 20 times. `claim` throws std::runtime_error when the
// port cannot be had, as the listeners above do, and has nothing made then.
std::unique_ptr<LoopbackServer>
ServerWithPortFreeBeside(const std::function<std::unique_ptr<LoopbackServer>()>& make,
                         const std::function<void(std::uint16_t)>& claim);

// An HTTP proxy on 127.0.0.1 that understands CONNECT only: it records every
// request it reads and tunnels to loopback targets. With credentials set it
// answers 407 to a CONNECT without the matching basic Proxy-Authorization.
class ConnectProxy
{
  public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t Port() const { return m_port; }
    void RequireCredentials(const std::string& user, const std::string& password);
    std::vector<RecordedRequest> Requests() const;

  private:
    void Serve();
    void Handle(int fd);

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::optional<std::string> m_expectedAuthorization;
    std::vector<RecordedRequest> m_requests;
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};
} // namespace Test
