#pragma once

#include "common/ComputerIdSource.h"
#include "core/ICommandExecutor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Util
{
class IFileDownloader;
class IFileSystem;
class IProcessFactory;
class IUtilFactory;
} // namespace Util
namespace Data
{
class IDataSource;
class IDriveCollector;
class IOsCollector;
} // namespace Data

namespace Core
{
class ICoreFactory;
class IWorkflowGetVariable;

// Runs everything with the daemon's own rights in "/tmp"; the requests to run
// as a user are refused. Holds no state besides its members, which do not
// change after construction, so two threads may call it at once.
class CommandExecutor : public ICommandExecutor
{
  public:
    // Seconds between the terminate and the kill signal of CloseApplication.
    static constexpr std::int64_t DefaultKillDelay = 2;

    // The data source must outlive the executor.
    CommandExecutor(const ICoreFactory& coreFactory, const Util::IUtilFactory& utilFactory,
                    Data::IDataSource& dataSource, const ComputerIdSource& computerId,
                    std::optional<std::int64_t> killDelay = std::nullopt);
    ~CommandExecutor() override;

    CommandExecutionResult Execute(CommandType type, const std::string& parameters) override;

  private:
    CommandExecutionResult Dispatch(CommandType type, const std::string& parameters);
    CommandExecutionResult ExecuteShell(const CommandParameters::ExecuteShell& parameters);
    CommandExecutionResult ExecuteFile(const CommandParameters::ExecuteFile& parameters);
    CommandExecutionResult CloseApplication(const CommandParameters::CloseApplication& parameters);
    CommandExecutionResult DeleteFile(const CommandParameters::DeleteFile& parameters);
    CommandExecutionResult UnzipFile(const CommandParameters::UnzipFile& parameters);
    CommandExecutionResult GetUrl(const CommandParameters::GetUrl& parameters);
    void DownloadWithRetries(const std::string& url, const std::string& destination);
    CommandExecutionResult LogOff(const CommandParameters::LogOff& parameters);
    CommandExecutionResult SendMessage(const CommandParameters::SendMessage& parameters);
    CommandExecutionResult Restart(const CommandParameters::Restart& parameters);

    std::int64_t m_killDelay;
    std::unique_ptr<Util::IFileDownloader> m_fileDownloader;
    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    std::unique_ptr<Data::IDriveCollector>& m_driveCollector;
    std::unique_ptr<Data::IOsCollector>& m_osCollector;
    std::unique_ptr<IWorkflowGetVariable> m_workflowGetVariable;
};

// The name as a POSIX extended regular expression that matches only itself.
std::string EscapeExtendedRegex(const std::string& text);
// The session number of one line of "loginctl list-sessions" (the first
// column, when a number, a user id and a user name follow it).
std::optional<int> LoginctlSessionNumber(const std::string& line);
} // namespace Core
