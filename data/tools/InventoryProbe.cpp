// Samples this machine with the daemon's own collectors for a few seconds,
// prints what they report and stops them. A check by hand (and by the test
// suite) that the collectors work on a real system; not installed.
//
//   ovik-inventory-probe [seconds]     (default 3, at most 60)

#include "data/CachedCollector.h"
#include "data/DataFactory.h"
#include "data/DriveTypes.h"
#include "data/IDriveCollector.h"
#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "data/IProcesses.h"
#include "data/NetworkTypes.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"
#include "util/UtilFactory.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace
{
std::string Printable(const std::string& text, std::size_t limit = 100)
{
    auto clean = Util::RemoveControlCharacters(text);
    for (auto& c : clean)
        if (c == '\n' || c == '\t')
            c = ' ';
    return clean.size() > limit ? Util::TruncateUtf8(clean, limit) + "..." : clean;
}

std::string Mb(std::uint64_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}
} // namespace

int main(int argc, char** argv)
{
    int seconds = 3;
    if (argc > 1)
    {
        auto parsed = Util::ParseInt(argv[1]);
        if (!parsed || *parsed < 1 || *parsed > 60)
        {
            std::cerr << "usage: " << argv[0] << " [seconds, 1 to 60]\n";
            return 2;
        }
        seconds = *parsed;
    }

    // The collectors of the data source, made the same way, except the DMI and
    // system collectors: they may install a package, which a probe must not do.
    const Util::UtilFactory utilFactory;
    const auto& dataFactory = Data::DataFactory::Instance();
    const std::chrono::seconds period(1);
    auto hardware = dataFactory.CreateHardwareCollector(utilFactory, period);
    auto drives = dataFactory.CreateDriveCollector(utilFactory, period);
    auto network = dataFactory.CreateNetworkCollector(utilFactory, period);
    auto cachedNetwork =
        std::make_unique<Data::CachedNetworkCollector>(utilFactory, std::chrono::seconds(120), network);
    cachedNetwork->StartCollectionAfterDelay(std::chrono::seconds(0));
    auto processes = dataFactory.CreateProcesses(utilFactory);

    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    int missing = 0;
    std::cout << "== processor load\n";
    auto usage = hardware ? hardware->GetCpuUsage() : std::nullopt;
    if (usage)
        std::printf("user %.1f%%  system %.1f%%  iowait %.1f%%  idle %.1f%%\n", usage->user, usage->system,
                    usage->ioWait, usage->idle);
    else
        std::cout << "not available\n", ++missing;

    std::cout << "== memory\n";
    auto memory = hardware ? hardware->GetMemoryData() : std::nullopt;
    if (memory)
        std::cout << "total " << Mb(memory->totalBytes) << "  available " << Mb(memory->availableBytes)
                  << "  buffers " << Mb(memory->buffersBytes) << "  cached " << Mb(memory->cachedBytes)
                  << "\n";
    else
        std::cout << "not available\n", ++missing;

    std::cout << "== processes (top 10 by processor share)\n";
    auto list = processes ? processes->GetProcessesSortedBy(Data::IProcesses::SortOrder::Cpu)
                          : std::vector<Types::ProcessInfo>();
    if (list.empty())
        ++missing;
    std::cout << list.size() << " processes\n";
    for (std::size_t i = 0; i < list.size() && i < 10; ++i)
    {
        const auto& p = list[i];
        std::printf("%7d %5.1f%% %5.1f%% %10s %3u %8llus %-10s %s\n", p.pid, p.cpuPercent, p.memoryPercent,
                    Mb(p.residentSize).c_str(), p.threadCount, static_cast<unsigned long long>(p.cpuTime),
                    Printable(p.user, 10).c_str(), Printable(p.command).c_str());
    }

    std::cout << "== adapters\n";
    auto adapters = cachedNetwork->GetAdapterList();
    if (!adapters)
        std::cout << "not available\n", ++missing;
    else
        for (const auto& adapter : *adapters)
        {
            std::cout << Printable(adapter.name) << " (" << adapter.type << ", "
                      << (adapter.isUp ? "up" : "down") << ")";
            for (const auto& address : adapter.addresses)
                std::cout << " " << address.address;
            if (!adapter.gateway.empty())
                std::cout << " gateway " << adapter.gateway;
            std::cout << "\n";
        }
    auto traffic = cachedNetwork->GetNetworkUsage();
    if (traffic)
        for (const auto& usage : *traffic)
            std::cout << "traffic " << Printable(usage.interfaceName) << ": in "
                      << usage.receivedBytesPerSecond << " B/s, out " << usage.sentBytesPerSecond << " B/s\n";

    std::cout << "== drives\n";
    auto driveList = drives ? drives->GetDrivesList() : std::nullopt;
    if (!driveList)
        std::cout << "not available\n", ++missing;
    else
        for (const auto& drive : *driveList)
            std::cout << Printable(drive.mountPoint) << " " << Printable(drive.device) << " "
                      << Printable(drive.fileSystemType) << " total " << Mb(drive.totalBytes) << " free "
                      << Mb(drive.freeBytes) << "\n";
    auto activity = drives ? drives->GetDiskActivity() : std::nullopt;
    if (activity)
        for (const auto& disk : *activity)
            std::cout << "activity " << Printable(disk.device) << ": " << disk.readsPerSecond << " reads/s, "
                      << disk.writesPerSecond << " writes/s\n";

    // Stopped in the data source's order; each returns once its timer has ended.
    if (drives)
        drives->Stop();
    cachedNetwork->Stop();
    if (hardware)
        hardware->Stop();
    if (network)
        network->Stop();
    cachedNetwork.reset();
    std::cout << "== stopped" << (missing ? " (some figures were not available)" : "") << "\n";
    return missing ? 1 : 0;
}
