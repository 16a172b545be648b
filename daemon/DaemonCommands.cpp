#include "daemon/DaemonCommands.h"

#include "daemon/DaemonGlobals.h"
#include "daemon/PublishLoop.h"
#include "daemon/RecordHelpers.h"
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
    // The power tools and the service monitor are wired in with their own
    // subsystems; until then an allowed power command only writes its line and
    // GET_SERVICES sends nothing.
    return environment;
}

CommandDispatcher& DaemonCommandDispatcher()
{
    static CommandDispatcher dispatcher(DaemonCommandEnvironment());
    return dispatcher;
}

void DispatchDaemonCommands(const std::vector<ns1__Request*>& commands)
{
    DaemonCommandDispatcher().DispatchCommands(commands);
}
