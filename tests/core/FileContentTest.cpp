// The file and folder content commands: what is read, how the folder is named
// and ordered, and what reaches the loopback server.

#include "core/FileContent.h"

#include "soapH.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/LogCapture.h"
#include "util/Encoding.h"
#include "util/ProcessFactory.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
const char* const Id = "comp-id-79";

// Bytes 0..size-1 with values that show their position (never zero).
std::string Pattern(std::size_t size)
{
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The text of the first element of that name, empty when there is none.
std::string Element(const std::string& body, const std::string& name)
{
    const std::string open = "<ns1:" + name + ">", close = "</ns1:" + name + ">";
    const std::size_t from = body.find(open);
    if (from == std::string::npos)
        return {};
    const std::size_t to = body.find(close, from);
    return to == std::string::npos ? std::string() : body.substr(from + open.size(), to - from - open.size());
}

std::string Decoded(const std::string& base64)
{
    std::string bytes;
    EXPECT_TRUE(Util::Base64Decode(bytes, base64)) << base64;
    return bytes;
}
} // namespace

TEST(FileContent, WindowOfARegularFile)
{
    ::Test::TempDir dir;
    const std::string big = Pattern(30000);
    std::string withZero = Pattern(100);
    withZero[40] = '\0';
    WriteFile(dir / "big", big);
    WriteFile(dir / "small", Pattern(100));
    WriteFile(dir / "exact", Pattern(Core::FileTailWindow));
    WriteFile(dir / "zero", withZero);
    WriteFile(dir / "empty", "");

    struct Case
    {
        std::string name;
        std::size_t window;
        std::string sent; // without the terminating zero byte
    };
    const Case cases[] = {
        {"big", Core::FileContentWindow, big.substr(9520)},
        {"big", Core::FileTailWindow, big.substr(27952)},
        {"small", Core::FileContentWindow, Pattern(100)},
        {"small", Core::FileTailWindow, Pattern(100)},
        {"exact", Core::FileTailWindow, Pattern(Core::FileTailWindow)},
        {"zero", Core::FileTailWindow, Pattern(40)},
        {"empty", Core::FileContentWindow, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + " " + std::to_string(c.window));
        const auto read = Core::ReadFileWindow((dir / c.name).string(), c.window);
        ASSERT_TRUE(read);
        EXPECT_EQ(Core::ZeroTerminated(*read), c.sent + std::string(1, '\0'));
    }
}

TEST(FileContent, OnlyRegularFilesAreRead)
{
    ::Test::TempDir dir;
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, dir / "link");
    // Nothing that is not a regular file is even opened (a device acts on its
    // open): the folder's watch sees every open of the folder and its entries.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.Path().c_str(), IN_OPEN), 0);
    ::Test::LogCapture log;
    // A FIFO without a writer would block an ordinary open for ever; /dev/zero never ends.
    for (const std::string& path :
         {fifo, (dir / "link").string(), dir.Path().string(), std::string("/dev/zero"),
          (dir / "missing").string(), std::string(), std::string("/etc\0x", 6)})
    {
        SCOPED_TRACE(path);
        EXPECT_FALSE(Core::ReadFileWindow(path, Core::FileContentWindow));
    }
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(watch);
    EXPECT_THAT(log.Messages(boost::log::trivial::debug),
                testing::Contains(HasSubstr("Can't read the " + (dir / "missing").string() + " file")));
}

TEST(FileContent, FolderPathsAreUnescaped)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/home\\/user\\/docs", "/home/user/docs"},
        {"/a\\/b", "/ab"},
        {"\\/home\\/user", "home/user"},
        {"/home/user\\", "/home/user"},
        {"/home/user\\/", "/home/user/"},
        {"/var/log/", "/var/log/"},
        {"", ""},
        {"\\", ""},
    };
    for (const auto& [requested, listed] : cases)
        EXPECT_EQ(Core::NormaliseFolderPath(requested), listed) << requested;
}

TEST(FileContent, TextTypeIsTakenFromTheToolAfterThePath)
{
    struct Case
    {
        std::string output, path;
        bool text;
    };
    const Case cases[] = {
        {"/etc/passwd: text/plain; charset=us-ascii\n", "/etc/passwd", true},
        {"/usr/bin/ls: application/x-pie-executable; charset=binary\n", "/usr/bin/ls", false},
        {"/tmp: inode/directory; charset=binary\n", "/tmp", false},
        // The folder's name is no file type.
        {"/srv/context/app: application/octet-stream; charset=binary\n", "/srv/context/app", false},
        {"/srv/context/notes: text/x-c; charset=utf-8\n", "/srv/context/notes", true},
        {"", "/x", false},
        // Output that does not start with the path is tested whole.
        {"other: text/plain\n", "/x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Core::IsTextFileType(c.output, c.path), c.text) << c.output;
}

class FileUploadTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        makeConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
    }

    std::vector<std::string> Bodies(const std::string& operation) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests(operation))
            bodies.push_back(request.body);
        return bodies;
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    Core::ConnectionMaker makeConnection;
    ::Test::TempDir dir;
};

TEST_F(FileUploadTest, ContentAndTailCarryTheWindowAndTheItem)
{
    const std::string secret = "password=hunter2\n";
    const std::string bytes = Pattern(30000 - secret.size()) + secret;
    const std::string path = (dir / "app.log").string();
    WriteFile(path, bytes);
    ::Test::LogCapture log;

    Core::SendFileContent(path, Id, makeConnection);
    Core::SendFileTail(path, Id, makeConnection);

    const auto content = Bodies("SetFileContent");
    const auto tail = Bodies("SetFileTail");
    ASSERT_EQ(content.size(), 1u);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(Decoded(Element(content[0], "Content")), bytes.substr(9520) + std::string(1, '\0'));
    EXPECT_EQ(Decoded(Element(tail[0], "Tail")), bytes.substr(27952) + std::string(1, '\0'));
    for (const std::string& body : {content[0], tail[0]})
    {
        EXPECT_THAT(body, HasSubstr(std::string("<ns1:computerIdentifier>") + Id));
        EXPECT_EQ(Element(body, "Name"), "app.log");
        EXPECT_EQ(Element(body, "Path"), path);
        EXPECT_EQ(Element(body, "Type"), "FILE");
        EXPECT_EQ(Element(body, "FileType"), "TEXT");
        EXPECT_EQ(Element(body, "PreviewEnabled"), "true");
        EXPECT_EQ(Element(body, "Size"), "0");
        EXPECT_THAT(body, Not(HasSubstr("<ns1:Modified>")));
    }
    // The log names the file and a byte count, never what is in it.
    for (const auto& line : log.Lines())
        EXPECT_THAT(line.message, Not(HasSubstr("hunter2")));
    EXPECT_THAT(log.Messages(boost::log::trivial::debug),
                testing::Contains("Tail output for file " + path + " : 2048 bytes"));
}

TEST_F(FileUploadTest, UnreadableFilesSendNothing)
{
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, (dir / "missing").string(), dir.Path().string()})
    {
        Core::SendFileContent(path, Id, makeConnection);
        Core::SendFileTail(path, Id, makeConnection);
    }
    EXPECT_EQ(server->Count(), 0u);
}

TEST_F(FileUploadTest, FolderListingOrderKindsAndTimes)
{
    // The name is escaped as the server sends it; the listing is of the real folder.
    std::filesystem::create_directory(dir / "A");
    std::filesystem::create_directory(dir / "a");
    WriteFile(dir / "b.txt", "plain words\n");
    WriteFile(dir / ".hidden", "more words\n");
    WriteFile(dir / "\xc3\xa9t\xc3\xa9", std::string("\0\xff\0\xfe\x01\x02\0\0\x90\x91", 10));
    std::filesystem::create_directory_symlink(dir / "A", dir / "linkdir");
    std::filesystem::create_symlink(dir / "nowhere", dir / "broken");
    WriteFile(dir / "x; touch pwned", "words\n");

    const std::string folder = dir.Path().string();
    std::string requested = folder;
    requested.insert(4, "\\"); // "/tmp\/..." as the console escapes it; past the first four characters
    ASSERT_EQ(Core::NormaliseFolderPath(requested), folder);
    const Util::ProcessFactory processes;
    Core::SendFolderContent(requested + "\\", &processes, Id, makeConnection);

    const auto bodies = Bodies("SetFolderContent");
    ASSERT_EQ(bodies.size(), 1u);
    const std::string& body = bodies[0];
    const std::string current = Element(body, "Current");
    EXPECT_THAT(current, HasSubstr("<ns1:Name>" + requested + "\\</ns1:Name>"));
    EXPECT_THAT(current, HasSubstr("<ns1:Type>FOLDER</ns1:Type><ns1:FileType>UNKNOWN</ns1:FileType>"));

    struct Expected
    {
        std::string name, type, fileType;
        bool modified;
    };
    const Expected expected[] = {
        {"A", "FOLDER", "UNKNOWN", true},         {"a", "FOLDER", "UNKNOWN", true},
        {"linkdir", "FOLDER", "UNKNOWN", true},   {".hidden", "FILE", "TEXT", true},
        {"b.txt", "FILE", "TEXT", true},          {"broken", "FILE", "UNKNOWN", false},
        {"x; touch pwned", "FILE", "TEXT", true}, {"\xc3\xa9t\xc3\xa9", "FILE", "UNKNOWN", true},
    };
    std::size_t from = body.find("<ns1:Items>");
    ASSERT_NE(from, std::string::npos);
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.name);
        const std::size_t start = body.find("<ns1:FolderItem>", from);
        ASSERT_NE(start, std::string::npos);
        const std::size_t end = body.find("</ns1:FolderItem>", start);
        const std::string item = body.substr(start, end - start);
        from = end;
        EXPECT_EQ(Element(item, "Name"), e.name);
        EXPECT_EQ(Element(item, "Path"), folder + "/" + e.name);
        EXPECT_EQ(Element(item, "Type"), e.type);
        EXPECT_EQ(Element(item, "FileType"), e.fileType);
        EXPECT_EQ(Element(item, "PreviewEnabled"), e.fileType == "TEXT" ? "true" : "false");
        EXPECT_EQ(item.find("<ns1:Modified>") != std::string::npos, e.modified);
    }
    EXPECT_EQ(body.find("<ns1:FolderItem>", from), std::string::npos) << "more items than expected";
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST_F(FileUploadTest, FolderThatCannotBeListedSendsTheCurrentItemOnly)
{
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir / "missing").string();
    for (const std::string& path : {missing, fifo, missing + std::string(1, '\0') + "/etc"})
        Core::SendFolderContent(path, nullptr, Id, makeConnection);

    const auto bodies = Bodies("SetFolderContent");
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(Element(Element(bodies[0], "Current"), "Path").empty(), false);
    // Up to the zero byte: /etc is not listed.
    EXPECT_EQ(Element(bodies[2], "Name"), missing);
    for (const auto& body : bodies)
        EXPECT_THAT(body, Not(HasSubstr("<ns1:FolderItem>")));
}

// A relative folder is the server's text: a name that starts with "-" is a
// path for the type tool, and a line break in it stays inside one record.
TEST_F(FileUploadTest, FolderNamesAreNeitherOptionsNorRecords)
{
    std::filesystem::create_directory(dir / "-f");
    WriteFile(dir / "-f" / "t.txt", "plain words\n");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    ::Test::LogCapture log;
    const Util::ProcessFactory processes;
    Core::SendFolderContent("-f", &processes, Id, makeConnection);
    Core::SendFolderContent("gone\n2026-Dec-15 [error]: forged\xe2\x80\xa8", &processes, Id, makeConnection);
    std::filesystem::current_path(before);

    const auto bodies = Bodies("SetFolderContent");
    ASSERT_EQ(bodies.size(), 2u);
    const std::string items = Element(bodies[0], "Items");
    EXPECT_EQ(Element(items, "Path"), "-f/t.txt");
    EXPECT_EQ(Element(items, "FileType"), "TEXT");
    EXPECT_THAT(log.Messages(boost::log::trivial::debug),
                testing::Contains("Get folder content for path : gone\\n2026-Dec-15 [error]: forged\\u2028"));
}
