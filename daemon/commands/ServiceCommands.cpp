#include "daemon/commands/ServiceCommands.h"

#include "daemon/DaemonGlobals.h"
#include "daemon/monitoring/DataCollection.h"
#include "services/ServiceMonitor.h"
#include "soap/client/Connection.h"

#include <string>

void InstallServiceCommandHandlers(CommandDispatcher& dispatcher,
                                   std::function<std::shared_ptr<Monitoring::Services>()> monitor,
                                   std::function<void()> startWatcher)
{
    using Action = void (Monitoring::Services::*)(const std::string&);
    auto handler = [&dispatcher, monitor, startWatcher](Action action)
    {
        return [&dispatcher, monitor, startWatcher, action](const ns1__Request& request)
        {
            LogCommandRequest(&request);
            if (!request.Arguments)
                return HandlerResult::Continue;
            dispatcher.StartCommandThread(request.Command,
                                          [monitor, startWatcher, action, name = *request.Arguments]
                                          {
                                              // The copy keeps the monitor alive while it works.
                                              if (const auto services = monitor())
                                              {
                                                  ((*services).*action)(name);
                                                  if (startWatcher)
                                                      startWatcher();
                                              }
                                          });
            return HandlerResult::Continue;
        };
    };
    dispatcher.SetHandler(ns1__Command__START_USCORESERVICE, handler(&Monitoring::Services::StartService));
    dispatcher.SetHandler(ns1__Command__STOP_USCORESERVICE, handler(&Monitoring::Services::StopService));
    dispatcher.SetHandler(ns1__Command__RESTART_USCORESERVICE,
                          handler(&Monitoring::Services::RestartService));
}

void InstallServiceCommandHandlers(CommandDispatcher& dispatcher)
{
    InstallServiceCommandHandlers(
        dispatcher, [] { return std::atomic_load(&g_serviceMonitor); }, StartServiceWatcher);
}
