#include "daemon/SelfUpdate.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonCommands.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/PublishLoop.h"
#include "daemon/RecordHelpers.h"
#include "data/Services.h"
#include "soap/client/Connection.h"
#include "util/Archive.h"
#include "util/AtomicFile.h"
#include "util/FileDownloader.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace
{
std::mutex g_updateMutex;
bool g_updateInProgress = false;

// A digest is 32 hex digits; anything far longer is not worth logging whole.
constexpr std::size_t Md5TextLength = 32;
// URLs beyond this are refused before they reach the downloader.
constexpr std::size_t MaxUrlLength = 8192;
// The service manager's tool that runs a command in a scope of its own.
constexpr const char* ScopeTool = "/usr/bin/systemd-run";

// Clears the in-progress flag however the run ends.
struct RunGuard
{
    ~RunGuard()
    {
        std::lock_guard<std::mutex> lock(g_updateMutex);
        g_updateInProgress = false;
    }
};

// Lower-case hex MD5 of the file; the digest of empty input when it cannot be
// read, so that an unreadable package never matches.
std::string FileMd5(const std::filesystem::path& file)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return {};
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(64 * 1024);
    while (in)
    {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1)
            return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return {};
    static const char Hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        text += Hex[digest[i] >> 4];
        text += Hex[digest[i] & 0x0f];
    }
    return text;
}

// Replaces the installed updater as a whole through a temporary file beside
// it, with the staged file's mode: a failed copy or a crash never leaves a
// half-written updater, and a running one is never written over.
bool InstallUpdater(const UpdatePaths& paths)
{
    // Leftovers of a run killed during the copy.
    Util::RemoveReplacementLeftovers(paths.installedUpdater);
    const int source = ::open(paths.StagedUpdater().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (source < 0)
        return false;
    struct stat status
    {
    };
    if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(source);
        return false;
    }
    Util::AtomicFile installed(paths.installedUpdater, status.st_mode & 0777);
    bool copied = installed.IsOpen();
    char buffer[64 * 1024];
    while (copied)
    {
        const ssize_t count = ::read(source, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            copied = count == 0;
            break;
        }
        copied = installed.Write(buffer, static_cast<std::size_t>(count));
    }
    ::close(source);
    return copied && installed.Commit();
}

// Asks the server; the address and digest of a newer package, or false.
bool FindUpdate(const UpdateEnvironment& environment, std::string& url, std::string& md5)
{
    std::unique_ptr<Connection> connection = environment.createConnection();
    if (!connection)
        return false;
    const ns1__ServiceUpdateInfo* info = connection->checkForUpdate();
    if (connection->hasError())
    {
        OVIK_LOG(error) << "Error getting update " << connection->getLastError();
        return false;
    }
    OVIK_LOG(debug) << "Finished checking for update: " << (info ? "found" : "not found");
    if (info && info->UpdateUrl && info->UpdateMD5)
    {
        url = *info->UpdateUrl;
        md5 = *info->UpdateMD5;
    }
    return !url.empty() && !md5.empty();
}

void StartUpdater(const UpdateEnvironment& environment)
{
    const std::string program = environment.paths.installedUpdater.string();
    const std::vector<std::string> arguments{environment.programPath, std::to_string(environment.pid)};
    if (!environment.isRunning())
        return;
    environment.releaseLock();
    OVIK_LOG(debug) << "Starting updater: " << program << " " << arguments[0] << " " << arguments[1];
    const UpdaterStart start = environment.startUpdater(program, arguments);
    if (start.started && start.exitCode == 0)
    {
        environment.handOver();
        return;
    }
    if (start.started)
        OVIK_LOG(error) << "Error while running the updater " << start.exitCode;
    else
        OVIK_LOG(error) << "Error while running the updater: it could not be started";
    // Without the lock a second agent could start beside this one.
    if (!environment.retakeLock())
    {
        OVIK_LOG(error)
            << "Could not take the instance lock again after the failed update; stopping the Agent";
        environment.stop();
    }
}

void RunUpdate(const UpdateEnvironment& environment)
{
    std::string url, md5;
    if (!FindUpdate(environment, url, md5))
        return;
    if (md5.size() != Md5TextLength)
    {
        OVIK_LOG(error) << "Update md5 has a wrong length: " << md5.size();
        return;
    }
    if (url.size() > MaxUrlLength)
    {
        OVIK_LOG(error) << "Update URL is too long: " << url.size() << " bytes";
        return;
    }

    const UpdatePaths& paths = environment.paths;
    std::error_code error;
    std::filesystem::remove_all(paths.stagingFolder, error);
    if (::mkdir(paths.stagingFolder.c_str(), 0770) != 0)
    {
        OVIK_LOG(error) << "Failed to create update folder " << -1 << " (" << std::strerror(errno) << ")";
        return;
    }
    OVIK_LOG(debug) << "Update folder preparation finished";

    try
    {
        std::unique_ptr<Util::IFileDownloader> downloader = environment.createDownloader();
        std::string host, user, password;
        std::uint16_t port = 0;
        if (environment.proxy)
            environment.proxy(host, port, user, password);
        std::optional<std::string> proxyHost, proxyUser, proxyPassword;
        std::optional<std::uint16_t> proxyPort;
        if (!host.empty())
        {
            proxyHost = host;
            proxyPort = port;
            proxyUser = user;
            proxyPassword = password;
        }
        Util::DownloadLimits limits;
        limits.maxBytes = environment.maxPackageBytes;
        // The shutdown waits for this thread: a slow server must not hold it.
        limits.stopRequested = [&environment] { return !environment.isRunning(); };
        // The package is run as root: only HTTPS, redirects included.
        downloader->Download(url, paths.Package(), std::nullopt, proxyHost, proxyPort, proxyUser,
                             proxyPassword, Util::DownloadProtocols::HttpsOnly, limits);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Error while updating the Agent: " << e.what();
        return;
    }
    OVIK_LOG(debug) << "Update download finished";

    // Compared as sent: the server sends lower-case hex.
    if (FileMd5(paths.Package()) != md5)
    {
        OVIK_LOG(error) << "Computed md5 doesn't match";
        return;
    }
    OVIK_LOG(debug) << "Update md5 verified";

    try
    {
        Util::ExtractArchive(paths.Package(), paths.stagingFolder, environment.maxUnpackedBytes);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Unable to unarchive the update: " << e.what();
        return;
    }
    OVIK_LOG(debug) << "Update unarchived";

    if (!InstallUpdater(paths))
    {
        OVIK_LOG(error) << "Could not update the updater";
        return;
    }
    OVIK_LOG(debug) << "Updated updater";
    if (::unlink(paths.StagedUpdater().c_str()) != 0)
    {
        const int number = errno;
        OVIK_LOG(error) << "Could not delete the updater " << number << ", " << std::strerror(number);
        return;
    }
    StartUpdater(environment);
}

void periodic_update_thread(bool firstCycle)
{
    try
    {
        const bool skipped = UpdateAgent(false, DaemonUpdateEnvironment());
        if (!skipped && !firstCycle)
        {
            for (int attempt = 0; attempt < 3 && g_running == 1; ++attempt)
            {
                auto connection = CreateConnection();
                if (RefreshServerInfo(*connection) != 0)
                    break;
            }
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Update check failed: " << e.what();
    }
}
} // namespace

bool UpdateAgent(bool requested, const UpdateEnvironment& environment)
{
    if (!requested && !environment.autoUpdateEnabled())
    {
        OVIK_LOG(debug) << "Automatic Updates is disabled.";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_updateMutex);
        if (g_updateInProgress)
            return true;
        g_updateInProgress = true;
    }
    RunGuard guard;
    try
    {
        RunUpdate(environment);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Error while updating the Agent: " << e.what();
    }
    return false;
}

namespace
{
// The first process exits once the updater has detached, and says the
// detached process's number: it outlives the agent's stop, so neither is the
// agent's work.
UpdaterStart StartDetached(const std::string& executable, const std::vector<std::string>& arguments)
{
    UpdaterStart start;
    Util::Process::Supervision supervision;
    supervision.inWorkGroup = false;
    supervision.service = true;
    std::unique_ptr<Util::Process> process;
    try
    {
        process = std::make_unique<Util::Process>(Util::Process::ExecutableCommand{executable, arguments},
                                                  std::string(), Util::ProcessEnvironment(), nullptr,
                                                  std::move(supervision));
    }
    catch (const std::exception&)
    {
        // Logged by the process layer.
    }
    if (process)
    {
        start.started = true;
        start.exitCode = process->GetExitCode();
        if (const auto updater = Util::ParseInt(Util::Trim(process->GetOutput()));
            start.exitCode == 0 && updater && *updater > 1)
            Util::ProcessGroups::Spare(static_cast<pid_t>(*updater));
    }
    return start;
}
} // namespace

UpdateEnvironment DaemonUpdateEnvironment()
{
    UpdateEnvironment environment;
    environment.autoUpdateEnabled = [] { return Configuration::Instance().GetAutoUpdate(); };
    environment.createConnection = [] { return CreateConnection(); };
    environment.createDownloader = [] { return g_utilFactory.CreateFileDownloader(); };
    environment.proxy = [](std::string& host, std::uint16_t& port, std::string& user, std::string& password)
    {
        const Configuration& config = Configuration::Instance();
        if (!config.GetProxyEnabled())
            return;
        host = config.GetProxyHost();
        port = config.GetProxyPort();
        user = config.GetProxyUser();
        password = config.GetProxyPassword();
    };
    environment.startUpdater = [](const std::string& program, const std::vector<std::string>& arguments)
    {
        // Under systemd the updater runs in a scope of its own: left in the
        // agent's unit, it and the commands it runs would outlive the stop of
        // that unit, and its start would find them there as the left-overs of
        // an unclean stop. Without the scope it runs in the unit all the same.
        std::error_code error;
        if (std::filesystem::is_directory(Data::Services::SystemdRunDirectory, error) &&
            ::access(ScopeTool, X_OK) == 0)
        {
            std::vector<std::string> scoped = {
                "--scope", "--quiet", "--collect", "--unit=ovik-update-" + std::to_string(::getpid()),
                "--",      program};
            scoped.insert(scoped.end(), arguments.begin(), arguments.end());
            const UpdaterStart start = StartDetached(ScopeTool, scoped);
            if (start.started && start.exitCode == 0)
                return start;
            OVIK_LOG(warning) << "The updater did not start in a scope of its own (exit code "
                              << start.exitCode << "); starting it in the agent's unit";
        }
        return StartDetached(program, arguments);
    };
    environment.programPath = g_programPath ? g_programPath : "";
    environment.pid = g_mainPid;
    environment.releaseLock = []
    {
        if (g_deviceIdentity)
            g_deviceIdentity->Unlock();
    };
    environment.retakeLock = [] { return g_deviceIdentity && g_deviceIdentity->Lock(); };
    environment.handOver = []
    {
        g_shutdownNotificationDone = true;
        RequestShutdown();
    };
    environment.stop = [] { RequestShutdown(); };
    environment.isRunning = [] { return g_running == 1; };
    return environment;
}

bool StartPeriodicUpdateCheck(bool firstCycle)
{
    // Counted with the command threads, so the shutdown waits for it before
    // the services and the logger it uses go away.
    if (DaemonCommandDispatcher().StartCommandThread(ns1__Command__CHECK_USCOREFOR_USCOREUPDATES,
                                                     [firstCycle] { periodic_update_thread(firstCycle); }))
        return true;
    OVIK_LOG(error) << "Could not start the update check; the next cycle tries again";
    return false;
}
