#include "data/OsCollector.h"

#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "util/SystemApiWrapper.h"
#include "util/UtilFactory.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace
{
using Clock = std::chrono::system_clock;
using Test::FakeSystem;
using Test::FakeUtilFactory;
using ::testing::ElementsAre;

Clock::time_point Seconds(std::int64_t seconds)
{
    return Clock::time_point(std::chrono::seconds(seconds));
}

// A utmpx database in memory. The read position is shared by every wrapper
// made from one Utmp, as the C library's is shared by the whole process.
struct Utmp
{
    std::vector<utmpx> records;
    std::atomic<std::size_t> position{0};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::optional<std::size_t> throwAt;
    bool slow = false;

    static utmpx Record(short type, const std::string& user, const std::string& line, const std::string& host,
                        pid_t pid = 100, std::int32_t seconds = 1700000000)
    {
        utmpx record{};
        record.ut_type = type;
        record.ut_pid = pid;
        std::memcpy(record.ut_user, user.data(), std::min(user.size(), sizeof record.ut_user));
        std::memcpy(record.ut_line, line.data(), std::min(line.size(), sizeof record.ut_line));
        std::memcpy(record.ut_host, host.data(), std::min(host.size(), sizeof record.ut_host));
        record.ut_tv.tv_sec = seconds;
        return record;
    }
};

class FakeUtmpWrapper : public Util::SystemApiWrapper
{
  public:
    explicit FakeUtmpWrapper(std::shared_ptr<Utmp> utmp) : m_utmp(std::move(utmp)) {}
    void SetUtxEnt() const override
    {
        ++m_utmp->opened;
        m_utmp->position = 0;
    }
    struct utmpx* GetUtxEnt() const override
    {
        if (m_utmp->slow)
            std::this_thread::yield();
        const auto index = m_utmp->position++;
        if (m_utmp->throwAt && *m_utmp->throwAt == index)
            throw std::bad_alloc();
        if (index >= m_utmp->records.size())
            return nullptr;
        return &m_utmp->records[index];
    }
    void EndUtxEnt() const override { ++m_utmp->closed; }

  private:
    std::shared_ptr<Utmp> m_utmp;
};

struct Rig
{
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    std::shared_ptr<Utmp> utmp = std::make_shared<Utmp>();
    FakeUtilFactory factory{system};
    Rig()
    {
        factory.makePackageManager = [] { return nullptr; };
        factory.makeSystemApiWrapper = [this] { return std::make_unique<FakeUtmpWrapper>(utmp); };
        system->SetExecutable("last", "/usr/bin/last");
    }
    void AddFixture(const std::string& path, const std::string& fixture)
    {
        system->AddFile(path, ::Test::ReadFixture("data/os/" + fixture));
    }
};

TEST(OsCollector, OperatingSystemNameAndVersion)
{
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> files; // path to content
        std::string osName;
        std::string version;
    };
    const std::string fixtures = "data/os/";
    auto fixture = [&](const char* name) { return ::Test::ReadFixture(fixtures + name); };
    const std::vector<Case> cases = {
        {"os-release",
         {{"/etc/os-release", fixture("os-release-debian")}},
         "Debian GNU/Linux 12 (bookworm)",
         "12 (bookworm)"},
        {"os-release without VERSION",
         {{"/etc/os-release", fixture("os-release-rolling")}},
         "Arch Linux",
         ""},
        {"unquoted values match nothing", {{"/etc/os-release", fixture("os-release-unquoted")}}, "", ""},
        {"carriage returns stay in the lines", {{"/etc/os-release", fixture("os-release-crlf")}}, "", ""},
        {"no PRETTY_NAME, system-release ignored",
         {{"/etc/os-release", "NAME=\"X\"\nVERSION=\"7\"\n"}, {"/etc/system-release", "Other 7\n"}},
         "",
         "7"},
        {"quotes inside are kept", {{"/etc/os-release", "PRETTY_NAME=\"A \"B\" C\"\n"}}, "A \"B\" C", ""},
        {"system-release",
         {{"/etc/system-release", "  Rocky Linux release 9.3 (Blue Onyx)\n"}},
         "Rocky Linux release 9.3 (Blue Onyx)",
         ""},
        {"platform and version",
         {{"/etc/platform", "  NAS Platform \n"}, {"/etc/version", " 6.2.4 \n"}},
         "NAS Platform 6.2.4",
         "6.2.4"},
        {"platform alone", {{"/etc/platform", "NAS Platform\n"}}, "NAS Platform", ""},
        {"no release file", {}, "", ""},
    };
    for (const auto& c : cases)
    {
        Rig rig;
        for (const auto& [path, content] : c.files)
            rig.system->AddFile(path, content);
        Data::OsCollector collector(rig.factory);
        auto data = collector.GetOsData();
        ASSERT_TRUE(data) << c.name;
        EXPECT_EQ(data->name, c.osName) << c.name;
        EXPECT_EQ(data->version, c.version) << c.name;
    }

    Rig rig;
    rig.system->AddDirectory("/");
    rig.system->SetFileTime("/", Seconds(1600000000));
    Data::OsCollector collector(rig.factory);
    EXPECT_EQ(collector.GetOsData()->installDate, Seconds(1600000000));
    rig.system->SetFileTime("/", Seconds(0));
    EXPECT_FALSE(collector.GetOsData()->installDate) << "the epoch itself is no install date";
}

TEST(OsCollector, BootTime)
{
    const std::vector<std::pair<std::optional<std::string>, std::optional<Clock::time_point>>> table = {
        {"cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n", Seconds(1700000000)},
        {"btime 2147483647\n", Seconds(2147483647)},
        {"btime 2147483648\n", std::nullopt},
        {"btime  1700000000\n", std::nullopt},
        {"btime 1700000000 extra\n", std::nullopt},
        {"cpu 1 2 3\n", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [stat, expected] : table)
    {
        Rig rig;
        if (stat)
            rig.system->AddFile("/proc/stat", *stat);
        Data::OsCollector collector(rig.factory);
        EXPECT_EQ(collector.GetBootTime(), expected) << stat.value_or("(no file)");
    }
}

TEST(OsCollector, SystemDrive)
{
    struct Case
    {
        const char* name;
        std::optional<::Test::ProcessRun> run;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"root line", ::Test::ProcessRun{0, ::Test::ReadFixture("data/os/df-root")}, "/dev/mapper/vg0-root"},
        {"only another mount", ::Test::ProcessRun{0, ::Test::ReadFixture("data/os/df-other")}, std::nullopt},
        {"failed", ::Test::ProcessRun{1, "df: /: No such file or directory\n"}, std::nullopt},
        {"silent", ::Test::ProcessRun{0, ""}, std::nullopt},
        {"no process", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        Rig rig;
        if (c.run)
            rig.system->AnswerSequence("df /", {*c.run});
        Data::OsCollector collector(rig.factory);
        EXPECT_EQ(collector.GetSystemDrive(), c.expected) << c.name;
    }
}

// Accounts of passwd completed from shadow; shadow lines that depend on today
// are made here.
TEST(OsCollector, UserAccounts)
{
    const auto today = static_cast<std::uint64_t>(std::time(nullptr)) / 86400;
    Rig rig;
    rig.AddFixture("/etc/passwd", "passwd");
    rig.system->AddFile("/etc/shadow", "root:!:19000:0:99999:7:::\n"
                                       "alice:$6$salt$hashhash:19000:0:99999:7:::\n"
                                       "alice:!:1:0:1:7:::\n" // a second line for a name is never read
                                       "bob:!$6$salt$hashhash:19000:0:99999:7:::\n"
                                       "carol::19500:0:30:7:::\n"
                                       "dave:$6$x:19000:0::7::" +
                                           std::to_string(today) +
                                           ":\n"
                                           "erin:$6$y:19000:0::7::" +
                                           std::to_string(today - 1) +
                                           ":\n"
                                           "edge:$6$z:::::::\n"
                                           "frank:garbled\n");
    Data::OsCollector collector(rig.factory);
    auto accounts = collector.GetUserAccounts();
    ASSERT_TRUE(accounts);

    struct Expected
    {
        std::string name, comment, home;
        bool locked, accountExpired, passwordExpired, passwordRequired;
        std::optional<Clock::time_point> lastChanged;
    };
    const auto day19000 = Seconds(19000LL * 86400); // 2022-01-08 00:00:00 UTC
    const std::vector<Expected> expected = {
        {"alice", "Alice Example,,,", "/home/alice", false, false, false, true, day19000},
        {"bob", "", "/home/bob", true, false, false, true, day19000},
        {"carol", "Carol", "/home/carol", false, false, true, false, Seconds(19500LL * 86400)},
        {"dave", "Dave", "/home/dave", false, false, false, true, day19000},
        {"erin", "Erin", "/home/erin", false, true, false, true, day19000},
        {"edge", "Edge", "/home/edge", false, false, false, true, std::nullopt},
        {"frank", "Frank", "/home/frank", false, false, false, true, std::nullopt},
    };
    ASSERT_EQ(accounts->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const auto& a = (*accounts)[i];
        const auto& e = expected[i];
        EXPECT_EQ(a.name, e.name);
        EXPECT_EQ(a.comment, e.comment) << e.name;
        EXPECT_EQ(a.homeDirectory, e.home) << e.name;
        EXPECT_EQ(a.isLocked, e.locked) << e.name;
        EXPECT_EQ(a.isAccountExpired, e.accountExpired) << e.name;
        EXPECT_EQ(a.isPasswordExpired, e.passwordExpired) << e.name;
        EXPECT_EQ(a.isPasswordRequired, e.passwordRequired) << e.name;
        EXPECT_EQ(a.passwordLastChanged, e.lastChanged) << e.name;
    }
}

TEST(OsCollector, AccountsWithoutShadowOrPasswd)
{
    Rig rig;
    rig.AddFixture("/etc/passwd", "passwd");
    Data::OsCollector collector(rig.factory);
    auto accounts = collector.GetUserAccounts();
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 7u);
    for (const auto& a : *accounts)
    {
        EXPECT_FALSE(a.isLocked || a.isAccountExpired || a.isPasswordExpired) << a.name;
        EXPECT_TRUE(a.isPasswordRequired) << a.name;
        EXPECT_FALSE(a.passwordLastChanged) << a.name;
    }

    Rig empty;
    Data::OsCollector none(empty.factory);
    EXPECT_FALSE(none.GetUserAccounts());
    EXPECT_FALSE(none.GetGroups());
    empty.system->AddFile("/etc/passwd", "");
    EXPECT_THAT(*none.GetUserAccounts(), ::testing::IsEmpty());
}

// Password hashes are reduced to flags: they never reach the log, even from a
// shadow file the parser chokes on.
TEST(OsCollector, ShadowHashesNeverLogged)
{
    Rig rig;
    rig.system->AddFile("/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
    rig.system->AddFile("/etc/shadow", "alice:$6$SECRETSALT$SECRETHASH" + std::string(10000, 'A') +
                                           ":19000:0:99999:7:::\n"
                                           "alice:$6$OTHERSECRET:19000::::::\n");
    ::Test::LogCapture log;
    Data::OsCollector collector(rig.factory);
    auto accounts = collector.GetUserAccounts();
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_TRUE((*accounts)[0].isPasswordRequired);
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
}

TEST(OsCollector, BadPasswdInput)
{
    std::string passwd;
    for (int i = 0; i < 100000; ++i)
        passwd +=
            "user" + std::to_string(i) + ":x:" + std::to_string(1000 + i % 59000) + ":100::/home/u:/bin/sh\n";
    passwd += "long:x:1000:100:" + std::string(1 << 20, 'c') + ":/home/long:/bin/sh\n";
    passwd += std::string("\xff\xfe:x:1000:100::/home/bin\x80:/bin/sh\n");
    passwd += "cut:x:10";
    Rig rig;
    rig.system->AddFile("/etc/passwd", passwd);
    rig.system->AddFile("/etc/group", "big:x:1:" + std::string(1 << 20, 'm') + "\nok:x:2:a\n");
    ::Test::LogCapture log;
    Data::OsCollector collector(rig.factory);
    auto accounts = collector.GetUserAccounts();
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 100001u);
    EXPECT_EQ(accounts->back().name, "\xff\xfe") << "names are bytes; the payloads decide about UTF-8";
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre("Skipped 1 overlong line(s) of /etc/passwd"));
    auto groups = collector.GetGroups();
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].name, "ok");
}

TEST(OsCollector, Groups)
{
    Rig rig;
    rig.AddFixture("/etc/group", "group");
    Data::OsCollector collector(rig.factory);
    auto groups = collector.GetGroups();
    ASSERT_TRUE(groups);
    std::vector<std::string> rows;
    for (const auto& g : *groups)
        rows.push_back(g.id + " " + g.name + " " + g.members);
    EXPECT_THAT(rows, ElementsAre("4 adm syslog,alice", "27 sudo alice,bob", "100 users alice"));
}

TEST(OsCollector, LastLoggedInUser)
{
    struct Case
    {
        const char* name;
        std::optional<::Test::ProcessRun> run;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a session", ::Test::ProcessRun{0, ::Test::ReadFixture("data/os/last-session")}, "alice"},
        {"no records: the summary line is no user",
         ::Test::ProcessRun{0, ::Test::ReadFixture("data/os/last-empty")}, std::nullopt},
        {"btmp summary", ::Test::ProcessRun{0, "btmp begins Tue May 20 00:00:00 2025\n"}, std::nullopt},
        {"the newest record is a boot",
         ::Test::ProcessRun{0, "reboot   system boot  6.1.0-18-amd64   Sun Dec 13 09:58   still running\n\n"
                               "wtmp begins Tue May 20 00:00:00 2025\n"},
         std::nullopt},
        {"a user named like the file",
         ::Test::ProcessRun{0, "wtmp     pts/1        host  Sun Dec 13 10:01\n"}, "wtmp"},
        {"no wtmp file",
         ::Test::ProcessRun{1, "last: cannot open /var/log/wtmp: No such file or directory\n"}, std::nullopt},
        {"one word", ::Test::ProcessRun{0, "garbage\n"}, std::nullopt},
        {"words over lines", ::Test::ProcessRun{0, "bob\npts/2\nhost\n"}, "bob"},
        {"silent", ::Test::ProcessRun{0, ""}, std::nullopt},
        {"huge output", ::Test::ProcessRun{0, "carol " + std::string(1 << 20, 'x')}, std::nullopt},
        {"no process", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        Rig rig;
        if (c.run)
            rig.system->AnswerSequence("/usr/bin/last -n 1", {*c.run});
        Data::OsCollector collector(rig.factory);
        EXPECT_EQ(collector.GetLastLoggedInUser(), c.expected) << c.name;
        EXPECT_THAT(rig.system->Commands(), ElementsAre("/usr/bin/last -n 1")) << c.name;
    }

    // Without the tool on the search path nothing is started.
    auto system = std::make_shared<FakeSystem>();
    FakeUtilFactory factory(system);
    factory.makePackageManager = [] { return nullptr; };
    system->AnswerShell("last -n 1", "alice pts/1 host\n");
    Data::OsCollector collector(factory);
    EXPECT_EQ(collector.GetLastLoggedInUser(), std::nullopt);
    EXPECT_TRUE(system->Commands().empty());
}

TEST(OsCollector, Sessions)
{
    Rig rig;
    rig.system->SetFileTime("/dev", Seconds(1));
    rig.system->AddFile("/dev/pts/3", "");
    rig.system->SetFileTime("/dev/pts/3", Seconds(1700000500));
    rig.system->AddFile("/dev/tty1", "");
    rig.system->SetFileTime("/dev/tty1", Seconds(1700000600));
    rig.system->AddFile("/etc/passwd", "");
    rig.system->SetFileTime("/etc/passwd", Seconds(1700000700));
    auto& records = rig.utmp->records;
    records.push_back(Utmp::Record(BOOT_TIME, "reboot", "~", "6.1.0"));
    records.push_back(Utmp::Record(RUN_LVL, "runlevel", "~", "6.1.0"));
    records.push_back(Utmp::Record(LOGIN_PROCESS, "LOGIN", "tty2", ""));
    records.push_back(Utmp::Record(DEAD_PROCESS, "gone", "pts/9", "old.example"));
    records.push_back(Utmp::Record(USER_PROCESS, "", "pts/8", "x"));
    records.push_back(Utmp::Record(USER_PROCESS, "tilde", "~", "x"));
    records.push_back(Utmp::Record(USER_PROCESS, "alice", ":0", ":0", 1200, 1700000000));
    records.push_back(Utmp::Record(USER_PROCESS, "alice", "tty1", "tty1", 1300, 0));
    records.push_back(Utmp::Record(USER_PROCESS, "bob", "pts/3", "203.0.113.7", 1400, -5));
    records.push_back(Utmp::Record(USER_PROCESS, "carol", "pts/4", "", 1500, 1700000100));
    records.push_back(Utmp::Record(USER_PROCESS, "mallory", "../etc/passwd", "", 1600));
    // Fields filled to the last byte have no terminating zero.
    records.push_back(
        Utmp::Record(USER_PROCESS, std::string(40, 'u'), std::string(40, 'l'), std::string(300, 'h')));

    Data::OsCollector collector(rig.factory);
    auto sessions = collector.GetLoggedInUsers();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 6u);
    struct Row
    {
        std::int32_t id;
        std::string user, display, terminal, client;
        std::optional<Clock::time_point> lastInput, logon;
    };
    const std::vector<Row> rows = {
        {1200, "alice", "alice - Current Display", ":0", "Local", std::nullopt, Seconds(1700000000)},
        {1300, "alice", "alice - Current Display", "tty1", "Local", Seconds(1700000600), std::nullopt},
        {1400, "bob", "bob - pts/3", "pts/3", "203.0.113.7", Seconds(1700000500), std::nullopt},
        {1500, "carol", "carol - pts/4", "pts/4", "Local", std::nullopt, Seconds(1700000100)},
        {1600, "mallory", "mallory - ../etc/passwd", "../etc/passwd", "Local", std::nullopt,
         Seconds(1700000000)},
        {100, std::string(32, 'u'), std::string(32, 'u') + " - " + std::string(32, 'l'), std::string(32, 'l'),
         std::string(256, 'h'), std::nullopt, Seconds(1700000000)},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const auto& s = (*sessions)[i];
        const auto& r = rows[i];
        EXPECT_EQ(s.sessionId, r.id);
        EXPECT_EQ(s.userName, r.user) << r.id;
        EXPECT_EQ(s.displayName, r.display) << r.id;
        EXPECT_EQ(s.terminal, r.terminal) << r.id;
        EXPECT_EQ(s.clientName, r.client) << r.id;
        EXPECT_EQ(s.lastInputTime, r.lastInput) << r.id;
        EXPECT_EQ(s.logonTime, r.logon) << r.id;
        EXPECT_EQ(s.connectionState, "Active") << r.id;
    }
    EXPECT_EQ(rig.utmp->opened, 1);
    EXPECT_EQ(rig.utmp->closed, 1);

    rig.utmp->records.clear();
    EXPECT_THAT(*collector.GetLoggedInUsers(), ::testing::IsEmpty());
}

TEST(OsCollector, SessionWalkFailureClosesTheWalk)
{
    Rig rig;
    rig.utmp->records.push_back(Utmp::Record(USER_PROCESS, "alice", "pts/0", "h"));
    rig.utmp->records.push_back(Utmp::Record(USER_PROCESS, "bob", "pts/1", "h"));
    rig.utmp->throwAt = 1;
    ::Test::LogCapture log;
    Data::OsCollector collector(rig.factory);
    EXPECT_FALSE(collector.GetLoggedInUsers());
    EXPECT_EQ(rig.utmp->closed, 1);
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre(::testing::StartsWith("Failed to read the open sessions")));
}

// Five threads of the daemon walk the one database position; each walk must
// see every session exactly once.
TEST(OsCollector, ConcurrentSessionWalksDoNotInterleave)
{
    Rig rig;
    for (int i = 0; i < 50; ++i)
        rig.utmp->records.push_back(
            Utmp::Record(USER_PROCESS, "u" + std::to_string(i), "pts/" + std::to_string(i), "h", i));
    rig.utmp->slow = true;
    Data::OsCollector first(rig.factory);
    Data::OsCollector second(rig.factory); // the position is the process's, not the collector's
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t)
        threads.emplace_back(
            [&, t]
            {
                auto& collector = t % 2 ? first : second;
                for (int round = 0; round < 40; ++round)
                {
                    auto sessions = collector.GetLoggedInUsers();
                    if (!sessions || sessions->size() != 50)
                        ++bad;
                    else
                        for (int i = 0; i < 50; ++i)
                            if ((*sessions)[i].sessionId != i)
                                ++bad;
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(rig.utmp->opened, 200);
    EXPECT_EQ(rig.utmp->closed, 200);
}

// This machine, for real: no utmp, no DMI; whatever is reported must be true.
TEST(OsCollector, ThisMachine)
{
    Util::UtilFactory factory;
    Data::OsCollector collector(factory);
    auto os = collector.GetOsData();
    ASSERT_TRUE(os);
    auto release = ::Test::ReadAll("/etc/os-release");
    if (!os->name.empty())
    {
        EXPECT_NE(release.find("PRETTY_NAME=\"" + os->name + "\""), std::string::npos);
    }
    auto boot = collector.GetBootTime();
    ASSERT_TRUE(boot);
    EXPECT_LT(*boot, Clock::now());
    auto sessions = collector.GetLoggedInUsers();
    ASSERT_TRUE(sessions);
    for (const auto& s : *sessions)
        EXPECT_FALSE(s.userName.empty());
    auto accounts = collector.GetUserAccounts();
    ASSERT_TRUE(accounts);
    for (const auto& a : *accounts)
        EXPECT_NE(::Test::ReadAll("/etc/passwd").find(a.name + ":"), std::string::npos);
    // Without login records there is no last user (not one named "wtmp").
    auto last = collector.GetLastLoggedInUser();
    if (std::filesystem::exists("/var/log/wtmp") && ::Test::ReadAll("/var/log/wtmp").empty())
    {
        EXPECT_FALSE(last) << *last;
    }
}

// Each file's and tool's worst line at the longest length read, beside a good
// line that fills it; the results are all that is checked.
TEST(OsCollector, WorstLinesAtTheLineLimit)
{
    constexpr std::size_t limit = 4096;
    const auto fill = [](const std::string& head, const std::string& tail, char c)
    { return head + std::string(limit - head.size() - tail.size(), c) + tail; };
    const std::string blank(limit, ' ');
    const std::string colons(limit, ':');
    Rig rig;
    rig.system->AddFile("/etc/passwd", colons + "\n" + fill("a", "", ':') + "\n" +
                                           fill("b:x:1000:", "", '1') + "\n" +
                                           fill("carl:x:1001:1001:", ":/home/carl", 'c') + "\n");
    rig.system->AddFile("/etc/shadow",
                        fill("carl:", "", '$') + "\n" + fill("carl:", ":19000:0:99999:7:::", '$') + "\n");
    rig.system->AddFile("/etc/group",
                        colons + "\n" + fill("g:x:", "", ':') + "\n" + fill("big:x:5:", "", 'm') + "\n");
    rig.system->AddFile("/etc/os-release",
                        fill("PRETTY_NAME=\"", "", 'q') + "\n" + fill("PRETTY_NAME=\"", "\"", 'p') + "\n");
    rig.system->AddFile("/proc/stat", fill("btime ", "", '1') + "x\n" + "btime 1700000000\n");
    rig.system->AnswerSequence(
        "df /", {{0, "x" + std::string(limit - 1, ' ') + "\n" + fill("/dev/sda1 ", "/", ' ') + "\n"}});
    rig.system->AnswerSequence("/usr/bin/last -n 1", {{0, std::string(limit - 1, ' ') + "\n" + "reboot\n"}});
    Data::OsCollector collector(rig.factory);

    const auto accounts = collector.GetUserAccounts();
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].name, "carl");
    EXPECT_EQ((*accounts)[0].comment.size(), limit - 28);
    EXPECT_EQ((*accounts)[0].passwordLastChanged, Seconds(19000LL * 86400));
    const auto groups = collector.GetGroups();
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].members, std::string(limit - 8, 'm'));
    EXPECT_TRUE(collector.GetOsData()->name == std::string(limit - 14, 'p'));
    EXPECT_EQ(collector.GetBootTime(), Seconds(1700000000));
    EXPECT_EQ(collector.GetSystemDrive(), "/dev/sda1");
    EXPECT_FALSE(collector.GetLastLoggedInUser()) << "a blank line, then a single word";
}

// A day count beyond what the time point holds is the last day it holds, never
// a wrapped date before 1970.
TEST(OsCollector, PasswordChangeDayClampedToTheClock)
{
    const std::int64_t lastDay =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 86400;
    const std::vector<std::pair<std::string, Clock::time_point>> table = {
        {"19000", Seconds(19000LL * 86400)},
        {std::to_string(lastDay), Seconds(lastDay * 86400)},
        {std::to_string(lastDay + 1), Seconds(lastDay * 86400)},
        {"200000", Seconds(lastDay * 86400)},
        {"100000000", Seconds(lastDay * 86400)},
        {"18446744073709551615", Seconds(lastDay * 86400)},
    };
    for (const auto& [days, expected] : table)
    {
        Rig rig;
        rig.system->AddFile("/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
        rig.system->AddFile("/etc/shadow", "alice:$6$x:" + days + ":0:99999:7:::\n");
        const auto accounts = Data::OsCollector(rig.factory).GetUserAccounts();
        ASSERT_TRUE(accounts && accounts->size() == 1) << days;
        ASSERT_TRUE((*accounts)[0].passwordLastChanged) << days;
        EXPECT_EQ(*(*accounts)[0].passwordLastChanged, expected) << days;
        EXPECT_GT(*(*accounts)[0].passwordLastChanged, Clock::time_point()) << days;
    }
}

// A file that cannot be read, or that has overlong lines, is reported once
// when that begins and once when it ends, however often it is read meanwhile.
TEST(OsCollector, OneWarningPerSpellOfFailure)
{
    const auto lines = [](const ::Test::LogCapture& log)
    {
        std::vector<std::string> result;
        for (const auto& line : log.Lines())
            result.push_back(line.message);
        return result;
    };
    Rig rig;
    const auto files = rig.factory.CreateFileSystem();
    Data::OsCollector collector(rig.factory);
    ::Test::LogCapture log;
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(collector.GetUserAccounts());
        EXPECT_FALSE(collector.GetGroups());
    }
    EXPECT_THAT(lines(log), ElementsAre("Failed to read /etc/passwd", "Failed to read /etc/group"));
    log.Clear();

    const std::string overlong(5000, 'x');
    rig.system->AddFile("/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n" + overlong + "\n");
    rig.system->AddFile("/etc/shadow", overlong + "\n");
    rig.system->AddFile("/etc/group", "g:x:5:alice\n" + overlong + "\n");
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(collector.GetUserAccounts()->size(), 1u);
        EXPECT_EQ(collector.GetGroups()->size(), 1u);
    }
    EXPECT_THAT(lines(log), ElementsAre("Read /etc/passwd again", "Skipped 1 overlong line(s) of /etc/shadow",
                                        "Skipped 1 overlong line(s) of /etc/passwd", "Read /etc/group again",
                                        "Skipped 1 overlong line(s) of /etc/group"));
    log.Clear();

    rig.system->AddFile("/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
    rig.system->AddFile("/etc/shadow", "");
    rig.system->AddFile("/etc/group", "g:x:5:alice\n");
    for (int i = 0; i < 3; ++i)
    {
        collector.GetUserAccounts();
        collector.GetGroups();
    }
    EXPECT_THAT(lines(log), ElementsAre("No overlong line in /etc/shadow any more",
                                        "No overlong line in /etc/passwd any more",
                                        "No overlong line in /etc/group any more"));
    log.Clear();

    files->Remove("/etc/passwd", false);
    collector.GetUserAccounts();
    collector.GetUserAccounts();
    EXPECT_THAT(lines(log), ElementsAre("Failed to read /etc/passwd"));
}
} // namespace
