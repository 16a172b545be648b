#include "daemon/UpdateCommands.h"

#include "soap/client/Connection.h"

#include <utility>

void InstallUpdateCommandHandlers(CommandDispatcher& dispatcher)
{
    InstallUpdateCommandHandlers(dispatcher, DaemonUpdateEnvironment);
}

void InstallUpdateCommandHandlers(CommandDispatcher& dispatcher,
                                  std::function<UpdateEnvironment()> makeEnvironment)
{
    dispatcher.SetHandler(ns1__Command__CHECK_USCOREFOR_USCOREUPDATES,
                          [&dispatcher,
                           makeEnvironment = std::move(makeEnvironment)](const ns1__Request& request)
                          {
                              dispatcher.StartCommandThread(request.Command, [makeEnvironment]
                                                            { UpdateAgent(true, makeEnvironment()); });
                              return HandlerResult::Continue;
                          });
}
