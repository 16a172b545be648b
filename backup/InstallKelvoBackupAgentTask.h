#pragma once

// Installs the backup product's agent when the server asks for it and reports
// each step with SetInstallKelvoBackupAgentTaskStatus. At most one task runs,
// on a worker thread; the task is kept in the settings store so that a restart
// of the daemon resumes it.

#include "backup/InstalledAgentDiscovery.h"
#include "core/InventoryQueries.h"
#include "soap/client/Connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Core
{
class IPersistentStorage;
}
namespace Util
{
class IUtilFactory;
class IProcessFactory;
class IFileDownloader;
} // namespace Util

// Everything a test replaces: paths, clock, durations and the two outside
// peers. The defaults are those of the running daemon.
struct InstallKelvoBackupAgentTaskOptions
{
    AgentLocations locations;
    // The installer gets a private folder made in here for each download.
    std::string workFolder = "/var/ovik";
    std::function<std::chrono::system_clock::time_point()> now = []
    { return std::chrono::system_clock::now(); };
    std::chrono::milliseconds startDelay{5000};
    std::chrono::milliseconds settleDelay{5000};
    std::chrono::milliseconds passDelay{1000};
    std::chrono::milliseconds deviceCheckDelay{120000};
    std::chrono::seconds timeLimit{48 * 3600};
    // The installer script's download may be no larger: a body without end
    // would otherwise fill the agent's folder.
    std::uint64_t maxScriptBytes = 256ull * 1024 * 1024;
    // Passes over a database that the backup agent keeps locked, after which
    // the task fails instead of asking again for ever.
    int maxBusyPasses = 120;
    // Empty: a Connection with the configured settings.
    Core::ConnectionMaker createConnection;
    // Empty: a downloader that trusts the system's certificate store.
    std::function<std::unique_ptr<Util::IFileDownloader>()> createDownloader;
};

class InstallKelvoBackupAgentTask
{
  public:
    struct BcdrDevice
    {
        std::string ip;
        std::string serialNumber;
        std::int64_t credentialId = 0;
    };
    struct AgentInstallTaskArguments
    {
        std::string agentDownloadUrl;
        std::vector<BcdrDevice> bcdrDevices;
    };

    InstallKelvoBackupAgentTask(const Util::IUtilFactory& utilFactory, Core::IPersistentStorage* storage,
                                std::function<std::string()> computerId,
                                InstallKelvoBackupAgentTaskOptions options = {});
    virtual ~InstallKelvoBackupAgentTask();
    InstallKelvoBackupAgentTask(const InstallKelvoBackupAgentTask&) = delete;
    InstallKelvoBackupAgentTask& operator=(const InstallKelvoBackupAgentTask&) = delete;

    // Opens the processor and resumes a stored task.
    void StartProcessor();
    // Closes the processor and ends the running task at its next wait; the
    // stored task stays, so the next start resumes it.
    void StopProcessor();
    // Stores and starts a new task, replacing the running one.
    void InstallAgent(const std::string& argumentText);

    // Throws std::out_of_range for a status outside 0 to 6; a failed report is
    // only logged.
    void SendStatus(std::optional<std::int64_t> credentialId, int status, const std::string& errorMessage,
                    const std::string& agentId, const std::string& deviceIp, const std::string& serialNumber);

  private:
    void CancelCurrentTask();
    // Wakes the worker and cuts its download or installer run short.
    void InterruptWorker();
    void StartTask(const AgentInstallTaskArguments& arguments);
    void Run(AgentInstallTaskArguments arguments);
    // The only place the worker takes the mutex: the download and the
    // installer run without it, so a cancel or stop never waits behind them.
    void Wait(std::chrono::milliseconds duration);
    // A cancel, the processor's stop or the agent's stop has been asked for.
    bool Cancelled() const;
    InstalledAgentInfo Collect();
    // Asks again, a pass apart, while the agent holds its database locked.
    InstalledAgentInfo CollectSettled();
    void DownloadDependencies(const AgentInstallTaskArguments& arguments);
    int RunInstaller();
    void CheckInstalledAgent(const std::vector<BcdrDevice>& devices,
                             const std::vector<std::string>& addresses);
    // Completed or Failed for an agent that reports a device address.
    void JudgeDevice(const InstalledAgentInfo& info, const std::vector<BcdrDevice>& devices);
    void RemoveInstallerScript();
    void RemoveLeftoverScriptFolders();

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::thread m_worker;
    // Serialises cancel, join and start: two install commands at once must not
    // both start a worker.
    std::mutex m_startMutex;
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    Core::IPersistentStorage* m_storage;
    std::function<std::string()> m_computerId;
    InstallKelvoBackupAgentTaskOptions m_options;
    std::atomic<bool> m_stopped{true};
    std::atomic<bool> m_cancelRequested{false};
    // The installer script's process group while it runs, else 0.
    std::atomic<pid_t> m_installerGroup{0};
    // The private folder of the current download; empty when there is none.
    std::filesystem::path m_scriptFolder;
};

// Throws std::invalid_argument or std::out_of_range on a malformed text.
InstallKelvoBackupAgentTask::AgentInstallTaskArguments DecodeInstallTaskArguments(const std::string& text);
