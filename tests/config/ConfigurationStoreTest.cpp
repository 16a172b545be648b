#include "tests/config/ConfigTestSupport.h"
#include "util/ValueProtection.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <rapidxml/rapidxml.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

namespace
{
using boost::log::trivial::debug;
using boost::log::trivial::error;
using boost::log::trivial::info;
using ConfigTest::Fixture;

const char* const ProtectedSecret = "4b6328b0014277b4851f21f09f59000325bcd0d49e3d735dbf6d3364f1c9c9b6";

// Every attribute, element text and comment of a file, keyed by its place, so
// two versions of a file can be compared setting by setting.
std::map<std::string, std::string> Settings(const std::string& text)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    rapidxml::xml_document<> document;
    document.parse<rapidxml::parse_comment_nodes>(buffer.data());
    std::map<std::string, std::string> settings;
    std::function<void(rapidxml::xml_node<>*, const std::string&)> walk =
        [&](rapidxml::xml_node<>* node, const std::string& place)
    {
        std::map<std::string, int> seen;
        for (auto* child = node->first_node(); child != nullptr; child = child->next_sibling())
        {
            std::string name = child->type() == rapidxml::node_element   ? child->name()
                               : child->type() == rapidxml::node_comment ? "!comment"
                                                                         : "#text";
            std::string key = place + "/" + name + "[" + std::to_string(seen[name]++) + "]";
            if (child->type() != rapidxml::node_element)
            {
                settings[key] = child->value();
                continue;
            }
            settings[key] = "";
            for (auto* a = child->first_attribute(); a != nullptr; a = a->next_attribute())
                settings[key + "@" + a->name()] = a->value();
            walk(child, key);
        }
    };
    walk(&document, "");
    return settings;
}

// The entries that differ between two versions: key -> (before, after).
std::map<std::string, std::pair<std::string, std::string>> Changes(const std::string& before,
                                                                   const std::string& after)
{
    auto a = Settings(before);
    auto b = Settings(after);
    std::map<std::string, std::pair<std::string, std::string>> changes;
    for (const auto& [key, value] : a)
    {
        auto found = b.find(key);
        std::string other = found == b.end() ? "<missing>" : found->second;
        if (other != value)
            changes[key] = {value, other};
    }
    for (const auto& [key, value] : b)
    {
        if (a.count(key) == 0)
            changes[key] = {"<missing>", value};
    }
    return changes;
}

class ConfigurationStore : public ::testing::Test
{
  protected:
    ConfigTest::FileSystemFactory factory;
    ::Test::TempDir dir;
    std::string path = (dir / "config.xml").string();

    void Write(const std::string& text) { ::Test::WriteAll(path, text); }
    std::string Read() const { return ::Test::ReadAll(path); }
};

TEST_F(ConfigurationStore, NormalisesOnceAndProtectsThePassword)
{
    std::filesystem::copy_file(Fixture("normalise-input.xml"), path);
    ::chmod(path.c_str(), 0644);
    Configuration configuration(factory, path);
    {
        ::Test::LogCapture capture;
        ASSERT_TRUE(configuration.Load());
        EXPECT_TRUE(ConfigTest::Contains(capture.Messages(info), "Config file updated successfully!"));
    }
    EXPECT_EQ(Read(), ::Test::ReadAll(Fixture("normalise-expected.xml")));
    EXPECT_EQ(Read().find("plain-pass"), std::string::npos);
    EXPECT_EQ(configuration.GetPassword(), "plain-pass");
    EXPECT_EQ(configuration.GetUsername(), "operator1");
    EXPECT_EQ(configuration.GetComputerName(), "host & co");
    EXPECT_FALSE(configuration.GetFileBrowsing());
    struct stat status
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    std::string normalised = Read();
    ::Test::LogCapture capture;
    ASSERT_TRUE(configuration.Load());
    EXPECT_FALSE(ConfigTest::Contains(capture.Messages(info), "Config file updated successfully!"));
    EXPECT_EQ(Read(), normalised);
    EXPECT_EQ(configuration.GetPassword(), "plain-pass");
}

// A password protected under another user name (the name was edited) must not
// be protected a second time: that would lose it for good.
TEST_F(ConfigurationStore, LeavesAPasswordOfAnotherUserNameAlone)
{
    std::string text = std::string("<config><Account Token=\"\" Username=\"operator2\" Password=\"") +
                       ProtectedSecret + "\"/><FileBrowsing Enabled=\"false\"/></config>";
    Write(text);
    Configuration configuration(factory, path);
    ::Test::LogCapture capture;
    ASSERT_TRUE(configuration.Load());
    EXPECT_EQ(configuration.GetPassword(), "");
    EXPECT_EQ(Read(), text);
    auto errors = capture.Messages(error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find(ProtectedSecret), std::string::npos);
    EXPECT_EQ(errors[0].find("s3cret"), std::string::npos);
}

TEST_F(ConfigurationStore, FailedLoadKeepsTheLastGoodValues)
{
    Configuration configuration(factory, path);
    {
        ::Test::LogCapture capture;
        EXPECT_FALSE(configuration.Load());
        EXPECT_EQ(capture.Messages(error),
                  std::vector<std::string>{"Agent is not registered. Config doesn't exist " + path});
    }
    std::filesystem::copy_file(Fixture("token.xml"), path);
    ASSERT_TRUE(configuration.Load());
    ASSERT_EQ(configuration.GetToken(), "tok-123");

    Write("<config><Account Token=\"other\"/><Notifications><LowHDDSpace><Hdd Enabled=\"true\" Path=\"/\" "
          "Percentage=\"95\"/></LowHDDSpace></Notifications></config>");
    EXPECT_FALSE(configuration.Load());
    EXPECT_EQ(configuration.GetToken(), "tok-123");
    EXPECT_TRUE(configuration.GetMaintenanceMode());

    std::filesystem::remove(path);
    EXPECT_FALSE(configuration.Load());
    EXPECT_EQ(configuration.GetToken(), "tok-123");
}

// Each setter changes its own setting in the file and nothing else.
TEST_F(ConfigurationStore, EachSetterChangesExactlyOneSetting)
{
    const std::string base = std::string("<config>\n<!-- keep me -->\n<debug>true</debug>\n"
                                         "<MaintenanceMode>false</MaintenanceMode>\n"
                                         "<Account Token=\"\" Username=\"operator1\" Password=\"") +
                             ProtectedSecret +
                             "\" UseCustomServer=\"true\" CustomServerAddress=\"https://c.test\"/>\n"
                             "<ComputerInformation Name=\"old\" Group=\"old-group\"/>\n"
                             "<FileBrowsing Enabled=\"false\"/>\n<Other x=\"1\"/>\n</config>\n";
    using Change = std::map<std::string, std::pair<std::string, std::string>>;
    struct Case
    {
        const char* name;
        std::function<bool(Configuration&)> set;
        Change expected;
    } cases[] = {
        {"SetComputerName",
         [](Configuration& c) { return c.SetComputerName("new-name"); },
         {{"/config[0]/ComputerInformation[0]@Name", {"old", "new-name"}}}},
        {"SetComputerGroup",
         [](Configuration& c) { return c.SetComputerGroup("new-group"); },
         {{"/config[0]/ComputerInformation[0]@Group", {"old-group", "new-group"}}}},
        {"SetMaintenanceMode",
         [](Configuration& c) { return c.SetMaintenanceMode(true); },
         {{"/config[0]/MaintenanceMode[0]/#text[0]", {"false", "true"}}}},
        {"RemoveAccount",
         [](Configuration& c) { return c.RemoveAccount(); },
         {{"/config[0]/Account[0]", {"", "<missing>"}},
          {"/config[0]/Account[0]@Token", {"", "<missing>"}},
          {"/config[0]/Account[0]@Username", {"operator1", "<missing>"}},
          {"/config[0]/Account[0]@Password", {ProtectedSecret, "<missing>"}},
          {"/config[0]/Account[0]@UseCustomServer", {"true", "<missing>"}},
          {"/config[0]/Account[0]@CustomServerAddress", {"https://c.test", "<missing>"}}}},
        {"SetToken",
         [](Configuration& c) { return c.SetToken("tok-9"); },
         {{"/config[0]/Account[0]@Token", {"", "tok-9"}},
          {"/config[0]/Account[0]@Username", {"operator1", ""}},
          {"/config[0]/Account[0]@Password", {ProtectedSecret, ""}},
          {"/config[0]/Account[0]@UseCustomServer", {"true", "false"}},
          {"/config[0]/Account[0]@CustomServerAddress", {"https://c.test", ""}}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Write(base);
        Configuration configuration(factory, path);
        ASSERT_TRUE(configuration.Load());
        std::string before = Read();
        EXPECT_TRUE(c.set(configuration));
        EXPECT_EQ(Changes(before, Read()), c.expected);
    }
}

TEST_F(ConfigurationStore, NewPasswordIsStoredProtected)
{
    Write(std::string("<config><Account Token=\"\" Username=\"operator1\" Password=\"") + ProtectedSecret +
          "\"/><FileBrowsing Enabled=\"false\"/></config>");
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.Load());
    std::string before = Read();
    EXPECT_TRUE(configuration.SetPassword("another-secret"));
    EXPECT_EQ(configuration.GetPassword(), "another-secret");
    EXPECT_EQ(Read().find("another-secret"), std::string::npos);
    auto changes = Changes(before, Read());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.begin()->first, "/config[0]/Account[0]@Password");
    EXPECT_TRUE(Util::IsEncryptedValue(changes.begin()->second.second, "operator1"));

    ::Test::LogCapture capture;
    ASSERT_TRUE(configuration.Load());
    EXPECT_EQ(configuration.GetPassword(), "another-secret");
    EXPECT_TRUE(capture.Messages(info).empty()); // nothing left to normalise
}

TEST_F(ConfigurationStore, WriterFailuresAreLoggedAndLeaveTheFile)
{
    const std::string text = "<config><Account Token=\"t\"/><FileBrowsing Enabled=\"false\"/></config>";
    struct Case
    {
        const char* name;
        std::function<bool(Configuration&)> set;
        const char* error;
    } cases[] = {
        {"password", [](Configuration& c) { return c.SetPassword("abcdef"); },
         "Exception during WritePassword: No 'Password' attribute found in 'Account'"},
        {"name", [](Configuration& c) { return c.SetComputerName("n"); },
         "Exception during WriteComputerName: No 'ComputerInformation' node found"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Write(text);
        Configuration configuration(factory, path);
        ::Test::LogCapture capture;
        EXPECT_FALSE(c.set(configuration));
        EXPECT_EQ(capture.Messages(error), std::vector<std::string>{c.error});
        EXPECT_EQ(Read(), text);
    }
}

// A file the agent accepted without the element (maintenance off) takes the
// mode all the same, and only the new element changes.
TEST_F(ConfigurationStore, MaintenanceModeIsAddedWhenTheFileHasNoElement)
{
    Write("<config><Account Token=\"t\"/><FileBrowsing Enabled=\"false\"/></config>");
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.Load());
    EXPECT_FALSE(configuration.GetMaintenanceMode());
    const std::string before = Read();
    ::Test::LogCapture capture;
    EXPECT_TRUE(configuration.SetMaintenanceMode(true));
    EXPECT_TRUE(capture.Messages(error).empty());
    EXPECT_EQ(Changes(before, Read()),
              (std::map<std::string, std::pair<std::string, std::string>>{
                  {"/config[0]/MaintenanceMode[0]", {"<missing>", ""}},
                  {"/config[0]/MaintenanceMode[0]/#text[0]", {"<missing>", "true"}}}));
    ASSERT_TRUE(configuration.Load());
    EXPECT_TRUE(configuration.GetMaintenanceMode());
    EXPECT_TRUE(configuration.SetMaintenanceMode(false));
    ASSERT_TRUE(configuration.Load());
    EXPECT_FALSE(configuration.GetMaintenanceMode());
}

TEST_F(ConfigurationStore, MaintenanceModeGoesToTheAttributeWhenThereIsOne)
{
    Write(
        "<config><Account Token=\"t\"/><MaintenanceMode Enabled=\"false\">false</MaintenanceMode></config>");
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.SetMaintenanceMode(true));
    EXPECT_NE(Read().find("<MaintenanceMode Enabled=\"true\">false</MaintenanceMode>"), std::string::npos);
    ASSERT_TRUE(configuration.Load());
    EXPECT_TRUE(configuration.GetMaintenanceMode());
}

// A comment beside a switch's text must not move the text onto a line of its
// own when the file is rewritten: "\n\t\tfalse\n\t" no longer reads as false.
TEST_F(ConfigurationStore, SwitchesWithACommentReadTheSameAfterARewrite)
{
    // Every switch holds the value opposite its default; the missing token
    // and file-browsing switch make the first load rewrite the file.
    Write("<config>\n"
          "\t<debug><!-- keep on -->true</debug>\n"
          "\t<logTraffic>true<!-- keep on --></logTraffic>\n"
          "\t<MaintenanceMode><!-- keep on -->true<!-- really --></MaintenanceMode>\n"
          "\t<Account Username=\"operator1\" Password=\"plain-pass\"/>\n"
          "\t<AutoUpdate><!-- keep off -->false</AutoUpdate>\n"
          "</config>\n");
    const auto check = [](const Configuration& configuration)
    {
        EXPECT_TRUE(configuration.GetDebug());
        EXPECT_TRUE(configuration.GetLogTraffic());
        EXPECT_TRUE(configuration.GetMaintenanceMode());
        EXPECT_FALSE(configuration.GetAutoUpdate());
    };
    {
        Configuration configuration(factory, path);
        ::Test::LogCapture capture;
        ASSERT_TRUE(configuration.Load());
        ASSERT_TRUE(ConfigTest::Contains(capture.Messages(info), "Config file updated successfully!"));
        check(configuration);
    }
    EXPECT_NE(Read().find("\t<AutoUpdate><!-- keep off -->false</AutoUpdate>\n"), std::string::npos)
        << Read();
    Configuration reread(factory, path);
    ASSERT_TRUE(reread.Load());
    check(reread);
}

TEST_F(ConfigurationStore, MaintenanceModeIntoAnElementHoldingOnlyAComment)
{
    Write("<config><Account Token=\"t\"/><MaintenanceMode><!-- set by the server --></MaintenanceMode>"
          "<FileBrowsing Enabled=\"false\"/></config>");
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.SetMaintenanceMode(true));
    ASSERT_TRUE(configuration.Load());
    EXPECT_TRUE(configuration.GetMaintenanceMode());
    ASSERT_TRUE(configuration.SetMaintenanceMode(false));
    ASSERT_TRUE(configuration.Load());
    EXPECT_FALSE(configuration.GetMaintenanceMode());
}

// A value the file cannot hold (the parser ends an attribute at a NUL byte)
// is a failure, not a success that the next load takes back.
TEST_F(ConfigurationStore, ASetterFailsWhenTheFileDoesNotReadBackItsValue)
{
    Write("<config><Account Token=\"t\"/><ComputerInformation Name=\"old\" Group=\"g\"/>"
          "<FileBrowsing Enabled=\"false\"/></config>");
    Configuration configuration(factory, path);
    ::Test::LogCapture capture;
    EXPECT_FALSE(configuration.SetComputerName(std::string("new\0name", 8)));
    EXPECT_EQ(capture.Messages(error),
              std::vector<std::string>{"Exception during WriteComputerName: The written file does not read "
                                       "back the new value of 'ComputerInformation'"});
    EXPECT_TRUE(configuration.SetComputerGroup("other"));
}

// The sample that the install ships and the README tells users to copy.
TEST_F(ConfigurationStore, TheShippedSampleLoads)
{
    std::filesystem::copy_file(::Test::SourceDir() / "daemon" / "config.xml.sample", path);
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.Load());
    EXPECT_EQ(configuration.GetToken(), "");
    EXPECT_EQ(configuration.GetUsername(), "operator");
    EXPECT_EQ(configuration.GetPassword(), "change-me");
    EXPECT_TRUE(configuration.GetUseCustomServer());
    EXPECT_EQ(configuration.GetCustomServerAddress(), "https://rmm.example.com");
    EXPECT_EQ(configuration.GetComputerGroup(), "Default");
    EXPECT_FALSE(configuration.GetAutoUpdate());
}

TEST_F(ConfigurationStore, ComputerNameIsCutAtACharacterBoundary)
{
    Write("<config><Account Token=\"t\"/><ComputerInformation Name=\"x\" Group=\"g\"/>"
          "<FileBrowsing Enabled=\"false\"/></config>");
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.Load());

    ASSERT_TRUE(configuration.SetComputerName(std::string(150, 'a')));
    EXPECT_EQ(configuration.GetComputerName(), std::string(100, 'a'));
    // "é" is two bytes; the 100th byte falls inside the 50th one.
    std::string accented;
    for (int i = 0; i < 60; ++i)
        accented += "\xc3\xa9";
    ASSERT_TRUE(configuration.SetComputerName("x" + accented));
    EXPECT_EQ(configuration.GetComputerName().size(), 99u);
    ASSERT_TRUE(configuration.Load());
    EXPECT_EQ(configuration.GetComputerName().size(), 99u);

    // 60 three-byte characters: 180 bytes but only 60 characters, so no cut.
    std::string wide;
    for (int i = 0; i < 60; ++i)
        wide += "\xe2\x82\xac";
    Write("<config><Account Token=\"t\"/><ComputerInformation Name=\"" + wide +
          "\" Group=\"g\"/><FileBrowsing Enabled=\"false\"/></config>");
    ASSERT_TRUE(configuration.Load());
    std::string before = Read();
    EXPECT_TRUE(configuration.TruncateComputerName());
    EXPECT_EQ(configuration.GetComputerName(), wide);
    EXPECT_EQ(Read(), before);

    Write("<config><Account Token=\"t\"/><ComputerInformation Name=\"" + std::string(101, 'b') +
          "\" Group=\"g\"/><FileBrowsing Enabled=\"false\"/></config>");
    ASSERT_TRUE(configuration.Load());
    EXPECT_TRUE(configuration.TruncateComputerName());
    EXPECT_EQ(configuration.GetComputerName(), std::string(100, 'b'));
    ASSERT_TRUE(configuration.Load());
    EXPECT_EQ(configuration.GetComputerName(), std::string(100, 'b'));
}

TEST_F(ConfigurationStore, TokenAndAccountChangesReachMemoryAtOnceOrAtTheNextLoad)
{
    Write(std::string("<config><Account Token=\"\" Username=\"operator1\" Password=\"") + ProtectedSecret +
          "\"/><FileBrowsing Enabled=\"false\"/></config>");
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.Load());
    ASSERT_TRUE(configuration.SetToken("tok-1"));
    EXPECT_EQ(configuration.GetToken(), "tok-1");
    EXPECT_EQ(configuration.GetUsername(), "operator1");
    ASSERT_TRUE(configuration.Load());
    EXPECT_EQ(configuration.GetUsername(), "");
    EXPECT_EQ(configuration.GetToken(), "tok-1");

    Write("<config><FileBrowsing Enabled=\"false\"/></config>");
    ::Test::LogCapture capture;
    EXPECT_FALSE(configuration.RemoveAccount());
    EXPECT_EQ(configuration.GetToken(), "");
    EXPECT_EQ(capture.Messages(error),
              std::vector<std::string>{"Exception during RemoveAccountFromConfig: No 'Account' node found"});

    std::filesystem::remove(path);
    capture.Clear();
    configuration.RemoveAccount();
    EXPECT_EQ(capture.Messages(error), std::vector<std::string>{"Remove account: No file " + path});
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ConfigurationStore, RemoveAndResetForgetsEverything)
{
    std::filesystem::copy_file(Fixture("full.xml"), path);
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.Load());
    ASSERT_EQ(configuration.GetProxyHost(), "proxy.example.test");
    ASSERT_TRUE(configuration.GetFileStamp());
    configuration.RemoveAndReset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(configuration.GetProxyPort(), 8080);
    EXPECT_EQ(configuration.GetProxyHost(), "");
    EXPECT_TRUE(configuration.GetMonitoredServices().empty());
    EXPECT_EQ(configuration.GetPolicySettings().Syslog().EnableSyslog, std::nullopt);
    EXPECT_FALSE(configuration.GetFileTime());
    EXPECT_FALSE(configuration.GetFileStamp());
}

// An edit in place within the same second and a replacement are both seen;
// reading the file is not.
TEST_F(ConfigurationStore, FileStampFollowsEditsNotReads)
{
    std::filesystem::copy_file(Fixture("token.xml"), path);
    Configuration configuration(factory, path);
    auto first = configuration.GetFileStamp();
    ASSERT_TRUE(first);
    ASSERT_TRUE(configuration.Load());
    EXPECT_EQ(configuration.GetFileStamp(), first);

    std::string text = Read();
    text[text.find("host")] = 'H';
    Write(text);
    auto edited = configuration.GetFileStamp();
    EXPECT_NE(edited, first);

    ::Test::WriteAll(dir / "new.xml", text);
    std::filesystem::rename(dir / "new.xml", path);
    EXPECT_NE(configuration.GetFileStamp(), edited);
    EXPECT_TRUE(configuration.GetFileTime());
}

// Getters against loads, setters and resets. scripts/test.sh runs the tests
// named Concurrent again under the thread sanitizer, which checks the locking.
TEST_F(ConfigurationStore, ConcurrentGettersLoadsSettersAndResets)
{
    // On the sandbox's memory file system the rewrites do not wait for the disk.
    if (::Test::InSandbox())
        path = "/var/ovik/config.xml";
    std::filesystem::copy_file(Fixture("full.xml"), path);
    std::string text = Read();
    Configuration configuration(factory, path);
    ASSERT_TRUE(configuration.Load());

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i)
    {
        readers.emplace_back(
            [&]
            {
                while (!stop)
                {
                    auto services = configuration.GetMonitoredServices();
                    auto policy = configuration.GetPolicySettings();
                    auto name = configuration.GetComputerName();
                    auto port = configuration.GetProxyPort();
                    EXPECT_TRUE(services.empty() || services.size() == 2u);
                    EXPECT_TRUE(port == 8080);
                    (void)name;
                    (void)policy;
                    ++reads;
                }
            });
    }
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 30; ++i)
            {
                configuration.Load();
                configuration.SetComputerName("name-" + std::to_string(i));
                configuration.SetMaintenanceMode(i % 2 == 0);
                configuration.GetFileStamp();
                if (i % 10 == 9)
                {
                    configuration.RemoveAndReset();
                    ::Test::WriteAll(path, text);
                }
            }
        });
    writer.join();
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(configuration.Load());
}

// Readers of their own (as another process would read) beside a rewriter:
// every rewrite replaces the file whole, so no read ever finds it empty, cut
// short or gone; a rewrite in place would show them "No 'config' node found"
// or a parse error.
TEST_F(ConfigurationStore, ConcurrentReadersNeverSeeAPartlyRewrittenFile)
{
    if (::Test::InSandbox())
        path = "/var/ovik/config.xml";
    std::filesystem::copy_file(Fixture("full.xml"), path);
    Configuration rewriter(factory, path);
    ASSERT_TRUE(rewriter.Load());

    ::Test::LogCapture capture;
    std::atomic<bool> stop{false};
    std::atomic<int> failedLoads{0};
    std::atomic<long> loads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(
            [&]
            {
                Configuration reader(factory, path);
                while (!stop)
                {
                    if (!reader.Load())
                        ++failedLoads;
                    ++loads;
                }
            });
    for (int i = 0; i < 200; ++i)
    {
        EXPECT_TRUE(rewriter.SetComputerName(std::string(static_cast<std::size_t>(i % 7) * 40, 'n') +
                                             std::to_string(i)));
        EXPECT_TRUE(rewriter.SetMaintenanceMode(i % 2 == 0));
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();

    EXPECT_GT(loads.load(), 0);
    const auto errors = capture.Messages(error);
    EXPECT_EQ(failedLoads.load(), 0) << "first: " << (errors.empty() ? std::string() : errors.front());
}

// A folder that is full or read-only: the rewrite fails, the old file stays
// whole, and the caller is told.
TEST_F(ConfigurationStore, FailedWritesKeepTheOldFile)
{
    OVIK_REQUIRE_SANDBOX();
    const std::string folder = "/var/ovik/small";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mount("ovik-test", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    const std::string file = folder + "/config.xml";
    std::string original = ::Test::ReadAll(Fixture("normalise-input.xml"));

    struct Case
    {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"full",
         [&]
         {
             std::string block(4096, 'x');
             FILE* filler = std::fopen((folder + "/filler").c_str(), "w");
             ASSERT_NE(filler, nullptr);
             while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
                    std::fflush(filler) == 0)
             {
             }
             std::fclose(filler);
         }},
        {"read-only",
         [&] { ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder + "/filler");
        ::Test::WriteAll(file, original);
        c.spoil();
        Configuration configuration(factory, file);
        ::Test::LogCapture capture;
        EXPECT_TRUE(configuration.Load()); // the values were read; only the rewrite failed
        EXPECT_EQ(configuration.GetPassword(), "plain-pass");
        EXPECT_TRUE(ConfigTest::Contains(capture.Messages(error), "Can't write updated config file"));
        EXPECT_TRUE(ConfigTest::Contains(capture.Messages(error), "Could not write to configuration file"));
        EXPECT_EQ(::Test::ReadAll(file), original);
        EXPECT_FALSE(configuration.SetComputerGroup("other"));
        EXPECT_EQ(::Test::ReadAll(file), original);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}),
                  std::filesystem::exists(folder + "/filler") ? 2 : 1);
    }
    ::umount(folder.c_str());
}
} // namespace
