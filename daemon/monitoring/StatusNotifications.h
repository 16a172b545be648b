#pragma once

// The computer's own start-up and shutdown notifications: one per status
// profile that asks for it, with the profile as the subject.

#include "monitoring/NotificationRecord.h"

#include <memory>

class NotificationManager;

// Fires the STARTUP or SHUTDOWN notification of every status profile that
// asks for one; true when the manager took at least one. Nothing without a
// manager.
bool FireStatusNotifications(NotificationType type, const std::shared_ptr<NotificationManager>& manager);

// The publish loop's start-up step and SIGTERM's shutdown step over the
// process-wide manager.
void SendStartupNotifications();
bool SendShutdownNotifications();
