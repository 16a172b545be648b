#pragma once

// One notification as the monitors report it: what happened, to which object,
// how urgent, when, and the message parts the server and the syslog copy render
// text from. Plain values: copies are deep.

#include "common/NotificationPriority.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

enum class NotificationType : std::int32_t
{
    WEB_SITE_ERROR = 0,
    HIGH_PING_TIME = 1,
    PING_RECOVERY = 2,
    PING_ERROR = 3,
    LOW_HDD_FREE_SPACE = 4,
    SERVICE_STOP = 5,
    SERVICE_MISSED = 6,
    PORT_NOT_AVAILABLE = 7,
    USER_LOGGED_IN = 8,
    USER_LOGGED_OUT = 9,
    LOW_MEMORY = 10,
    HIGH_CPU_USAGE = 11,
    LOW_CPU_USAGE = 12,
    SHUTDOWN = 13,
    STARTUP = 14,
    SSL_CERTIFICATE_HAS_EXPIRED = 15,
    SSL_CERTIFICATE_WILL_EXPIRE = 16,
};

// Events are sent every time; every other type is a condition that is sent
// once until the server or a command clears its identifier.
bool IsEventNotificationType(NotificationType type);

// The name of a type (its identifier prefix); empty outside 0..16.
std::string GetNotificationTypeName(std::int32_t type);
inline std::string GetNotificationTypeName(NotificationType type)
{
    return GetNotificationTypeName(static_cast<std::int32_t>(type));
}
std::string MakeNotificationIdentifier(const std::string& typeName, const std::string& subject);
std::string MakeNotificationIdentifier(const std::string& typeName, std::int32_t subject);

struct NotificationMessagePart
{
    static constexpr std::int32_t Title = 0;
    static constexpr std::int32_t Message = 1;

    std::int32_t messageType = Title;
    std::int32_t messageTemplate = 0; // a NotificationTemplate number
    std::int32_t controlValue = 0;
    bool newLine = false;
    std::vector<std::string> parameters;
};

struct NotificationRecord
{
    NotificationRecord(NotificationType type, const std::string& subject, NotificationPriority priority,
                       const std::string& computerIdentifier);
    NotificationRecord(NotificationType type, std::int32_t subject, NotificationPriority priority,
                       const std::string& computerIdentifier);

    void SetParametersString(const std::string& text) { parametersText = text; }
    void AddTitle(const NotificationMessagePart& part);
    void AddMessage(const NotificationMessagePart& part);

    NotificationType type;
    std::string identifier;
    std::int64_t time; // nanoseconds since the epoch, wall clock, at detection
    NotificationPriority priority;
    std::string computerIdentifier;
    std::string parametersText;
    std::vector<NotificationMessagePart> parts;
};

// The parameters text of a record: {"key" : "value","key2" : "value2"}. Values
// come from monitored objects (URLs, service names, user names), so quotes,
// backslashes and control characters in them are escaped; ordinary values are
// written as they are.
std::string MakeNotificationParameters(std::initializer_list<std::pair<std::string, std::string>> pairs);
// A JSON string body: \" \\ and control characters as \u00XX; everything else as it is.
std::string EscapeJsonText(const std::string& text);
