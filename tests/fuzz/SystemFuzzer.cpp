// libFuzzer target: dmidecode's output and /proc/cpuinfo. The input's
// NUL-separated parts are the output of every dmidecode run, /proc/cpuinfo, the
// device tree's model, its serial number and the two cpufreq files, read
// through the system collector and the record queries.

#include "data/DmiDecode.h"
#include "data/SystemCollector.h"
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
    Fuzz::Machine machine(parts[0]);
    machine.system->SetExecutable("dmidecode", "/usr/sbin/dmidecode");
    machine.system->SetExecutable("hostname", "/usr/bin/hostname");
    machine.system->AddFile("/proc/cpuinfo", parts[1]);
    machine.system->AddFile("/proc/device-tree/model", parts[2]);
    machine.system->AddFile("/sys/firmware/devicetree/base/serial-number", parts[3]);
    machine.system->AddFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", parts[4]);
    machine.system->AddFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", parts[5]);

    Data::DmiDecode dmi(*machine.factory);
    std::size_t sum = 0;
    for (int type = 0; type <= static_cast<int>(Data::DmiType::SystemBoot); ++type)
    {
        if (const auto block = dmi.GetDmiBlock(static_cast<Data::DmiType>(type)))
            sum += block->size();
        // A few handles show the by-handle path; each is another tool run.
        const auto handles = dmi.GetDmiHandles(static_cast<Data::DmiType>(type));
        for (std::size_t i = 0; i < handles.size() && i < 4; ++i)
            if (const auto block = dmi.GetDmiBlockByHandle(handles[i]))
                sum += block->size();
    }
    if (const auto version = dmi.GetSmbiosVersion())
        sum += version->size();

    Data::SystemCollector collector(dmi, *machine.factory);
    sum += collector.GetSystemData().has_value() + collector.GetProcessorData().has_value() +
           collector.GetBiosData().has_value();
    Fuzz::Keep(sum);
    collector.Stop();
    return 0;
}
