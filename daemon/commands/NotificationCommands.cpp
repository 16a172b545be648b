#include "daemon/commands/NotificationCommands.h"

#include "daemon/DaemonGlobals.h"
#include "monitoring/NotificationManager.h"
#include "soap/client/Connection.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

std::optional<std::int64_t> BlockNotificationSeconds(const std::string& arguments)
{
    const char* start = arguments.c_str();
    char* end = nullptr;
    errno = 0;
    const long long minutes = std::strtoll(start, &end, 10);
    if (end == start || *end != '\0' || errno == ERANGE || minutes <= 0 || minutes > INT_MAX)
        return std::nullopt;
    return static_cast<std::int64_t>(minutes) * 60;
}

void BlockNotifications(NotificationManager& manager, const std::string* arguments)
{
    if (arguments == nullptr)
        return;
    if (const auto seconds = BlockNotificationSeconds(*arguments))
        manager.BlockFor(*seconds);
    else
        manager.SetAllowed(false);
}

void InstallNotificationCommandHandlers(CommandDispatcher& dispatcher,
                                        std::function<std::shared_ptr<NotificationManager>()> manager)
{
    auto with = [manager](std::function<void(NotificationManager&, const ns1__Request&)> action)
    {
        return [manager, action](const ns1__Request& request)
        {
            if (const auto current = manager())
                action(*current, request);
            return HandlerResult::Continue;
        };
    };
    dispatcher.SetHandler(ns1__Command__RESUME_USCORENOTIFICATION,
                          with(
                              [](NotificationManager& m, const ns1__Request& request)
                              {
                                  if (request.Arguments)
                                      m.ResumeNotification(*request.Arguments);
                              }));
    dispatcher.SetHandler(
        ns1__Command__RESUME_USCOREALL_USCORENOTIFICATIONS,
        with([](NotificationManager& m, const ns1__Request&) { m.ResumeAllNotifications(); }));
    dispatcher.SetHandler(ns1__Command__ALLOW_USCORENOTIFICATIONS,
                          with([](NotificationManager& m, const ns1__Request&) { m.Allow(); }));
    dispatcher.SetHandler(ns1__Command__BLOCK_USCORENOTIFICATIONS,
                          with([](NotificationManager& m, const ns1__Request& request)
                               { BlockNotifications(m, request.Arguments); }));
}

void InstallNotificationCommandHandlers(CommandDispatcher& dispatcher)
{
    InstallNotificationCommandHandlers(dispatcher, [] { return std::atomic_load(&g_notificationManager); });
}
