// The cost of the process and service query commands on this machine:
// GET_PROCESSES from the start of its thread body to the end of SetProcesses
// over TLS on loopback, and one services listing per back end available here
// (the real tools), plus the parsing of large canned listings.
//
// The upload needs the test CA trusted, so run it inside the test sandbox:
//
//   tests/sandbox.sh build/bench/bench_core_CommandQueriesBench
//
// The CPU column is the calling thread's; children_cpu_ms is the CPU of the
// tools the query ran (ps, service and the scripts it calls).

#include "core/InventoryQueries.h"
#include "data/DataFactory.h"
#include "data/Services.h"
#include "soap/client/Connection.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/FakeUtilFactory.h"
#include "util/UtilFactory.h"

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <csignal>
#include <sys/resource.h>

namespace
{
// The queries' progress lines would drown the results.
const bool g_quiet = (boost::log::core::get()->set_logging_enabled(false), true);

double ChildrenCpuMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void ReportChildren(benchmark::State& state, double before)
{
    state.counters["children_cpu_ms"] =
        benchmark::Counter((ChildrenCpuMilliseconds() - before) / static_cast<double>(state.iterations()));
}

void BM_GetProcessesToSetProcesses(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (!Test::TrustTestCaInSandbox())
    {
        state.SkipWithError("run inside tests/sandbox.sh (the test CA must be trusted)");
        return;
    }
    Test::LoopbackServer server(Test::LoopbackServer::Https, Test::TestPki::Get().server);
    const Util::UtilFactory utilFactory;
    const Core::ConnectionMaker makeConnection = [&server]
    {
        ConnectionSettings settings;
        settings.username = "bench-user";
        settings.password = "bench-password";
        settings.useCustomServer = true;
        settings.customServerAddress = server.Address();
        return std::make_unique<Connection>(settings);
    };
    const double before = ChildrenCpuMilliseconds();
    for (auto _ : state)
        Core::SendProcesses(Data::DataFactory::Instance(), utilFactory, "bench-computer", makeConnection);
    ReportChildren(state, before);
    state.counters["uploads"] = static_cast<double>(server.Requests("SetProcesses").size());
}
BENCHMARK(BM_GetProcessesToSetProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The back end this machine has, with its real tool.
void BM_ServicesListingThisMachine(benchmark::State& state)
{
    const Util::UtilFactory utilFactory;
    Data::Services services(utilFactory);
    state.SetLabel("back end " + std::to_string(static_cast<int>(services.GetServiceManagerType())));
    const double before = ChildrenCpuMilliseconds();
    std::size_t count = 0;
    for (auto _ : state)
    {
        const auto list = services.GetServices();
        count = list ? list->size() : 0;
    }
    ReportChildren(state, before);
    state.counters["services"] = static_cast<double>(count);
}
BENCHMARK(BM_ServicesListingThisMachine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Parsing alone: 400 units of each back end's listing from canned output.
void BM_ServicesParsing(benchmark::State& state)
{
    const int backEnd = static_cast<int>(state.range(0));
    auto system = std::make_shared<Test::FakeSystem>();
    std::string listing;
    for (int i = 0; i < 400; ++i)
    {
        const std::string name = "unit" + std::to_string(i);
        switch (backEnd)
        {
        case 1:
            listing += " [ " + std::string(i % 2 ? "+" : "-") + " ]  " + name + "\n";
            break;
        case 2:
            listing += name + " start/running, process " + std::to_string(1000 + i) + "\n";
            break;
        default:
            listing += "  " + name + ".service   loaded    active   running A service called " + name + "\n";
            break;
        }
    }
    switch (backEnd)
    {
    case 1:
        system->SetExecutable("service", "/usr/sbin/service");
        system->Answer("/usr/sbin/service", {"-e"}, "", 1);
        system->Answer("/usr/sbin/service", {"--status-all"}, listing);
        break;
    case 2:
        system->SetExecutable("initctl", "/sbin/initctl");
        system->Answer("/sbin/initctl", {"list"}, listing);
        break;
    default:
        system->SetExecutable("systemctl", "/bin/systemctl");
        system->AddDirectory(Data::Services::SystemdRunDirectory);
        system->Answer("/bin/systemctl", {"list-units", "--type=service", "--all"}, listing);
        system->Answer("/bin/systemctl", {"list-unit-files", "--type=service", "--all"}, "");
        break;
    }
    Test::FakeUtilFactory factory(system);
    Data::Services services(factory);
    for (auto _ : state)
        benchmark::DoNotOptimize(services.GetServices());
}
BENCHMARK(BM_ServicesParsing)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);
} // namespace
