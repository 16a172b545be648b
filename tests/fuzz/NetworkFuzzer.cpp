// libFuzzer target: the network collector's files. The input's NUL-separated
// parts are /proc/net/dev, /proc/net/route, /etc/resolv.conf, the DHCP leases
// and a second /proc/net/dev, read through the adapter list and the usage
// sampling (the interfaces themselves are this machine's).

#include "data/NetworkCollector.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/FakeUtilFactory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = Fuzz::Parts(std::string(reinterpret_cast<const char*>(data), size), 5);
    Fuzz::Machine machine;
    machine.system->AddFile("/proc/net/dev", parts[0]);
    machine.system->AddFile("/proc/net/route", parts[1]);
    machine.system->AddFile("/etc/resolv.conf", parts[2]);
    machine.system->AddFile("/var/lib/dhcp/dhclient.leases", parts[3]);
    Data::NetworkCollector collector(*machine.factory, std::chrono::seconds(1));
    machine.system->AddFile("/proc/net/dev", parts[4]);
    machine.system->FireTimers();
    std::size_t sum = 0;
    if (const auto usage = collector.GetNetworkUsage())
        sum += usage->size();
    if (const auto adapters = collector.GetAdapterList())
        sum += adapters->size();
    Fuzz::Keep(sum);
    collector.Stop();
    return 0;
}
