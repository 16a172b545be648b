// The real ovik program at start: what it does to the files it finds before
// it reads its configuration, and how it reports a lock it cannot take.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "util/ValueProtection.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::LogHas;
using ::Test::WaitFor;

class StartUpFilesEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("GetServerInfoForAccount",
                       ::Test::Reply::Soap(::Test::Reply::Element(
                           "GetServerInfoForAccount",
                           "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                           "<ns1:IsCustomServer>false</ns1:IsCustomServer>"
                           "<ns1:MinRefreshInterval>1</ns1:MinRefreshInterval>"
                           "<ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
                           "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                           "</ns1:GetServerInfoForAccountResult>")));
        for (const char* operation : {"RegisterOnline", "RegisterLinuxComputer"})
            server->Answer(operation, ::Test::Reply::Soap(::Test::Reply::Element(
                                          operation, std::string("<ns1:") + operation + "Result/>")));
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

mode_t Mode(const fs::path& path)
{
    struct stat status = {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}
} // namespace

// A file that needs no normalising is never rewritten, so only the start can
// take the token and passwords out of reach of other users; and a rewrite
// killed half-way leaves its temporary file, which only the start can sweep.
TEST_F(StartUpFilesEndToEnd, NarrowsTheConfigurationAndSweepsLeftoverRewrites)
{
    std::string password;
    ASSERT_TRUE(Util::EncryptValue(password, "sample-password", "sample-operator"));
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n"
        "\t<Account Token=\"\" Username=\"sample-operator\" Password=\"" +
        password + "\" UseCustomServer=\"true\" CustomServerAddress=\"https://" + server->Address() +
        "\"/>\n\t<ComputerInformation Name=\"sample-host\" Group=\"lab\"/>\n"
        "\t<FileBrowsing Enabled=\"false\"/>\n\t<AutoUpdate>false</AutoUpdate>\n</config>\n";
    ::Test::WriteAll(::Test::AgentConfigFile, text);
    ASSERT_EQ(::chmod(::Test::AgentConfigFile.c_str(), 0644), 0);
    const fs::path leftover = "/etc/ovik/.config.xml.new-Xk29Qa";
    // What earlier versions left: no marker, mode 0600, the whole configuration.
    const fs::path earlierLeftover = "/etc/ovik/.config.xml.aB3xQ9";
    const fs::path notOurs = "/etc/ovik/.config.xml.backup";
    ::Test::WriteAll(leftover, text.substr(0, 40));
    ::Test::WriteAll(earlierLeftover, text);
    ::Test::WriteAll(notOurs, text);
    for (const fs::path& file : {earlierLeftover, notOurs})
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

    Agent agent;
    ASSERT_TRUE(WaitFor([] { return LogHas("Configuration read successfully!"); }, 60s)) << Log();
    EXPECT_EQ(Mode(::Test::AgentConfigFile), 0600u);
    EXPECT_EQ(::Test::ReadAll(::Test::AgentConfigFile), text) << "narrowed, not rewritten";
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(earlierLeftover));
    EXPECT_TRUE(fs::exists(notOurs));
    EXPECT_TRUE(LogHas("Narrowed the access to /etc/ovik/config.xml to its owner (mode 0600)")) << Log();
    EXPECT_TRUE(LogHas("Removed 2 unfinished rewrite(s) of /etc/ovik/config.xml")) << Log();
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > 0; }, 60s)) << Log();

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(60s), 0);
}

TEST_F(StartUpFilesEndToEnd, ALockThatFailsForAnotherReasonSaysSo)
{
    ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    // A fresh, read-only folder: the identifier file cannot even be created.
    ASSERT_EQ(::mount("ovik-readonly", "/var/ovik", "tmpfs", MS_RDONLY, "mode=0755"), 0)
        << std::strerror(errno);
    Agent agent;
    const std::optional<int> status = agent.Wait(60s);
    ::umount("/var/ovik");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(
        LogHas("Error acquiring unique lock. Could not open or lock the file /var/ovik/ovik.id, which no "
               "other process holds. Code: " +
               std::to_string(EROFS) + ", " + std::strerror(EROFS) + "\n"))
        << Log();
    EXPECT_FALSE(LogHas("Another process may use the file")) << Log();
    EXPECT_EQ(server->Count(), 0u);
}
