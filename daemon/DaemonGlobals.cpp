#include "daemon/DaemonGlobals.h"

#include "core/CoreFactory.h"

const Util::UtilFactory g_utilFactory;
const Data::DataFactory& g_dataFactory = Data::DataFactory::Instance();
const Core::CoreFactory g_coreFactory;

LogManager* g_logManager = nullptr;
const char* g_programPath = nullptr;
std::atomic<std::int32_t> g_mainPid{-1};
std::atomic<std::int32_t> g_running{0};
std::atomic<bool> g_firstCollectionDone{false};
std::atomic<bool> g_shutdownNotificationDone{false};

std::string g_computerId;
std::mutex g_computerIdMutex;

std::string ComputerId()
{
    std::lock_guard<std::mutex> lock(g_computerIdMutex);
    return g_computerId;
}

void SetComputerId(const std::string& id)
{
    std::lock_guard<std::mutex> lock(g_computerIdMutex);
    g_computerId = id;
}

std::unique_ptr<DeviceIdentity> g_deviceIdentity;

std::atomic<std::int32_t> g_minRefreshInterval{5};
std::atomic<std::int32_t> g_maxRefreshInterval{15};

std::shared_ptr<Core::PersistentStorage> g_persistentStorage;
std::shared_ptr<Data::IDataSource> g_dataSource;
std::shared_ptr<Data::IReporting> g_reporting;
std::shared_ptr<Core::SystemFields> g_systemFields;

std::shared_ptr<Core::AgentCommunicationListener> g_agentCommunicationListener;
std::shared_ptr<Core::ICommandExecutor> g_commandExecutor;
std::shared_ptr<Core::ITrackableCommandHandler> g_trackableCommandHandler;
std::shared_ptr<NotificationManager> g_notificationManager;
std::shared_ptr<Monitoring::Services> g_serviceMonitor;
std::shared_ptr<Monitoring::Ping> g_ping;
std::shared_ptr<AutomationAdHoc> g_automationAdHoc;
std::shared_ptr<Scripts::ScriptOutputs> g_scriptOutputs;
std::shared_ptr<Scripts::ScriptOutbox> g_scriptOutbox;
std::shared_ptr<Terminal> g_terminal;
std::shared_ptr<InstallKelvoBackupAgentTask> g_installKelvoBackupAgentTask;
