// The file and folder content commands on their whole road: the real ovik
// program receives them from the loopback management server, reads the
// sandbox's files and uploads them, or refuses while file browsing is off.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"
#include "util/Encoding.h"
#include "util/TextSanitizer.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

struct Command
{
    std::string name, argument;
};

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command><ns1:Arguments>" +
                   command.argument + "</ns1:Arguments></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

std::string Element(const std::string& body, const std::string& name)
{
    const std::string open = "<ns1:" + name + ">", close = "</ns1:" + name + ">";
    const std::size_t from = body.find(open);
    const std::size_t to = from == std::string::npos ? from : body.find(close, from);
    return to == std::string::npos ? std::string() : body.substr(from + open.size(), to - from - open.size());
}

std::string Decoded(const std::string& base64)
{
    std::string bytes;
    EXPECT_TRUE(Util::Base64Decode(bytes, base64));
    return bytes;
}

std::string Pattern(std::size_t size)
{
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

class FileCommandsEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
        ::Test::WriteAll(dir / "big.log", big);
        ::Test::WriteAll(dir / "tail.log", tail);
        fs::create_directory(dir / "sub");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    }

    void Start(bool fileBrowsing)
    {
        std::string config = ::Test::AgentConfigText(server->Address());
        if (fileBrowsing)
            config = std::regex_replace(config, std::regex("<FileBrowsing Enabled=\"false\"/>"),
                                        "<FileBrowsing Enabled=\"true\"/>");
        ::Test::WriteAgentConfig(config);
        // The FIFO comes first: were it opened blocking, the file after it would never be sent.
        const std::vector<Command> commands = {
            {"GET_FILE_CONTENT", (dir / "fifo").string()},  {"GET_FILE_CONTENT", (dir / "big.log").string()},
            {"GET_FILE_TAIL", (dir / "tail.log").string()}, {"GET_FILE_TAIL", (dir / "missing.log").string()},
            {"GET_FOLDER_CONTENT", dir.Path().string()},
        };
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
        agent = std::make_unique<Agent>();
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir dir;
    const std::string big = Pattern(30000);
    const std::string tail = Pattern(2049);
    std::unique_ptr<Agent> agent;
};
} // namespace

TEST_F(FileCommandsEndToEnd, FilesAndFolderAreSent)
{
    Start(true);
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return server->Count("SetFileContent") == 1 && server->Count("SetFileTail") == 1 &&
                   server->Count("SetFolderContent") == 1 &&
                   ::Test::LogHas("Can't read the " + (dir / "missing.log").string() + " file");
        },
        60s))
        << Log();

    const std::string content = server->Requests("SetFileContent").front().body;
    EXPECT_EQ(Decoded(Element(content, "Content")), big.substr(30000 - 20480) + std::string(1, '\0'));
    EXPECT_EQ(Element(content, "Name"), "big.log");
    const std::string tailBody = server->Requests("SetFileTail").front().body;
    EXPECT_EQ(Decoded(Element(tailBody, "Tail")), tail.substr(1) + std::string(1, '\0'));

    const std::string folder = server->Requests("SetFolderContent").front().body;
    const std::string prefix = "<ns1:Name>", base = dir.Path().string() + "/";
    // The folder first, then the files by name; the file tool classifies the logs as text.
    const std::size_t sub = folder.find(prefix + "sub</ns1:Name><ns1:Path>" + base + "sub</ns1:Path>");
    const std::size_t bigItem = folder.find(prefix + "big.log</ns1:Name>");
    const std::size_t fifo = folder.find(prefix + "fifo</ns1:Name>");
    const std::size_t tailItem = folder.find(prefix + "tail.log</ns1:Name>");
    EXPECT_TRUE(sub < bigItem && bigItem < fifo && fifo < tailItem && tailItem != std::string::npos)
        << folder;
    ASSERT_NE(tailItem, std::string::npos);
    const std::string tailEntry =
        folder.substr(tailItem, folder.find("</ns1:FolderItem>", tailItem) - tailItem);
    EXPECT_NE(tailEntry.find("<ns1:PreviewEnabled>true</ns1:PreviewEnabled>"), std::string::npos)
        << tailEntry;
    EXPECT_NE(tailEntry.find("<ns1:FileType>TEXT</ns1:FileType>"), std::string::npos) << tailEntry;

    // Names and sizes only: no file's bytes in the log.
    EXPECT_EQ(Log().find(big.substr(30000 - 100)), std::string::npos);
}

TEST_F(FileCommandsEndToEnd, NothingIsSentWhileFileBrowsingIsOff)
{
    Start(false);
    ASSERT_TRUE(WaitFor(
        [&]
        {
            const std::string log = Log();
            std::size_t count = 0;
            for (std::size_t at = log.find("File browsing is disabled"); at != std::string::npos;
                 at = log.find("File browsing is disabled", at + 1))
                ++count;
            return count == 5;
        },
        60s))
        << Log();
    // Refused on the dispatching thread, so nothing can still be on its way.
    EXPECT_EQ(server->Count("SetFileContent"), 0u);
    EXPECT_EQ(server->Count("SetFileTail"), 0u);
    EXPECT_EQ(server->Count("SetFolderContent"), 0u);
}

// Names that XML 1.0 cannot carry (a control character, a byte that is not
// UTF-8) reach the server as U+FFFD: any local user can name a file so, and a
// listing the server's parser refuses would make the folder unbrowsable.
TEST_F(FileCommandsEndToEnd, NamesXmlCannotCarryArriveAsReplacementCharacters)
{
    const fs::path odd = dir / "odd";
    fs::create_directory(odd);
    ::Test::WriteAll(odd / "a\x01z", "one\n");
    ::Test::WriteAll(odd / "c\xff"
                           "d",
                     "two\n");
    ::Test::WriteAll(odd / "plain", "three\n");
    std::string config = std::regex_replace(::Test::AgentConfigText(server->Address()),
                                            std::regex("<FileBrowsing Enabled=\"false\"/>"),
                                            "<FileBrowsing Enabled=\"true\"/>");
    ::Test::WriteAgentConfig(config);
    // The server names the first file by a character reference.
    server->AnswerOnce("RegisterLinuxComputer",
                       Answer("RegisterLinuxComputer", {{"GET_FOLDER_CONTENT", odd.string()},
                                                        {"GET_FILE_TAIL", odd.string() + "/a&#1;z"}}));
    server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
    agent = std::make_unique<Agent>();
    ASSERT_TRUE(WaitFor(
        [&] { return server->Count("SetFolderContent") == 1 && server->Count("SetFileTail") == 1; }, 60s))
        << Log();

    const std::string folder = server->Requests("SetFolderContent").front().body;
    const std::string tailBody = server->Requests("SetFileTail").front().body;
    for (const std::string& body : {folder, tailBody})
    {
        EXPECT_EQ(Util::ToValidUtf8(body), body);
        EXPECT_EQ(body.find("&#"), std::string::npos) << body;
        EXPECT_EQ(body.find('\x01'), std::string::npos);
    }
    EXPECT_NE(folder.find("<ns1:Name>a\uFFFDz</ns1:Name>"), std::string::npos) << folder;
    EXPECT_NE(folder.find("<ns1:Name>c\uFFFDd</ns1:Name>"), std::string::npos) << folder;
    EXPECT_NE(folder.find("<ns1:Name>plain</ns1:Name>"), std::string::npos) << folder;
    EXPECT_EQ(Element(tailBody, "Name"), "a\uFFFDz") << tailBody;
    EXPECT_EQ(Decoded(Element(tailBody, "Tail")), std::string("one\n") + '\0');
}
