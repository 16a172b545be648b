#pragma once

// The process-wide state of the daemon: the constant factories, the owning
// pointers of the long-lived services, the identity and the running flag.
// main sets the service pointers before any thread that uses them starts and
// resets them at shutdown. A thread that uses a service takes its own
// reference with std::atomic_load and keeps it for as long as it uses it: the
// shutdown waits for such threads only so long, and a late one must not find
// its service freed under it. Every user tests a pointer before use, because
// a service that could not be made stays empty (start-up logs "Running
// without ..." and goes on).

#include "config/DeviceIdentity.h"
#include "config/PersistentStorage.h"
#include "core/SystemFields.h"
#include "data/DataFactory.h"
#include "data/IDataSource.h"
#include "data/IReporting.h"
#include "util/UtilFactory.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Core
{
class AgentCommunicationListener;
class CoreFactory;
class ICommandExecutor;
class ITrackableCommandHandler;
} // namespace Core
namespace Monitoring
{
class Services;
class Ping;
} // namespace Monitoring
class NotificationManager;
class AutomationAdHoc;
namespace Scripts
{
class ScriptOutbox;
class ScriptOutputs;
} // namespace Scripts
class Terminal;
class InstallKelvoBackupAgentTask;
class LogManager;

// Agent version and build, as the server is told.
constexpr const char* AgentVersionText = "10.15";
constexpr std::int64_t AgentBuildNumber = 2025011521;

extern const Util::UtilFactory g_utilFactory;
extern const Data::DataFactory& g_dataFactory;
extern const Core::CoreFactory g_coreFactory;

// The log manager on main's stack, for the trace switch; null outside main.
extern LogManager* g_logManager;

extern const char* g_programPath;
extern std::atomic<std::int32_t> g_mainPid;
// 1 while the agent runs; 0 ends the publish loop and every worker loop.
extern std::atomic<std::int32_t> g_running;
extern std::atomic<bool> g_firstCollectionDone;
extern std::atomic<bool> g_shutdownNotificationDone;

// Written at start-up before any thread starts; the identifier-change command
// replaces it on the main thread, so other threads copy it under the mutex.
extern std::string g_computerId;
extern std::mutex g_computerIdMutex;
std::string ComputerId();
void SetComputerId(const std::string& id);

extern std::unique_ptr<DeviceIdentity> g_deviceIdentity;

extern std::atomic<std::int32_t> g_minRefreshInterval;
extern std::atomic<std::int32_t> g_maxRefreshInterval;

extern std::shared_ptr<Core::PersistentStorage> g_persistentStorage;
extern std::shared_ptr<Data::IDataSource> g_dataSource;
extern std::shared_ptr<Data::IReporting> g_reporting;
extern std::shared_ptr<Core::SystemFields> g_systemFields;

// The services the command and monitoring threads drive, all made at start-up
// once the configuration is read (RunDaemon); each stays empty if it could not
// be made.
extern std::shared_ptr<Core::AgentCommunicationListener> g_agentCommunicationListener;
extern std::shared_ptr<Core::ICommandExecutor> g_commandExecutor;
extern std::shared_ptr<Core::ITrackableCommandHandler> g_trackableCommandHandler;
extern std::shared_ptr<NotificationManager> g_notificationManager;
extern std::shared_ptr<Monitoring::Services> g_serviceMonitor;
extern std::shared_ptr<Monitoring::Ping> g_ping;
extern std::shared_ptr<AutomationAdHoc> g_automationAdHoc;
// The budgets of what every runner of scripts keeps of their outputs and variables.
extern std::shared_ptr<Scripts::ScriptOutputs> g_scriptOutputs;
// What every runner of scripts keeps until the server has it.
extern std::shared_ptr<Scripts::ScriptOutbox> g_scriptOutbox;
extern std::shared_ptr<Terminal> g_terminal;
extern std::shared_ptr<InstallKelvoBackupAgentTask> g_installKelvoBackupAgentTask;
