#include "soap/client/Connection.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "soap/client/ConnectionCall.h"
#include "soap/client/TrafficLog.h"
#include "soap/client/KeptConnections.h"
#include "soap/client/TrustStore.h"
#include "util/Encoding.h"
#include "util/FileDownloader.h"
#include "util/LogText.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <jansson.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* ServicePath = "/Tessaline.asmx";

struct OverrideStore
{
    std::mutex mutex;
    AgentCommunicationOverride data;
};

OverrideStore& Override()
{
    static OverrideStore store;
    return store;
}

struct LoggedEndpoint
{
    std::mutex mutex;
    std::string endpoint;
};

LoggedEndpoint& LastLogged()
{
    static LoggedEndpoint last;
    return last;
}

// One lookup of a host's name, shared with the thread that makes it and with
// every exchange that waits for it: that thread may outlive their waits.
struct NameLookup
{
    explicit NameLookup(std::string host) : name(std::move(host)) {}
    const std::string name;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // getaddrinfo's result, and errno for EAI_SYSTEM.
    int error = 0;
    int systemError = 0;
    // The addresses found, numeric, in the resolver's order: the exchanges
    // connect to these and never ask the resolver again.
    std::vector<std::string> addresses;
    // Exchanges waiting for it, under the pool's mutex: none left, it is not made.
    std::size_t waiters = 0;
};

// Lookup threads at the most. A resolver that holds every query for its
// minute holds these, not one thread per exchange; further names wait for one
// of them, within their exchange's time.
constexpr std::size_t MaxLookupThreads = 4;

// The lookup threads, and the lookups queued for them. Never destroyed: a
// thread may be in a lookup, or waiting for one, while the process exits.
struct LookupPool
{
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::shared_ptr<NameLookup>> queue;
    // Lookups queued or being made, by name: an exchange of a name in it
    // waits for that lookup instead of making another.
    std::map<std::string, std::shared_ptr<NameLookup>> pending;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

LookupPool& Lookups()
{
    static auto* pool = new LookupPool;
    return *pool;
}

struct RetryControl
{
    std::mutex mutex;
    std::condition_variable wake;
    bool interrupted = false;
    // The deliveries' exchanges too (interruptDeliveries).
    bool deliveriesCut = false;
    Connection::RetryBackoff backoff;
    Connection::Timeouts timeouts;
    // The sockets of every connection, so that a stop can end their exchanges
    // from its own thread; a socket leaves before it is closed, under the
    // mutex, so its number is never shut down after reuse.
    std::set<int> sockets;
    // Those of the deliveries' exchanges (Connection::Delivery).
    std::set<int> deliverySockets;
    // Connections still connecting, through a proxy or in the TLS handshake
    // (true for a delivery's): their socket is not handed out yet, but the
    // runtime keeps it in the context from its creation on.
    std::map<Connection*, bool> connecting;
    // Name lookups being waited for: a stop wakes their waits.
    std::set<std::shared_ptr<NameLookup>> lookups;
};

RetryControl& Retries()
{
    static RetryControl control;
    return control;
}

// Read on every transfer of every connection; written under the mutex.
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_deliveriesCut{false};
// The calling thread's exchanges are a delivery (Connection::Delivery).
thread_local bool t_delivery = false;

// Whether the stop has cut the exchanges of the calling thread.
bool StoppingHere()
{
    return g_stopping && (!t_delivery || g_deliveriesCut);
}

// The same, under the control's mutex.
bool InterruptedHere(const RetryControl& control)
{
    return control.interrupted && (!t_delivery || control.deliveriesCut);
}

// Under the control's mutex, a stop: the retry waits and the name lookups'
// waits look at it again.
void WakeWaits(RetryControl& control)
{
    control.wake.notify_all();
    for (const auto& lookup : control.lookups)
    {
        // Taken, so that a wait that has just found no stop is asleep when woken.
        {
            std::lock_guard<std::mutex> wait(lookup->mutex);
        }
        lookup->done.notify_all();
    }
}

// Under the control's mutex: the set a socket of the calling thread's exchange is in.
std::set<int>& SocketsHere(RetryControl& control)
{
    return t_delivery ? control.deliverySockets : control.sockets;
}

enum class LookupOutcome
{
    Answered,
    Failed,
    TimedOut,
    Stopped,
};

bool IsNumericAddress(const char* host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1;
}

// A lookup thread: makes the queued lookups one after another, for ever.
void MakeLookups()
{
    LookupPool& pool = Lookups();
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;)
    {
        ++pool.idle;
        pool.work.wait(lock, [&] { return !pool.queue.empty(); });
        --pool.idle;
        const std::shared_ptr<NameLookup> lookup = pool.queue.front();
        pool.queue.pop_front();
        int error = EAI_AGAIN;
        int systemError = 0;
        std::vector<std::string> addresses;
        if (lookup->waiters > 0)
        {
            lock.unlock();
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* result = nullptr;
            error = getaddrinfo(lookup->name.c_str(), nullptr, &hints, &result);
            systemError = errno;
            if (error == 0)
            {
                for (const addrinfo* entry = result; entry; entry = entry->ai_next)
                {
                    char numeric[NI_MAXHOST];
                    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                                    NI_NUMERICHOST) == 0 &&
                        std::find(addresses.begin(), addresses.end(), numeric) == addresses.end())
                        addresses.emplace_back(numeric);
                }
                freeaddrinfo(result);
                if (addresses.empty())
                    error = EAI_NONAME;
            }
            lock.lock();
        }
        if (const auto pending = pool.pending.find(lookup->name);
            pending != pool.pending.end() && pending->second == lookup)
            pool.pending.erase(pending);
        {
            std::lock_guard<std::mutex> done(lookup->mutex);
            lookup->error = error;
            lookup->systemError = systemError;
            lookup->addresses = std::move(addresses);
            lookup->finished = true;
        }
        lookup->done.notify_all();
    }
}

// Queues a lookup of the name, or joins the one queued or being made, and
// counts the caller among its waiters. Null when no thread could be started
// for it.
std::shared_ptr<NameLookup> JoinNameLookup(const std::string& name, std::string& failure)
{
    LookupPool& pool = Lookups();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (const auto pending = pool.pending.find(name); pending != pool.pending.end())
    {
        ++pending->second->waiters;
        return pending->second;
    }
    if (pool.queue.size() >= pool.idle && pool.threads < MaxLookupThreads)
    {
        try
        {
            std::thread(MakeLookups).detach();
            ++pool.threads;
        }
        catch (const std::system_error& error)
        {
            // A thread that runs takes the lookup when it is free.
            if (pool.threads == 0)
            {
                failure = Util::LogSafeText(name) + ": no thread for the lookup: " + error.what();
                return nullptr;
            }
        }
    }
    auto lookup = std::make_shared<NameLookup>(name);
    lookup->waiters = 1;
    pool.pending.emplace(name, lookup);
    pool.queue.push_back(lookup);
    pool.work.notify_one();
    return lookup;
}

// Looks the host's name up on a lookup thread, or waits for the lookup of the
// name under way, until `until` at the most, and not past a stop. The
// addresses found go to `addresses` (the host itself when it is one), a
// failure's reason to `failure`.
LookupOutcome WaitForNameLookup(const char* host, std::chrono::steady_clock::time_point until,
                                std::vector<std::string>& addresses, std::string& failure)
{
    failure.clear();
    addresses.clear();
    if (!host || !*host || IsNumericAddress(host))
    {
        if (host && *host)
            addresses.emplace_back(host);
        return LookupOutcome::Answered;
    }
    const std::string name = host;
    RetryControl& control = Retries();
    {
        std::lock_guard<std::mutex> lock(control.mutex);
        if (InterruptedHere(control))
            return LookupOutcome::Stopped;
    }
    const std::shared_ptr<NameLookup> lookup = JoinNameLookup(name, failure);
    if (!lookup)
        return LookupOutcome::Failed;
    {
        std::lock_guard<std::mutex> lock(control.mutex);
        control.lookups.insert(lookup);
    }
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(lookup->mutex);
        finished = lookup->done.wait_until(lock, until, [&] { return lookup->finished || StoppingHere(); }) &&
                   lookup->finished;
        if (finished && lookup->error != 0)
            failure = Util::LogSafeText(name) + ": " +
                      (lookup->error == EAI_SYSTEM ? std::strerror(lookup->systemError)
                                                   : gai_strerror(lookup->error));
        else if (finished)
            addresses = lookup->addresses;
    }
    {
        std::lock_guard<std::mutex> lock(Lookups().mutex);
        --lookup->waiters;
    }
    std::lock_guard<std::mutex> lock(control.mutex);
    control.lookups.erase(lookup);
    if (finished)
        return failure.empty() ? LookupOutcome::Answered : LookupOutcome::Failed;
    return StoppingHere() ? LookupOutcome::Stopped : LookupOutcome::TimedOut;
}

// What an address of several may take of the connect time-out before the next
// is tried: a live server answers the connect and the handshake within a few
// round trips, lost packets resent included.
constexpr std::chrono::seconds PerAddressWait{5};

// How long an address that failed to connect stays behind the others.
constexpr std::chrono::minutes FailedAddressMemory{10};
// Addresses remembered as failed at the most: the oldest goes first.
constexpr std::size_t MaxFailedAddresses = 64;

// What the connects of every connection of the process learnt of the
// addresses they tried (connections live for an exchange or a few; the server
// stays): an address that failed is tried after the others until it is
// reached again, so that a dead first address of the server's name costs its
// wait once, not at every exchange. Keys are "address port".
struct AddressMemory
{
    std::mutex mutex;
    std::string lastReached;
    std::map<std::string, std::chrono::steady_clock::time_point> failed;
};

AddressMemory& Addresses()
{
    static auto* memory = new AddressMemory;
    return *memory;
}

std::string AddressKey(const std::string& address, int port)
{
    return address + ' ' + std::to_string(port);
}

// The address last reached first, then those that did not fail lately in the
// resolver's order, then those that did, the one that failed longest ago
// first: when all of them failed, each exchange starts with another.
void OrderByPastConnects(std::vector<std::string>& addresses, int port)
{
    if (addresses.size() < 2)
        return;
    AddressMemory& memory = Addresses();
    std::lock_guard<std::mutex> lock(memory.mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = memory.failed.begin(); entry != memory.failed.end();)
        entry = now - entry->second >= FailedAddressMemory ? memory.failed.erase(entry) : std::next(entry);
    using Rank = std::pair<int, std::chrono::steady_clock::time_point>;
    auto rank = [&](const std::string& address) -> Rank
    {
        const std::string key = AddressKey(address, port);
        if (const auto failed = memory.failed.find(key); failed != memory.failed.end())
            return {2, failed->second};
        return {key == memory.lastReached ? 0 : 1, {}};
    };
    std::stable_sort(addresses.begin(), addresses.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
}

void NoteConnect(const std::string& address, int port, bool reached)
{
    AddressMemory& memory = Addresses();
    std::lock_guard<std::mutex> lock(memory.mutex);
    const std::string key = AddressKey(address, port);
    if (reached)
    {
        memory.failed.erase(key);
        memory.lastReached = key;
        return;
    }
    if (memory.lastReached == key)
        memory.lastReached.clear();
    if (memory.failed.size() >= MaxFailedAddresses && memory.failed.count(key) == 0)
        memory.failed.erase(std::min_element(memory.failed.begin(), memory.failed.end(),
                                             [](const auto& a, const auto& b)
                                             { return a.second < b.second; }));
    memory.failed[key] = std::chrono::steady_clock::now();
}

// How often the same failure to reach the same server is logged while it
// lasts.
constexpr std::chrono::minutes UnreachableLogInterval{1};

// The failure to reach the server that every connection of the process last
// logged: an unreachable server fails every exchange of every cycle alike,
// and the same line every few seconds buries the rest of the log. A failure
// is logged when it differs from the one logged last (another error, another
// server) and once a minute while it lasts; the first exchange that gets
// through again says so.
struct UnreachableServer
{
    std::mutex mutex;
    std::string server;
    std::string error;
    std::chrono::steady_clock::time_point logged;
    std::chrono::system_clock::time_point since;
    std::size_t failures = 0; // since the server was last reached
    std::size_t unlogged = 0; // since the last line
};

UnreachableServer& Unreachable()
{
    static auto* state = new UnreachableServer;
    return *state;
}

// Whether the failure is logged; `unlogged` gets the number of those not
// logged since the last line.
bool NoteUnreachable(const std::string& server, const std::string& error, std::size_t& unlogged)
{
    UnreachableServer& state = Unreachable();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (state.failures == 0 || state.server != server)
    {
        state.since = std::chrono::system_clock::now();
        state.failures = 0;
        state.unlogged = 0;
    }
    ++state.failures;
    if (state.server == server && state.error == error && now - state.logged < UnreachableLogInterval)
    {
        ++state.unlogged;
        return false;
    }
    unlogged = state.unlogged;
    state.unlogged = 0;
    state.server = server;
    state.error = error;
    state.logged = now;
    return true;
}

void NoteReached(const std::string& server)
{
    UnreachableServer& state = Unreachable();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.failures == 0 || state.server != server)
        return;
    OVIK_LOG(info) << "Server " << server << " reached again after " << state.failures
                   << " failed exchanges since " << Util::FormatTime(state.since, "%Y-%m-%d %H:%M:%S");
    state.failures = 0;
    state.unlogged = 0;
    state.error.clear();
}

// A server's fault text is its own: it can be a whole page or a stack dump.
// The start says what went wrong; the rest would fill the log twice a cycle
// for as long as the server answers so.
constexpr std::size_t MaxErrorBytes = 1024;

// After an answer this large the heap is handed back to the system, so that
// one huge or hostile answer does not keep the agent's memory high.
constexpr std::size_t TrimAfterBytes = 4 * 1024 * 1024;

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The host of an https URL without brackets; empty when there is none.
std::string HostOf(const std::string& url, std::size_t& hostEnd)
{
    const std::size_t start = url.find("://");
    if (start == std::string::npos)
        return {};
    const std::size_t hostStart = start + 3;
    if (hostStart < url.size() && url[hostStart] == '[')
    {
        const std::size_t close = url.find(']', hostStart);
        if (close == std::string::npos)
            return {};
        hostEnd = close + 1;
        return url.substr(hostStart + 1, close - hostStart - 1);
    }
    hostEnd = url.find_first_of("/:?", hostStart);
    if (hostEnd == std::string::npos)
        hostEnd = url.size();
    return url.substr(hostStart, hostEnd - hostStart);
}
} // namespace

ConnectionSettings Connection::defaultSettings()
{
    const AgentCommunicationOverride assigned = agentCommunicationData();
    const Configuration& config = Configuration::Instance();
    ConnectionSettings settings;
    settings.username = config.GetUsername();
    settings.password = config.GetPassword();
    settings.proxyEnabled = config.GetProxyEnabled();
    settings.proxyHost = config.GetProxyHost();
    settings.proxyPort = config.GetProxyPort();
    settings.proxyUser = config.GetProxyUser();
    settings.proxyPassword = config.GetProxyPassword();
    if (assigned.url)
    {
        settings.useCustomServer = true;
        settings.customServerAddress = *assigned.url;
        settings.token = assigned.jwt ? *assigned.jwt : config.GetToken();
    }
    else
    {
        settings.useCustomServer = config.GetUseCustomServer();
        settings.customServerAddress = config.GetCustomServerAddress();
        settings.token = config.GetToken();
    }
    return settings;
}

Connection::Connection() : Connection(defaultSettings()) {}

Connection::Connection(const ConnectionSettings& settings)
    : caBundleFile(Util::FindCaBundleFile()), caDirectory(Util::FindCaDirectory()), proxy(SOAP_C_UTFSTRING),
      username(settings.username), password(settings.password), proxyHost(settings.proxyHost),
      proxyPort(settings.proxyPort), proxyUser(settings.proxyUser), proxyPassword(settings.proxyPassword),
      authorizationHeader("Authorization: Bearer " + settings.token)
{
    static std::once_flag sslInit;
    std::call_once(sslInit, [] { soap_ssl_init(); });

    const bool custom = settings.useCustomServer && !settings.customServerAddress.empty();
    if (!settings.token.empty())
    {
        // Sent with every request of this connection by sendHeader, and never
        // to a proxy: the runtime's own extra header would go on the CONNECT
        // request too and only on the first request.
        bearerEnabled = true;
        bearerValue = "Bearer " + settings.token;
        endpoint =
            custom ? normalizeServerUrl(settings.customServerAddress) : serverUrlFromToken(settings.token);
    }
    else
        endpoint =
            custom ? normalizeServerUrl(settings.customServerAddress) : Util::BuildServiceUrl(username, true);

    std::size_t hostEnd = 0;
    tlsHost = HostOf(endpoint, hostEnd);
    transportUrl = endpoint;
    if (!tlsHost.empty() && port != 443)
        transportUrl.insert(hostEnd, ":" + std::to_string(port));
    proxy.soap_endpoint = transportUrl.c_str();

    {
        LoggedEndpoint& last = LastLogged();
        std::lock_guard<std::mutex> lock(last.mutex);
        if (last.endpoint != endpoint)
        {
            last.endpoint = endpoint;
            OVIK_LOG(debug) << "Connection to: " << endpoint << " port " << port;
        }
    }

    limits = timeouts();
    proxy.recv_timeout = static_cast<int>(limits.receive.count());
    proxy.send_timeout = static_cast<int>(limits.send.count());
    proxy.connect_timeout = static_cast<int>(std::min(limits.connect, limits.total).count());
    proxy.fignore = &Connection::ignoreUnknownElement;
    proxy.maxlength = static_cast<long>(MaxAnswerTextBytes);
    // The runtime inflates a compressed answer whether or not it was asked
    // for one: the limit that counts on the wire (receiveBytes) would let a
    // few hundred kB of gzip become gigabytes of XML. The runtime's own limit
    // counts the bytes it parses, after inflating.
    proxy.recv_maxlength = MaxAnswerBytes;
    // A server that closes early must not kill the agent with SIGPIPE.
    proxy.socket_flags = MSG_NOSIGNAL;
    // The connection stays open after an answer that allows it, for the next
    // exchange to the same server, in this connection or a later one
    // (KeptConnections).
    soap_set_mode(&proxy, SOAP_IO_KEEPALIVE);

    viaProxy = settings.proxyEnabled;
    sessionServer = tlsHost + ' ' + std::to_string(port);
    if (settings.proxyEnabled)
    {
        proxy.proxy_host = proxyHost.c_str();
        proxy.proxy_port = proxyPort;
        if (!proxyUser.empty() && !proxyPassword.empty())
        {
            proxy.proxy_userid = proxyUser.c_str();
            proxy.proxy_passwd = proxyPassword.c_str();
        }
        sessionServer += " via " + proxyHost + ":" + std::to_string(proxyPort);
        keptServer = transportUrl + " via " + proxyHost + ":" + std::to_string(proxyPort) + " as " + proxyUser;
    }
    else
        keptServer = transportUrl;
    // What the server's certificate was checked against decides too: a
    // connection checked against other authorities is not this one's.
    keptServer += " trusting " + caBundleFile + " and " + caDirectory;

    // The TLS context is ours (setUpTls): the runtime's own set-up would parse
    // the CA bundle again for every connection. No file is named when none was
    // found, so that the folder and the system paths still serve.
    proxy.cafile = caBundleFile.empty() ? nullptr : caBundleFile.c_str();
    proxy.capath = caDirectory.empty() ? nullptr : caDirectory.c_str();
    // The host is checked once, by OpenSSL during the handshake (setUpTls, with
    // the address form for IP literals); the runtime's own check of names
    // fails a bracketed IPv6 address that OpenSSL accepted.
    proxy.ssl_flags =
        SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_SKIP_HOST_CHECK | SOAP_TLSv1_2 | SOAP_TLSv1_3;
    proxy.user = this;
    proxy.fsslauth = &Connection::setUpTls;
    defaultPostHeader = proxy.fposthdr;
    proxy.fposthdr = &Connection::sendHeader;
    defaultSend = proxy.fsend;
    proxy.fsend = &Connection::sendBytes;
    proxy.ffiltersend = &Connection::filterOutgoing;
    defaultReceive = proxy.frecv;
    proxy.frecv = &Connection::receiveBytes;
    defaultOpen = proxy.fopen;
    proxy.fopen = &Connection::openSocket;
    defaultCloseSocket = proxy.fclosesocket;
    proxy.fclosesocket = &Connection::closeSocket;
    defaultPost = proxy.fpost;
    proxy.fpost = &Connection::sendRequestLine;

    if (Configuration::Instance().GetLogTraffic())
    {
        inboundTrafficLog = TrafficLog::Open(TrafficLog::Folder, TrafficLog::InboundFile, "Inbound");
        outboundTrafficLog = TrafficLog::Open(TrafficLog::Folder, TrafficLog::OutboundFile, "Outbound");
        inboundTraffic = TrafficLog::Writer(inboundTrafficLog);
        outboundTraffic = TrafficLog::Writer(outboundTrafficLog);
    }
}

Connection::~Connection()
{
    outboundTraffic.End();
    inboundTraffic.End();
    if (outboundTrafficLog >= 0)
        close(outboundTrafficLog);
    if (inboundTrafficLog >= 0)
        close(inboundTrafficLog);
    proxy.destroy();
    if (answerBytes >= TrimAfterBytes)
        malloc_trim(0);
}

std::string Connection::normalizeServerUrl(const std::string& address)
{
    std::string text = Util::ToLower(address);
    if (StartsWith(text, "http://"))
        text.erase(0, 7);
    const std::size_t hostStart = StartsWith(text, "https://") ? 8 : 0;
    // A bracketed IPv6 address keeps its colons; the port follows the bracket.
    std::size_t searchFrom = hostStart;
    if (hostStart < text.size() && text[hostStart] == '[')
    {
        const std::size_t close = text.find(']', hostStart);
        if (close != std::string::npos)
            searchFrom = close + 1;
    }
    const std::size_t colon = text.find(':', searchFrom);
    if (colon != std::string::npos)
    {
        const char* digits = text.c_str() + colon + 1;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(digits, &end, 10);
        if (end != digits && errno == 0 && value >= 1 && value <= 65535)
            port = static_cast<std::uint16_t>(value);
        text.erase(colon);
    }
    if (!StartsWith(text, "https://"))
        text.insert(0, "https://");
    const std::size_t pathLength = std::char_traits<char>::length(ServicePath);
    if (text.size() < pathLength || strcasecmp(text.c_str() + text.size() - pathLength, ServicePath) != 0)
        text += ServicePath;
    return text;
}

std::string Connection::serverUrlFromToken(const std::string& token)
{
    const std::vector<std::string> parts = Util::SplitString(token, '.');
    if (parts.size() < 2 || parts[1].empty())
        return {};
    std::string payload;
    Util::Base64Decode(payload, parts[1]); // a partial decode is still read
    if (payload.empty())
        return {};
    json_t* root = Util::ParseJson(payload);
    if (!root)
        return {};
    std::string result;
    auto text = [root](const char* key) -> std::optional<std::string>
    {
        json_t* value = json_is_object(root) ? json_object_get(root, key) : nullptr;
        if (!value)
            return std::nullopt;
        return json_is_string(value) ? std::string(json_string_value(value)) : std::string();
    };
    if (const auto server = text("srv"))
    {
        if (!server->empty())
            result = normalizeServerUrl(*server);
    }
    else if (const auto user = text("usr"); user && !user->empty())
        result = Util::BuildServiceUrl(*user, true);
    json_decref(root);
    return result;
}

void Connection::setError(int code)
{
    errorCode = code;
    // Only the start of the server's texts is logged: cut first, the stream
    // would hold a fault of megabytes twice over.
    for (const char** text : {soap_faultstring(&proxy), soap_faultdetail(&proxy)})
        if (text && *text && strnlen(*text, MaxErrorBytes + 1) > MaxErrorBytes)
            *text = soap_strdup(&proxy, std::string(*text, MaxErrorBytes).c_str());
    std::ostringstream description;
    proxy.soap_stream_fault(description);
    std::string text = description.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // The runtime's description holds the server's fault text: one line, escaped.
    lastError = Util::LogSafeText(text, MaxErrorBytes);
    if (lastError.empty())
        lastError = "Unknown error " + std::to_string(code);
    // The runtime gives a success status as the error of an answer it could
    // not read ("Error 200: HTTP 200 OK"): say what was wrong instead. HTTP's
    // "deflate" is the zlib format; a bare deflate stream under that name is
    // not inflated, as the zlib library's own message then tells.
    if (code >= 200 && code < 300)
    {
        lastError = "the server's HTTP " + std::to_string(code) + " answer is not a readable SOAP message";
        if (proxy.zlib_in != SOAP_ZLIB_NONE)
        {
            lastError += std::string(": its ") + (proxy.zlib_in == SOAP_ZLIB_GZIP ? "gzip" : "deflate") +
                         " content encoding could not be decoded";
            if (proxy.d_stream && proxy.d_stream->msg)
                lastError += " (" + Util::LogSafeText(proxy.d_stream->msg, MaxErrorBytes) + ")";
        }
    }
    errorLogged = true;
    if ((code == SOAP_TCP_ERROR || code == SOAP_SSL_ERROR) && abortReason != Abort::Stopping)
    {
        const std::string server = serverForLog();
        lastError += " (server " + server + ")";
        std::size_t unlogged = 0;
        errorLogged = NoteUnreachable(server, lastError, unlogged);
        if (!errorLogged)
        {
            OVIK_LOG(debug) << "Connection error again: ERROR_CODE: " << code
                            << " ERROR_MESSAGE: " << lastError;
            return;
        }
        if (unlogged > 0)
        {
            OVIK_LOG(warning) << "Connection error: ERROR_CODE: " << code << " ERROR_MESSAGE: " << lastError
                              << "; " << unlogged << " more failures alike since the last line";
            return;
        }
    }
    OVIK_LOG(warning) << "Connection error: ERROR_CODE: " << code << " ERROR_MESSAGE: " << lastError;
}

std::string Connection::serverForLog() const
{
    const std::string host = Util::LogSafeText(tlsHost);
    std::string server =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    if (viaProxy)
        server += " through the proxy " + Util::LogSafeText(proxyHost) + ":" + std::to_string(proxyPort);
    return server;
}

int Connection::ignoreUnknownElement(struct soap*, const char*)
{
    return SOAP_OK;
}

void Connection::applyAgentCommunicationData(const AgentCommunicationOverride& data)
{
    if (data.url)
        OVIK_LOG(debug) << "Setting agent communication URL to " << Util::LogSafeText(*data.url);
    else
        OVIK_LOG(debug) << "Clearing agent communication data";
    OverrideStore& store = Override();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.data = data;
}

AgentCommunicationOverride Connection::agentCommunicationData()
{
    OverrideStore& store = Override();
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.data;
}

bool Connection::retriesInterrupted()
{
    return g_stopping.load();
}

void Connection::interruptRetries()
{
    RetryControl& control = Retries();
    std::unique_lock<std::mutex> lock(control.mutex);
    control.interrupted = true;
    g_stopping = true;
    KeptConnections::CloseAll();
    // Wakes every read, write and wait on these sockets at once.
    for (const int socket : control.sockets)
        shutdown(socket, SHUT_RDWR);
    WakeWaits(control);
    shutDownConnects(lock, false);
}

void Connection::interruptDeliveries()
{
    RetryControl& control = Retries();
    std::unique_lock<std::mutex> lock(control.mutex);
    control.interrupted = true;
    control.deliveriesCut = true;
    g_deliveriesCut = true;
    g_stopping = true;
    for (const int socket : control.deliverySockets)
        shutdown(socket, SHUT_RDWR);
    WakeWaits(control);
    shutDownConnects(lock, true);
}

void Connection::shutDownConnects(std::unique_lock<std::mutex>& lock, bool deliveries)
{
    // A connect still waiting for the peer's answer, or a handshake the peer
    // never completes, would otherwise hold the stop for the whole connect
    // time-out. The runtime writes the socket of a context from the connecting
    // thread, hence the atomic read; a socket it closed meanwhile went through
    // closeSocket, under this mutex, and is left. A shutdown does nothing to a
    // socket whose connect has not begun yet, and the runtime may not have
    // made the socket at all: each connection is looked at again until it has
    // left its connect, for a bounded time (a name still being resolved has no
    // socket to shut down).
    RetryControl& control = Retries();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;)
    {
        bool left = false;
        for (const auto& [connection, delivery] : control.connecting)
        {
            if (delivery != deliveries)
                continue;
            left = true;
            const SOAP_SOCKET socket = __atomic_load_n(&connection->proxy.socket, __ATOMIC_RELAXED);
            if (soap_valid_socket(socket) && socket != connection->closedWhileConnecting)
                shutdown(socket, SHUT_RDWR);
        }
        if (!left || std::chrono::steady_clock::now() >= end)
            break;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock.lock();
    }
}

void Connection::allowRetries()
{
    RetryControl& control = Retries();
    std::lock_guard<std::mutex> lock(control.mutex);
    control.interrupted = false;
    control.deliveriesCut = false;
    g_deliveriesCut = false;
    g_stopping = false;
    KeptConnections::Reopen();
}

Connection::Delivery::Delivery() : m_outer(t_delivery)
{
    t_delivery = true;
}

Connection::Delivery::~Delivery()
{
    t_delivery = m_outer;
}

void Connection::setTimeouts(Timeouts timeouts)
{
    RetryControl& control = Retries();
    std::lock_guard<std::mutex> lock(control.mutex);
    control.timeouts = timeouts;
}

Connection::Timeouts Connection::timeouts()
{
    RetryControl& control = Retries();
    std::lock_guard<std::mutex> lock(control.mutex);
    return control.timeouts;
}

Connection::Timeouts Connection::timeoutsForReceive(std::chrono::seconds receive)
{
    Timeouts result;
    const Timeouts defaults;
    result.receive = std::max(receive, std::chrono::seconds(1));
    result.connect = std::min(defaults.connect, result.receive);
    result.send = std::min(defaults.send, result.receive);
    result.total = 4 * result.receive;
    return result;
}

void Connection::setRetryBackoff(RetryBackoff backoff)
{
    RetryControl& control = Retries();
    std::lock_guard<std::mutex> lock(control.mutex);
    control.backoff = backoff;
}

Connection::RetryBackoff Connection::retryBackoff()
{
    RetryControl& control = Retries();
    std::lock_guard<std::mutex> lock(control.mutex);
    return control.backoff;
}

void Connection::resetLoggedEndpoint()
{
    LoggedEndpoint& last = LastLogged();
    std::lock_guard<std::mutex> lock(last.mutex);
    last.endpoint.clear();
}

bool Connection::waitBeforeRetry(std::chrono::milliseconds delay)
{
    RetryControl& control = Retries();
    std::unique_lock<std::mutex> lock(control.mutex);
    return !control.wake.wait_for(lock, delay, [&] { return control.interrupted; });
}

bool Connection::beginExchange()
{
    abortReason = Abort::None;
    errorLogged = true;
    lookupFailure.clear();
    answerBytes = 0;
    keptConnectionLost = false;
    deadline = std::chrono::steady_clock::now() + limits.total;
    if (!StoppingHere())
        return true;
    abortReason = Abort::Stopping;
    endExchange(SOAP_TCP_ERROR);
    return false;
}

void Connection::releaseConnection(bool exchangeSucceeded)
{
    if (!soap_valid_socket(proxy.socket))
        return;
    // Only a connection whose answer was read to its end, and that the server
    // left open, can carry the next request.
    const bool fit = exchangeSucceeded && proxy.keep_alive != 0 && !g_stopping &&
                     proxy.bufidx >= proxy.buflen && (!proxy.ssl || SSL_pending(proxy.ssl) == 0);
    if (!fit)
    {
        proxy.keep_alive = 0;
        const int error = proxy.error;
        soap_closesock(&proxy);
        proxy.error = error;
        return;
    }
    {
        RetryControl& control = Retries();
        std::lock_guard<std::mutex> lock(control.mutex);
        control.sockets.erase(proxy.socket);
        control.deliverySockets.erase(proxy.socket);
    }
    KeptConnections::Keep(keptServer, KeptConnections::Open{proxy.socket, proxy.ssl, connectionOpened});
    proxy.socket = SOAP_INVALID_SOCKET;
    proxy.ssl = nullptr;
    proxy.keep_alive = 0;
}

int Connection::endExchange(int code)
{
    outboundTraffic.End();
    inboundTraffic.End();
    releaseConnection(code == SOAP_OK && abortReason == Abort::None);
    // The runtime's limit on what it parsed ends the read as an end of input.
    if (abortReason == Abort::None && code == SOAP_EOF && proxy.count > proxy.recv_maxlength)
        abortReason = Abort::TooLarge;
    switch (abortReason)
    {
    case Abort::None:
        if (code == SOAP_OK)
            NoteReached(serverForLog());
        if (code == SOAP_LENGTH)
            return soap_set_receiver_error(&proxy, "Answer too large",
                                           soap_strdup(&proxy, ("A text of the answer is longer than " +
                                                                std::to_string(MaxAnswerTextBytes) + " bytes")
                                                                   .c_str()),
                                           SOAP_LENGTH);
        return code;
    case Abort::Deadline:
        // The runtime keeps the pointer to the detail, not a copy: the text
        // lives in the context's own memory until the next exchange.
        return soap_set_receiver_error(
            &proxy, "Exchange time limit reached",
            soap_strdup(&proxy,
                        ("The server took more than " + std::to_string(limits.total.count()) + " s").c_str()),
            SOAP_TCP_ERROR);
    case Abort::TooLarge:
        return soap_set_receiver_error(
            &proxy, "Answer too large",
            soap_strdup(&proxy,
                        ("The answer is longer than " + std::to_string(MaxAnswerBytes) + " bytes").c_str()),
            SOAP_LENGTH);
    case Abort::Stopping:
        return soap_set_receiver_error(&proxy, "Exchange ended", "The agent is stopping", SOAP_TCP_ERROR);
    case Abort::NameFailed:
        return soap_set_receiver_error(&proxy, "Name lookup failed",
                                       soap_strdup(&proxy, lookupFailure.c_str()), SOAP_TCP_ERROR);
    case Abort::NameLookup:
        return soap_set_receiver_error(
            &proxy, "Name lookup timed out",
            soap_strdup(&proxy, ("The server's name got no answer within " +
                                 std::to_string(std::min(limits.connect, limits.total).count()) + " s")
                                    .c_str()),
            SOAP_TCP_ERROR);
    }
    return code;
}

int Connection::remainingTimeout(std::chrono::seconds timeout) const
{
    // The CONNECT request to a proxy is sent and read within the attempt.
    if (attemptWait.count() > 0)
        return static_cast<int>(attemptWait.count());
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    const auto limit = std::min<std::chrono::microseconds>(timeout, left);
    return -static_cast<int>(std::max<std::int64_t>(limit.count(), 1));
}

int Connection::setUpTls(struct soap* soap)
{
    Connection& self = *static_cast<Connection*>(soap->user);
    if (soap->ctx)
        return SOAP_OK;
    soap->ctx = TrustStore::ClientContext(self.caBundleFile, self.caDirectory, self.tlsHost);
    if (!soap->ctx)
        return soap_set_receiver_error(soap, "SSL/TLS error", "Cannot set up the TLS context",
                                       SOAP_SSL_ERROR);
    return SOAP_OK;
}

int Connection::sendHeader(struct soap* soap, const char* key, const char* value)
{
    Connection& self = *static_cast<Connection*>(soap->user);
    const bool toProxy = soap->status == SOAP_CONNECT;
    // Proxy credentials belong to the CONNECT request only; inside the tunnel
    // they would reach the server.
    if (key && !toProxy && self.viaProxy && strcasecmp(key, "Proxy-Authorization") == 0)
        return SOAP_OK;
    if (!key && !value && !toProxy && self.bearerEnabled)
    {
        if (const int result = self.defaultPostHeader(soap, "Authorization", self.bearerValue.c_str()))
            return result;
    }
    return self.defaultPostHeader(soap, key, value);
}

int Connection::sendBytes(struct soap* soap, const char* data, size_t length)
{
    Connection& self = *static_cast<Connection*>(soap->user);
    if (self.abortReason != Abort::None)
        return SOAP_EOF;
    if (StoppingHere())
    {
        self.abortExchange(Abort::Stopping);
        return SOAP_EOF;
    }
    if (std::chrono::steady_clock::now() >= self.deadline)
    {
        self.abortExchange(Abort::Deadline);
        return SOAP_EOF;
    }
    soap->send_timeout = self.remainingTimeout(self.limits.send);
    self.outboundTraffic.Add(data, length);
    const int result = self.defaultSend(soap, data, length);
    if (result != SOAP_OK && self.reusedConnection && self.answerBytes == 0 && !StoppingHere() &&
        KeptConnections::PeerHasClosed(soap->socket, soap->ssl))
        self.keptConnectionLost = true;
    if (result != SOAP_OK && StoppingHere())
        self.abortExchange(Abort::Stopping);
    else if (result != SOAP_OK && std::chrono::steady_clock::now() >= self.deadline)
        self.abortExchange(Abort::Deadline);
    return result;
}

// Every piece of an outgoing message passes here, in the pass that measures the
// message for its Content-Length and in the one that sends it, so a change
// keeps the two equal. The runtime writes a control character of a text as a
// reference ("&#x1;") that XML 1.0 forbids too, and bytes from 0x80 up as they
// are; file names, terminal ids and tool output hold both. The server's parser
// would refuse the whole message, so they go as U+FFFD.
int Connection::filterOutgoing(struct soap* soap, const char** data, size_t* length)
{
    Connection& self = *static_cast<Connection*>(soap->user);
    if (Util::ReplaceNonXmlCharacters(std::string_view(*data, *length), self.mendedOutgoing))
    {
        *data = self.mendedOutgoing.data();
        *length = self.mendedOutgoing.size();
    }
    return SOAP_OK;
}

size_t Connection::receiveBytes(struct soap* soap, char* buffer, size_t length)
{
    Connection& self = *static_cast<Connection*>(soap->user);
    if (self.abortReason != Abort::None)
        return 0;
    if (StoppingHere())
    {
        self.abortExchange(Abort::Stopping);
        return 0;
    }
    if (std::chrono::steady_clock::now() >= self.deadline)
    {
        self.abortExchange(Abort::Deadline);
        return 0;
    }
    soap->recv_timeout = self.remainingTimeout(self.limits.receive);
    // A server that writes its answer in parts (the header, then the body)
    // with Nagle's coalescing holds each part after the first until the one
    // before is acknowledged, and a connection that alternates requests and
    // answers has its acknowledgements delayed (40 ms on Linux): each
    // exchange over a kept connection waited that long. Acknowledged at
    // once, the next part follows at once. The kernel takes the delay up
    // again only when the agent sends, hence once an answer, before it comes.
    if (self.answerBytes == 0)
    {
        const int quickly = 1;
        ::setsockopt(soap->socket, IPPROTO_TCP, TCP_QUICKACK, &quickly, sizeof quickly);
    }
    const size_t received = self.defaultReceive(soap, buffer, length);
    if (received == 0)
    {
        if (self.reusedConnection && self.answerBytes == 0 && !StoppingHere() &&
            KeptConnections::PeerHasClosed(soap->socket, soap->ssl))
            self.keptConnectionLost = true;
        if (StoppingHere())
            self.abortExchange(Abort::Stopping);
        else if (std::chrono::steady_clock::now() >= self.deadline)
            self.abortExchange(Abort::Deadline);
        return 0;
    }
    self.answerBytes += received;
    if (self.answerBytes > MaxAnswerBytes)
    {
        self.abortExchange(Abort::TooLarge);
        return 0;
    }
    self.inboundTraffic.Add(buffer, received);
    return received;
}

SOAP_SOCKET Connection::openSocket(struct soap* soap, const char* endpoint, const char* host, int port)
{
    Connection& self = *static_cast<Connection*>(soap->user);
    // The runtime would close a socket left from an earlier exchange itself;
    // closed here, its number cannot be mistaken for the new one's.
    if (soap_valid_socket(soap->socket))
    {
        closeSocket(soap, soap->socket);
        soap->socket = SOAP_INVALID_SOCKET;
    }
    self.reusedConnection = false;
    if (!self.newConnectionOnly)
    {
        const KeptConnections::Open kept = KeptConnections::Take(self.keptServer);
        if (kept.socket >= 0)
            return self.useKeptConnection(kept);
    }
    // The runtime would look the name up itself, on this thread, where nothing
    // cuts the lookup short: a resolver that holds it (up to a minute with
    // 20-s attempts) would hold the exchange past the connect time-out and a
    // stop. So the name is looked up here, bounded by both, and the runtime
    // is handed the addresses found, one after another, to connect to: it
    // asks the resolver nothing more (a slow one cost each exchange twice its
    // time). The name stays the server's in the Host header and in the TLS
    // checks and the name the handshake sends (TrustStore). Through a proxy
    // the name looked up is the proxy's: the server's is the proxy's to find.
    // The connect time-out bounds the lookup and the connects together.
    const char* const proxyHost = soap->proxy_host;
    const char* const lookedUp = proxyHost ? proxyHost : host;
    const auto connectEnd = std::min(
        std::chrono::steady_clock::now() + std::min(self.limits.connect, self.limits.total), self.deadline);
    std::vector<std::string> addresses;
    switch (WaitForNameLookup(lookedUp, connectEnd, addresses, self.lookupFailure))
    {
    case LookupOutcome::Answered:
        break;
    case LookupOutcome::Failed:
        self.abortExchange(Abort::NameFailed);
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    case LookupOutcome::TimedOut:
        self.abortExchange(Abort::NameLookup);
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    case LookupOutcome::Stopped:
        self.abortExchange(Abort::Stopping);
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    // No name at all: the runtime says what is wrong with it.
    if (addresses.empty())
        addresses.emplace_back(lookedUp ? lookedUp : "");
    const int connectPort = proxyHost ? soap->proxy_port : port;
    OrderByPastConnects(addresses, connectPort);
    RetryControl& control = Retries();
    SOAP_SOCKET socket = SOAP_INVALID_SOCKET;
    for (std::size_t index = 0; index < addresses.size(); ++index)
    {
        const auto left =
            std::chrono::ceil<std::chrono::seconds>(connectEnd - std::chrono::steady_clock::now());
        if (index > 0 && left.count() <= 0)
            break;
        {
            std::lock_guard<std::mutex> lock(control.mutex);
            if (InterruptedHere(control))
            {
                self.abortExchange(Abort::Stopping);
                soap->error = SOAP_TCP_ERROR;
                return SOAP_INVALID_SOCKET;
            }
            // The attempt before closed its socket, and the context holds
            // none: a number this one is given again is its own.
            self.closedWhileConnecting = SOAP_INVALID_SOCKET;
            control.connecting[&self] = t_delivery;
        }
        // An address that drops the connect or never answers the handshake
        // (an IPv6 route that is down, one server of several that hangs)
        // would take the whole budget from the addresses after it: each but
        // the last gets a short share, and the last what is left. The runtime
        // bounds the connect by the connect time-out and the handshake by the
        // longest of the three, hence all three (and the CONNECT to a proxy
        // through sendBytes and receiveBytes).
        const std::size_t after = addresses.size() - index - 1;
        const std::chrono::seconds wait = std::max(
            std::chrono::seconds(1),
            after == 0 ? left
                       : std::min({left, PerAddressWait,
                                   std::max(std::chrono::seconds(1), left / static_cast<int>(after + 1))}));
        self.attemptWait = wait;
        soap->connect_timeout = soap->send_timeout = soap->recv_timeout = static_cast<int>(wait.count());
        const char* const address = addresses[index].c_str();
        if (proxyHost)
            soap->proxy_host = address;
        soap->error = SOAP_OK;
        TrustStore::ForgetCheckedCertificate();
        TrustStore::ResumeSessionsWith(self.sessionServer);
        socket = self.defaultOpen(soap, endpoint, proxyHost ? host : address, port);
        soap->proxy_host = proxyHost;
        self.attemptWait = std::chrono::seconds::zero();
        {
            std::lock_guard<std::mutex> lock(control.mutex);
            control.connecting.erase(&self);
            if (InterruptedHere(control))
                self.abortExchange(Abort::Stopping);
            if (soap_valid_socket(socket))
            {
                SocketsHere(control).insert(socket);
                // A stop that came while this one connected.
                if (InterruptedHere(control))
                    shutdown(socket, SHUT_RDWR);
            }
        }
        // The next address after a connect or a handshake that failed before
        // the server showed its certificate: one it refused would be refused
        // there too, as would anything else the runtime refuses.
        const bool unreached = soap->error == SOAP_TCP_ERROR ||
                               (soap->error == SOAP_SSL_ERROR && !TrustStore::CertificateChecked());
        if (soap_valid_socket(socket))
        {
            NoteConnect(addresses[index], connectPort, true);
            self.connectionOpened = std::chrono::steady_clock::now();
        }
        else if (unreached && self.abortReason == Abort::None)
            NoteConnect(addresses[index], connectPort, false);
        if (soap_valid_socket(socket) || !unreached || self.abortReason != Abort::None)
            break;
        if (index + 1 < addresses.size())
            OVIK_LOG(debug) << "No connection through " << Util::LogSafeText(addresses[index])
                            << ", trying the next address";
    }
    return socket;
}

SOAP_SOCKET Connection::useKeptConnection(const KeptConnections::Open& kept)
{
    {
        RetryControl& control = Retries();
        std::lock_guard<std::mutex> lock(control.mutex);
        if (InterruptedHere(control))
        {
            KeptConnections::Close(kept);
            abortExchange(Abort::Stopping);
            proxy.error = SOAP_TCP_ERROR;
            return SOAP_INVALID_SOCKET;
        }
        SocketsHere(control).insert(kept.socket);
    }
    // What the context holds of a connection before (a handshake that
    // failed leaves its session object) is not this one's.
    if (proxy.ssl)
        SSL_free(proxy.ssl);
    proxy.ssl = kept.ssl;
    if (kept.ssl)
    {
        proxy.imode |= SOAP_ENC_SSL;
        proxy.omode |= SOAP_ENC_SSL;
    }
    else
    {
        proxy.imode &= ~SOAP_ENC_SSL;
        proxy.omode &= ~SOAP_ENC_SSL;
    }
    proxy.bufidx = proxy.buflen = 0;
    reusedConnection = true;
    connectionOpened = kept.opened;
    return kept.socket;
}

int Connection::closeSocket(struct soap* soap, SOAP_SOCKET socket)
{
    Connection& self = *static_cast<Connection*>(soap->user);
    RetryControl& control = Retries();
    std::lock_guard<std::mutex> lock(control.mutex);
    control.sockets.erase(socket);
    control.deliverySockets.erase(socket);
    if (control.connecting.count(&self) != 0)
        self.closedWhileConnecting = socket;
    return self.defaultCloseSocket(soap, socket);
}

int Connection::sendRequestLine(struct soap* soap, const char* endpoint, const char* host, int port,
                                const char* path, const char* action, ULONG64 count)
{
    Connection& self = *static_cast<Connection*>(soap->user);
    // Inside a CONNECT tunnel the request goes to the server itself, which
    // expects the path alone; the absolute form is for a proxy that forwards.
    const bool tunnelled = soap->proxy_host && soap->status != SOAP_CONNECT && endpoint &&
                           strncasecmp(endpoint, "https:", 6) == 0;
    if (!tunnelled)
        return self.defaultPost(soap, endpoint, host, port, path, action, count);
    const char* proxyHost = soap->proxy_host;
    soap->proxy_host = nullptr;
    const int result = self.defaultPost(soap, endpoint, host, port, path, action, count);
    soap->proxy_host = proxyHost;
    return result;
}
