#pragma once

// The notification switches of the server: RESUME_NOTIFICATION,
// RESUME_ALL_NOTIFICATIONS, ALLOW_NOTIFICATIONS and BLOCK_NOTIFICATIONS. They
// run on the main thread and do nothing while there is no notification
// manager.

#include "daemon/CommandDispatcher.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class NotificationManager;

// The seconds of a BLOCK_NOTIFICATIONS argument: a decimal count of minutes
// that fills the whole text, above 0 and within an int. Empty for anything
// else, which switches the server path off instead of blocking it.
std::optional<std::int64_t> BlockNotificationSeconds(const std::string& arguments);
// BLOCK_NOTIFICATIONS: nothing without an argument; a block for a usable
// count; off until ALLOW_NOTIFICATIONS otherwise.
void BlockNotifications(NotificationManager& manager, const std::string* arguments);

void InstallNotificationCommandHandlers(CommandDispatcher& dispatcher);
// The same over another manager (tests).
void InstallNotificationCommandHandlers(CommandDispatcher& dispatcher,
                                        std::function<std::shared_ptr<NotificationManager>()> manager);
