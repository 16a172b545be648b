// Rendering of notification messages from their templates.

#include "monitoring/NotificationTemplates.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
NotificationRecord WithMessage(std::int32_t number, std::vector<std::string> parameters)
{
    NotificationRecord record(NotificationType::PORT_NOT_AVAILABLE, "s", NotificationPriority::Low, "c");
    NotificationMessagePart part;
    part.messageTemplate = number;
    part.parameters = std::move(parameters);
    record.AddMessage(part);
    return record;
}

TEST(NotificationTemplates, RendersEachParameterIntoTheFirstRemainingBrace)
{
    const struct
    {
        std::int32_t number;
        std::vector<std::string> parameters;
        std::string expected;
    } cases[] = {
        {11, {"22", "web01", "Servers"}, "The port 22 on computer 'web01' in group 'Servers' is closed\n"},
        {0, {"disk error"}, "Error Message: disk error\n"},
        {24, {"a", "b"}, "Top Processes:\n"},
        {6, {}, "Last ping round trip time was {0}ms\n"},
        {40, {"x"}, "Unknown\n"},
        {-1, {}, "Unknown\n"},
        // "{b " is taken by the second parameter, because each search starts over.
        {12, {"a{b", "x", "y"}, "ax(y): {2}\n"},
        {13, {"sshd", "1234", "12.5", "more"}, "sshd (1234): 12.5%\n"},
        // A brace at the very end: fewer than three characters are replaced.
        {28, {"end{", "z"}, "endz\n"},
        {18, {"host", "Default"}, "The computer 'host' in group 'Default' is up and running\n"},
        {17, {"host", "Default"}, "The computer 'host' in group 'Default' is shutting down\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatNotificationMessage(WithMessage(c.number, c.parameters)), c.expected) << c.number;
}

TEST(NotificationTemplates, TitlesAreNotRenderedAndNoPartsRenderNothing)
{
    NotificationRecord record(NotificationType::STARTUP, 1, NotificationPriority::Normal, "c");
    EXPECT_EQ(FormatNotificationMessage(record), "");
    NotificationMessagePart part;
    part.messageTemplate = 11;
    part.parameters = {"22", "web01", "Servers"};
    record.AddTitle(part);
    EXPECT_EQ(FormatNotificationMessage(record), "");
    record.AddMessage(part);
    part.messageTemplate = 5;
    record.AddMessage(part);
    EXPECT_EQ(FormatNotificationMessage(record),
              "The port 22 on computer 'web01' in group 'Servers' is closed\n"
              "Note: The same ping notification will not be sent again until this notification is deleted\n");
}

TEST(NotificationTemplates, ServerValuesAndTheirFallback)
{
    EXPECT_EQ(NotificationTemplateServerValue(0), 77);
    EXPECT_EQ(NotificationTemplateServerValue(16), 304);
    EXPECT_EQ(NotificationTemplateServerValue(28), 25);
    EXPECT_EQ(NotificationTemplateServerValue(29), 25);
    EXPECT_EQ(NotificationTemplateServerValue(-5), 25);
}

TEST(NotificationTemplates, MegabyteParameterRendersWhole)
{
    const std::string big(1 << 20, 'v');
    EXPECT_EQ(FormatNotificationMessage(WithMessage(28, {big})), big + "\n");
}
} // namespace
