#include "monitoring/NotificationRecord.h"

#include <chrono>

namespace
{
constexpr const char* TypeNames[] = {
    "WEB_SITE_ERROR",
    "HIGH_PING_TIME",
    "PING_RECOVERY",
    "PING_ERROR",
    "LOW_HDD_FREE_SPACE",
    "SERVICE_STOP",
    "SERVICE_MISSED",
    "PORT_NOT_AVAILABLE",
    "USER_LOGGED_IN",
    "USER_LOGGED_OUT",
    "LOW_MEMORY",
    "HIGH_CPU_USAGE",
    "LOW_CPU_USAGE",
    "SHUTDOWN",
    "STARTUP",
    "SSL_CERTIFICATE_HAS_EXPIRED",
    "SSL_CERTIFICATE_WILL_EXPIRE",
};

std::int64_t NowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

bool IsEventNotificationType(NotificationType type)
{
    return type == NotificationType::USER_LOGGED_IN || type == NotificationType::USER_LOGGED_OUT ||
           type == NotificationType::SHUTDOWN || type == NotificationType::STARTUP;
}

std::string GetNotificationTypeName(std::int32_t type)
{
    if (type < 0 || type >= static_cast<std::int32_t>(sizeof TypeNames / sizeof TypeNames[0]))
        return {};
    return TypeNames[type];
}

std::string MakeNotificationIdentifier(const std::string& typeName, const std::string& subject)
{
    return typeName + "_" + subject;
}

std::string MakeNotificationIdentifier(const std::string& typeName, std::int32_t subject)
{
    return typeName + "_" + std::to_string(subject);
}

NotificationRecord::NotificationRecord(NotificationType type, const std::string& subject,
                                       NotificationPriority priority, const std::string& computerIdentifier)
    : type(type), identifier(MakeNotificationIdentifier(GetNotificationTypeName(type), subject)),
      time(NowNanoseconds()), priority(priority), computerIdentifier(computerIdentifier)
{
}

NotificationRecord::NotificationRecord(NotificationType type, std::int32_t subject,
                                       NotificationPriority priority, const std::string& computerIdentifier)
    : NotificationRecord(type, std::to_string(subject), priority, computerIdentifier)
{
}

void NotificationRecord::AddTitle(const NotificationMessagePart& part)
{
    parts.push_back(part);
    parts.back().messageType = NotificationMessagePart::Title;
}

void NotificationRecord::AddMessage(const NotificationMessagePart& part)
{
    parts.push_back(part);
    parts.back().messageType = NotificationMessagePart::Message;
}

std::string EscapeJsonText(const std::string& text)
{
    static const char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20)
        {
            out += "\\u00";
            out += Hex[byte >> 4];
            out += Hex[byte & 0x0f];
        }
        else
            out += c;
    }
    return out;
}

std::string MakeNotificationParameters(std::initializer_list<std::pair<std::string, std::string>> pairs)
{
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : pairs)
    {
        if (!first)
            text += ',';
        first = false;
        text += '"' + EscapeJsonText(key) + "\" : \"" + EscapeJsonText(value) + '"';
    }
    text += '}';
    return text;
}
