#include "daemon/commands/BackupCommands.h"

#include "backup/InstallKelvoBackupAgentTask.h"
#include "common/LogManager.h"
#include "daemon/DaemonGlobals.h"
#include "soap/client/Connection.h"

void InstallBackupCommandHandlers(CommandDispatcher& dispatcher)
{
    InstallBackupCommandHandlers(dispatcher, [] { return std::atomic_load(&g_installKelvoBackupAgentTask); });
}

void InstallBackupCommandHandlers(CommandDispatcher& dispatcher, InstallTaskSource task)
{
    dispatcher.SetHandler(
        ns1__Command__INSTALL_USCOREKELVO_USCOREBACKUP_USCOREAGENT,
        [&dispatcher, task](const ns1__Request& request)
        {
            if (!request.Arguments)
            {
                OVIK_LOG(warning) << "Install Kelvo Backup agent without installation parameters: nothing "
                                     "installed";
                return HandlerResult::Continue;
            }
            const std::string arguments = *request.Arguments;
            // The installer may replace a running task and join its worker:
            // never on the main thread.
            dispatcher.StartCommandThread(request.Command,
                                          [task, arguments]
                                          {
                                              if (const auto installer = task ? task() : nullptr)
                                                  installer->InstallAgent(arguments);
                                          });
            return HandlerResult::Continue;
        });
}
