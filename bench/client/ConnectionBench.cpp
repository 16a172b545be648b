// CPU per server call with a fresh Connection each time, as the daemon makes
// them, over TLS on loopback; and the memory that failed calls leave behind.
// Needs the test CA trusted, so run it inside the test sandbox:
//
//   tests/sandbox.sh build/bench/bench_client_ConnectionBench
//
// The CPU column is the calling thread's (user + system): the loopback server
// runs on threads of its own and is not counted.

#include "soap/client/Connection.h"
#include "soap/client/TrustStore.h"
#include "tests/server/LoopbackServer.h"
#include "util/FileDownloader.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
ConnectionSettings Settings(const std::string& address)
{
    ConnectionSettings settings;
    settings.username = "bench-user";
    settings.password = "bench-password";
    settings.useCustomServer = true;
    settings.customServerAddress = address;
    settings.token = "h.p.s";
    return settings;
}

bool Prepare(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (!Test::TrustTestCaInSandbox())
    {
        state.SkipWithError("run inside tests/sandbox.sh (the test CA must be trusted)");
        return false;
    }
    return true;
}

long ResidentKilobytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

using ::Test::ClosedPort;

// A fresh Connection per exchange, as the agent makes them; against a server
// that keeps connections alive, as the management server does, each one
// takes the connection the one before left.
void RegisterOnlineLoop(benchmark::State& state, bool keptAlive)
{
    if (!Prepare(state))
        return;
    Test::LoopbackServer server(Test::LoopbackServer::Https);
    if (keptAlive)
        server.KeepConnectionsAlive();
    server.Answer("RegisterOnline",
                  Test::Reply::Soap(Test::Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult/>")));
    const ConnectionSettings settings = Settings(server.Address());
    for (auto _ : state)
    {
        auto connection = std::make_unique<Connection>(settings);
        benchmark::DoNotOptimize(connection->registerOnline("bench-computer"));
        if (connection->hasError() && connection->getErrorCode() != 0)
        {
            state.SkipWithError(connection->getLastError().c_str());
            break;
        }
    }
    state.counters["connections"] = static_cast<double>(server.Connections());
}

void BM_RegisterOnlineFreshConnection(benchmark::State& state) { RegisterOnlineLoop(state, false); }
BENCHMARK(BM_RegisterOnlineFreshConnection)->Unit(benchmark::kMillisecond);

void BM_RegisterOnlineKeptConnection(benchmark::State& state) { RegisterOnlineLoop(state, true); }
BENCHMARK(BM_RegisterOnlineKeptConnection)->Unit(benchmark::kMillisecond);

// A sender draining results kept on disk at no pause, through the one
// Connection of its thread, against a server that writes each answer in two
// parts (its header, then its body) with Nagle's coalescing on: each result
// of 1 KB of output, one after another. Wall time per result (the median and
// the 90th percentile), over a kept connection and over a new one for each.
// OVIK_BENCH_RESULTS sets how many (50,000 by default).
void ResultsDrainedLoop(benchmark::State& state, bool keptAlive)
{
    if (!Prepare(state))
        return;
    const char* wanted = std::getenv("OVIK_BENCH_RESULTS");
    const std::size_t results = wanted ? std::strtoul(wanted, nullptr, 10) : 50000;
    Test::LoopbackServer server(Test::LoopbackServer::Https);
    if (keptAlive)
        server.KeepConnectionsAlive();
    server.WriteAnswersInTwoParts();
    const ConnectionSettings settings = Settings(server.Address());
    std::vector<double> milliseconds;
    milliseconds.reserve(results);
    for (auto _ : state)
    {
        Connection connection(settings);
        for (std::size_t index = 0; index < results; ++index)
        {
            std::string output(1024, 'o'), id = "e" + std::to_string(index), uuid = "u";
            ns1__AutomationAdHocExecutionResult result;
            result.Id = &id;
            result.ScriptUUID = &uuid;
            result.Output = &output;
            const auto start = std::chrono::steady_clock::now();
            if (!connection.setAutomationAdHocExecutionResult("bench-computer", "7", &result))
            {
                state.SkipWithError(connection.getLastError().c_str());
                return;
            }
            milliseconds.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            // The server's record of the requests would grow with each.
            if (index % 1000 == 999)
                server.ClearRequests();
        }
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    state.counters["results"] = static_cast<double>(milliseconds.size());
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p90_ms"] = milliseconds[milliseconds.size() * 9 / 10];
    state.counters["connections"] = static_cast<double>(server.Connections());
}

void BM_ResultsDrainedKeptConnection(benchmark::State& state) { ResultsDrainedLoop(state, true); }
BENCHMARK(BM_ResultsDrainedKeptConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResultsDrainedNewConnections(benchmark::State& state) { ResultsDrainedLoop(state, false); }
BENCHMARK(BM_ResultsDrainedNewConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

// What every connection paid before the trust store was shared: a TLS context
// that parses the system's CA bundle and folder itself.
void BM_TrustStoreParsedPerConnection(benchmark::State& state)
{
    const std::string& file = Util::FindCaBundleFile();
    const std::string& folder = Util::FindCaDirectory();
    for (auto _ : state)
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                      folder.empty() ? nullptr : folder.c_str());
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_free(ctx);
    }
}
BENCHMARK(BM_TrustStoreParsedPerConnection)->Unit(benchmark::kMillisecond);

// What a kept connection's or a kept session's certificate check costs: the
// chain of a handshake made once, verified again against the authorities on
// disk (a stat of the bundle and the folder, and the verification).
void BM_KeptChainCheckedAgain(benchmark::State& state)
{
    if (!Prepare(state))
        return;
    Test::LoopbackServer server(Test::LoopbackServer::Https);
    SSL_CTX* ctx = TrustStore::ClientContext(Util::FindCaBundleFile(), Util::FindCaDirectory(), "127.0.0.1");
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ssl && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1)
    {
        for (auto _ : state)
            if (!TrustStore::StillTrusted(ssl))
            {
                state.SkipWithError("the chain no longer passes");
                break;
            }
    }
    else
        state.SkipWithError("no handshake");
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
}
BENCHMARK(BM_KeptChainCheckedAgain)->Unit(benchmark::kMicrosecond);

// Resident memory growth over 1,000 failed calls (server down, faults, garbage,
// cut-off answers), each on a fresh connection, after a warm-up of 100.
void BM_FailedCallsResidentGrowth(benchmark::State& state)
{
    if (!Prepare(state))
        return;
    Test::LoopbackServer server(Test::LoopbackServer::Https);
    std::size_t turn = 0;
    server.SetFallback(
        [&turn](const Test::RecordedRequest&)
        {
            switch (turn++ % 3)
            {
            case 0:
                return Test::Reply::Fault("soap:Server", "failing on purpose");
            case 1:
                return Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngarbage");
            default:
                return Test::Reply::Soap(
                           Test::Reply::Element("RegisterOnline", "<ns1:RegisterOnlineResult/>"))
                    .CutAfter(100);
            }
        });
    const ConnectionSettings live = Settings(server.Address());
    const ConnectionSettings down = Settings("127.0.0.1:" + std::to_string(ClosedPort()));
    auto fail = [&](int count)
    {
        for (int i = 0; i < count; ++i)
        {
            auto connection = std::make_unique<Connection>(i % 4 == 0 ? down : live);
            connection->registerOnline("bench-computer");
            // The server's own record of the requests would count as growth.
            server.ClearRequests();
        }
    };
    for (auto _ : state)
    {
        fail(100);
        const long before = ResidentKilobytes();
        fail(1000);
        state.counters["rss_before_kB"] = static_cast<double>(before);
        state.counters["rss_growth_kB"] = static_cast<double>(ResidentKilobytes() - before);
    }
}
BENCHMARK(BM_FailedCallsResidentGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
