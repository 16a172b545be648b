#pragma once

#include "common/ComputerIdSource.h"
#include "core/IWorkflowGetVariable.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Util
{
class IFileSystem;
class IUtilFactory;
} // namespace Util
namespace Data
{
class IDataSource;
class IOsCollector;
class IProcesses;
class IServices;
} // namespace Data

namespace GetVariableParameters
{
struct IsAppRunning
{
    std::vector<std::string> appNames;
};
struct IsServiceRunning
{
    std::vector<std::string> serviceNames;
};
struct IsUserLoggedIn
{
    std::vector<std::string> userNames;
};
struct IsUserActive
{
    std::vector<std::string> userNames;
};
struct FileExists
{
    std::vector<std::string> fileNames;
    std::string folderPath;
};

// Each logs one warning line and returns nothing for a text not in its format.
std::optional<IsAppRunning> ParseIsAppRunning(const std::string& text);
// The names are read from the member "AppNames", as the server writes them.
std::optional<IsServiceRunning> ParseIsServiceRunning(const std::string& text);
// A "UserNames" member that is no list of strings (null) reads as no names.
std::optional<IsUserLoggedIn> ParseIsUserLoggedIn(const std::string& text);
std::optional<IsUserActive> ParseIsUserActive(const std::string& text);
std::optional<FileExists> ParseFileExists(const std::string& text);
} // namespace GetVariableParameters

namespace Core
{
class ICoreFactory;
class INetwork;

class WorkflowGetVariable : public IWorkflowGetVariable
{
  public:
    // The data source must outlive the action.
    WorkflowGetVariable(const ICoreFactory& factory, const Util::IUtilFactory& utilFactory,
                        Data::IDataSource& dataSource, const ComputerIdSource& computerId);
    ~WorkflowGetVariable() override;

    void Execute(const CommandParameters::GetVariable& parameters) override;

    // The answer, or std::runtime_error with the text the server is told.
    bool Evaluate(const CommandParameters::GetVariable& parameters);
    bool IsAppRunning(const GetVariableParameters::IsAppRunning& parameters);
    bool IsServiceRunning(const GetVariableParameters::IsServiceRunning& parameters);
    bool IsUserLoggedIn(const GetVariableParameters::IsUserLoggedIn& parameters);
    bool IsUserActive(const GetVariableParameters::IsUserActive& parameters);
    bool FileExists(const GetVariableParameters::FileExists& parameters);

    // The clock of the user activity check (tests).
    void SetClock(std::function<std::chrono::system_clock::time_point()> now) { m_now = std::move(now); }

  private:
    bool AnyUser(const std::vector<std::string>& userNames, bool activeOnly);

    std::unique_ptr<INetwork> m_network;
    ComputerIdSource m_computerId;
    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::unique_ptr<Data::IProcesses>& m_processes;
    std::unique_ptr<Data::IServices>& m_services;
    std::unique_ptr<Data::IOsCollector>& m_osCollector;
    std::function<std::chrono::system_clock::time_point()> m_now;
};
} // namespace Core
