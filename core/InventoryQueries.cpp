#include "core/InventoryQueries.h"

#include "common/LogManager.h"
#include "core/InstalledServiceList.h"
#include "data/IDataFactory.h"
#include "data/IProcesses.h"
#include "data/IServices.h"
#include "policy/PolicySettings.h"
#include "soap/client/Connection.h"
#include "util/Encoding.h"

#include <climits>
#include <cmath>
#include <sys/stat.h>

namespace Core
{
namespace
{
// ps gives shares with one decimal, but a value that does not fit must not
// turn into undefined behaviour on the way to an int.
int Hundredths(double percent)
{
    const double value = percent * 100.0;
    if (!(value > static_cast<double>(INT_MIN) && value < static_cast<double>(INT_MAX)))
        return 0;
    return static_cast<int>(value);
}
} // namespace

std::unique_ptr<Connection> OpenConnection(const ConnectionMaker& makeConnection)
{
    return makeConnection ? makeConnection() : std::make_unique<Connection>();
}

struct RunningProcessList::Entry
{
    ns1__RunningProcess record;
    std::string name, description, cpuTime, user, memory, fileName, filePath;
};

RunningProcessList::RunningProcessList(const std::vector<Types::ProcessInfo>& processes)
{
    m_entries.reserve(processes.size());
    m_recordView.reserve(processes.size());
    for (const auto& process : processes)
    {
        auto entry = std::make_unique<Entry>();
        entry->description = process.command;
        entry->cpuTime = std::to_string(process.cpuTime) + " seconds";
        entry->user = process.user;
        entry->memory = Util::FormatByteSize(process.residentSize, true);

        // The program's file, when the first word of the command line names
        // one; a kernel thread ("[kthreadd]") or a retitled process
        // ("sshd: admin@pts/0") names none, and then the whole line is the name.
        // Any failure of the test (a word too long for a path, a loop of
        // links) counts as no file.
        const std::string word = process.command.substr(0, process.command.find(' '));
        struct stat status;
        if (!word.empty() && ::stat(word.c_str(), &status) == 0)
        {
            const auto slash = word.rfind('/');
            entry->fileName = slash == std::string::npos ? word : word.substr(slash + 1);
            entry->filePath = (slash == std::string::npos ? std::string() : word.substr(0, slash)) + "/";
            entry->name = entry->fileName;
        }
        else
        {
            entry->name = process.command;
        }

        auto& record = entry->record;
        record.Id = process.pid;
        record.Name = &entry->name;
        record.Description = &entry->description;
        record.NoThreads = static_cast<int>(process.threadCount);
        record.CPUTimeSeconds = &entry->cpuTime;
        record.CPUPercentage = Hundredths(process.cpuPercent);
        record.Username = &entry->user;
        record.PrivateMemorySize = &entry->memory;
        record.FileName = &entry->fileName;
        record.FilePath = &entry->filePath;
        record.Responding = false;
        record.SessionId = 0;
        m_recordView.push_back(&record);
        m_entries.push_back(std::move(entry));
    }
}

RunningProcessList::~RunningProcessList() = default;

struct MonitoredServiceList::Entry
{
    ns1__InstalledService record;
    std::string name, displayName;
    bool missing = false;
};

MonitoredServiceList::MonitoredServiceList(const std::vector<Types::MonitoredServiceStatus>& services)
{
    const auto add = [this](const Types::MonitoredServiceStatus& status, std::string name)
    {
        auto entry = std::make_unique<Entry>();
        entry->name = std::move(name);
        entry->displayName = status.Service.DisplayName;
        entry->missing = status.IsMissing;
        auto& record = entry->record;
        record.Name = &entry->name;
        record.DisplayName = &entry->displayName;
        record.Status =
            status.IsRunning ? ns1__ServiceControllerStatus__Running : ns1__ServiceControllerStatus__Stopped;
        record.CanStop = status.Service.CanBeStopped;
        record.CanPauseAndContinue = false;
        record.IsDisabled = false;
        record.IsMissed = &entry->missing;
        m_recordView.push_back(&record);
        m_entries.push_back(std::move(entry));
    };
    for (const auto& status : services)
    {
        const MonitoredServiceEntry& service = status.Service;
        if (service.Pids.empty())
            add(status, service.IsDaemon ? service.Name : service.Path);
        for (const auto pid : service.Pids)
            add(status, service.IsDaemon ? service.Name : service.Path + " (" + std::to_string(pid) + ")");
    }
}

MonitoredServiceList::~MonitoredServiceList() = default;

std::vector<Data::ServiceInfo> AddPolicyServices(std::vector<Data::ServiceInfo> services,
                                                 const std::vector<MonitoredServicesProfile>& profiles)
{
    for (const auto& profile : profiles)
        for (const auto& wanted : profile.Services)
        {
            const std::string unit = wanted.Name + ".service";
            bool found = false;
            for (const auto& service : services)
                if (service.Name == wanted.Name || service.Name == unit)
                {
                    found = true;
                    break;
                }
            if (found)
                continue;
            Data::ServiceInfo missing;
            missing.Name = wanted.Name;
            missing.Description = wanted.Description;
            missing.State = Data::ServiceState::Stopped;
            missing.IsMissed = true;
            services.push_back(std::move(missing));
        }
    return services;
}

void SendProcesses(const Data::IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
                   const std::string& computerId, const ConnectionMaker& makeConnection)
{
    OVIK_LOG(debug) << "Gathering processes...";
    std::vector<Types::ProcessInfo> processes;
    if (auto collector = dataFactory.CreateProcesses(utilFactory))
        processes = collector->GetProcesses();
    // A failed listing has said so already.
    if (processes.empty())
        return;

    const RunningProcessList list(processes);
    if (auto connection = OpenConnection(makeConnection))
        connection->setProcesses(computerId, list.Records());
}

void SendServices(const std::optional<std::vector<Types::MonitoredServiceStatus>>& services,
                  const std::string& computerId, const ConnectionMaker& makeConnection)
{
    OVIK_LOG(debug) << "Gathering service statuses...";
    if (!services)
        return;
    const MonitoredServiceList list(*services);
    if (auto connection = OpenConnection(makeConnection))
        connection->setServices(computerId, list.Records());
}

void SendAllServices(const Data::IDataFactory& dataFactory, const Util::IUtilFactory& utilFactory,
                     const std::vector<MonitoredServicesProfile>& profiles, const std::string& computerId,
                     const ConnectionMaker& makeConnection)
{
    OVIK_LOG(debug) << "Gathering all services...";
    std::optional<std::vector<Data::ServiceInfo>> services;
    if (auto collector = dataFactory.CreateServices(utilFactory))
        services = collector->GetServices();
    if (!services)
    {
        OVIK_LOG(warning) << "No service list to send: no service manager tool found, or its listing failed.";
        return;
    }

    const InstalledServiceList list(AddPolicyServices(std::move(*services), profiles));
    if (auto connection = OpenConnection(makeConnection))
        connection->setAllServices(computerId, list.Records());
}
} // namespace Core
