#include "util/FileDownloader.h"

#include "tests/support/Sandbox.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// The loopback web server of tests/fixtures/util/download_server.py, with its
// own CA, run for one test and ended when its standard input closes.
class DownloadServer
{
  public:
    explicit DownloadServer(const fs::path& workDir) : m_workDir(workDir)
    {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::string script = (::Test::SourceDir() / "tests/fixtures/util/download_server.py").string();
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(input[0], 0);
            dup2(output[1], 1);
            execlp("python3", "python3", script.c_str(), workDir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        m_input = input[1];
        std::string line;
        char c;
        while (read(output[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(output[0]);
        std::istringstream words(line);
        std::string tag;
        words >> tag >> m_good >> m_wrong >> m_plain >> m_h2;
        if (tag != "ports")
            throw std::runtime_error("download server did not start: " + line);
    }

    ~DownloadServer()
    {
        close(m_input);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }

    std::string Good(const std::string& path) const { return Url("https", m_good, path); }
    std::string WrongHost(const std::string& path) const { return Url("https", m_wrong, path); }
    std::string Plain(const std::string& path) const { return Url("http", m_plain, path); }
    std::string Http2(const std::string& path) const { return Url("https", m_h2, path); }
    std::uint16_t ProxyPort() const { return static_cast<std::uint16_t>(m_plain); }
    std::string CaFile() const { return (m_workDir / "ca.pem").string(); }

  private:
    static std::string Url(const std::string& scheme, int port, const std::string& path)
    {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }

    fs::path m_workDir;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_good = 0, m_wrong = 0, m_plain = 0, m_h2 = 0;
};

// A loopback port with nothing listening on it.
int ClosedPort()
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(sock, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
    close(sock);
    return ntohs(address.sin_port);
}

std::vector<std::string> FolderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

class FileDownloaderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Random bytes, NULs and line ends included, larger than one transfer buffer.
        std::mt19937 random(7);
        m_payload.resize(300000);
        for (auto& byte : m_payload)
            byte = static_cast<char>(random() & 0xFF);
        ::Test::WriteAll(m_serverDir / "payload.bin", m_payload);
        m_server = std::make_unique<DownloadServer>(m_serverDir.Path());
        m_downloader = std::make_unique<Util::FileDownloader>(m_server->CaFile(), "");
    }

    // The exception text of a failing call, or "no exception".
    template <typename Call> static std::string FailureOf(Call call)
    {
        try
        {
            call();
        }
        catch (const std::logic_error& error)
        {
            return error.what();
        }
        return "no exception";
    }

    ::Test::TempDir m_serverDir;
    ::Test::TempDir m_target;
    std::string m_payload;
    std::unique_ptr<DownloadServer> m_server;
    std::unique_ptr<Util::FileDownloader> m_downloader;
};

TEST_F(FileDownloaderTest, DownloadsAreByteIdenticalAndPrivate)
{
    struct Case
    {
        std::string name;
        std::string url;
        bool existing = false;
        std::optional<std::string> proxyHost = std::nullopt;
        std::optional<std::uint16_t> proxyPort = std::nullopt;
        std::optional<std::string> proxyUser = std::nullopt;
        std::optional<std::string> proxyPassword = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"https", m_server->Good("/file")},
        {"redirected", m_server->Good("/redirect")},
        {"replacing an old file", m_server->Good("/file"), true},
        {"plain http", m_server->Plain("/file")},
        {"no content length", m_server->Good("/nolength")},
        // The name resolves only at the proxy, so the transfer must go through it.
        {"through a proxy with credentials", "http://files.ovik-test.invalid/file", false, "127.0.0.1",
         m_server->ProxyPort(), "agent", "s3cret"},
        // A proxy host without a port is ignored, not tried.
        {"proxy host alone", m_server->Good("/file"), false, "127.0.0.1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::TempDir folder;
        const auto destination = folder / "package.tar.gz";
        if (c.existing)
            ::Test::WriteAll(destination, "old content");
        m_downloader->Download(c.url, destination, 60, c.proxyHost, c.proxyPort, c.proxyUser,
                               c.proxyPassword);
        EXPECT_TRUE(::Test::ReadAll(destination) == m_payload);
        // Nothing but the file itself is left in the folder, and only root reads it.
        EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"package.tar.gz"});
        struct stat info
        {
        };
        ASSERT_EQ(stat(destination.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(FileDownloaderTest, FailedDownloadsKeepTheOldFileAndLeaveNothingBehind)
{
    const std::string closed = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/file";
    struct Case
    {
        std::string name;
        std::function<void(const Util::IFileDownloader&, const fs::path&)> download;
    };
    const Util::FileDownloader systemTrust;
    const std::vector<Case> cases = {
        {"certificate for another host",
         [&](auto& d, auto& to) { d.Download(m_server->WrongHost("/file"), to, 20); }},
        {"test CA unknown to the system store",
         [&](auto&, auto& to) { systemTrust.Download(m_server->Good("/file"), to, 20); }},
        {"404", [&](auto& d, auto& to) { d.Download(m_server->Good("/missing"), to, 20); }},
        {"404 over plain http", [&](auto& d, auto& to) { d.Download(m_server->Plain("/missing"), to, 20); }},
        {"connection refused", [&](auto& d, auto& to) { d.Download(closed, to, 20); }},
        {"host that does not resolve",
         [&](auto& d, auto& to) { d.Download("https://ovik-test.invalid/f", to, 20); }},
        {"stalls after part of the body",
         [&](auto& d, auto& to) { d.Download(m_server->Good("/stall"), to, 1); }},
        {"unreachable proxy", [&](auto& d, auto& to)
         { d.Download(m_server->Good("/file"), to, 20, std::string("127.0.0.1"), ClosedPort()); }},
        {"proxy refuses without credentials",
         [&](auto& d, auto& to)
         {
             d.Download("http://files.ovik-test.invalid/file", to, 20, std::string("127.0.0.1"),
                        m_server->ProxyPort());
         }},
        {"not a web scheme", [&](auto& d, auto& to) { d.Download("file:///etc/hostname", to, 20); }},
        {"http when https is required",
         [&](auto& d, auto& to)
         {
             d.Download(m_server->Plain("/file"), to, 20, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, Util::DownloadProtocols::HttpsOnly);
         }},
        {"redirect to http when https is required",
         [&](auto& d, auto& to)
         {
             d.Download(m_server->Good("/to-plain"), to, 20, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, Util::DownloadProtocols::HttpsOnly);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::TempDir folder;
        const auto existing = folder / "existing";
        const auto fresh = folder / "fresh";
        ::Test::WriteAll(existing, "old content");

        EXPECT_EQ(
            FailureOf([&] { c.download(*m_downloader, existing); }).rfind("Failed to download content: ", 0),
            0u);
        EXPECT_EQ(::Test::ReadAll(existing), "old content");
        EXPECT_EQ(
            FailureOf([&] { c.download(*m_downloader, fresh); }).rfind("Failed to download content: ", 0),
            0u);
        EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"existing"});
    }
}

TEST_F(FileDownloaderTest, DestinationThatCannotBeWrittenFailsBeforeAnyTransfer)
{
    EXPECT_EQ(FailureOf([&] { m_downloader->Download(m_server->Good("/file"), m_target / "missing/file"); }),
              "Failed to open file for writing");
    EXPECT_FALSE(fs::exists(m_target / "missing"));
}

TEST_F(FileDownloaderTest, RedirectsSucceedAndPlainHttpIsAllowedByDefault)
{
    // The https-only switch is what refuses the downgrade; without it the
    // redirect to http is followed.
    m_downloader->Download(m_server->Good("/to-plain"), m_target / "file", 20);
    EXPECT_TRUE(::Test::ReadAll(m_target / "file") == m_payload);
}

TEST_F(FileDownloaderTest, ContentLengthOfTheFinalAnswer)
{
    struct Case
    {
        std::string name;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1", m_server->Good("/file")},       {"lower-case header name", m_server->Good("/lower")},
        {"redirected", m_server->Good("/redirect")}, {"plain http", m_server->Plain("/file")},
        {"HTTP/2", m_server->Http2("/file")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_downloader->GetContentLength(c.url), m_payload.size());
    }
}

TEST_F(FileDownloaderTest, ContentLengthFailures)
{
    struct Case
    {
        std::string name;
        std::string url;
        std::string message;
    };
    const std::string noLength = "Failed to acquire content length: No error";
    const std::vector<Case> cases = {
        {"no header", m_server->Good("/nolength"), noLength},
        // The redirect's own length must not stand for the file's.
        {"only the redirect has a length", m_server->Good("/redirect-nolength"), noLength},
        {"not a number", m_server->Good("/badlength"), "Failed to "},
        {"404", m_server->Good("/missing"), "Failed to download content: "},
        {"certificate for another host", m_server->WrongHost("/file"), "Failed to download content: "},
        {"host that does not resolve", "https://ovik-test.invalid/f", "Failed to download content: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FailureOf([&] { m_downloader->GetContentLength(c.url); }).rfind(c.message, 0), 0u);
    }
}
TEST_F(FileDownloaderTest, ConcurrentDownloadsShareOneDownloader)
{
    // Each call has its own handle and temporary file; two calls for the same
    // destination must still leave one whole file.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                try
                {
                    const auto name = i < 2 ? std::string("same") : "file" + std::to_string(i);
                    m_downloader->Download(m_server->Good("/file"), m_target / name, 60);
                    if (m_downloader->GetContentLength(m_server->Good("/file")) != m_payload.size())
                        ++failures;
                }
                catch (const std::exception&)
                {
                    ++failures;
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    for (const auto& name : {"same", "file2", "file3", "file4", "file5"})
        EXPECT_TRUE(::Test::ReadAll(m_target / name) == m_payload) << name;
    EXPECT_EQ(FolderEntries(m_target.Path()).size(), 5u);
}
} // namespace
