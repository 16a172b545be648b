#include "core/LoggedInUsersPayload.h"

#include "soapH.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <sstream>

#include OVIK_SOAP_NSMAP

namespace
{
using Clock = std::chrono::system_clock;

Types::LoggedInUser Session(std::int32_t id, std::optional<Clock::time_point> lastInput,
                            std::optional<Clock::time_point> logon)
{
    Types::LoggedInUser s;
    s.sessionId = id;
    s.userName = "alice";
    s.displayName = "alice - Current Display";
    s.terminal = ":0";
    s.clientName = "Local";
    s.connectionState = "Active";
    s.lastInputTime = lastInput;
    s.logonTime = logon;
    return s;
}

TEST(LoggedInUsersPayload, ElapsedTexts)
{
    const std::vector<std::pair<std::int64_t, std::string>> table = {
        {0, "0 seconds"},
        {45, "45 seconds"},
        {59, "59 seconds"},
        {60, "1 minutes, 0 seconds"},
        {3600, "1 hours, 0 seconds"},
        {86400, "1 days, 0 seconds"},
        {90061, "1 days, 1 hours, 1 minutes, 1 seconds"},
        {10 * 86400 + 23 * 3600 + 59 * 60 + 59, "10 days, 23 hours, 59 minutes, 59 seconds"},
        // A log-on in the future (the clock was set back): nothing has elapsed yet.
        {-1, "0 seconds"},
        {-86400 * 365, "0 seconds"},
    };
    const std::int64_t now = 1700000000;
    for (const auto& [elapsed, text] : table)
        EXPECT_EQ(LoggedInUsersPayload::ElapsedText(now, now - elapsed), text) << elapsed;
}

TEST(LoggedInUsersPayload, Records)
{
    const auto lastInput = Clock::from_time_t(1714552200);
    std::vector<Types::LoggedInUser> sessions = {
        Session(1200, lastInput, Clock::now() + std::chrono::hours(24)),
        Session(1300, std::nullopt, std::nullopt),
        Session(1400, std::nullopt, std::nullopt),
    };
    sessions[2].displayName = "bob - pts/3";
    sessions[2].clientName = "203.0.113.7";
    LoggedInUsersPayload payload(sessions);
    sessions.clear(); // the payload keeps its own copy

    const auto& records = payload.Records();
    ASSERT_EQ(records.size(), 3u);
    const ns1__LoggedInUser& first = *records[0];
    EXPECT_EQ(first.SessionId, 1200);
    ASSERT_TRUE(first.Username && first.ClientIPAddress && first.ConnectionState && first.LoginTime &&
                first.IdleTime);
    EXPECT_EQ(*first.Username, "alice - Current Display");
    EXPECT_EQ(*first.ClientIPAddress, "Local");
    EXPECT_EQ(*first.ConnectionState, "Active");
    EXPECT_EQ(first.ClientName, nullptr);
    EXPECT_EQ(first.WindowStationName, nullptr);
    EXPECT_EQ(*first.LoginTime, "0 seconds") << "a log-on time in the future";
    std::time_t idle = 1714552200;
    char expected[64] = {};
    ASSERT_TRUE(ctime_r(&idle, expected));
    EXPECT_EQ(*first.IdleTime, expected);
    EXPECT_EQ(first.IdleTime->size(), 25u);
    EXPECT_EQ(first.IdleTime->back(), '\n');

    EXPECT_EQ(*records[2]->Username, "bob - pts/3");
    EXPECT_EQ(*records[2]->ClientIPAddress, "203.0.113.7");
    // Sessions without times share the one "?" text.
    EXPECT_EQ(*records[1]->LoginTime, "?");
    EXPECT_EQ(records[1]->LoginTime, records[1]->IdleTime);
    EXPECT_EQ(records[1]->LoginTime, records[2]->IdleTime);
    EXPECT_EQ(records[2]->LoginTime, records[2]->IdleTime);

    // The records go through the schema's writer as they are: null members are left out.
    soap* context = soap_new1(SOAP_C_UTFSTRING);
    soap_set_namespaces(context, namespaces);
    std::ostringstream xml;
    context->os = &xml;
    EXPECT_EQ(soap_write_ns1__LoggedInUser(context, records[2]), SOAP_OK);
    soap_destroy(context);
    soap_end(context);
    soap_free(context);
    EXPECT_NE(xml.str().find("<ns1:Username>bob - pts/3</ns1:Username>"), std::string::npos) << xml.str();
    EXPECT_NE(xml.str().find("<ns1:LoginTime>?</ns1:LoginTime>"), std::string::npos) << xml.str();
    EXPECT_EQ(xml.str().find("ClientName"), std::string::npos) << xml.str();
}

TEST(LoggedInUsersPayload, NoSessions)
{
    LoggedInUsersPayload payload({});
    EXPECT_TRUE(payload.Records().empty());
}

TEST(LoggedInUsersPayload, LogonOfKnownAge)
{
    // Over a little more than a second, so that one pass comes just after the
    // clock's second changes: a coarser clock for "now" still shows the second
    // before there and counts one second short. Seconds may tick between
    // building the session and the payload.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    do
    {
        const auto logon = Clock::now() - std::chrono::seconds(3 * 3600 + 5);
        LoggedInUsersPayload payload({Session(1, std::nullopt, logon)});
        const auto& text = *payload.Records()[0]->LoginTime;
        ASSERT_TRUE(text == "3 hours, 5 seconds" || text == "3 hours, 6 seconds" ||
                    text == "3 hours, 7 seconds")
            << text;
    } while (std::chrono::steady_clock::now() < until);
}
} // namespace
