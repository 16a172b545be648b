// libFuzzer target: the operating system collector's files and tools. The
// input's NUL-separated parts are /etc/os-release, /etc/passwd, /etc/shadow,
// /etc/group, /proc/stat and the output of every tool it runs (`df`, `last`),
// read through each of its queries (sessions come from this machine).

#include "data/OsCollector.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/FakeUtilFactory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = Fuzz::Parts(std::string(reinterpret_cast<const char*>(data), size), 6);
    Fuzz::Machine machine(parts[5]);
    machine.system->SetExecutable("last", "/usr/bin/last");
    machine.system->AddFile("/etc/os-release", parts[0]);
    machine.system->AddFile("/etc/passwd", parts[1]);
    machine.system->AddFile("/etc/shadow", parts[2]);
    machine.system->AddFile("/etc/group", parts[3]);
    machine.system->AddFile("/proc/stat", parts[4]);
    Data::OsCollector collector(*machine.factory);
    std::size_t sum = 0;
    if (const auto os = collector.GetOsData())
        sum += 1;
    if (const auto boot = collector.GetBootTime())
        sum += static_cast<std::size_t>(boot->time_since_epoch().count());
    if (const auto drive = collector.GetSystemDrive())
        sum += drive->size();
    if (const auto accounts = collector.GetUserAccounts())
        sum += accounts->size();
    if (const auto groups = collector.GetGroups())
        sum += groups->size();
    if (const auto last = collector.GetLastLoggedInUser())
        sum += last->size();
    Fuzz::Keep(sum);
    return 0;
}
