#include "monitoring/NotificationTemplates.h"

namespace
{
struct TemplateRow
{
    std::int32_t serverValue;
    const char* text;
};

constexpr TemplateRow Templates[NotificationTemplateCount] = {
    {77, "Error Message: {}"},
    {83,
     "The free space on the disk drive {0} on the computer '{1}' in group '{2}' is below {3}{4} ({5} free "
     "of {6})"},
    {280,
     "The free space on the system disk drive {0} on the computer '{1}' in group '{2}' is below {3}{4} ({5} "
     "free of {6})"},
    {132, "The CPU usage on computer '{0}' in group '{1}' is above {2}% for the last {3} minutes"},
    {114, "The ping round trip time to {0} on computer '{1}' in group '{2}' is above {3}ms for the last {4} "
          "minutes"},
    {116, "Note: The same ping notification will not be sent again until this notification is deleted"},
    {115, "Last ping round trip time was {0}ms"},
    {17, "The CPU usage on computer '{0}' in group '{1}' is below {2}% for the last {3} minutes"},
    {128,
     "The free memory on the computer '{0}' in group '{1}' is below {2}% ({3} free of {4}) for the last {5} "
     "minutes"},
    {118, "Pinging {0} ended with an error on computer '{1}' in group '{2}' for the last {3} minutes"},
    {117, "Pinging {0} succeeded on computer '{1}' in group '{2}', last result was {3}ms"},
    {51, "The port {0} on computer '{1}' in group '{2}' is closed"},
    {127, "{0} ({1}): {2}"},
    {133, "{0} ({1}): {2}%"},
    {37, "{0} service has not started on the computer '{1}' in group '{2}'"},
    {39, "{0} service has stopped on the computer '{1}' in group '{2}'"},
    {304, "'{0}' service is missing on the computer '{1}' in group '{2}'"},
    {6, "The computer '{0}' in group '{1}' is shutting down"},
    {18, "The computer '{0}' in group '{1}' is up and running"},
    {7, "The certificate for {0} has expired {1} days ago"},
    {8, "The certificate for {0} has expired today"},
    {9, "The certificate for {0} has expired yesterday"},
    {12, "The certificate for {0} will expire in {1} days"},
    {11, "The certificate for {0} expires tomorrow"},
    {129, "Top Processes:"},
    {21, "The user {0} logged in on the computer '{1}' in group '{2}' from IP: {3}"},
    {32, "The user {0} logged out from the computer '{1}' in group '{2}' from IP: {3}"},
    {13, "The web site {0} ({1}) is not available from computer '{2}' in group '{3}': {4}"},
    {25, "{0}"},
};

bool Known(std::int32_t number)
{
    return number >= 0 && number < NotificationTemplateCount;
}
} // namespace

std::string NotificationTemplateText(std::int32_t number)
{
    return Known(number) ? Templates[number].text : "Unknown";
}

std::int32_t NotificationTemplateServerValue(std::int32_t number)
{
    return Templates[Known(number) ? number : static_cast<std::int32_t>(NotificationTemplate::Empty)]
        .serverValue;
}

std::string FormatNotificationMessage(const NotificationRecord& record)
{
    std::string result;
    for (const NotificationMessagePart& part : record.parts)
    {
        if (part.messageType != NotificationMessagePart::Message)
            continue;
        std::string text = NotificationTemplateText(part.messageTemplate);
        for (const std::string& parameter : part.parameters)
        {
            const std::size_t brace = text.find('{');
            if (brace == std::string::npos)
                continue;
            text.replace(brace, 3, parameter);
        }
        result += text;
        result += '\n';
    }
    return result;
}
