#include "daemon/monitoring/StatusNotifications.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "daemon/DaemonGlobals.h"
#include "monitoring/NotificationManager.h"
#include "monitoring/NotificationTemplates.h"
#include "policy/GroupPolicyStore.h"

bool FireStatusNotifications(NotificationType type, const std::shared_ptr<NotificationManager>& manager)
{
    const bool shutdown = type == NotificationType::SHUTDOWN;
    bool taken = false;
    for (const StatusProfile& profile : GroupPolicyStore::Instance().GetStatusProfiles())
    {
        const std::optional<bool>& wanted =
            shutdown ? profile.SendNotificationOnShutDown : profile.SendNotificationOnStartUp;
        if (!wanted.value_or(false))
            continue;
        if (shutdown)
            OVIK_LOG(debug) << "Sending the shutdown notification";
        const std::optional<NotificationPriority>& priority =
            shutdown ? profile.PrioritySendNotificationOnShutDown : profile.PrioritySendNotificationOnStartUp;
        NotificationRecord record(type, profile.ProfileId, priority.value_or(NotificationPriority::Normal),
                                  ComputerId());
        const Configuration& config = Configuration::Instance();
        NotificationMessagePart part;
        part.messageTemplate = static_cast<std::int32_t>(shutdown ? NotificationTemplate::Shutdown
                                                                  : NotificationTemplate::Startup);
        part.controlValue = 0;
        part.newLine = true;
        part.parameters = {config.GetComputerName(), config.GetComputerGroup()};
        record.AddTitle(part);
        record.AddMessage(part);
        if (manager && manager->Fire(record))
            taken = true;
    }
    return taken;
}

void SendStartupNotifications()
{
    FireStatusNotifications(NotificationType::STARTUP, std::atomic_load(&g_notificationManager));
}

bool SendShutdownNotifications()
{
    return FireStatusNotifications(NotificationType::SHUTDOWN, std::atomic_load(&g_notificationManager));
}
