// The notification switches of the server: the block argument, and each
// command's effect on a notification manager.

#include "daemon/commands/NotificationCommands.h"

#include "daemon/DaemonCommands.h"
#include "monitoring/NotificationManager.h"
#include "soap/client/Connection.h"

#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace
{
constexpr std::int64_t Second = 1000000000;

TEST(NotificationCommands, BlockArgumentIsAWholePositiveMinuteCount)
{
    const struct
    {
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"10", 600},
        {"30", 1800},
        {" 5", 300}, // read as a decimal number: leading blanks and a sign are part of it
        {"+2", 120},
        {"2147483647", 2147483647LL * 60},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        {"12x", std::nullopt},
        {"10 ", std::nullopt},
        {"", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlockNotificationSeconds(c.text), c.seconds) << '"' << c.text << '"';
}

class Switches : public ::testing::Test
{
  protected:
    Switches() : dispatcher(Environment())
    {
        manager = std::make_shared<NotificationManager>([this] { return now.load(); });
        InstallNotificationCommandHandlers(dispatcher, [this] { return manager; });
    }

    static CommandEnvironment Environment()
    {
        CommandEnvironment environment;
        environment.isRunning = [] { return true; };
        environment.isDebug = [] { return false; };
        return environment;
    }

    void Dispatch(int code, std::optional<std::string> arguments = std::nullopt)
    {
        auto& request = requests.emplace_back();
        request.Command = static_cast<ns1__Command>(code);
        if (arguments)
            request.Arguments = &texts.emplace_back(*arguments);
        dispatcher.DispatchCommands({&request});
    }

    std::atomic<std::int64_t> now{1'700'000'000 * Second};
    std::shared_ptr<NotificationManager> manager;
    CommandDispatcher dispatcher;
    std::deque<ns1__Request> requests;
    std::deque<std::string> texts;
};

TEST_F(Switches, ResumeClearsOneOrAllIdentifiers)
{
    manager->MarkActive({"PORT_NOT_AVAILABLE_22", "LOW_MEMORY_m", "SERVICE_STOP_cron"});
    Dispatch(ns1__Command__RESUME_USCORENOTIFICATION, "PORT_NOT_AVAILABLE_22");
    EXPECT_FALSE(manager->IsActive("PORT_NOT_AVAILABLE_22"));
    EXPECT_EQ(manager->ActiveCount(), 2u);
    Dispatch(ns1__Command__RESUME_USCORENOTIFICATION);
    Dispatch(ns1__Command__RESUME_USCORENOTIFICATION, "SERVICE_STOP_other");
    EXPECT_EQ(manager->ActiveCount(), 2u);
    Dispatch(ns1__Command__RESUME_USCOREALL_USCORENOTIFICATIONS);
    EXPECT_EQ(manager->ActiveCount(), 0u);
}

TEST_F(Switches, BlockEndsByItselfWhileAnUnusableCountSwitchesOffUntilAllowed)
{
    Dispatch(ns1__Command__BLOCK_USCORENOTIFICATIONS, "10");
    EXPECT_FALSE(manager->QueuesForServer());
    now += 600 * Second;
    EXPECT_FALSE(manager->QueuesForServer());
    now += Second;
    EXPECT_TRUE(manager->QueuesForServer());

    Dispatch(ns1__Command__BLOCK_USCORENOTIFICATIONS, "10");
    Dispatch(ns1__Command__ALLOW_USCORENOTIFICATIONS);
    EXPECT_TRUE(manager->QueuesForServer());

    for (const char* unusable : {"0", "-5", "abc", "12x", "", "2147483648"})
    {
        Dispatch(ns1__Command__BLOCK_USCORENOTIFICATIONS, unusable);
        now += 365LL * 24 * 3600 * Second;
        EXPECT_FALSE(manager->QueuesForServer()) << unusable;
        Dispatch(ns1__Command__ALLOW_USCORENOTIFICATIONS);
        EXPECT_TRUE(manager->QueuesForServer()) << unusable;
    }

    // Without an argument nothing changes.
    Dispatch(ns1__Command__BLOCK_USCORENOTIFICATIONS);
    EXPECT_TRUE(manager->QueuesForServer());
}

TEST_F(Switches, WithoutAManagerNothingHappens)
{
    manager.reset();
    for (int code :
         {ns1__Command__RESUME_USCORENOTIFICATION, ns1__Command__RESUME_USCOREALL_USCORENOTIFICATIONS,
          ns1__Command__BLOCK_USCORENOTIFICATIONS, ns1__Command__ALLOW_USCORENOTIFICATIONS})
        Dispatch(code, "5");
    SUCCEED();
}

TEST(NotificationCommands, TheDaemonDispatcherServesTheSwitches)
{
    for (int code :
         {ns1__Command__RESUME_USCORENOTIFICATION, ns1__Command__RESUME_USCOREALL_USCORENOTIFICATIONS,
          ns1__Command__BLOCK_USCORENOTIFICATIONS, ns1__Command__ALLOW_USCORENOTIFICATIONS})
        EXPECT_TRUE(DaemonCommandDispatcher().HasHandler(code)) << code;
}
} // namespace
