#include "daemon/commands/FileCommands.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "core/FileContent.h"
#include "soapH.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"

namespace
{
using FileSender = void (*)(const std::string& path, const std::string& computerId,
                            const Core::ConnectionMaker& makeConnection);

// The switch is read for every command, so turning it off in config.xml takes
// effect at the next reload without a restart.
bool FileBrowsingAllowed(const ns1__Request& request)
{
    if (Configuration::Instance().GetFileBrowsing())
        return true;
    OVIK_LOG(warning) << "File browsing is disabled in the configuration; refused "
                      << CommandDisplayName(request.Command);
    return false;
}

CommandDispatcher::Handler FileHandler(CommandDispatcher& dispatcher, FileSender send)
{
    return [&dispatcher, send](const ns1__Request& request)
    {
        if (!request.Arguments || !FileBrowsingAllowed(request))
            return HandlerResult::Continue;
        const auto& environment = dispatcher.Environment();
        dispatcher.StartCommandThread(
            request.Command, [send, path = *request.Arguments,
                              id = environment.computerId ? environment.computerId() : std::string(),
                              connection = environment.createConnection] { send(path, id, connection); });
        return HandlerResult::Continue;
    };
}
} // namespace

void InstallFileCommandHandlers(CommandDispatcher& dispatcher)
{
    dispatcher.SetHandler(ns1__Command__GET_USCOREFILE_USCORECONTENT,
                          FileHandler(dispatcher, Core::SendFileContent));
    dispatcher.SetHandler(ns1__Command__GET_USCOREFILE_USCORETAIL,
                          FileHandler(dispatcher, Core::SendFileTail));
    dispatcher.SetHandler(ns1__Command__GET_USCOREFOLDER_USCORECONTENT,
                          [&dispatcher](const ns1__Request& request)
                          {
                              if (!request.Arguments || !FileBrowsingAllowed(request))
                                  return HandlerResult::Continue;
                              const auto& environment = dispatcher.Environment();
                              dispatcher.StartCommandThread(
                                  request.Command,
                                  [utilFactory = environment.utilFactory, path = *request.Arguments,
                                   id = environment.computerId ? environment.computerId() : std::string(),
                                   connection = environment.createConnection]
                                  {
                                      const auto processes =
                                          utilFactory ? utilFactory->CreateProcessFactory() : nullptr;
                                      Core::SendFolderContent(path, processes.get(), id, connection);
                                  });
                              return HandlerResult::Continue;
                          });
}
