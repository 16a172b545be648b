#include "daemon/commands/ExecutorCommands.h"

#include "core/ICommandExecutor.h"
#include "core/ITrackableCommandHandler.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "soap/client/Connection.h"

#include <memory>
#include <string>

namespace
{
struct ExecutorCommand
{
    int code;
    CommandType type;
};

// LOGOFF_ALL_USERS reads no argument; every other one needs its parameters text.
constexpr ExecutorCommand ExecutorCommands[] = {
    {ns1__Command__LOGOFF_USCOREUSER, CommandType::LogOffUser},
    {ns1__Command__LOGOFF_USCOREALL_USCOREUSERS, CommandType::LogOffAllUsers},
    {ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCORELOGGED_USCOREIN_USCOREUSER,
     CommandType::SendMessageToUser},
    {ns1__Command__SEND_USCOREMESSAGE_USCORETO_USCOREALL_USCORELOGGED_USCOREIN_USCOREUSERS,
     CommandType::SendMessageToAllUsers},
    {ns1__Command__WF_USCOREUNZIP_USCOREFILE, CommandType::UnzipFile},
    {ns1__Command__WF_USCOREDELETE_USCOREFILE, CommandType::DeleteFile},
    {ns1__Command__WF_USCOREGET_USCOREVARIABLE, CommandType::GetVariable},
};
} // namespace

void RunExecutorRestart(const std::string& arguments)
{
    // The copy keeps the executor alive while it runs.
    if (const auto executor = std::atomic_load(&g_commandExecutor))
    {
        if (arguments.empty())
            executor->Execute(CommandType::RestartNow, std::string());
        else
            executor->Execute(CommandType::Restart, arguments);
    }
}

void InstallExecutorCommandHandlers(CommandDispatcher& dispatcher)
{
    for (const ExecutorCommand& command : ExecutorCommands)
        dispatcher.SetHandler(command.code,
                              [type = command.type](const ns1__Request& request)
                              {
                                  LogCommandRequest(&request);
                                  const bool needsArguments = type != CommandType::LogOffAllUsers;
                                  if (needsArguments && !request.Arguments)
                                      return HandlerResult::Continue;
                                  const auto executor = std::atomic_load(&g_commandExecutor);
                                  if (!executor)
                                      return HandlerResult::Continue;
                                  std::string arguments = needsArguments ? *request.Arguments : std::string();
                                  // A log-off waits for loginctl and pkill for every user of the
                                  // session database, as long as each takes (a loginctl that waits
                                  // for its bus): the publish loop does not wait with it.
                                  if (type == CommandType::LogOffUser || type == CommandType::LogOffAllUsers)
                                      CommandDispatcher::StartCommandThread(
                                          request.Command, [executor, type, arguments]
                                          { executor->Execute(type, arguments); });
                                  else
                                      executor->Execute(type, arguments);
                                  return HandlerResult::Continue;
                              });

    dispatcher.SetHandler(ns1__Command__RUN_USCORETRACKABLE_USCORECOMMAND,
                          [](const ns1__Request& request)
                          {
                              if (!request.Arguments)
                                  return HandlerResult::Continue;
                              if (const auto handler = std::atomic_load(&g_trackableCommandHandler))
                                  handler->QueueCommand(*request.Arguments);
                              return HandlerResult::Continue;
                          });
    dispatcher.SetHandler(ns1__Command__GET_USCORETRACKABLE_USCORECOMMAND_USCORESTATUS,
                          [](const ns1__Request& request)
                          {
                              if (!request.Arguments)
                                  return HandlerResult::Continue;
                              if (const auto handler = std::atomic_load(&g_trackableCommandHandler))
                                  handler->ReportCommandStatus(*request.Arguments);
                              return HandlerResult::Continue;
                          });
}
