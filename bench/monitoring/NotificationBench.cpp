// The cost of one notification from Fire to the end of its SendNotification
// over TLS on loopback (a fresh connection each, as the manager makes them),
// and the heap that 10,000 active identifiers take. Needs the test CA trusted
// and a configuration to read, so run it inside the test sandbox:
//
//   tests/sandbox.sh build/bench/bench_monitoring_NotificationBench
//
// The CPU column of the send is the whole process's: the sender thread, and
// the loopback server's threads with their half of each TLS handshake.

#include "config/Configuration.h"
#include "monitoring/NotificationManager.h"
#include "monitoring/NotificationTemplates.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <malloc.h>
#include <memory>

namespace
{
NotificationRecord Record(int n)
{
    NotificationRecord record(NotificationType::PORT_NOT_AVAILABLE, std::to_string(n),
                              NotificationPriority::Normal, "bench-computer");
    NotificationMessagePart part;
    part.messageTemplate = static_cast<std::int32_t>(NotificationTemplate::PortClosed);
    part.newLine = true;
    part.parameters = {std::to_string(n), "bench-host", "Servers"};
    record.AddTitle(part);
    record.AddMessage(part);
    record.SetParametersString(MakeNotificationParameters({{"port", std::to_string(n)}}));
    return record;
}

void BM_FireUntilSent(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (!Test::InSandbox() || !Test::TrustTestCaInSandbox())
    {
        state.SkipWithError("run inside tests/sandbox.sh (the test CA must be trusted)");
        return;
    }
    Test::LoopbackServer server(Test::LoopbackServer::Https, Test::TestPki::Get().server);
    server.Answer("SendNotification", Test::Reply::Soap(Test::Reply::Element("SendNotification")));
    Test::WriteAll(Configuration::DefaultPath,
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n<Account Token=\"\" "
                   "Username=\"bench-user\" Password=\"bench-password\" UseCustomServer=\"true\" "
                   "CustomServerAddress=\"" +
                       server.Address() + "\"/>\n</config>\n");
    if (!Configuration::Instance().Load())
    {
        state.SkipWithError("configuration not loaded");
        return;
    }
    NotificationManager manager;
    int n = 0;
    for (auto _ : state)
    {
        manager.Fire(Record(++n));
        manager.WaitForIdle(std::chrono::minutes(1));
    }
    if (server.Requests("SendNotification").size() != static_cast<std::size_t>(n) ||
        manager.ActiveCount() != static_cast<std::size_t>(n))
        state.SkipWithError("not every notification was sent");
}
BENCHMARK(BM_FireUntilSent)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ActiveIdentifiersHeap(benchmark::State& state)
{
    for (auto _ : state)
    {
        const auto before = mallinfo2().uordblks;
        auto manager = std::make_unique<NotificationManager>();
        std::vector<std::string> identifiers;
        for (int i = 0; i < 10000; ++i)
            identifiers.push_back(Record(i).identifier);
        manager->MarkActive(identifiers);
        identifiers = {};
        state.counters["heap_KiB"] = static_cast<double>(mallinfo2().uordblks - before) / 1024.0;
        benchmark::DoNotOptimize(manager->ActiveCount());
    }
}
BENCHMARK(BM_ActiveIdentifiersHeap)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace
