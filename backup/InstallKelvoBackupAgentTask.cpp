#include "backup/InstallKelvoBackupAgentTask.h"

#include "common/LogManager.h"
#include "config/IPersistentStorage.h"
#include "util/FileDownloader.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace
{
constexpr const char* InstallerScriptName = "KelvoLinuxAgent.sh";
constexpr const char* DownloadName = "download";
constexpr const char* ScriptFolderPrefix = "kelvo-installer.";

class CancellationException : public std::exception
{
  public:
    const char* what() const noexcept override { return "Task was cancelled"; }
};

std::system_error LastError(const std::string& what)
{
    return std::system_error(errno, std::generic_category(), what);
}

// The downloaded body becomes the script through a file that this task alone
// creates: O_EXCL and O_NOFOLLOW refuse anything planted at the name, and the
// descriptor never leaks into a child, so the script is not busy when it runs.
void WriteScriptFile(const std::filesystem::path& source, const std::filesystem::path& script)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        throw LastError("Failed to open the downloaded installer");
    const int out = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0)
    {
        const auto error = LastError("Failed to create the installer script");
        ::close(in);
        throw error;
    }
    bool ok = ::fchmod(out, 0700) == 0;
    char buffer[65536];
    while (ok)
    {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < got;)
        {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            ok = put > 0;
            if (ok)
                done += put;
        }
    }
    ok = ok && ::fsync(out) == 0;
    const auto error = ok ? std::system_error() : LastError("Failed to write the installer script");
    ::close(in);
    if (::close(out) != 0 && ok)
        throw LastError("Failed to write the installer script");
    if (!ok)
        throw error;
}
} // namespace

InstallKelvoBackupAgentTask::AgentInstallTaskArguments DecodeInstallTaskArguments(const std::string& text)
{
    const std::vector<std::string> items = Util::ParseLengthPrefixedList(text);
    if (items.size() < 2 || (items.size() - 1) % 3 != 0)
        throw std::invalid_argument("Cannot decode install agent task params.");
    if (items[0].empty())
        throw std::invalid_argument("Invalid agent download URL.");
    InstallKelvoBackupAgentTask::AgentInstallTaskArguments arguments;
    arguments.agentDownloadUrl = items[0];
    for (std::size_t k = 0; 1 + 3 * k < items.size(); ++k)
    {
        InstallKelvoBackupAgentTask::BcdrDevice device;
        device.credentialId = std::stoll(items[1 + 3 * k], nullptr, 10);
        device.ip = items[2 + 3 * k];
        device.serialNumber = items[3 + 3 * k];
        arguments.bcdrDevices.push_back(std::move(device));
    }
    return arguments;
}

InstallKelvoBackupAgentTask::InstallKelvoBackupAgentTask(const Util::IUtilFactory& utilFactory,
                                                         Core::IPersistentStorage* storage,
                                                         std::function<std::string()> computerId,
                                                         InstallKelvoBackupAgentTaskOptions options)
    : m_processFactory(utilFactory.CreateProcessFactory()), m_storage(storage),
      m_computerId(std::move(computerId)), m_options(std::move(options))
{
}

InstallKelvoBackupAgentTask::~InstallKelvoBackupAgentTask()
{
    StopProcessor();
    // A worker of a task started before a stop may never have been joined.
    std::lock_guard<std::mutex> start(m_startMutex);
    if (m_worker.joinable())
        m_worker.join();
}

void InstallKelvoBackupAgentTask::InstallAgent(const std::string& argumentText)
{
    OVIK_LOG(debug) << "InstallAgent triggered";
    if (m_stopped)
        return;
    try
    {
        // Decoded first: a malformed command must neither replace the running
        // task's stored state nor restart its time limit.
        const AgentInstallTaskArguments arguments = DecodeInstallTaskArguments(argumentText);
        if (!m_storage)
            throw std::logic_error("No settings store");
        m_storage->SetKelvoBackupAgentInstallationStartDate(m_options.now());
        m_storage->SetKelvoBackupAgentInstallTaskArguments(argumentText);
        m_storage->SetKelvoBackupAgentInstallationRunning(true);
        StartTask(arguments);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to trigger agent install - " << e.what();
    }
}

void InstallKelvoBackupAgentTask::StartProcessor()
{
    OVIK_LOG(debug) << "Start install Kelvo backup agent install task processor. Attempt to restore last "
                       "running task";
    if (!m_stopped)
        return;
    RemoveLeftoverScriptFolders();
    m_stopped = false;
    try
    {
        if (!m_storage)
            return;
        const std::optional<bool> running = m_storage->GetKelvoBackupAgentInstallationRunning();
        if (!running || !*running)
            return;
        const std::optional<std::string> text = m_storage->GetKelvoBackupAgentInstallTaskArguments();
        if (!text)
            return;
        StartTask(DecodeInstallTaskArguments(*text));
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to start Kelvo backup agent install task processor - " << e.what();
    }
}

void InstallKelvoBackupAgentTask::StopProcessor()
{
    // The destructor stops again: only the first stop says so.
    if (m_stopped.exchange(true))
        return;
    OVIK_LOG(debug) << "Stop install Kelvo backup agent install task processor";
    try
    {
        std::lock_guard<std::mutex> start(m_startMutex);
        InterruptWorker();
        if (m_worker.joinable())
            m_worker.join();
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to stop Kelvo backup agent install task processor - " << e.what();
    }
}

void InstallKelvoBackupAgentTask::CancelCurrentTask()
{
    OVIK_LOG(debug) << "Cancel current install Kelvo backup agent install task";
    if (m_stopped)
        return;
    try
    {
        InterruptWorker();
        if (m_worker.joinable())
            m_worker.join();
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to cancel Kelvo backup agent install task - " << e.what();
    }
}

void InstallKelvoBackupAgentTask::InterruptWorker()
{
    m_cancelRequested = true;
    {
        // Taken once so the worker is either inside a wait (and the
        // notification reaches it) or has yet to look at the flag. The worker
        // holds it only while it waits, so this never waits for a download or
        // an installer run.
        std::lock_guard<std::mutex> wake(m_mutex);
    }
    m_condition.notify_all();
    // The download looks at the flag by itself; the script has to be ended.
    if (const pid_t group = m_installerGroup.load(); group > 0)
        Util::Process::StopProcessGroup(group, Util::ProcessGroups::StopGrace);
}

void InstallKelvoBackupAgentTask::StartTask(const AgentInstallTaskArguments& arguments)
{
    std::lock_guard<std::mutex> start(m_startMutex);
    if (m_stopped)
        return;
    CancelCurrentTask();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelRequested = false;
    m_worker = std::thread(&InstallKelvoBackupAgentTask::Run, this, arguments);
}

void InstallKelvoBackupAgentTask::Wait(std::chrono::milliseconds duration)
{
    // The flag is read under the mutex before sleeping and again after, so a
    // cancellation never waits out the whole duration.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait_for(lock, duration, [this] { return m_cancelRequested.load(); });
    if (Cancelled())
        throw CancellationException();
}

bool InstallKelvoBackupAgentTask::Cancelled() const
{
    return m_cancelRequested || Util::ProcessGroups::Stopping();
}

InstalledAgentInfo InstallKelvoBackupAgentTask::Collect()
{
    return CollectInstalledAgentInfo(m_options.locations);
}

InstalledAgentInfo InstallKelvoBackupAgentTask::CollectSettled()
{
    InstalledAgentInfo info = Collect();
    for (int pass = 1; info.databaseBusy; ++pass)
    {
        if (pass > m_options.maxBusyPasses)
            throw std::runtime_error("Agent local database stayed busy");
        Wait(m_options.passDelay);
        info = Collect();
    }
    return info;
}

void InstallKelvoBackupAgentTask::SendStatus(std::optional<std::int64_t> credentialId, int status,
                                             const std::string& errorMessage, const std::string& agentId,
                                             const std::string& deviceIp, const std::string& serialNumber)
{
    if (status < ns1__KelvoAgentInstallStatus__NotInstalled ||
        status > ns1__KelvoAgentInstallStatus__Completed)
        throw std::out_of_range("Not supported status type");
    if ((status == ns1__KelvoAgentInstallStatus__Failed ||
         status == ns1__KelvoAgentInstallStatus__Completed) &&
        m_storage)
        m_storage->SetKelvoBackupAgentInstallationRunning(false);
    try
    {
        LONG64 credential = credentialId.value_or(0);
        std::string message = errorMessage;
        std::string agent = agentId;
        std::string ip = deviceIp;
        std::string serial = serialNumber;
        ns1__AgentInstallTaskStatus record;
        record.KelvoCredentialId = credentialId ? &credential : nullptr;
        record.Status = static_cast<ns1__KelvoAgentInstallStatus>(status);
        record.ErrorMessage = &message;
        record.KelvoBackupAgentId = &agent;
        record.KelvoBCDRDeviceIP = &ip;
        record.KelvoBCDRDeviceSerialNumber = &serial;

        std::unique_ptr<Connection> connection =
            m_options.createConnection ? m_options.createConnection() : std::make_unique<Connection>();
        if (connection->setInstallKelvoBackupAgentTaskStatus(m_computerId(), &record))
            OVIK_LOG(debug) << "Kelvo backup agent install status sent: " << status;
        else
            OVIK_LOG(error) << "Error sending kelvo backup agent install status: "
                            << connection->getLastError();
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to send kelvo backup agent install status - " << e.what();
    }
}

void InstallKelvoBackupAgentTask::Run(AgentInstallTaskArguments arguments)
{
    {
        // Starts only once StartTask, which holds the mutex, has made it the worker.
        std::lock_guard<std::mutex> started(m_mutex);
    }
    OVIK_LOG(debug) << "Start Kelvo Agent install package";
    try
    {
        std::vector<std::string> addresses;
        for (const BcdrDevice& device : arguments.bcdrDevices)
            addresses.push_back(device.ip);
        Wait(m_options.startDelay);
        InstalledAgentInfo info = CollectSettled();
        if (info.kelvoBackupAgentId.empty())
        {
            DownloadDependencies(arguments);
            const int status = RunInstaller();
            info = Collect();
            SendStatus(std::nullopt, status, "", info.kelvoBackupAgentId, info.kelvoBCDRDeviceIP, "");
            CheckInstalledAgent(arguments.bcdrDevices, addresses);
            RemoveInstallerScript();
        }
        else if (!info.isAgentDaemonRunning || !info.kelvoBCDRDeviceIP.empty())
        {
            JudgeDevice(info, arguments.bcdrDevices);
        }
        else
        {
            SendStatus(std::nullopt, ns1__KelvoAgentInstallStatus__InstallCompleted, "",
                       info.kelvoBackupAgentId, "", "");
            CheckInstalledAgent(arguments.bcdrDevices, addresses);
            RemoveInstallerScript();
        }
    }
    catch (const CancellationException& e)
    {
        OVIK_LOG(debug) << "Cancellation exception - " << e.what();
        RemoveInstallerScript();
    }
    catch (const std::exception& e)
    {
        // A step cut short by a stop fails for that reason alone: the task
        // is resumed at the next start, as after a restart.
        if (Cancelled())
        {
            OVIK_LOG(debug) << "Cancellation exception - " << CancellationException().what();
            RemoveInstallerScript();
            return;
        }
        OVIK_LOG(error) << "Fatal exception - " << e.what();
        RemoveInstallerScript();
        try
        {
            SendStatus(std::nullopt, ns1__KelvoAgentInstallStatus__Failed, e.what(), "", "", "");
        }
        catch (const std::exception&)
        {
        }
    }
}

void InstallKelvoBackupAgentTask::JudgeDevice(const InstalledAgentInfo& info,
                                              const std::vector<BcdrDevice>& devices)
{
    if (!info.isAgentDaemonRunning)
    {
        SendStatus(std::nullopt, ns1__KelvoAgentInstallStatus__Failed,
                   "Successful installation of the agent, but the agent daemon is not running",
                   info.kelvoBackupAgentId, info.kelvoBCDRDeviceIP, "");
        return;
    }
    for (const BcdrDevice& device : devices)
    {
        if (device.ip == info.kelvoBCDRDeviceIP)
        {
            SendStatus(device.credentialId, ns1__KelvoAgentInstallStatus__Completed, "",
                       info.kelvoBackupAgentId, info.kelvoBCDRDeviceIP, device.serialNumber);
            return;
        }
    }
    SendStatus(std::nullopt, ns1__KelvoAgentInstallStatus__Failed,
               "Found agent deployed from different BCDR device. BCDR device IP: " + info.kelvoBCDRDeviceIP,
               info.kelvoBackupAgentId, info.kelvoBCDRDeviceIP, "");
}

void InstallKelvoBackupAgentTask::DownloadDependencies(const AgentInstallTaskArguments& arguments)
{
    OVIK_LOG(debug) << "Checking dependencies";
    SendStatus(std::nullopt, ns1__KelvoAgentInstallStatus__Downloading, "", "", "", "");
    RemoveInstallerScript();

    // A folder of its own, made fresh and private, so no name inside it can
    // have been prepared by anyone else.
    std::string pattern =
        (std::filesystem::path(m_options.workFolder) / (std::string(ScriptFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw LastError("Failed to create the installer folder");
    m_scriptFolder = pattern;
    if (::chmod(m_scriptFolder.c_str(), 0700) != 0)
        throw LastError("Failed to protect the installer folder");

    const std::filesystem::path download = m_scriptFolder / DownloadName;
    std::unique_ptr<Util::IFileDownloader> downloader =
        m_options.createDownloader ? m_options.createDownloader() : std::make_unique<Util::FileDownloader>();
    Util::DownloadLimits limits;
    limits.maxBytes = m_options.maxScriptBytes;
    limits.stopRequested = [this] { return Cancelled(); };
    // The script runs as root: plain http, and redirects to it, are refused.
    downloader->Download(arguments.agentDownloadUrl, download, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, Util::DownloadProtocols::HttpsOnly, limits);
    OVIK_LOG(debug) << "Finished downloading dependencies";
    WriteScriptFile(download, m_scriptFolder / InstallerScriptName);
    std::filesystem::remove(download);
}

int InstallKelvoBackupAgentTask::RunInstaller()
{
    OVIK_LOG(debug) << "Launching KelvoAgent installation process";
    SendStatus(std::nullopt, ns1__KelvoAgentInstallStatus__Installing, "", "", "", "");
    if (m_scriptFolder.empty() || !m_processFactory)
        throw std::logic_error("KelvoLinuxAgent.sh could not be started");
    // In a group of its own, recorded so that a cancel or stop ends it; a
    // script ended that way leaves the task to be resumed, not failed.
    const std::unique_ptr<Util::IProcess> process = m_processFactory->CreateProcessWithEnvironment(
        (m_scriptFolder / InstallerScriptName).string(), {"--agree"}, {},
        [this](pid_t pid)
        {
            m_installerGroup = pid;
            // Cancelled before the script could do anything.
            if (Cancelled())
                ::kill(-pid, SIGKILL);
        });
    m_installerGroup = 0;
    if (Cancelled())
        throw CancellationException();
    if (!process)
        throw std::logic_error("KelvoLinuxAgent.sh could not be started");
    const int code = process->GetExitCode();
    bool restartPending = false;
    if (code == 3010)
    {
        OVIK_LOG(debug) << "There is pending restart to complete the agent installation";
        restartPending = true;
    }
    else if (code == 1)
    {
        // No help address: the product's own is not known here, and a made-up
        // one would send the user nowhere.
        throw std::logic_error(
            "KelvoLinuxAgent.sh failed with code 1. Kernel version might not be supported.");
    }
    else if (code != 0)
    {
        throw std::logic_error("KelvoLinuxAgent.sh failed with code " + std::to_string(code));
    }

    Wait(m_options.settleDelay);
    InstalledAgentInfo info;
    int busyPasses = 0;
    for (int pass = 1;; ++pass)
    {
        info = Collect();
        if (!info.kelvoBackupAgentId.empty() && info.isAgentDaemonRunning)
            break;
        Wait(m_options.passDelay);
        // A locked database says nothing yet: it does not use up the passes,
        // up to a bound of its own.
        if (info.databaseBusy && ++busyPasses > m_options.maxBusyPasses)
            throw std::logic_error("Installation failed. Agent local database stayed busy");
        if (pass >= 5 && !info.databaseBusy)
            throw std::logic_error(info.kelvoBackupAgentId.empty()
                                       ? "Installation failed. KelvoBackupAgentId not found"
                                       : "Installation failed. Agent Daemon is not Running");
    }
    return restartPending ? ns1__KelvoAgentInstallStatus__RestartPending
                          : ns1__KelvoAgentInstallStatus__InstallCompleted;
}

void InstallKelvoBackupAgentTask::CheckInstalledAgent(const std::vector<BcdrDevice>& devices,
                                                      const std::vector<std::string>&)
{
    auto taken = m_options.now();
    std::optional<std::chrono::system_clock::time_point> start;
    if (m_storage)
        start = m_storage->GetKelvoBackupAgentInstallationStartDate();
    const auto limit = start.value_or(taken) + m_options.timeLimit;
    while (taken < limit)
    {
        const InstalledAgentInfo info = Collect();
        if (!info.kelvoBCDRDeviceIP.empty())
        {
            JudgeDevice(info, devices);
            return;
        }
        taken = m_options.now();
        Wait(m_options.deviceCheckDelay);
    }
    if (!m_cancelRequested && m_storage)
        m_storage->SetKelvoBackupAgentInstallationRunning(false);
}

void InstallKelvoBackupAgentTask::RemoveLeftoverScriptFolders()
{
    // A daemon that died while it installed left its private folder behind,
    // script included; no worker runs yet, so every such folder is stale.
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_options.workFolder, error), end; !error && it != end;
         it.increment(error))
    {
        if (it->path().filename().string().rfind(ScriptFolderPrefix, 0) != 0)
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

void InstallKelvoBackupAgentTask::RemoveInstallerScript()
{
    if (m_scriptFolder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_scriptFolder, ignored);
    m_scriptFolder.clear();
}
