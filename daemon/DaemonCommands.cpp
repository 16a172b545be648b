#include "daemon/DaemonCommands.h"

#include "daemon/DaemonGlobals.h"
#include "daemon/InlineCommands.h"
#include "daemon/PublishLoop.h"
#include "daemon/RecordHelpers.h"
#include "daemon/UpdateCommands.h"
#include "daemon/commands/AutomationCommands.h"
#include "daemon/commands/BackupCommands.h"
#include "daemon/commands/ExecutorCommands.h"
#include "daemon/commands/FileCommands.h"
#include "daemon/commands/NotificationCommands.h"
#include "daemon/commands/QueryCommands.h"
#include "daemon/commands/ReportingCommands.h"
#include "daemon/commands/ServiceCommands.h"
#include "daemon/commands/TerminalCommands.h"
#include "services/ServiceMonitor.h"
#include "soap/client/Connection.h"

CommandEnvironment DaemonCommandEnvironment()
{
    CommandEnvironment environment;
    environment.utilFactory = &g_utilFactory;
    environment.dataFactory = &g_dataFactory;
    environment.computerId = [] { return ComputerId(); };
    environment.createConnection = [] { return CreateConnection(); };
    environment.isRunning = [] { return g_running == 1; };
    // Also wakes the loop's waits, so the agent stops at once.
    environment.stopRunning = [] { RequestShutdown(); };
    environment.registerComputerAndDispatch = [] { RegisterComputerAndDispatch(); };
    // Forgetting the last full registration makes the next cycle one.
    environment.requestFullRegistration = [] { ResetRegistrationState(); };
    environment.runPowerCommand = [](int code, const std::string& arguments)
    { RunDaemonPowerCommand(code, arguments); };
    environment.monitoredServices = []() -> std::optional<std::vector<Types::MonitoredServiceStatus>>
    {
        // The copy keeps the monitor alive while this command thread reads it.
        const auto monitor = std::atomic_load(&g_serviceMonitor);
        if (!monitor)
            return std::nullopt;
        return monitor->GetMonitoredServices();
    };
    return environment;
}

CommandDispatcher& DaemonCommandDispatcher()
{
    static CommandDispatcher dispatcher(DaemonCommandEnvironment());
    // The handlers of later subsystems, wired in once on first use.
    static const bool installed = []
    {
        InstallInlineCommandHandlers(dispatcher);
        InstallExecutorCommandHandlers(dispatcher);
        InstallReportingCommandHandlers(dispatcher);
        InstallNotificationCommandHandlers(dispatcher);
        InstallServiceCommandHandlers(dispatcher);
        InstallQueryCommandHandlers(dispatcher);
        InstallTerminalCommandHandlers(dispatcher);
        InstallBackupCommandHandlers(dispatcher);
        InstallUpdateCommandHandlers(dispatcher);
        InstallFileCommandHandlers(dispatcher);
        InstallAutomationCommandHandlers(dispatcher);
        return true;
    }();
    (void)installed;
    return dispatcher;
}

void DispatchDaemonCommands(const std::vector<ns1__Request*>& commands)
{
    DaemonCommandDispatcher().DispatchCommands(commands);
}

void RunDaemonPowerCommand(int code, const CommandRunner& run)
{
    RunDaemonPowerCommand(code, std::string(), run);
}

void RunDaemonPowerCommand(int code, const std::string& arguments, const CommandRunner& run)
{
    switch (code)
    {
    case ns1__Command__SHUTDOWN:
    case ns1__Command__POWEROFF:
        run_power_command("SHUTDOWN", run);
        break;
    case ns1__Command__SUSPEND:
        run_power_command("SUSPEND", run);
        break;
    case ns1__Command__HIBERNATE:
        run_power_command("HIBERNATE", run);
        break;
    case ns1__Command__RESTART:
        RunExecutorRestart(arguments);
        break;
    default:
        break;
    }
}
