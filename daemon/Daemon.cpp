#include "daemon/Daemon.h"

#include "backup/InstallKelvoBackupAgentTask.h"
#include "common/LogManager.h"
#include "config/Configuration.h"
#include "core/CoreFactory.h"
#include "core/ICommandExecutor.h"
#include "core/ITrackableCommandHandler.h"
#include "daemon/AgentFeatures.h"
#include "daemon/DaemonCommands.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/GroupPolicyReload.h"
#include "daemon/PublishLoop.h"
#include "daemon/RecordHelpers.h"
#include "daemon/SelfUpdate.h"
#include "daemon/Signals.h"
#include "daemon/Stop.h"
#include "daemon/commands/AutomationCommands.h"
#include "daemon/commands/ReportingCommands.h"
#include "daemon/monitoring/Alerts.h"
#include "daemon/monitoring/DataCollection.h"
#include "daemon/monitoring/StatusNotifications.h"
#include "daemon/monitoring/SyslogStatusReport.h"
#include "daemon/monitoring/UserSessions.h"
#include "monitoring/NotificationManager.h"
#include "monitoring/Ping.h"
#include "monitoring/TargetWatchers.h"
#include "policy/GroupPolicyStore.h"
#include "scripts/AutomationAdHoc.h"
#include "scripts/ScriptBody.h"
#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "scripts/Terminal.h"
#include "services/ServiceMonitor.h"
#include "soap/client/AgentCommunicationListener.h"
#include "soap/client/Connection.h"
#include "util/IFileSystem.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/LogText.h"
#include "util/PackageManager.h"
#include "util/ProcessGroups.h"
#include "util/ProcessReaper.h"
#include "util/StringUtils.h"
#include "util/WorkGroup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <google/protobuf/stubs/common.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* AgentFolder = "/var/ovik";
constexpr const char* UpdateFolder = "/var/ovik/update";
constexpr const char* RegistrationTool = "/usr/sbin/ovik-registration";
constexpr const char* WatcherUnit = "ovik-watcher";
constexpr const char* PersistentStoragePath = "/etc/ovik/agent.db";

int ExitCodeOf(const std::unique_ptr<Util::IProcess>& process)
{
    return process ? process->GetExitCode() : -1;
}

void CheckWatcherService(Util::IFileSystem& fileSystem)
{
    if (!fileSystem.Exists("/usr/lib/systemd") && !fileSystem.Exists("/lib/systemd"))
        return;
    auto processes = g_utilFactory.CreateProcessFactory();
    if (!processes)
        return;
    auto run = [&](const std::string& prefix) { return processes->CreateShellProcess(prefix + WatcherUnit); };
    auto status = run("systemctl status ");
    if (status && status->Succeeded())
        return;
    OVIK_LOG(error) << "Service watcher check failed with code " << ExitCodeOf(status);
    auto enable = run("systemctl enable ");
    if (!enable || !enable->Succeeded())
        OVIK_LOG(error) << "Failed to enable watcher setvice: " << ExitCodeOf(enable);
    auto start = run("systemctl start ");
    if (!start || !start->Succeeded())
        OVIK_LOG(error) << "Failed to start watcher setvice: " << ExitCodeOf(start);
}

void MakeRegistrationToolExecutable()
{
    // No shell needed to set one mode; a missing tool is not an error.
    if (::chmod(RegistrationTool, 0755) != 0 && errno != ENOENT)
        OVIK_LOG(debug) << "Could not make " << RegistrationTool << " executable: " << std::strerror(errno);
}

// A service made with a reference to another owns a share of that one, so
// that whoever drops the last reference to it (a late command thread, say),
// it never outlives what it uses.
template <typename T, typename U>
std::shared_ptr<T> Holding(std::shared_ptr<T> service, std::shared_ptr<U> dependency)
{
    if (!service)
        return nullptr;
    T* const raw = service.get();
    return std::shared_ptr<T>(raw,
                              [service = std::move(service), dependency = std::move(dependency)](T*) mutable
                              {
                                  service.reset();
                                  dependency.reset();
                              });
}

// Stored atomically: a stop requested during start-up reads some of these on
// its own thread while the main thread is still making the rest.
template <typename T>
void Create(std::shared_ptr<T>& holder, const char* what, const std::function<std::shared_ptr<T>()>& make)
{
    std::shared_ptr<T> made;
    try
    {
        made = make();
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to create " << what << ": " << e.what();
    }
    if (!made)
        OVIK_LOG(warning) << "Running without " << what;
    std::atomic_store(&holder, std::move(made));
}

bool ReloadConfiguration()
{
    if (!LoadConfiguration())
        return false;
    if (g_logManager)
        g_logManager->EnableTraceLogs(Configuration::Instance().GetDebug());
    RefreshAgentFeatures();
    return true;
}

// The orderly stop's budget, counted from the first signal or request (the
// stop's order and times are told in Stop.cpp): the stop's own thread ends
// the children from the request on; the main thread, once it comes here,
// waits for them, then for the command threads (up to 2 s), then for the
// trackable worker, the collection and alerts threads, the watchers and the
// notification senders (what is left of the budget, Stop::WaitBudget). None
// waits past it; a stop that still has threads then ends the process itself
// (EndProcessNow) rather than run the process-wide destructors under them.
void Shutdown(DataCollectionThread& dataCollection, AlertsThread& alerts)
{
    Stop::Start();
    const auto waitEnd = Stop::StartTime() + Stop::WaitBudget;
    // What is left of the budget, and at most `most`.
    const auto left = [waitEnd](std::chrono::milliseconds most)
    {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - std::chrono::steady_clock::now());
        return std::max(std::chrono::milliseconds(0), std::min(remaining, most));
    };
    constexpr auto Unbounded = std::chrono::milliseconds::max();
    bool allEnded = true;
    // The services of threads that did not end: destroying one would wait for
    // its thread, so they are kept until the process ends.
    std::vector<std::shared_ptr<void>> keptForThreads;

    // The children end before any join that may wait for them.
    if (!Stop::EndChildren(waitEnd))
        OVIK_LOG(warning) << "The children were still being ended at shutdown";
    // Command threads hold their own references to the services released
    // below; each ends after its one upload, the retries of the uploads were
    // just interrupted, the tools they wait for have ended and their long
    // loops see the stop.
    if (!CommandDispatcher::WaitForCommandThreads(left(std::chrono::seconds(2))))
    {
        OVIK_LOG(warning) << "Command threads still running at shutdown";
        allEnded = false;
    }
    if (auto trackable = std::atomic_load(&g_trackableCommandHandler);
        trackable && !trackable->Stop(left(Unbounded)))
    {
        OVIK_LOG(warning) << "The trackable command worker is still running at shutdown";
        keptForThreads.push_back(trackable);
        allEnded = false;
    }
    if (const auto dataSource = std::atomic_load(&g_dataSource))
        dataSource->Stop();

    std::atomic_store(&g_trackableCommandHandler, {});
    if (auto installer = std::atomic_load(&g_installKelvoBackupAgentTask))
        installer->StopProcessor();
    std::atomic_store(&g_installKelvoBackupAgentTask, {});
    if (auto listener = std::atomic_load(&g_agentCommunicationListener))
        listener->Stop();
    std::atomic_store(&g_agentCommunicationListener, {});
    std::atomic_store(&g_terminal, {});
    // Their senders log and read the configuration: they end before those do.
    StopAutomationProgressQueues();
    if (auto adHoc = std::atomic_load(&g_automationAdHoc))
        adHoc->Stop();
    std::atomic_store(&g_automationAdHoc, {});
    // The senders have ended: what the outbox could not take yet gets its last attempt.
    if (const auto outbox = std::atomic_load(&g_scriptOutbox))
        outbox->WriteHeldNow(Stop::StartTime() + Stop::LastWriteEnd);
    if (const auto reporting = std::atomic_load(&g_reporting))
        reporting->Stop();
    std::atomic_store(&g_reporting, {});

    // The thread reads the data source and the system fields: it ends first.
    // Both passes may block on a mount that does not answer.
    if (!dataCollection.Stop(left(Unbounded)))
    {
        OVIK_LOG(warning) << "The data collection thread is still running at shutdown";
        allEnded = false;
    }
    if (!alerts.Stop(left(Unbounded)))
    {
        OVIK_LOG(warning) << "The alerts thread is still running at shutdown";
        allEnded = false;
    }
    StopUserLoginLogoutThread();
    StopSyslogStatusReport();
    if (!WaitForWatcherThreads(left(std::chrono::seconds(1))))
    {
        OVIK_LOG(warning) << "Watcher threads still running at shutdown";
        allEnded = false;
    }
    std::atomic_store(&g_systemFields, {});
    std::atomic_store(&g_serviceMonitor, {});
    std::atomic_store(&g_ping, {});
    ClearMonitoringData();

    // Its senders share their state with it and may go on alone; the stop
    // gives them a moment, not their whole exchange.
    if (const auto manager = std::atomic_load(&g_notificationManager))
        manager->SetShutdownWait(left(std::chrono::seconds(1)));
    std::atomic_store(&g_notificationManager, {});
    std::atomic_store(&g_dataSource, {});
    std::atomic_store(&g_persistentStorage, {});
    std::atomic_store(&g_commandExecutor, {});
    OVIK_LOG(debug) << "Application finished";
    Stop::ReleaseDeviceIdentity();
    // A thread that is left would run into the process's exit and its
    // destructors of the logger and the other statics.
    if (!allEnded)
        Stop::EndProcessNow();
}

// "--receive-timeout=<seconds>": a shorter wait for the server than the
// default 30 s, with the other time-outs and the exchange's total limit (four
// times it) following; for tests and for sites that want the agent to give up
// on a slow server sooner.
void ApplyTimeoutOption(int argc, char** argv)
{
    constexpr const char* Option = "--receive-timeout=";
    const std::size_t length = std::strlen(Option);
    for (int i = 0; i < argc; ++i)
    {
        if (!argv[i] || std::strncmp(argv[i], Option, length) != 0)
            continue;
        const std::optional<int> seconds = Util::ParseInt(argv[i] + length);
        if (!seconds || *seconds < 1 || *seconds > 30)
        {
            OVIK_LOG(warning) << "Ignoring " << Util::LogSafeText(argv[i]) << ": 1 to 30 seconds";
            continue;
        }
        Connection::setTimeouts(Connection::timeoutsForReceive(std::chrono::seconds(*seconds)));
    }
}
} // namespace

bool StaysInForeground(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--no-daemonize") == 0)
            return true;
    return false;
}

void RemoveUpdateFolder()
{
    if (auto fileSystem = g_utilFactory.CreateFileSystem())
        fileSystem->Remove(UpdateFolder, true);
}

bool LoadConfiguration()
{
    Configuration& config = Configuration::Instance();
    if (!config.Load())
        return false;
    if (!config.GetComputerName().empty() || !g_dataSource)
        config.TruncateComputerName();
    else
    {
        std::optional<std::string> name;
        if (auto& system = g_dataSource->GetSystemCollector())
            name = system->GetHostname();
        if (!name || name->empty())
        {
            auto processes = g_utilFactory.CreateProcessFactory();
            auto process = processes
                               ? processes->CreateShellProcess(
                                     "awk '/PRETTY_NAME=/' /etc/*[_-]release | sed 's/PRETTY_NAME=//' | "
                                     "sed 's/[.]0/./' | sed 's/\"//g'")
                               : nullptr;
            if (process && process->Succeeded())
                name = Util::Trim(process->GetOutput());
        }
        if (name && !name->empty())
            config.SetComputerName(*name);
    }
    if (config.GetComputerGroup().empty())
        config.SetComputerGroup("Default");
    return true;
}

int RunDaemon(int argc, char** argv, const char* build)
{
    // First of all: a stop signal that comes at any moment from here on waits
    // for the signal thread, which ends the agent in order, rather than end it
    // by the default action in the middle of its start-up.
    if (!InstallSignalHandling())
        return 1;
    LogManager logManager("trace.log");
    g_logManager = &logManager;
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    g_programPath = argc > 0 ? argv[0] : nullptr;
    OVIK_LOG(info) << "Starting Ovik Daemon version " << AgentVersionText << " (" << AgentBuildNumber << ")"
                   << (build && *build ? std::string(", build ") + build : std::string());

    MakeRegistrationToolExecutable();
    ApplyTimeoutOption(argc, argv);
    SetAlertTimeScale(AlertTimeScale(std::getenv("OVIK_TEST_ALERT_TIME_SCALE")));
    // Tests shorten the package tools' time bound; nothing can lengthen it.
    if (const char* bound = std::getenv("OVIK_TEST_PACKAGE_TOOL_SECONDS"))
        if (const auto seconds = Util::ParseInt(bound);
            seconds && *seconds > 0 && *seconds < Util::DefaultPackageToolTimeLimit.count())
            Util::SetPackageToolTimeLimit(std::chrono::seconds(*seconds));
    if (!StaysInForeground(argc, argv))
        Daemonize(AgentFolder);
    // Before any child starts: whatever the work leaves behind comes to the
    // agent, which reaps it and ends it at the stop.
    Util::ProcessReaper::Start();
    struct ReaperStop
    {
        ~ReaperStop() { Util::ProcessReaper::Stop(); }
    } reaperStop;

    // The fatal-signal handler cannot use the logger; it appends to the file itself.
    const std::string tracePath = std::string(LogManager::DefaultLogDirectory) + "/trace.log";
    const int traceDescriptor = ::open(tracePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    SetFatalSignalLogDescriptor(traceDescriptor);

    // The lock comes before anything that changes the agent's files, so that a
    // second instance cannot remove the staging folder of a running update.
    g_deviceIdentity = std::make_unique<DeviceIdentity>(g_utilFactory, AgentFolder);
    if (!g_deviceIdentity->Lock())
    {
        const int lockError = errno;
        OVIK_LOG(error) << g_deviceIdentity->LockFailureText(lockError);
        g_logManager = nullptr;
        return 1;
    }
    auto fail = [&]()
    {
        // A stop requested during the start-up ends with it, and none
        // begins once the run returns.
        Stop::Close();
        Stop::ReleaseDeviceIdentity();
        g_logManager = nullptr;
        return 1;
    };

    // Before any child starts and any thread can stop the work; after the
    // lock, so that a second instance makes none.
    Util::WorkGroup::Make();
    Util::ProcessGroups::NoteOwnControlGroups();
    g_mainPid = static_cast<std::int32_t>(::getpid());
    SetStopStarter(Stop::Start);
    SignalThread signals;
    signals.Start();

    auto fileSystem = g_utilFactory.CreateFileSystem();
    if (fileSystem)
    {
        CheckWatcherService(*fileSystem);
        if (fileSystem->Exists(ShutdownMarker))
            fileSystem->Remove(ShutdownMarker, true);
    }
    RemoveUpdateFolder();

    const std::optional<std::string> storedVersion = g_deviceIdentity->ReadVersion();
    if (!storedVersion || *storedVersion != DeviceIdentity::CurrentBuild)
        if (!g_deviceIdentity->WriteVersion())
            OVIK_LOG(warning) << "Failed to store current Agent version";
    const bool agentUpdated = storedVersion && *storedVersion != DeviceIdentity::CurrentBuild;

    std::string id = g_deviceIdentity->ReadDeviceId();
    if (id.empty())
    {
        if (!g_deviceIdentity->GenerateDeviceId())
        {
            OVIK_LOG(error) << "Could not create new id file";
            return fail();
        }
        id = g_deviceIdentity->ReadDeviceId();
        if (id.empty())
        {
            OVIK_LOG(error) << "Could not read computer identifier";
            return fail();
        }
    }
    SetComputerId(id);

    g_dataSource = g_dataFactory.CreateDataSource(g_utilFactory, std::chrono::seconds(10));
    if (!g_dataSource)
    {
        // Without it the first collection pass would never come.
        OVIK_LOG(error) << "Could not create the data source";
        return fail();
    }

    // A start that fails from here on ends what the data source's first
    // collection runs (a tool, a package install) before it waits for that
    // collection: the exit waits for none of it.
    const auto failWithDataSource = [&]()
    {
        Util::ProcessGroups::EndAll(Util::ProcessGroups::StopGrace);
        g_dataSource->Stop();
        g_dataSource.reset();
        return fail();
    };
    Configuration::Instance().SecureFile();
    if (!LoadConfiguration())
        return failWithDataSource();
    Configuration& config = Configuration::Instance();
    OVIK_LOG(info) << "Configuration read successfully!";
    GroupPolicyStore::Instance().Clear(config.GetPolicySettings());
    const std::optional<ConfigFileStamp> configStamp = config.GetFileStamp();
    if (!configStamp)
    {
        OVIK_LOG(error) << "Failed to access config";
        return failWithDataSource();
    }
    logManager.EnableTraceLogs(config.GetDebug());
    OVIK_LOG(debug) << "Computer id: " << id;

    Create<Core::PersistentStorage>(
        g_persistentStorage, "the settings store",
        [] { return std::make_shared<Core::PersistentStorage>(PersistentStoragePath); });
    Create<Core::AgentCommunicationListener>(
        g_agentCommunicationListener, "the communication listener",
        [&] { return std::make_shared<Core::AgentCommunicationListener>(g_utilFactory, ComputerId); });
    Create<Core::ICommandExecutor>(
        g_commandExecutor, "the command executor",
        [&]
        {
            return Holding(std::shared_ptr<Core::ICommandExecutor>(
                               g_coreFactory.CreateCommandExecutor(g_utilFactory, *g_dataSource, ComputerId)),
                           g_dataSource);
        });
    Create<Core::ITrackableCommandHandler>(
        g_trackableCommandHandler, "the trackable command handler",
        [&] { return g_coreFactory.CreateTrackableCommandHandler(g_commandExecutor, ComputerId); });
    Create<NotificationManager>(g_notificationManager, "the notification manager",
                                [] { return std::make_shared<NotificationManager>(); });
    Create<Monitoring::Services>(
        g_serviceMonitor, "the service monitor",
        []
        {
            Monitoring::Services::Sources sources;
            sources.now = AlertClockNow;
            return Holding(std::make_shared<Monitoring::Services>(g_dataFactory, g_utilFactory,
                                                                  g_notificationManager.get(), sources),
                           g_notificationManager);
        });
    Create<Monitoring::Ping>(g_ping, "the ping monitor",
                             []
                             {
                                 Monitoring::Ping::Sources sources;
                                 sources.now = AlertClockNow;
                                 sources.fireAlert = FirePingAlert;
                                 return Holding(std::make_shared<Monitoring::Ping>(g_utilFactory, sources),
                                                g_notificationManager);
                             });
    Create<Terminal>(g_terminal, "the terminal", [] { return std::make_shared<Terminal>(); });
    Create<Scripts::ScriptOutputs>(g_scriptOutputs, "the script outputs",
                                   []
                                   {
                                       return std::make_shared<Scripts::ScriptOutputs>(
                                           std::string(AgentFolder) + "/adhoc",
                                           Scripts::ScriptOutputs::DefaultDiskBudget);
                                   });
    Create<Scripts::ScriptOutbox>(g_scriptOutbox, "the script outbox",
                                  []
                                  {
                                      return std::make_shared<Scripts::ScriptOutbox>(
                                          std::string(AgentFolder) + "/outbox.db", g_scriptOutputs);
                                  });
    Create<AutomationAdHoc>(g_automationAdHoc, "the ad-hoc script runner",
                            []
                            {
                                AutomationAdHoc::Options options;
                                options.createConnection = [] { return CreateConnection(); };
                                options.outputs = g_scriptOutputs;
                                options.outbox = g_scriptOutbox;
                                options.resultFolder = std::string(AgentFolder) + "/adhoc-results";
                                if (const auto pause = TestResultPause())
                                {
                                    options.beforeEachPass = *pause;
                                    options.afterEachAttempt = *pause;
                                }
                                Scripts::ScriptBody::RemoveLeftovers();
                                return std::make_shared<AutomationAdHoc>(ComputerId, options);
                            });
    Create<Data::IReporting>(
        g_reporting, "reporting",
        []
        {
            return Holding(std::shared_ptr<Data::IReporting>(g_dataFactory.CreateReporting(
                               g_utilFactory, *g_dataSource,
                               ReportingFirstCollectionDelay(std::getenv("OVIK_TEST_REPORTING_FIRST_DELAY")),
                               std::chrono::seconds(1800))),
                           g_dataSource);
        });
    Create<Core::SystemFields>(g_systemFields, "the system fields",
                               []
                               {
                                   return Holding(std::make_shared<Core::SystemFields>(
                                                      g_utilFactory, *g_dataSource, std::chrono::seconds(10)),
                                                  g_dataSource);
                               });
    Create<InstallKelvoBackupAgentTask>(g_installKelvoBackupAgentTask, "the backup agent installer",
                                        []
                                        {
                                            return Holding(
                                                std::make_shared<InstallKelvoBackupAgentTask>(
                                                    g_utilFactory, g_persistentStorage.get(), ComputerId),
                                                g_persistentStorage);
                                        });

    RefreshAgentFeatures();
    StartGroupPolicyReload();

    std::time_t startTime = 0;
    try
    {
        auto connection = CreateConnection();
        startTime = RefreshServerInfo(*connection);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Could not get server info " << e.what();
    }
    if (g_notificationManager)
        g_notificationManager->FetchExistingNotifications(id);

    PublishHooks hooks;
    hooks.Dispatch = DispatchDaemonCommands;
    hooks.SendStartupNotifications = SendStartupNotifications;
    hooks.StartUpdateCheck = StartPeriodicUpdateCheck;
    hooks.StartStatusReport = StartSyslogStatusReport;
    SetPublishHooks(hooks);
    SetShutdownNotificationSender(SendShutdownNotifications);

    DataCollectionThread dataCollection;
    // A shutdown signal that came during start-up is not undone here.
    if (StartRunning())
        dataCollection.Start();
    while (!g_firstCollectionDone && g_running == 1)
        WaitWhileRunning(std::chrono::seconds(1));
    // Its memory and processor rules read the figures of that first pass.
    AlertsThread alerts;
    if (g_running == 1)
        alerts.Start();
    if (g_running == 1)
        StartUserLoginLogoutThread();
    if (const auto reporting = std::atomic_load(&g_reporting); reporting && g_running == 1)
        reporting->StartPeriodicalCollection();

    if (auto installer = std::atomic_load(&g_installKelvoBackupAgentTask); installer && g_running == 1)
        installer->StartProcessor();
    if (g_running == 1)
        RunPublishLoop(startTime, agentUpdated, configStamp, ReloadConfiguration);

    Shutdown(dataCollection, alerts);
    // While the hard end still bounds the stop: a SIGTERM path under way ends
    // the process itself, and the reaper leaves whatever is still dying.
    signals.Stop();
    Util::ProcessReaper::Stop();
    Stop::Close();
    SetFatalSignalLogDescriptor(-1);
    if (traceDescriptor >= 0)
        ::close(traceDescriptor);
    g_logManager = nullptr;
    return 0;
}
