#include "core/WorkflowGetVariable.h"

#include "common/LogManager.h"
#include "core/ICoreFactory.h"
#include "core/INetwork.h"
#include "data/IDataSource.h"
#include "data/ServiceTypes.h"
#include "util/IFileSystem.h"
#include "util/IUtilFactory.h"
#include "util/LogText.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <filesystem>
#include <jansson.h>
#include <stdexcept>

namespace GetVariableParameters
{
namespace
{
template <typename Record>
std::optional<Record> ReadNames(const std::string& text, const char* key, const char* name)
{
    try
    {
        return Record{CommandParameters::ReadJsonStringArray(text, key)};
    }
    catch (const std::exception&)
    {
        OVIK_LOG(warning) << "Bad format of GetVariableParameters::" << name;
        return std::nullopt;
    }
}

// A member "UserNames" of any kind that is no list of strings asks about anybody.
template <typename Record> std::optional<Record> ReadUserNames(const std::string& text, const char* name)
{
    try
    {
        return Record{CommandParameters::ReadJsonStringArray(text, "UserNames")};
    }
    catch (const std::exception&)
    {
    }
    json_t* root = Util::ParseJson(text);
    const bool hasMember = root && json_is_object(root) && json_object_get(root, "UserNames");
    if (root)
        json_decref(root);
    if (hasMember)
        return Record{};
    OVIK_LOG(warning) << "Bad format of GetVariableParameters::" << name;
    return std::nullopt;
}
} // namespace

std::optional<IsAppRunning> ParseIsAppRunning(const std::string& text)
{
    return ReadNames<IsAppRunning>(text, "AppNames", "IsAppRunning");
}

std::optional<IsServiceRunning> ParseIsServiceRunning(const std::string& text)
{
    return ReadNames<IsServiceRunning>(text, "AppNames", "IsServiceRunning");
}

std::optional<IsUserLoggedIn> ParseIsUserLoggedIn(const std::string& text)
{
    return ReadUserNames<IsUserLoggedIn>(text, "IsUserLoggedIn");
}

std::optional<IsUserActive> ParseIsUserActive(const std::string& text)
{
    return ReadUserNames<IsUserActive>(text, "IsUserActive");
}

std::optional<FileExists> ParseFileExists(const std::string& text)
{
    try
    {
        FileExists record;
        record.fileNames = CommandParameters::ReadJsonStringArray(text, "FileNames");
        record.folderPath = CommandParameters::ReadJsonString(text, "FolderPath");
        return record;
    }
    catch (const std::exception&)
    {
        OVIK_LOG(warning) << "Bad format of GetVariableParameters::FileExists";
        return std::nullopt;
    }
}
} // namespace GetVariableParameters

namespace Core
{
namespace
{
constexpr auto ActiveWithin = std::chrono::seconds(300);

template <typename Record> Record Parsed(std::optional<Record> record)
{
    if (!record)
        throw std::runtime_error("Input parameter parsing error");
    return std::move(*record);
}
} // namespace

WorkflowGetVariable::WorkflowGetVariable(const ICoreFactory& factory, const Util::IUtilFactory& utilFactory,
                                         Data::IDataSource& dataSource, const ComputerIdSource& computerId)
    : m_network(factory.CreateNetwork()), m_computerId(computerId),
      m_fileSystem(utilFactory.CreateFileSystem()), m_processes(dataSource.GetProcessesCollector()),
      m_services(dataSource.GetServicesCollector()), m_osCollector(dataSource.GetOsCollector()),
      m_now([] { return std::chrono::system_clock::now(); })
{
}

WorkflowGetVariable::~WorkflowGetVariable() = default;

void WorkflowGetVariable::Execute(const CommandParameters::GetVariable& parameters)
{
    WorkflowActionStatus status;
    status.identifier = parameters.actionId;
    try
    {
        const bool value = Evaluate(parameters);
        status.outcome = true;
        status.result = std::string("{\"Type\":0,\"Value\":") + (value ? "true" : "false") + "}";
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Can't execute GetVariable: " << error.what();
        status.result = error.what();
    }
    try
    {
        if (!m_network)
            throw std::runtime_error("Internal Agent failure");
        if (!m_network->SendWorkflowActionStatus(m_computerId(), status))
            throw std::runtime_error("Error");
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Failed to report get variable status for '"
                        << Util::LogSafeText(status.identifier) << "' - " << error.what();
    }
}

bool WorkflowGetVariable::Evaluate(const CommandParameters::GetVariable& parameters)
{
    const std::string& text = parameters.parameters;
    switch (parameters.actionType)
    {
    case 0:
        return IsAppRunning(Parsed(GetVariableParameters::ParseIsAppRunning(text)));
    case 1:
        return IsServiceRunning(Parsed(GetVariableParameters::ParseIsServiceRunning(text)));
    case 2:
        return IsUserLoggedIn(Parsed(GetVariableParameters::ParseIsUserLoggedIn(text)));
    case 3:
        return IsUserActive(Parsed(GetVariableParameters::ParseIsUserActive(text)));
    case 7:
        return FileExists(Parsed(GetVariableParameters::ParseFileExists(text)));
    default:
        throw std::runtime_error("Get Device Value type (" + std::to_string(parameters.actionType) +
                                 ") cannot be recognized by the current agent version");
    }
}

bool WorkflowGetVariable::IsAppRunning(const GetVariableParameters::IsAppRunning& parameters)
{
    if (!m_processes)
        throw std::runtime_error("Internal Agent failure");
    const auto processes = m_processes->GetProcesses();
    if (processes.empty())
        throw std::runtime_error("Failed to get list of processes");
    const auto& names = parameters.appNames;
    for (const auto& process : processes)
    {
        const std::string executable = process.command.substr(0, process.command.find(' '));
        if (m_fileSystem && m_fileSystem->Exists(executable))
        {
            const std::string file = std::filesystem::path(executable).filename().string();
            if (std::find(names.begin(), names.end(), file) != names.end())
                return true;
        }
        else if (std::any_of(names.begin(), names.end(),
                             [&](const std::string& name) { return Util::StartsWith(executable, name); }))
            return true;
    }
    return false;
}

bool WorkflowGetVariable::IsServiceRunning(const GetVariableParameters::IsServiceRunning& parameters)
{
    if (!m_services)
        throw std::runtime_error("Internal Agent failure");
    const auto services = m_services->GetServices();
    if (!services)
        throw std::runtime_error("Failed to get list of services");
    for (const auto& name : parameters.serviceNames)
        for (const auto& service : *services)
            if (service.Name == name || service.Name == name + ".service")
                return service.State == Data::ServiceState::Running;
    return false;
}

bool WorkflowGetVariable::AnyUser(const std::vector<std::string>& userNames, bool activeOnly)
{
    if (!m_osCollector)
        throw std::runtime_error("Internal Agent failure");
    const auto users = m_osCollector->GetLoggedInUsers();
    if (!users)
        throw std::runtime_error("Failed to get list of users");
    if (userNames.empty())
        return !users->empty();
    std::vector<std::string> wanted;
    for (const auto& name : userNames)
        wanted.push_back(Util::ToLower(name));
    const auto now = m_now();
    for (const auto& user : *users)
    {
        if (std::find(wanted.begin(), wanted.end(), Util::ToLower(user.userName)) == wanted.end())
            continue;
        if (!activeOnly)
            return true;
        if (user.lastInputTime && now - *user.lastInputTime < ActiveWithin)
            return true;
    }
    return false;
}

bool WorkflowGetVariable::IsUserLoggedIn(const GetVariableParameters::IsUserLoggedIn& parameters)
{
    return AnyUser(parameters.userNames, false);
}

bool WorkflowGetVariable::IsUserActive(const GetVariableParameters::IsUserActive& parameters)
{
    return AnyUser(parameters.userNames, true);
}

bool WorkflowGetVariable::FileExists(const GetVariableParameters::FileExists& parameters)
{
    if (parameters.fileNames.empty())
        throw std::runtime_error("Bad input");
    for (const auto& name : parameters.fileNames)
    {
        const std::string joined = (std::filesystem::path(parameters.folderPath) / name).string();
        const std::string path = Util::ResolvePath(joined, "/tmp");
        if (m_fileSystem && m_fileSystem->Exists(path))
            return true;
    }
    return false;
}
} // namespace Core
