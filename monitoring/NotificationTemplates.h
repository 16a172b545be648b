#pragma once

// The message templates of notifications. The server renders its own text
// from the template's enumerator; the agent renders the same text for its log
// line and for the syslog copy.

#include "monitoring/NotificationRecord.h"

#include <cstdint>
#include <string>

enum class NotificationTemplate : std::int32_t
{
    ErrorMessage = 0,
    LowStorageSpace,
    LowStorageSpaceSystem,
    HighCPUUsage,
    HighPing,
    HighPingNote,
    LastPingTime,
    LowCPUUsage,
    LowMemory,
    PingError,
    PingSuccess,
    PortClosed,
    ProcessUsage,
    ProcessUsagePercentage,
    ServiceNotStarted,
    ServiceStopped,
    ServiceMissed,
    Shutdown,
    Startup,
    SSLExpired,
    SSLExpiredToday,
    SSLExpiredYesterday,
    SSLExpires,
    SSLExpiresTomorrow,
    TopProcesses,
    UserLoggedIn,
    UserLoggedOut,
    WebsiteUnavailable,
    Empty,
};

constexpr std::int32_t NotificationTemplateCount = 29;

// The fixed text of a template, "Unknown" outside 0..28.
std::string NotificationTemplateText(std::int32_t number);
// The value of the server's enumerator of that name; Empty's (25) outside 0..28.
std::int32_t NotificationTemplateServerValue(std::int32_t number);

// The Message parts of the record rendered one per line, each line ending in
// a line feed; Title parts are left out. Each parameter in turn replaces the
// three characters from the first "{" of the text so far (the digit inside is
// not read), so a brace in an earlier value takes the next parameter.
std::string FormatNotificationMessage(const NotificationRecord& record);
