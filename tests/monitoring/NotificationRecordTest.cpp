// Notification records: identifiers, title and message parts, and the
// parameters text that carries outside values.

#include "monitoring/NotificationRecord.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace
{
struct IdentifierCase
{
    std::int32_t type;
    std::string subject;
    std::string expected;
};

TEST(NotificationRecord, IdentifierIsTypeNameUnderscoreAndSubject)
{
    const IdentifierCase cases[] = {
        {8, "12", "USER_LOGGED_IN_12"},
        {8, "-3", "USER_LOGGED_IN_-3"},
        {0, " https://a.example/x?y=1 ", "WEB_SITE_ERROR_ https://a.example/x?y=1 "},
        {16, "", "SSL_CERTIFICATE_WILL_EXPIRE_"},
        {17, "x", "_x"},
        {-1, "x", "_x"},
    };
    for (const auto& c : cases)
    {
        NotificationRecord record(static_cast<NotificationType>(c.type), c.subject, NotificationPriority::Low,
                                  "id");
        EXPECT_EQ(record.identifier, c.expected) << c.type;
    }
    EXPECT_EQ(
        NotificationRecord(NotificationType::USER_LOGGED_IN, 12, NotificationPriority::Low, "id").identifier,
        "USER_LOGGED_IN_12");
    EXPECT_EQ(NotificationRecord(NotificationType::STARTUP, -3, NotificationPriority::Low, "id").identifier,
              "STARTUP_-3");
}

TEST(NotificationRecord, EventTypesAreTheFourEvents)
{
    for (std::int32_t type = 0; type <= 16; ++type)
    {
        const bool event = type == 8 || type == 9 || type == 13 || type == 14;
        EXPECT_EQ(IsEventNotificationType(static_cast<NotificationType>(type)), event) << type;
    }
    EXPECT_FALSE(IsEventNotificationType(static_cast<NotificationType>(40)));
}

TEST(NotificationRecord, SameConditionLaterKeepsItsIdentifierWithANewTime)
{
    NotificationRecord first(NotificationType::LOW_MEMORY, "m", NotificationPriority::Elevated, "computer");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    NotificationRecord second(NotificationType::LOW_MEMORY, "m", NotificationPriority::Elevated, "computer");
    EXPECT_EQ(first.identifier, second.identifier);
    EXPECT_LT(first.time, second.time);
    EXPECT_EQ(second.computerIdentifier, "computer");
    EXPECT_TRUE(second.parametersText.empty());
    EXPECT_TRUE(second.parts.empty());
}

TEST(NotificationRecord, TitleAndMessageCopiesDifferOnlyInType)
{
    NotificationRecord record(NotificationType::PORT_NOT_AVAILABLE, "22", NotificationPriority::Low, "c");
    NotificationMessagePart part;
    part.messageType = 7;
    part.messageTemplate = 11;
    part.controlValue = 4;
    part.newLine = true;
    part.parameters = {"22", "web01", "Servers"};
    record.AddTitle(part);
    record.AddMessage(part);
    ASSERT_EQ(record.parts.size(), 2u);
    EXPECT_EQ(part.messageType, 7); // the caller's part is not changed
    EXPECT_EQ(record.parts[0].messageType, NotificationMessagePart::Title);
    EXPECT_EQ(record.parts[1].messageType, NotificationMessagePart::Message);
    for (const auto& copy : record.parts)
    {
        EXPECT_EQ(copy.messageTemplate, 11);
        EXPECT_EQ(copy.controlValue, 4);
        EXPECT_TRUE(copy.newLine);
        EXPECT_EQ(copy.parameters, part.parameters);
    }
}

TEST(NotificationParameters, OrdinaryValuesKeepTheLayoutAndOutsideTextIsEscaped)
{
    EXPECT_EQ(MakeNotificationParameters({{"url", "https://a.example/"}, {"status", "404"}}),
              R"({"url" : "https://a.example/","status" : "404"})");
    EXPECT_EQ(MakeNotificationParameters({}), "{}");

    const struct
    {
        std::string value;
        std::string escaped;
    } cases[] = {
        {"say \"hi\"", R"(say \"hi\")"},
        {"C:\\path", R"(C:\\path)"},
        {std::string("a\nb\tc\x01", 6), R"(a\u000ab\u0009c\u0001)"},
        {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeNotificationParameters({{"v", c.value}}), "{\"v\" : \"" + c.escaped + "\"}") << c.value;

    const std::string big(1 << 20, 'x');
    EXPECT_EQ(MakeNotificationParameters({{"v", big}}).size(), big.size() + 10);
}
} // namespace
