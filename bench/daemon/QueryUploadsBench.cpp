// The cost of two query commands from the dispatcher to the end of their
// upload over TLS on loopback: GET_INSTALLED_APPLICATIONS with this machine's
// package manager and packages, and GET_NETWORK_HISTORY of an interface whose
// history is full.
//
// The upload needs the test CA trusted, so run it inside the test sandbox:
//
//   tests/sandbox.sh build/bench/bench_daemon_QueryUploadsBench
//
// Time is wall time per command. process_cpu_ms is the CPU of this whole
// process per command (the command thread, the TLS handshake, the SOAP
// writer), children_cpu_ms that of the tools the command ran.

#include "daemon/CommandDispatcher.h"
#include "daemon/commands/QueryCommands.h"
#include "daemon/monitoring/DataCollection.h"
#include "soap/client/Connection.h"
#include "tests/server/LoopbackServer.h"
#include "util/UtilFactory.h"

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <csignal>
#include <sys/resource.h>

namespace
{
using namespace std::chrono_literals;

// The commands' progress lines would drown the results.
const bool g_quiet = (boost::log::core::get()->set_logging_enabled(false), true);

double CpuMilliseconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// One dispatcher with the query commands, uploading to a loopback server.
struct Agent
{
    Agent() : server(Test::LoopbackServer::Https, Test::TestPki::Get().server)
    {
        environment.utilFactory = &utilFactory;
        environment.computerId = [] { return std::string("bench-computer"); };
        environment.isRunning = [] { return true; };
        environment.isDebug = [] { return false; };
        environment.createConnection = [this]
        {
            ConnectionSettings settings;
            settings.username = "bench-user";
            settings.password = "bench-password";
            settings.useCustomServer = true;
            settings.customServerAddress = server.Address();
            return std::make_unique<Connection>(settings);
        };
        dispatcher = std::make_unique<CommandDispatcher>(environment);
        InstallQueryCommandHandlers(*dispatcher);
    }

    void Run(int code, std::string* argument)
    {
        ns1__Request request;
        request.Command = static_cast<ns1__Command>(code);
        request.Arguments = argument;
        dispatcher->DispatchCommands({&request});
        CommandDispatcher::WaitForCommandThreads(60s);
    }

    Test::LoopbackServer server;
    const Util::UtilFactory utilFactory;
    CommandEnvironment environment;
    std::unique_ptr<CommandDispatcher> dispatcher;
};

void Measure(benchmark::State& state, Agent& agent, int code, std::string* argument,
             const std::string& operation)
{
    const double self = CpuMilliseconds(RUSAGE_SELF);
    const double children = CpuMilliseconds(RUSAGE_CHILDREN);
    for (auto _ : state)
        agent.Run(code, argument);
    const auto perCommand = [&](double total) { return total / static_cast<double>(state.iterations()); };
    state.counters["process_cpu_ms"] = perCommand(CpuMilliseconds(RUSAGE_SELF) - self);
    state.counters["children_cpu_ms"] = perCommand(CpuMilliseconds(RUSAGE_CHILDREN) - children);
    const auto uploads = agent.server.Requests(operation);
    state.counters["uploads"] = static_cast<double>(uploads.size());
    if (!uploads.empty())
        state.counters["upload_kb"] = static_cast<double>(uploads.back().body.size()) / 1024.0;
    if (static_cast<benchmark::IterationCount>(uploads.size()) != state.iterations())
        state.SkipWithError(("not every command reached " + operation).c_str());
}

bool Sandboxed(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (Test::TrustTestCaInSandbox())
        return true;
    state.SkipWithError("run inside tests/sandbox.sh (the test CA must be trusted)");
    return false;
}

void BM_InstalledApplications(benchmark::State& state)
{
    if (!Sandboxed(state))
        return;
    Agent agent;
    Measure(state, agent, ns1__Command__GET_USCOREINSTALLED_USCOREAPPLICATIONS, nullptr,
            "SetInstalledApplications");
}
BENCHMARK(BM_InstalledApplications)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_FullNetworkHistory(benchmark::State& state)
{
    if (!Sandboxed(state))
        return;
    ClearMonitoringData();
    for (std::uint64_t pass = 0; pass < ShortHistorySize; ++pass)
        RecordNetworkUsage(std::vector<Types::NetworkUsage>{{"eth0", 123456789 + pass, 98765 + pass}});
    Agent agent;
    std::string name = "eth0";
    Measure(state, agent, ns1__Command__GET_USCORENETWORK_USCOREHISTORY, &name, "SetNetworkHistory");
    ClearMonitoringData();
}
BENCHMARK(BM_FullNetworkHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
} // namespace
