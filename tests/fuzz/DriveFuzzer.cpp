// libFuzzer target: the drive collector's files. The input's NUL-separated
// parts are /proc/diskstats, /etc/mtab and a second /proc/diskstats, read
// through the drive list and the activity sampling (space figures are this
// machine's).

#include "data/DriveCollector.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/FakeUtilFactory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = Fuzz::Parts(std::string(reinterpret_cast<const char*>(data), size), 3);
    Fuzz::Machine machine;
    machine.system->AddFile("/proc/diskstats", parts[0]);
    machine.system->AddFile("/etc/mtab", parts[1]);
    Data::DriveCollector collector(*machine.factory, std::chrono::seconds(1));
    machine.system->AddFile("/proc/diskstats", parts[2]);
    machine.system->FireTimers();
    std::size_t sum = 0;
    if (const auto activity = collector.GetDiskActivity())
        sum += activity->size();
    if (const auto drives = collector.GetDrivesList())
        sum += drives->size();
    Fuzz::Keep(sum);
    collector.Stop();
    return 0;
}
