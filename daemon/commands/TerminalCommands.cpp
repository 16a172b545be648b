#include "daemon/commands/TerminalCommands.h"

#include "common/LogManager.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "scripts/Terminal.h"
#include "soap/client/Connection.h"

void InstallTerminalCommandHandlers(CommandDispatcher& dispatcher)
{
    const auto agentId = [&dispatcher]
    {
        const auto& environment = dispatcher.Environment();
        return environment.computerId ? environment.computerId() : std::string();
    };

    dispatcher.SetHandler(ns1__Command__RUN_USCORECOMMAND,
                          [agentId](const ns1__Request& request)
                          {
                              // The request line shows the command's length at most.
                              LogCommandRequest(&request);
                              // Present but empty is a key like any other.
                              const std::string* key = request.MobileDeviceIdentifier;
                              if (!key || !request.Arguments)
                              {
                                  OVIK_LOG(error) << "Got execute command with no id or args";
                                  return HandlerResult::Continue;
                              }
                              if (const auto terminal = std::atomic_load(&g_terminal))
                                  terminal->RunCommand(*key, agentId(), *request.Arguments);
                              return HandlerResult::Continue;
                          });

    dispatcher.SetHandler(ns1__Command__GET_USCORECOMMANDPROMPTSTATE,
                          [agentId](const ns1__Request& request)
                          {
                              const std::string* key = request.MobileDeviceIdentifier;
                              if (!key)
                              {
                                  OVIK_LOG(error) << "Got get command state with no id";
                                  return HandlerResult::Continue;
                              }
                              if (const auto terminal = std::atomic_load(&g_terminal))
                                  terminal->GetState(*key, agentId());
                              return HandlerResult::Continue;
                          });

    dispatcher.SetHandler(ns1__Command__STOP_USCORECOMMANDPROMPT,
                          [](const ns1__Request& request)
                          {
                              const std::string* key = request.MobileDeviceIdentifier;
                              if (!key)
                              {
                                  OVIK_LOG(error) << "Got close command with no id";
                                  return HandlerResult::Continue;
                              }
                              if (const auto terminal = std::atomic_load(&g_terminal))
                                  terminal->CloseTerminal(*key);
                              return HandlerResult::Continue;
                          });
}
