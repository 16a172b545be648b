#include "tests/support/FakeUtilFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::IsEmpty;
using namespace std::chrono_literals;

namespace
{
std::shared_ptr<::Test::FakeSystem> NewSystem()
{
    return std::make_shared<::Test::FakeSystem>();
}
} // namespace

TEST(FakeUtilFactoryTest, ProcessesAnswerWithCannedRuns)
{
    auto system = NewSystem();
    ::Test::FakeUtilFactory factory(system);
    auto processes = factory.CreateProcessFactory();
    ASSERT_NE(processes, nullptr);

    system->AnswerShell("uname -r", "6.1.0\n");
    system->Answer("/usr/bin/tool", {"list", "--all"}, "a\nb\n", 3);
    system->AnswerSequence("ps -e", {{0, "first"}, {1, "second"}});

    auto shell = processes->CreateShellProcess("uname -r");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->GetOutput(), "6.1.0\n");
    EXPECT_TRUE(shell->Succeeded());

    auto direct = processes->CreateProcessInDirectory("/usr/bin/tool", {"list", "--all"}, "/tmp");
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->GetExitCode(), 3);
    EXPECT_FALSE(direct->Succeeded());

    // Consecutive runs take the answers in order, and the last one stays.
    std::vector<std::string> outputs;
    for (int i = 0; i < 3; ++i)
        outputs.push_back(processes->CreateShellProcess("ps -e")->GetOutput());
    EXPECT_THAT(outputs, ElementsAre("first", "second", "second"));

    // Without an answer the run does not start, unless a default run is set.
    EXPECT_EQ(processes->CreateShellProcess("unknown"), nullptr);
    system->SetUnansweredRun(::Test::ProcessRun{127, "sh: 1: unknown: not found\n"});
    auto unknown = processes->CreateShellProcess("unknown");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->GetExitCode(), 127);

    EXPECT_THAT(system->Commands(), ElementsAre("uname -r", "/usr/bin/tool list --all", "ps -e", "ps -e",
                                                "ps -e", "unknown", "unknown"));
    EXPECT_EQ(system->Calls()[1].workingDirectory, "/tmp");
}

TEST(FakeUtilFactoryTest, StartCallbackAndDetachedStarts)
{
    auto system = NewSystem();
    ::Test::FakeUtilFactory factory(system);
    auto processes = factory.CreateProcessFactory();
    system->AnswerShell("script", "done");

    // No identifier set: the callback is not called, so nothing real gets signalled.
    int calls = 0;
    processes->CreateShellProcessWithEnvironment("script", {{"A", "1"}}, [&](pid_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    system->SetStartPid(4242);
    pid_t seen = 0;
    processes->CreateShellProcessWithEnvironment("script", {}, [&](pid_t pid) { seen = pid; });
    EXPECT_EQ(seen, 4242);
    EXPECT_EQ(system->Calls()[0].environment, (Util::ProcessEnvironment{{"A", "1"}}));

    system->ClearCalls();
    EXPECT_TRUE(processes->RunDetached("/usr/sbin/ovik-update", {"/usr/sbin/ovik", "42"}));
    system->SetDetachedResult(false);
    EXPECT_FALSE(processes->RunDetached("/usr/sbin/ovik-update", {}));
    const auto calls2 = system->Calls();
    ASSERT_EQ(calls2.size(), 2u);
    EXPECT_EQ(calls2[0].command, "/usr/sbin/ovik-update /usr/sbin/ovik 42");
    EXPECT_TRUE(calls2[0].detached);

    system->SetExecutable("dmidecode", "/usr/sbin/dmidecode");
    EXPECT_EQ(processes->FindExecutable("dmidecode"), "/usr/sbin/dmidecode");
    EXPECT_EQ(processes->FindExecutable("ps"), std::nullopt);
}

TEST(FakeUtilFactoryTest, RealPackageManagerParsesCannedToolOutput)
{
    auto system = NewSystem();
    ::Test::FakeUtilFactory factory(system);
    system->SetExecutable("apt", "/usr/bin/apt");
    system->SetExecutable("dpkg", "/usr/bin/dpkg");
    system->Answer("/usr/bin/apt", {"list", "--installed"},
                   "Listing...\nbash/stable,now 5.2.15-2+b2 amd64 [installed]\n");
    system->AddFile("/var/run/reboot-required", "");

    auto packages = factory.CreatePackageManager();
    ASSERT_NE(packages, nullptr);
    const auto installed = packages->GetInstalledPackages();
    ASSERT_TRUE(installed.has_value());
    ASSERT_EQ(installed->size(), 1u);
    EXPECT_EQ(installed->front().name, "bash");
    EXPECT_EQ(installed->front().version, "5.2.15-2+b2");
    EXPECT_EQ(packages->IsRebootRequired(), true);
}

TEST(FakeUtilFactoryTest, FileSystemInMemory)
{
    auto system = NewSystem();
    ::Test::FakeUtilFactory factory(system);
    auto files = factory.CreateFileSystem();
    ASSERT_NE(files, nullptr);

    EXPECT_TRUE(files->WriteFile("/etc/ovik/config.xml", "<config/>"));
    EXPECT_TRUE(files->Exists("/etc/ovik"));
    EXPECT_EQ(files->ReadFile("/etc/ovik/config.xml"), "<config/>");
    EXPECT_EQ(files->ReadFile("/etc/ovik"), std::nullopt);
    EXPECT_EQ(files->ReadFile("/etc/missing"), std::nullopt);
    EXPECT_FALSE(files->CreateDirectory("/etc/ovik"));
    EXPECT_TRUE(files->CreateDirectory("/var/ovik/data"));
    EXPECT_FALSE(files->WriteFile("/var/ovik/data", "x"));

    system->AddFile("/var/log/packages/bash-5.2", "");
    system->AddFile("/var/log/packages/curl-8.0", "");
    system->AddFile("/var/log/packages/sub/deeper", "");
    const auto listing = files->ListDirectory("/var/log/packages");
    ASSERT_TRUE(listing.has_value());
    EXPECT_THAT(*listing, ElementsAre("/var/log/packages/bash-5.2", "/var/log/packages/curl-8.0",
                                      "/var/log/packages/sub"));
    EXPECT_EQ(files->ListDirectory("/var/log/packages/bash-5.2"), std::nullopt);

    EXPECT_TRUE(files->Copy("/var/log/packages", "/backup"));
    EXPECT_EQ(files->ReadFile("/backup/sub/deeper"), "");
    EXPECT_TRUE(files->Move("/etc/ovik/config.xml", "/etc/ovik/config.old"));
    EXPECT_FALSE(files->Exists("/etc/ovik/config.xml"));
    EXPECT_EQ(system->File("/etc/ovik/config.old"), "<config/>");

    EXPECT_FALSE(files->Remove("/var/log/packages", false));
    EXPECT_TRUE(files->Remove("/var/log/packages", true));
    EXPECT_FALSE(files->Exists("/var/log/packages/sub/deeper"));
    EXPECT_FALSE(files->Remove("/var/log/packages", true));

    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    system->SetFileTime("/etc/ovik/config.old", time);
    EXPECT_EQ(files->GetModificationTime("/etc/ovik/config.old"), time);
    EXPECT_EQ(files->GetModificationTime("/nowhere"), std::nullopt);
}

TEST(FakeUtilFactoryTest, TimersFireByHand)
{
    auto system = NewSystem();
    ::Test::FakeUtilFactory factory(system);
    auto once = factory.CreateTimer();
    auto repeating = factory.CreateTimer();
    int onceCalls = 0;
    int repeatingCalls = 0;
    once->FireOnce(300000ms, [&] { ++onceCalls; });
    repeating->FireRepeatedly(1800000ms, [&] { ++repeatingCalls; });
    ASSERT_EQ(system->Timers().size(), 2u);
    EXPECT_EQ(system->Timers()[0].delay, 300000ms);
    EXPECT_TRUE(system->Timers()[1].repeating);

    EXPECT_EQ(system->FireTimers(), 2);
    EXPECT_EQ(system->FireTimers(), 1);
    EXPECT_EQ(onceCalls, 1);
    EXPECT_EQ(repeatingCalls, 2);

    repeating->Stop();
    EXPECT_EQ(system->FireTimers(), 0);

    // A callback may re-arm its own timer, as the real one allows.
    once->FireOnce(0ms, [&] { once->FireRepeatedly(10ms, [&] { ++onceCalls; }); });
    system->FireTimers();
    system->FireTimers();
    EXPECT_EQ(onceCalls, 2);

    once.reset();
    EXPECT_EQ(system->Timers().size(), 1u);
}
