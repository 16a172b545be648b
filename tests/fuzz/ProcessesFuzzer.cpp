// libFuzzer target: the `ps` listing, as the output of every run the process
// list makes, read in each sort order, and a processor-time column alone.

#include "data/Processes.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/FakeUtilFactory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Fuzz::Machine machine(text);
    Data::Processes processes(*machine.factory);
    std::size_t sum = processes.GetProcesses().size();
    for (const auto order : {Data::IProcesses::SortOrder::Cpu, Data::IProcesses::SortOrder::Memory,
                             Data::IProcesses::SortOrder::ResidentSize})
        sum += processes.GetProcessesSortedBy(order).size();
    sum += Data::Processes::ParseCpuTime(text).value_or(0);
    Fuzz::Keep(sum);
    return 0;
}
