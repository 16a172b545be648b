// The system fields from cached data, and how many processes the system data
// and the system fields start in one 300-s period of the daemon.

#include "core/SystemFields.h"
#include "data/CachedCollector.h"
#include "data/DmiDecode.h"
#include "data/IDataSource.h"
#include "data/IDriveCollector.h"
#include "data/IHardwareCollector.h"
#include "data/INetworkCollector.h"
#include "data/IOsCollector.h"
#include "data/IProcesses.h"
#include "data/IServices.h"
#include "data/NetworkTypes.h"
#include "data/OsCollector.h"
#include "data/OsTypes.h"
#include "data/SystemCollector.h"
#include "data/SystemTypes.h"
#include "tests/support/FakeDataSource.h"
#include "util/IPackageManager.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/UtilFactory.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>

#include OVIK_SOAP_NSMAP

namespace
{
using Clock = std::chrono::system_clock;

// ---- In-memory collectors: what the caches hold. ----

class MemoryOs : public Data::IOsCollector
{
  public:
    std::optional<Types::OsData> GetOsData() override { return std::nullopt; }
    std::optional<Clock::time_point> GetBootTime() override { return Clock::from_time_t(1700000000); }
    std::optional<std::string> GetSystemDrive() override { return std::nullopt; }
    std::optional<std::vector<Types::UserAccount>> GetUserAccounts() override { return std::nullopt; }
    std::optional<std::vector<Types::LoggedInUser>> GetLoggedInUsers() const override
    {
        std::vector<Types::LoggedInUser> sessions;
        for (int i = 0; i < 5; ++i)
        {
            Types::LoggedInUser s;
            s.sessionId = 1000 + i;
            s.userName = "user" + std::to_string(i);
            s.terminal = "pts/" + std::to_string(i);
            s.displayName = s.userName + " - " + s.terminal;
            s.clientName = "203.0.113." + std::to_string(i);
            s.connectionState = "Active";
            s.logonTime = Clock::from_time_t(1714552200 + i);
            s.lastInputTime = Clock::from_time_t(1714555800 + i);
            sessions.push_back(s);
        }
        return sessions;
    }
    std::optional<std::vector<Types::UserGroup>> GetGroups() override { return std::nullopt; }
    std::optional<std::string> GetLastLoggedInUser() override { return std::string("user0"); }
};

class MemorySystem : public Data::ISystemCollector
{
  public:
    void Stop() override {}
    std::optional<std::string> GetHostname() override { return std::string("host1"); }
    std::optional<std::string> GetMachineArchitecture() override { return std::string("x86_64"); }
    std::optional<std::string> GetAgentArchitecture() override { return std::string("x86_64"); }
    std::optional<Types::SystemData> GetSystemData() override
    {
        Types::SystemData data;
        data.domain = "corp.example";
        data.serialNumber = "4XK9T53";
        return data;
    }
    std::optional<Types::ProcessorData> GetProcessorData() override { return std::nullopt; }
    std::optional<Types::BiosData> GetBiosData() override { return std::nullopt; }
};

class MemoryNetwork : public Data::INetworkCollector
{
  public:
    void Stop() override {}
    std::optional<std::string> GetMacAddress(const std::string&) const override
    {
        return std::string("52:54:00:12:34:56");
    }
    std::optional<std::vector<Types::NetworkAdapter>> GetAdapterList() const override
    {
        std::vector<Types::NetworkAdapter> adapters(4);
        for (std::size_t i = 0; i < adapters.size(); ++i)
        {
            adapters[i].name = "eth" + std::to_string(i);
            adapters[i].isUp = true;
            adapters[i].gateway = "192.168.1.1";
            adapters[i].dns1 = "192.168.1.1";
            adapters[i].addresses = {{"192.168.1." + std::to_string(20 + i), false, "255.255.255.0"},
                                     {"fe80::5054:ff:fe12:345" + std::to_string(i), true, ""}};
        }
        return adapters;
    }
    std::optional<std::vector<Types::NetworkUsage>> GetNetworkUsage() override { return std::nullopt; }
};

using Source = ::Test::FakeDataSource;

// Reboot state as apt reports it: a file test, no process.
class FileRebootCheck : public Util::IPackageManager
{
  public:
    bool InstallPackage(const std::string&) const override { return false; }
    std::optional<std::vector<Util::Package>> GetInstalledPackages() const override { return std::nullopt; }
    std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() const override
    {
        return std::nullopt;
    }
    std::optional<bool> IsRebootRequired() const override { return false; }
};

class MemoryFactory : public Util::UtilFactory
{
  public:
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() const override
    {
        return std::make_unique<FileRebootCheck>();
    }
};

void BM_SystemFieldsBuildAndHashFromCache(benchmark::State& state)
{
    MemoryFactory factory;
    Source source;
    source.os = std::make_unique<MemoryOs>();
    source.system = std::make_unique<MemorySystem>();
    source.network = std::make_unique<MemoryNetwork>();
    // A lifetime of 0: every GetHash builds all fields again.
    Core::SystemFields fields(factory, source, std::chrono::seconds(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(fields.GetHash());
}
BENCHMARK(BM_SystemFieldsBuildAndHashFromCache);

// ---- Counting every process the real collectors start. ----

class Finished : public Util::IProcess
{
  public:
    explicit Finished(std::string output) : m_output(std::move(output)) {}
    bool Succeeded() const override { return true; }
    int GetExitCode() const override { return 0; }
    std::string GetOutput() const override { return m_output; }

  private:
    std::string m_output;
};

const char* const kBanner = "# dmidecode 3.4\nSMBIOS 3.2.0 present.\n\n";

// Canned answers of a one-socket machine with SMBIOS tables.
std::string Answer(const std::string& command)
{
    if (command.find(" -t 4") != std::string::npos || command.find(" -H ") != std::string::npos)
        return std::string(kBanner) +
               "Handle 0x0400, DMI type 4, 48 bytes\nProcessor Information\n"
               "\tManufacturer: M\n\tVersion: V\n\tCore Count: 4\n\tThread Count: 8\n\n";
    if (command.find(" -t ") != std::string::npos)
        return std::string(kBanner) + "Handle 0x0001, DMI type 1, 27 bytes\nInformation\n\tManufacturer: M\n"
                                      "\tVendor: V\n\tVersion: 1\n\tStatus: No errors detected\n\n";
    if (command.rfind("last", 0) == 0)
        return "alice    pts/0        192.168.1.20     Sun Dec 13 10:01   still logged in\n";
    return "answer\n";
}

class CountingProcesses : public Util::IProcessFactory
{
  public:
    explicit CountingProcesses(std::atomic<long>& count) : m_count(count) {}
    std::unique_ptr<Util::IProcess> CreateShellProcess(const std::string& command) const override
    {
        ++m_count;
        return std::make_unique<Finished>(Answer(command));
    }
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& executable,
                                                  const std::vector<std::string>& arguments) const override
    {
        std::string command = executable;
        for (const auto& argument : arguments)
            command += " " + argument;
        return CreateShellProcess(command);
    }
    std::unique_ptr<Util::IProcess> CreateShellProcessInDirectory(const std::string& command,
                                                                  const std::string&) const override
    {
        return CreateShellProcess(command);
    }
    std::unique_ptr<Util::IProcess> CreateProcessInDirectory(const std::string& executable,
                                                             const std::vector<std::string>& arguments,
                                                             const std::string&) const override
    {
        return CreateProcess(executable, arguments);
    }
    std::unique_ptr<Util::IProcess>
    CreateShellProcessWithEnvironment(const std::string& command, const Util::ProcessEnvironment&,
                                      Util::ProcessStartCallback) const override
    {
        return CreateShellProcess(command);
    }
    std::unique_ptr<Util::IProcess> CreateProcessWithEnvironment(const std::string& executable,
                                                                 const std::vector<std::string>& arguments,
                                                                 const Util::ProcessEnvironment&,
                                                                 Util::ProcessStartCallback) const override
    {
        return CreateProcess(executable, arguments);
    }
    std::unique_ptr<Util::IProcess> CreateProcessWithInput(const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const std::string&) const override
    {
        return CreateProcess(executable, arguments);
    }
    std::optional<std::string> FindExecutable(const std::string&) const override
    {
        ++m_count; // "which"
        return std::string("/usr/sbin/dmidecode");
    }
    bool RunDetached(const std::string&, const std::vector<std::string>&) const override { return false; }

  private:
    std::atomic<long>& m_count;
};

class CountingFactory : public MemoryFactory
{
  public:
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() const override
    {
        return std::make_unique<CountingProcesses>(count);
    }
    mutable std::atomic<long> count{0};
};

// One refresh of the cached system collector (every 300 s) and one system
// fields collection (at most one per 10-s cache lifetime, in practice one per
// full registration, that is every 59 s).
void BM_ProcessesPer300sPeriod(benchmark::State& state)
{
    long perRefresh = 0;
    long perCollection = 0;
    for (auto _ : state)
    {
        CountingFactory factory;
        Data::DmiDecode decoder(factory);
        Source source;
        std::unique_ptr<Data::ISystemCollector> raw =
            std::make_unique<Data::SystemCollector>(decoder, factory);
        source.os = std::make_unique<Data::OsCollector>(factory);
        source.network = std::make_unique<MemoryNetwork>();
        decoder.GetSmbiosVersion(); // the tool is found once per daemon run: not per period
        auto cached = std::make_unique<Data::CachedSystemCollector>(factory, std::chrono::seconds(300), raw);
        factory.count = 0;
        cached->StartCollectionAfterDelay(std::chrono::seconds(0));
        while (!cached->GetSystemData())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        perRefresh = factory.count;
        source.system = std::move(cached);

        Core::SystemFields fields(factory, source, std::chrono::seconds(10));
        factory.count = 0;
        benchmark::DoNotOptimize(fields.GetHash());
        perCollection = factory.count;
        source.system->Stop();
    }
    state.counters["perSystemRefresh"] = static_cast<double>(perRefresh);
    state.counters["perFieldsCollection"] = static_cast<double>(perCollection);
    // Full registrations every 59 s: 6 collections in 300 s; worst case one per 10 s: 30.
    state.counters["per300sAtRegistrations"] = static_cast<double>(perRefresh + 6 * perCollection);
    state.counters["per300sWorstCase"] = static_cast<double>(perRefresh + 30 * perCollection);
}
BENCHMARK(BM_ProcessesPer300sPeriod)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace
