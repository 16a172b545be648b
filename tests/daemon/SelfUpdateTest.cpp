// The update run against a loopback HTTPS server that offers a package and
// serves it by plain GET, with the agent's own connection, downloader and
// archive layer, and a stand-in for the updater's first process.

#include "daemon/SelfUpdate.h"

#include "config/Configuration.h"
#include "config/DeviceIdentity.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/UpdateCommands.h"
#include "soap/client/Connection.h"
#include "tests/daemon/UpdateReplies.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "util/Encoding.h"

#include <atomic>
#include <boost/log/core.hpp>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <zlib.h>

namespace fs = std::filesystem;
using boost::log::trivial::debug;
using boost::log::trivial::error;

namespace
{
struct TarEntry
{
    std::string name;
    std::string content;
    unsigned mode = 0644;
    char type = '0'; // '0' file, '5' folder
};

// Zero-padded octal filling width - 1 characters, then the terminating NUL.
void PutOctal(char* field, std::size_t width, unsigned long long value)
{
    for (std::size_t i = width - 1; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
    field[width - 1] = '\0';
}

// A ustar archive of the entries, names taken as given ("../" and absolute ones too).
std::string Tar(const std::vector<TarEntry>& entries)
{
    std::string out;
    for (const TarEntry& entry : entries)
    {
        char header[512] = {};
        std::memcpy(header, entry.name.data(), std::min<std::size_t>(entry.name.size(), 99));
        PutOctal(header + 100, 8, entry.mode);
        PutOctal(header + 108, 8, 0);
        PutOctal(header + 116, 8, 0);
        PutOctal(header + 124, 12, entry.content.size());
        PutOctal(header + 136, 12, 1700000000);
        header[156] = entry.type;
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header)
            sum += c;
        std::snprintf(header + 148, 8, "%06o", sum);
        out.append(header, sizeof header);
        out += entry.content;
        out.append((512 - entry.content.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

std::string Gzip(const std::string& data)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string AgentTree(bool withUpdater)
{
    std::vector<TarEntry> entries{
        {"usr/", "", 0755, '5'}, {"usr/sbin/", "", 0755, '5'}, {"usr/sbin/ovik", "new agent", 0755}};
    if (withUpdater)
        entries.push_back({"usr/sbin/ovik-update", "new updater", 0755});
    return Gzip(Tar(entries));
}

::Test::Reply File(const std::string& body)
{
    return ::Test::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

bool Has(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class SelfUpdateTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        // As in the agent: a peer that hangs up must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        boost::log::core::get()->reset_filter();
        std::string text = ::Test::ReadAll(::Test::SourceDir() / "tests/fixtures/daemon/config.xml");
        ::Test::WriteAll(Configuration::DefaultPath,
                         std::regex_replace(text, std::regex("@SERVER@"), server.Address()));
        ASSERT_TRUE(Configuration::Instance().Load());

        fs::create_directories(sbin);
        ::Test::WriteAll(sbin / "ovik-update", "old updater");
        server.SetFallback(
            [this](const ::Test::RecordedRequest& request)
            {
                if (request.method == "GET" && request.target == "/lupdate.tar.gz")
                    return File(package);
                return ::Test::Reply::HttpError(404, "Not Found");
            });

        environment = DaemonUpdateEnvironment();
        environment.paths.stagingFolder = root / "update";
        environment.paths.installedUpdater = sbin / "ovik-update";
        environment.programPath = "/usr/sbin/ovik";
        environment.pid = 4321;
        environment.startUpdater =
            [this](const std::string& program, const std::vector<std::string>& arguments)
        {
            starts.push_back(program);
            for (const std::string& argument : arguments)
                starts.back() += " " + argument;
            return updaterResult;
        };
        environment.releaseLock = [this] { identity.Unlock(); };
        environment.retakeLock = [this] { return identity.Lock(); };
        environment.handOver = [this] { ++handOvers; };
        environment.stop = [this] { ++stops; };
        environment.isRunning = [] { return true; };
        ASSERT_TRUE(identity.Lock());
    }
    // The lock outlives the object otherwise, and the next test of this process
    // could not take it.
    void TearDown() override { identity.Unlock(); }

    void Offer(const std::string& body, const std::string& md5)
    {
        package = body;
        server.Answer("CheckForUpdate", ::Test::Reply::Soap(::Test::UpdateOffer(PackageUrl(), md5)));
    }
    std::string PackageUrl() const { return "https://" + server.Address() + "/lupdate.tar.gz"; }
    // Waits until the package's request arrived.
    bool WaitForDownload() const
    {
        for (int i = 0; i < 1200 && Downloads() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Downloads() > 0;
    }
    std::size_t Downloads() const
    {
        std::size_t count = 0;
        for (const auto& request : server.Requests())
            count += request.method == "GET";
        return count;
    }

    const fs::path root = "/var/ovik";
    const fs::path sbin = "/var/ovik/test-sbin";
    ::Test::LoopbackServer server{::Test::LoopbackServer::Https, ::Test::TestPki::Get().server};
    std::string package;
    UpdateEnvironment environment;
    DeviceIdentity identity{g_utilFactory, root};
    UpdaterStart updaterResult{true, 0};
    std::vector<std::string> starts;
    int handOvers = 0;
    int stops = 0;
    ::Test::LogCapture log;
};
} // namespace

TEST_F(SelfUpdateTest, OfferedPackageIsVerifiedUnpackedAndHandedToTheNewUpdater)
{
    const std::string body = AgentTree(true);
    Offer(body, Util::Md5Hex(body));
    // What a run killed while it copied the updater leaves beside it.
    ::Test::WriteAll(sbin / ".ovik-update.new-Xq3z9A", "half an upd");

    EXPECT_FALSE(UpdateAgent(true, environment));

    const std::vector<std::string> expected{"Finished checking for update: found",
                                            "Update folder preparation finished",
                                            "Update download finished",
                                            "Update md5 verified",
                                            "Update unarchived",
                                            "Updated updater",
                                            "Starting updater: " + sbin.string() +
                                                "/ovik-update /usr/sbin/ovik 4321"};
    std::vector<std::string> progress;
    for (const std::string& line : log.Messages(debug))
        for (const std::string& text : expected)
            if (line == text)
                progress.push_back(line);
    EXPECT_EQ(progress, expected);
    EXPECT_TRUE(log.Messages(error).empty());

    EXPECT_EQ(::Test::ReadAll(sbin / "ovik-update"), "new updater");
    std::vector<std::string> installed;
    for (const auto& entry : fs::directory_iterator(sbin))
        installed.push_back(entry.path().filename().string());
    EXPECT_EQ(installed, std::vector<std::string>{"ovik-update"});
    struct stat status
    {
    };
    ASSERT_EQ(::stat((sbin / "ovik-update").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // The updater copies the staged tree over "/": it must not hold the updater.
    EXPECT_FALSE(fs::exists(root / "update/usr/sbin/ovik-update"));
    EXPECT_EQ(::Test::ReadAll(root / "update/usr/sbin/ovik"), "new agent");
    EXPECT_EQ(starts, std::vector<std::string>{sbin.string() + "/ovik-update /usr/sbin/ovik 4321"});
    EXPECT_EQ(handOvers, 1);
    EXPECT_EQ(stops, 0);
    // The updater now owns the instance lock's file: this daemon let go.
    DeviceIdentity other(g_utilFactory, root);
    EXPECT_TRUE(other.Lock());
    other.Unlock();
}

TEST_F(SelfUpdateTest, RejectedPackagesNeverReachTheUpdater)
{
    const std::string good = AgentTree(true);
    const std::string upper = [&]
    {
        std::string text = Util::Md5Hex(good);
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    const std::string withoutUpdater = AgentTree(false);
    const std::string notAnArchive = "plain bytes, no archive";
    const std::string truncated = good.substr(0, good.size() / 2);
    const std::string bomb = Gzip(Tar({{"usr/sbin/ovik-update", "new updater", 0755},
                                       {"usr/lib/zeros", std::string(2 * 1024 * 1024, '\0')}}));
    environment.maxUnpackedBytes = 1024 * 1024;
    struct Case
    {
        const char* what;
        std::string body, md5, line;
    };
    const Case cases[] = {
        {"upper-case digest", good, upper, "Computed md5 doesn't match"},
        {"wrong digest", good, std::string(32, '0'), "Computed md5 doesn't match"},
        {"digest of wrong length", good, Util::Md5Hex(good) + "00", "Update md5 has a wrong length: 34"},
        {"no updater inside", withoutUpdater, Util::Md5Hex(withoutUpdater), "Could not update the updater"},
        {"not an archive", notAnArchive, Util::Md5Hex(notAnArchive), "Unable to unarchive the update: "},
        {"truncated archive", truncated, Util::Md5Hex(truncated), "Unable to unarchive the update: "},
        {"gzip bomb", bomb, Util::Md5Hex(bomb), "Unpacked content exceeds the limit of 1048576 bytes"},
    };
    for (const Case& c : cases)
    {
        log.Clear();
        Offer(c.body, c.md5);
        EXPECT_FALSE(UpdateAgent(true, environment)) << c.what;
        EXPECT_TRUE(Has(log.Messages(error), c.line)) << c.what;
        EXPECT_FALSE(Has(log.Messages(debug), "Updated updater")) << c.what;
        EXPECT_EQ(::Test::ReadAll(sbin / "ovik-update"), "old updater") << c.what;
        // Nothing of a refused package is kept for the next update.
        EXPECT_FALSE(fs::exists(environment.paths.stagingFolder)) << c.what;
    }
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(handOvers, 0);
}

TEST_F(SelfUpdateTest, DownloadNeedsHttpsAndASuccessfulAnswer)
{
    const std::string body = AgentTree(true);
    package = body;
    const std::string https = "https://" + server.Address();
    struct Case
    {
        const char* what;
        std::string url;
    };
    const Case cases[] = {
        {"plain http", "http://" + server.Address() + "/lupdate.tar.gz"},
        {"missing file", https + "/missing.tar.gz"},
        {"redirect to http", https + "/redirect"},
    };
    for (const Case& c : cases)
    {
        log.Clear();
        server.SetFallback(
            [this](const ::Test::RecordedRequest& request)
            {
                if (request.target == "/redirect")
                    return ::Test::Reply::Raw(
                        "HTTP/1.1 302 Found\r\nLocation: http://" + server.Address() +
                        "/lupdate.tar.gz\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                if (request.method == "GET" && request.target == "/lupdate.tar.gz")
                    return File(package);
                return ::Test::Reply::HttpError(404, "Not Found");
            });
        server.Answer("CheckForUpdate", ::Test::Reply::Soap(::Test::UpdateOffer(c.url, Util::Md5Hex(body))));
        EXPECT_FALSE(UpdateAgent(true, environment)) << c.what;
        EXPECT_TRUE(Has(log.Messages(error), "Error while updating the Agent: ")) << c.what;
        EXPECT_FALSE(Has(log.Messages(debug), "Update download finished")) << c.what;
        EXPECT_FALSE(fs::exists(root / "update/lupdate.tar.gz")) << c.what;
    }
    EXPECT_TRUE(starts.empty());
}

TEST_F(SelfUpdateTest, NothingIsOfferedOrTouchedWithoutAddressAndDigest)
{
    fs::create_directories(root / "update");
    ::Test::WriteAll(root / "update/marker", "from an earlier run");
    server.Answer("CheckForUpdate", ::Test::Reply::Soap(::Test::UpdateOffer(PackageUrl(), "")));
    EXPECT_FALSE(UpdateAgent(true, environment));
    EXPECT_TRUE(Has(log.Messages(debug), "Finished checking for update: found"));
    EXPECT_TRUE(fs::exists(root / "update/marker"));
    EXPECT_EQ(Downloads(), 0u);

    server.Answer("CheckForUpdate", ::Test::Reply::Fault("soap:Server", "no updates today"));
    EXPECT_FALSE(UpdateAgent(true, environment));
    EXPECT_TRUE(Has(log.Messages(error), "Error getting update "));
    EXPECT_TRUE(fs::exists(root / "update/marker"));
}

TEST_F(SelfUpdateTest, EntriesLeavingTheStagingFolderWriteNothingOutsideIt)
{
    const std::vector<std::vector<TarEntry>> archives{
        {{"usr/sbin/ovik-update", "new updater", 0755}, {"../escaped", "outside"}},
        {{"usr/sbin/ovik-update", "new updater", 0755}, {"/var/ovik/absolute", "outside"}},
        {{"usr/../../escaped", "outside"}, {"usr/sbin/ovik-update", "new updater", 0755}},
    };
    for (const auto& entries : archives)
    {
        log.Clear();
        const std::string body = Gzip(Tar(entries));
        Offer(body, Util::Md5Hex(body));
        EXPECT_FALSE(UpdateAgent(true, environment)) << entries[1].name;
        EXPECT_FALSE(fs::exists(root / "escaped")) << entries[1].name;
        EXPECT_FALSE(fs::exists(root / "absolute")) << entries[1].name;
        EXPECT_FALSE(fs::exists("/var/escaped")) << entries[1].name;
        EXPECT_TRUE(Has(log.Messages(error), "Unable to unarchive the update: ")) << entries[1].name;
    }
    EXPECT_EQ(::Test::ReadAll(sbin / "ovik-update"), "old updater");
    EXPECT_TRUE(starts.empty());
}

TEST_F(SelfUpdateTest, AutomaticSwitchStopsOnlyThePeriodicRun)
{
    environment.autoUpdateEnabled = [] { return Configuration::Instance().GetAutoUpdate(); };
    ASSERT_FALSE(Configuration::Instance().GetAutoUpdate()); // the fixture turns it off
    EXPECT_FALSE(UpdateAgent(false, environment));
    EXPECT_TRUE(Has(log.Messages(debug), "Automatic Updates is disabled."));
    EXPECT_EQ(server.Count("CheckForUpdate"), 0u);

    EXPECT_FALSE(UpdateAgent(true, environment));
    EXPECT_EQ(server.Count("CheckForUpdate"), 1u);
}

TEST_F(SelfUpdateTest, FailedUpdaterStartKeepsTheAgentAndItsLock)
{
    const std::string body = AgentTree(true);
    Offer(body, Util::Md5Hex(body));
    for (const UpdaterStart result : {UpdaterStart{true, 1}, UpdaterStart{false, -1}})
    {
        updaterResult = result;
        EXPECT_FALSE(UpdateAgent(true, environment));
        EXPECT_TRUE(Has(log.Messages(error), "Error while running the updater"));
        EXPECT_EQ(handOvers, 0);
        EXPECT_EQ(stops, 0);
        // The lock is held again: a second instance still refuses to start.
        DeviceIdentity second(g_utilFactory, root);
        EXPECT_FALSE(second.Lock());
    }
    EXPECT_EQ(starts.size(), 2u);

    // Another process took the lock in the meantime: this agent stops.
    environment.retakeLock = [] { return false; };
    EXPECT_FALSE(UpdateAgent(true, environment));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(handOvers, 0);
}

// systemd-run's answers, as it gives them: only its own failure before the
// scope lets the updater run again in the agent's unit.
TEST(UpdaterScope, OnlySystemdRunsOwnFailureIsARefusal)
{
    const std::string unit = "ovik-update-4321";
    struct Case
    {
        const char* what;
        int exitCode;
        std::string output;
        bool refused;
    };
    const Case cases[] = {
        {"detached", 0, "Running scope as unit: ovik-update-4321.scope\n5678\n", false},
        {"the updater failed", 3, "Running scope as unit: ovik-update-4321.scope\n", false},
        {"the updater failed with 1", 1, "Running scope as unit: ovik-update-4321.scope\n", false},
        {"the updater could not be executed", 1,
         "Running scope as unit: ovik-update-4321.scope\nFailed to execute /usr/sbin/ovik-update: Exec "
         "format "
         "error\n",
         false},
        {"the updater failed, quietly", 3, "", false},
        {"no service manager", 1, "Failed to connect to bus: No such file or directory\n", true},
        {"scope refused", 1, "Failed to start transient scope unit: Access denied\n", true},
        {"unit taken", 1,
         "Failed to start transient scope unit: Unit ovik-update-4321.scope was already loaded or has a "
         "fragment "
         "file.\n",
         true},
        {"another unit's line", 1, "Running scope as unit: ovik-update-1.scope\n", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdaterScopeRefused(c.exitCode, c.output, unit), c.refused) << c.what;
}

TEST_F(SelfUpdateTest, OneRunAtATime)
{
    const std::string body = AgentTree(true);
    Offer(body, Util::Md5Hex(body));
    bool nestedSkipped = false;
    environment.startUpdater = [&](const std::string&, const std::vector<std::string>&)
    {
        // A second run while this one is active does nothing and says so.
        nestedSkipped = UpdateAgent(true, environment);
        return UpdaterStart{true, 0};
    };
    EXPECT_FALSE(UpdateAgent(true, environment));
    EXPECT_TRUE(nestedSkipped);
    EXPECT_EQ(server.Count("CheckForUpdate"), 1u);
    // Once the run ended the next one runs normally.
    environment.startUpdater = [](const std::string&, const std::vector<std::string>&) {
        return UpdaterStart{true, 0};
    };
    EXPECT_FALSE(UpdateAgent(true, environment));
    EXPECT_EQ(server.Count("CheckForUpdate"), 2u);
}

TEST_F(SelfUpdateTest, CheckForUpdatesCommandRunsOnACommandThread)
{
    const std::string body = AgentTree(true);
    Offer(body, Util::Md5Hex(body));
    CommandEnvironment commands;
    commands.isRunning = [] { return true; };
    CommandDispatcher dispatcher(commands);
    InstallUpdateCommandHandlers(dispatcher, [this] { return environment; });
    // Ignores the automatic switch, which the fixture turned off.
    environment.autoUpdateEnabled = [] { return false; };

    ns1__Request request;
    request.Command = ns1__Command__CHECK_USCOREFOR_USCOREUPDATES;
    EXPECT_EQ(dispatcher.DispatchCommands({&request}), DispatchResult::Completed);
    ASSERT_TRUE(CommandDispatcher::WaitForCommandThreads(std::chrono::minutes(1)));
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(handOvers, 1);
}

TEST_F(SelfUpdateTest, UnusableOffersTouchNothing)
{
    fs::create_directories(root / "update");
    ::Test::WriteAll(root / "update/marker", "from an earlier run");
    const std::string md5 = Util::Md5Hex(AgentTree(true));
    struct Case
    {
        const char* what;
        std::string url, md5, line; // line: the error logged, or "" for none
    };
    const Case cases[] = {
        {"empty address", "", md5, ""},
        {"huge address", PackageUrl() + "?" + std::string(9000, 'a'), md5, "Update URL is too long: "},
        {"short digest", PackageUrl(), md5.substr(0, 31), "Update md5 has a wrong length: 31"},
        {"huge digest", PackageUrl(), std::string(100000, 'a'), "Update md5 has a wrong length: 100000"},
    };
    for (const Case& c : cases)
    {
        log.Clear();
        server.Answer("CheckForUpdate", ::Test::Reply::Soap(::Test::UpdateOffer(c.url, c.md5)));
        EXPECT_FALSE(UpdateAgent(true, environment)) << c.what;
        if (c.line.empty())
            EXPECT_TRUE(log.Messages(error).empty()) << c.what;
        else
            EXPECT_TRUE(Has(log.Messages(error), c.line)) << c.what;
        EXPECT_FALSE(Has(log.Messages(debug), "Update folder preparation finished")) << c.what;
    }
    EXPECT_TRUE(fs::exists(root / "update/marker"));
    EXPECT_EQ(Downloads(), 0u);
    EXPECT_TRUE(starts.empty());
}

// The package has a bound of its own: a server that announces or simply
// streams more is cut off, and nothing of it stays on disk.
TEST_F(SelfUpdateTest, OversizedPackageIsCutOff)
{
    environment.maxPackageBytes = 1024 * 1024;
    const std::string body = AgentTree(true);
    const std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\n";
    struct Case
    {
        const char* what;
        ::Test::Reply reply;
    };
    const Case cases[] = {
        {"announced length",
         ::Test::Reply::Raw(headers + "Content-Length: 2097152\r\nConnection: close\r\n\r\n" +
                            std::string(2 * 1024 * 1024, 'x'))},
        {"endless stream", ::Test::Reply::Raw(headers + "Connection: close\r\n\r\n" + body)
                               .Endless(std::string(64 * 1024, 'x'))},
    };
    for (const Case& c : cases)
    {
        log.Clear();
        server.SetFallback([&c](const ::Test::RecordedRequest&) { return c.reply; });
        server.Answer("CheckForUpdate",
                      ::Test::Reply::Soap(::Test::UpdateOffer(PackageUrl(), Util::Md5Hex(body))));
        EXPECT_FALSE(UpdateAgent(true, environment)) << c.what;
        EXPECT_TRUE(
            Has(log.Messages(error),
                "Error while updating the Agent: Failed to download content: larger than 1048576 bytes"))
            << c.what;
        EXPECT_FALSE(Has(log.Messages(debug), "Update download finished")) << c.what;
        EXPECT_FALSE(fs::exists(root / "update")) << c.what;
    }
    EXPECT_TRUE(starts.empty());
}

// A stopping agent waits for this run: a download that trickles in must end
// when the stop comes, not when the server is done.
TEST_F(SelfUpdateTest, StopBreaksOffASlowDownload)
{
    const std::string body = AgentTree(true);
    Offer(body, Util::Md5Hex(body));
    server.SetFallback(
        [&body](const ::Test::RecordedRequest&)
        {
            return ::Test::Reply::Raw(
                       "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\nConnection: close\r\n\r\n" + body)
                .Endless("x")
                .Drip(std::chrono::milliseconds(50));
        });
    std::atomic<bool> running{true};
    environment.isRunning = [&running] { return running.load(); };
    std::thread run([this] { UpdateAgent(true, environment); });
    const bool downloading = WaitForDownload();
    running = false;
    run.join();
    ASSERT_TRUE(downloading);
    EXPECT_TRUE(
        Has(log.Messages(error), "Error while updating the Agent: Download stopped: the agent is stopping"));
    EXPECT_FALSE(fs::exists(root / "update/lupdate.tar.gz"));
    EXPECT_TRUE(starts.empty());
}
