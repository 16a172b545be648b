// The CPU of one watcher run over 10 loopback targets, and of one ping of the
// loopback address (the agent's side: starting ping and reading its output).

#include "monitoring/Ping.h"
#include "monitoring/TargetWatchers.h"
#include "tests/monitoring/ProbeTargets.h"
#include "tests/server/LoopbackServer.h"
#include "util/UtilFactory.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace
{
constexpr int Targets = 10;

void PortWatcherRun(benchmark::State& state)
{
    // Servers that accept, so that the listen queues never fill.
    std::vector<std::unique_ptr<::Test::LoopbackServer>> servers;
    std::vector<MonitoredPortEntry> ports;
    for (int i = 0; i < Targets; ++i)
    {
        servers.push_back(std::make_unique<::Test::LoopbackServer>());
        ports.push_back(MonitoredPortEntry{0, servers.back()->Port(), "port", "127.0.0.1"});
    }
    for (auto _ : state)
        CheckMonitoredPorts(ports);
}
BENCHMARK(PortWatcherRun)->Unit(benchmark::kMillisecond);

void WebSiteWatcherRun(benchmark::State& state)
{
    ::Test::LoopbackServer server;
    server.SetFallback([](const ::Test::RecordedRequest&)
                       { return ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    std::vector<WebSiteEntry> sites;
    for (int i = 0; i < Targets; ++i)
        sites.push_back(WebSiteEntry{
            0, "http://127.0.0.1:" + std::to_string(server.Port()) + "/" + std::to_string(i), "site"});
    for (auto _ : state)
        CheckMonitoredWebSites(sites);
}
BENCHMARK(WebSiteWatcherRun)->Unit(benchmark::kMillisecond);

void CertificateWatcherRun(benchmark::State& state)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    std::vector<CertificateEntry> certificates(Targets, CertificateEntry{"127.0.0.1", server.Port()});
    for (int i = 0; i < Targets; ++i)
        certificates[i].Server = i % 2 ? "127.0.0.1" : "localhost";
    SslCheckOptions options;
    options.caFile = ProbeTargets::TestCaFile();
    for (auto _ : state)
        CheckMonitoredCertificates(certificates, false, options);
}
BENCHMARK(CertificateWatcherRun)->Unit(benchmark::kMillisecond);

// The same run with the system's trust store, as the agent runs it.
void CertificateWatcherRunSystemTrust(benchmark::State& state)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    const std::vector<CertificateEntry> certificates(Targets, CertificateEntry{"127.0.0.1", server.Port()});
    for (auto _ : state)
        CheckMonitoredCertificates(certificates, false);
}
BENCHMARK(CertificateWatcherRunSystemTrust)->Unit(benchmark::kMillisecond);

void PingLoopback(benchmark::State& state)
{
    const Util::UtilFactory factory;
    Monitoring::Ping ping(factory);
    if (ping.PingHost("127.0.0.1") < 0)
    {
        state.SkipWithError("ping of 127.0.0.1 failed (ping not installed?)");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ping.PingHost("127.0.0.1"));
}
BENCHMARK(PingLoopback)->Unit(benchmark::kMillisecond);
} // namespace
