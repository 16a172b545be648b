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
#include "util/LogText.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"
#include "util/ScopeGuard.h"
#include "util/StringUtils.h"

#include <boost/log/attributes/scoped_attribute.hpp>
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
    // A package that is refused, or that no updater takes, is of no use, and
    // would lie in the folder until the next update.
    auto discard = Util::MakeScopeGuard(
        [&paths]
        {
            std::error_code removal;
            if (std::filesystem::remove_all(paths.stagingFolder, removal) == static_cast<std::uintmax_t>(-1))
                OVIK_LOG(warning) << "Could not remove the refused update from "
                                  << paths.stagingFolder.string() << ": " << removal.message();
        });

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
    discard.Dismiss();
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
// What the first process of a start printed, beside its end.
struct DetachedRun
{
    UpdaterStart start;
    std::string output;
};

// The first process exits once the updater has detached, and says the
// detached process's number on its last line: it outlives the agent's stop,
// so neither is the agent's work.
DetachedRun StartDetached(const std::string& executable, const std::vector<std::string>& arguments)
{
    DetachedRun run;
    Util::Process::Supervision supervision;
    supervision.inWorkGroup = false;
    supervision.service = true;
    supervision.outputLimit = 64 * 1024;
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
    if (!process || process->StartFailed())
        return run;
    run.start.started = true;
    run.start.exitCode = process->GetExitCode();
    run.output = process->TakeOutput();
    const std::string text = Util::Trim(run.output);
    const auto lastLine = text.rfind('\n');
    if (const auto updater = Util::ParseInt(lastLine == std::string::npos ? text : text.substr(lastLine + 1));
        run.start.exitCode == 0 && updater && *updater > 1)
        Util::ProcessGroups::Spare(static_cast<pid_t>(*updater));
    return run;
}

// A warning the administrator must see: the service manager's log has it too.
void WarnInServiceLog(const std::string& text)
{
    BOOST_LOG_SCOPED_THREAD_TAG(ServiceLogAttribute, true);
    OVIK_LOG(warning) << text;
}
} // namespace

bool UpdaterScopeRefused(int exitCode, const std::string& output, const std::string& unit)
{
    // With --scope, systemd-run makes the scope, says so, and then becomes the
    // command: every exit after that line is the updater's. Its own failures
    // (no service manager to talk to, a scope refused, an exec that failed)
    // all exit with 1 before it.
    return exitCode == 1 && output.find("Running scope as unit: " + unit + ".scope") == std::string::npos;
}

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
        // an unclean stop. Where no scope can be had it runs in the unit all
        // the same, but only where no updater has started: one that started
        // and failed has failed, and runs once.
        std::error_code error;
        if (!std::filesystem::is_directory(Data::Services::SystemdRunDirectory, error))
            return StartDetached(program, arguments).start;
        if (::access(ScopeTool, X_OK) != 0)
        {
            const int number = errno;
            WarnInServiceLog(std::string("The updater runs in the agent's unit: ") + ScopeTool +
                             " cannot be run (" + std::strerror(number) +
                             "); the service manager will report it as left over at the agent's stop");
            return StartDetached(program, arguments).start;
        }
        const std::string unit = "ovik-update-" + std::to_string(::getpid());
        std::vector<std::string> scoped = {"--scope", "--collect", "--unit=" + unit, "--", program};
        scoped.insert(scoped.end(), arguments.begin(), arguments.end());
        const DetachedRun run = StartDetached(ScopeTool, scoped);
        if (run.start.started && !UpdaterScopeRefused(run.start.exitCode, run.output, unit))
            return run.start;
        WarnInServiceLog(run.start.started
                             ? "The service manager gave the updater no scope of its own (systemd-run: " +
                                   Util::LogSafeText(Util::Trim(run.output)) +
                                   "); starting it in the agent's unit"
                             : std::string("The updater could not be started in a scope of its own (") +
                                   ScopeTool + " did not run); starting it in the agent's unit");
        return StartDetached(program, arguments).start;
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
