#include "common/LogManager.h"

#include "tests/support/Sandbox.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/scoped_attribute.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sources/logger.hpp>
#include <cstdio>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <syslog.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
std::mutex systemLogMutex;
std::vector<std::string> systemLogLines;

void CaptureSystemLog(int priority, const char* text)
{
    std::lock_guard<std::mutex> lock(systemLogMutex);
    systemLogLines.push_back(std::to_string(priority) + " " + text);
}

std::vector<std::string> SystemLog()
{
    std::lock_guard<std::mutex> lock(systemLogMutex);
    return systemLogLines;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The message part of every record line, without the time stamp and severity.
std::vector<std::string> Messages(const fs::path& file)
{
    std::vector<std::string> messages;
    for (const auto& line : Lines(::Test::ReadAll(file)))
    {
        const auto at = line.find("]: ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return messages;
}

std::string Gunzip(const fs::path& file)
{
    std::string out;
    FILE* pipe = popen(("gunzip -c '" + file.string() + "'").c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<std::string> FileNames(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Writes numbered records of about 1 KiB, starting at `first`, until `done`
// holds, then ten more; returns the number after the last record written.
int WriteUntil(const std::function<bool()>& done, int first = 0)
{
    const std::string padding(1000, 'x');
    const int limit = first + 20 * static_cast<int>(LogManager::RotationSize / padding.size());
    int i = first;
    while (i < limit && !done())
        OVIK_LOG(info) << "record " << i++ << " " << padding;
    for (int extra = 0; extra < 10; ++extra)
        OVIK_LOG(info) << "record " << i++ << " " << padding;
    return i;
}

int WriteUntil(const fs::path& appears, int first = 0)
{
    return WriteUntil([&appears] { return fs::exists(appears); }, first);
}

class LogManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LogManager::ResetCore();
        LogManager::SetSystemLogWriter(&CaptureSystemLog);
        std::lock_guard<std::mutex> lock(systemLogMutex);
        systemLogLines.clear();
    }

    void TearDown() override
    {
        LogManager::ResetCore();
        LogManager::SetSystemLogWriter(nullptr);
    }

    fs::path LogFile() const { return m_dir / "trace.log"; }

    ::Test::TempDir m_dir;
};

TEST_F(LogManagerTest, RecordsCarryTimeStampSeverityAndMessage)
{
    {
        LogManager manager("trace.log", m_dir.Path());
        manager.EnableTraceLogs(true);
        OVIK_LOG(trace) << "t";
        OVIK_LOG(debug) << "d";
        OVIK_LOG(info) << "i";
        OVIK_LOG(warning) << "w";
        OVIK_LOG(error) << "e";
        OVIK_LOG(fatal) << "f";
        OVIK_LOG(info) << "ends in a line feed\n";
        OVIK_LOG(info) << "two\nlines";
    }
    const auto lines = Lines(::Test::ReadAll(LogFile()));
    ASSERT_EQ(lines.size(), 10u) << ::Test::ReadAll(LogFile());

    // Year, English month abbreviation, day, time, and six fraction digits
    // only when the fraction is not zero.
    const std::regex stamp(R"(^\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} )"
                           R"(\d{2}:\d{2}:\d{2}(\.\d{6})? \[([a-z]+)\]: (.*)$)");
    const std::pair<const char*, const char*> expected[] = {{"info", "Trace logs temporarily enabled until "},
                                                            {"trace", "t"},
                                                            {"debug", "d"},
                                                            {"info", "i"},
                                                            {"warning", "w"},
                                                            {"error", "e"},
                                                            {"fatal", "f"},
                                                            {"info", "ends in a line feed"},
                                                            {"info", "two"}};
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, stamp)) << lines[i];
        EXPECT_EQ(match[3], expected[i].first) << lines[i];
        EXPECT_THAT(match[4].str(), StartsWith(expected[i].second)) << lines[i];
    }
    EXPECT_EQ(lines[9], "lines");
}

TEST_F(LogManagerTest, TimeStampPrintsAFractionOnlyWhenThereIsOne)
{
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    const std::pair<ptime, const char*> cases[] = {
        {time_from_string("2025-01-15 10:11:12.123456"), "2025-Jan-15 10:11:12.123456 [info]: stamped"},
        {time_from_string("2025-01-15 10:11:12.000001"), "2025-Jan-15 10:11:12.000001 [info]: stamped"},
        {time_from_string("2025-12-01 00:00:00"), "2025-Dec-01 00:00:00 [info]: stamped"},
    };
    {
        LogManager manager("trace.log", m_dir.Path());
        for (const auto& c : cases)
        {
            // A thread attribute of the same name hides the core's clock.
            BOOST_LOG_SCOPED_THREAD_ATTR("TimeStamp", boost::log::attributes::constant<ptime>(c.first));
            OVIK_LOG(info) << "stamped";
        }
    }
    std::vector<std::string> expected;
    for (const auto& c : cases)
        expected.push_back(c.second);
    EXPECT_EQ(Lines(::Test::ReadAll(LogFile())), expected);
}

TEST_F(LogManagerTest, TraceSwitchLetsDebugThroughOnlyWhileOn)
{
    boost::log::sources::logger withoutSeverity;
    {
        LogManager manager("trace.log", m_dir.Path());
        OVIK_LOG(debug) << "debug while off";
        OVIK_LOG(trace) << "trace while off";
        BOOST_LOG(withoutSeverity) << "no severity while off";
        OVIK_LOG(info) << "info while off";
        manager.EnableTraceLogs(true);
        OVIK_LOG(debug) << "debug while on";
        OVIK_LOG(trace) << "trace while on";
        manager.EnableTraceLogs(false);
        OVIK_LOG(debug) << "debug after off";
        OVIK_LOG(warning) << "warning after off";
    }
    const auto messages = Messages(LogFile());
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "info while off");
    EXPECT_THAT(messages[1], StartsWith("Trace logs temporarily enabled until "));
    EXPECT_EQ(messages[2], "debug while on");
    EXPECT_EQ(messages[3], "trace while on");
    EXPECT_EQ(messages[4], "warning after off");
}

TEST_F(LogManagerTest, TraceSwitchExpiresAfterADayAndCanStartAgain)
{
    // 2025-01-15 10:11:12 UTC
    auto now = std::chrono::system_clock::from_time_t(1736935872);
    {
        LogManager manager("trace.log", m_dir.Path(), [&now] { return now; });
        manager.EnableTraceLogs(true);
        now += std::chrono::hours(1);
        manager.EnableTraceLogs(true); // must not extend the period
        now += std::chrono::hours(23);
        manager.CheckTraceLogsExpiry(); // exactly at the expiry: still on
        OVIK_LOG(debug) << "debug at expiry";
        now += std::chrono::seconds(1);
        manager.CheckTraceLogsExpiry();
        manager.CheckTraceLogsExpiry();
        OVIK_LOG(debug) << "debug after expiry";
        EXPECT_FALSE(manager.TraceLogsEnabled());

        now += std::chrono::hours(5);
        manager.EnableTraceLogs(true);
        OVIK_LOG(debug) << "debug in second period";
    }
    EXPECT_THAT(Messages(LogFile()),
                ElementsAre("Trace logs temporarily enabled until 2025-01-16 10:11:12", "debug at expiry",
                            "Trace logs disabled (expired at 2025-01-16 10:11:12)",
                            "Trace logs temporarily enabled until 2025-01-17 15:11:13",
                            "debug in second period"));
}

TEST_F(LogManagerTest, DisabledSwitchDoesNotExpireOrLog)
{
    auto now = std::chrono::system_clock::from_time_t(1736935872);
    {
        LogManager manager("trace.log", m_dir.Path(), [&now] { return now; });
        manager.EnableTraceLogs(true);
        manager.EnableTraceLogs(false);
        now += std::chrono::hours(48);
        manager.CheckTraceLogsExpiry();
        manager.EnableTraceLogs(false);
    }
    EXPECT_THAT(Messages(LogFile()), ElementsAre("Trace logs temporarily enabled until 2025-01-16 10:11:12"));
}

TEST_F(LogManagerTest, AppendsToAnExistingTraceLog)
{
    ::Test::WriteAll(LogFile(), "line of an earlier run\n");
    {
        LogManager manager("trace.log", m_dir.Path());
        OVIK_LOG(info) << "first of this run";
    }
    {
        LogManager manager("trace.log", m_dir.Path());
        OVIK_LOG(info) << "second run";
    }
    EXPECT_THAT(Messages(LogFile()),
                ElementsAre("line of an earlier run", "first of this run", "second run"));
    // No final rotation when the manager goes away.
    EXPECT_THAT(FileNames(m_dir.Path()), ElementsAre("trace.log"));
}

TEST_F(LogManagerTest, CreatesAMissingLogDirectory)
{
    const fs::path dir = m_dir / "nested/logs";
    {
        LogManager manager("trace.log", dir);
        OVIK_LOG(info) << "hello";
    }
    EXPECT_THAT(Messages(dir / "trace.log"), ElementsAre("hello"));
}

TEST_F(LogManagerTest, ConsoleGetsOnlyTaggedRecords)
{
    namespace attrs = boost::log::attributes;
    testing::internal::CaptureStdout();
    {
        LogManager manager("trace.log", m_dir.Path());
        OVIK_LOG(info) << "untagged";
        {
            BOOST_LOG_SCOPED_THREAD_ATTR("ConsoleLog", attrs::constant<bool>(false));
            OVIK_LOG(info) << "tagged";
            OVIK_LOG(debug) << "tagged but below the threshold";
            BOOST_LOG_SCOPED_THREAD_ATTR("ConsoleLogDisable", attrs::constant<bool>(false));
            OVIK_LOG(info) << "tagged and disabled";
        }
        {
            BOOST_LOG_SCOPED_THREAD_ATTR("ConsoleLogDisable", attrs::constant<int>(1));
            OVIK_LOG(info) << "disabled only";
        }
    }
    const std::string console = testing::internal::GetCapturedStdout();
    const auto lines = Lines(console);
    ASSERT_EQ(lines.size(), 1u) << console;
    EXPECT_THAT(lines[0], testing::EndsWith(" [info]: tagged"));
    // The file sink takes every record that passes the core.
    EXPECT_THAT(Messages(LogFile()),
                ElementsAre("untagged", "tagged", "tagged and disabled", "disabled only"));
}

// A service manager keeps what the agent writes on standard error: its errors
// and the warnings tagged for it must be there, one line each, and nothing of
// its ordinary progress.
TEST_F(LogManagerTest, ErrorsAlsoGoToStandardErrorWithTheirPriority)
{
    struct Case
    {
        const char* journalStream;
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {nullptr, {"warning: a warning for the administrator", "error: the error", "fatal: the fatal one"}},
        {"8:12345", {"<4>a warning for the administrator", "<3>the error", "<2>the fatal one"}},
    };
    for (const auto& c : cases)
    {
        LogManager::ResetCore();
        if (c.journalStream)
            setenv("JOURNAL_STREAM", c.journalStream, 1);
        else
            unsetenv("JOURNAL_STREAM");
        testing::internal::CaptureStderr();
        {
            LogManager manager("trace.log", m_dir.Path());
            OVIK_LOG(info) << "progress";
            OVIK_LOG(warning) << "a warning";
            // A warning the administrator must act on goes there too; tagged
            // progress does not.
            {
                BOOST_LOG_SCOPED_THREAD_TAG(ServiceLogAttribute, true);
                OVIK_LOG(info) << "tagged progress";
                OVIK_LOG(warning) << "a warning for the administrator";
            }
            OVIK_LOG(error) << "the error";
            OVIK_LOG(fatal) << "the fatal one";
        }
        const std::string errors = testing::internal::GetCapturedStderr();
        unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(Lines(errors), c.expect) << errors;
    }
    // The trace log keeps them all.
    const auto messages = Messages(LogFile());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "the error"), 2) << ::Test::ReadAll(LogFile());
}

TEST_F(LogManagerTest, LoggingFailureGoesToTheSystemLogAndNeverThrows)
{
    struct Case
    {
        const char* what;
        std::function<fs::path(const fs::path&)> prepare; // returns the log directory
        size_t systemLogLines;
    };
    const Case cases[] = {
        // Set-up fails once: the log folder cannot be made.
        {"file in place of the folder",
         [](const fs::path& root)
         {
             ::Test::WriteAll(root / "blocked", "");
             return root / "blocked";
         },
         1},
        // Every record fails: the log file cannot be opened.
        {"folder in place of the file",
         [](const fs::path& root)
         {
             fs::create_directories(root / "logs" / "trace.log");
             return root / "logs";
         },
         2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(systemLogMutex);
            systemLogLines.clear();
        }
        const ::Test::TempDir root;
        const fs::path dir = c.prepare(root.Path());
        {
            LogManager manager("trace.log", dir);
            OVIK_LOG(info) << "lost";
            OVIK_LOG(info) << "lost too";
        }
        const auto lines = SystemLog();
        ASSERT_EQ(lines.size(), c.systemLogLines);
        for (const auto& line : lines)
            EXPECT_THAT(line, StartsWith(std::to_string(LOG_ERR) + " Logging internal error: "));
    }
}

TEST_F(LogManagerTest, ExceptionHandlerNamesTheErrorOrCallsItUnknown)
{
    const auto handle = [](auto thrown)
    {
        try
        {
            throw thrown;
        }
        catch (...)
        {
            HandleLoggingException();
        }
    };
    handle(std::runtime_error("disk full"));
    handle(std::logic_error("%s%n"));
    handle(42);
    EXPECT_THAT(SystemLog(), ElementsAre(std::to_string(LOG_ERR) + " Logging internal error: disk full",
                                         std::to_string(LOG_ERR) + " Logging internal error: %s%n",
                                         std::to_string(LOG_ERR) + " Logging internal unknown error"));
}

class LogRotationTest : public LogManagerTest
{
  protected:
    void SetUp() override
    {
        LogManagerTest::SetUp();
        if (!::Test::InSandbox())
            GTEST_SKIP() << "needs the root-path sandbox (tests/sandbox.sh)";
    }

    const fs::path m_logDir = LogManager::DefaultLogDirectory;
};

TEST_F(LogRotationTest, RotatesAtFiveMebibytesIntoACompressedFile)
{
    int records = 0;
    {
        LogManager manager("trace.log");
        records = WriteUntil(m_logDir / "trace.log.0.gz");
    }
    EXPECT_THAT(FileNames(m_logDir), ElementsAre("trace.log", "trace.log.0.gz"));
    EXPECT_THAT(SystemLog(), ElementsAre());

    const std::string rotated = Gunzip(m_logDir / "trace.log.0.gz");
    EXPECT_LE(rotated.size(), LogManager::RotationSize);
    EXPECT_GT(rotated.size(), LogManager::RotationSize - 2000);
    const auto rotatedLines = Lines(rotated);
    const auto activeMessages = Messages(m_logDir / "trace.log");
    ASSERT_FALSE(rotatedLines.empty());
    ASSERT_FALSE(activeMessages.empty());
    EXPECT_THAT(rotatedLines.front(), HasSubstr("]: record 0 x"));
    // Not one record lost or doubled across the rotation.
    EXPECT_EQ(static_cast<int>(rotatedLines.size() + activeMessages.size()), records);
    EXPECT_THAT(activeMessages.front(), StartsWith("record " + std::to_string(rotatedLines.size()) + " "));
    EXPECT_THAT(activeMessages.back(), StartsWith("record " + std::to_string(records - 1) + " "));
}

TEST_F(LogRotationTest, ThreadsLoggingAcrossARotationLoseAndMixNothing)
{
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    const std::string padding(1000, 'y');
    {
        LogManager manager("trace.log");
        // The daemon logs before it starts threads; its global logger is thus
        // made once, behind Boost's own guard, which the thread sanitizer
        // cannot see through.
        vantrel_logger::get();
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back(
                [t, &padding]
                {
                    for (int i = 0; i < perThread; ++i)
                        OVIK_LOG(info) << "thread " << t << " record " << i << " " << padding;
                });
        for (auto& writer : writers)
            writer.join();
    }
    EXPECT_THAT(FileNames(m_logDir), ElementsAre("trace.log", "trace.log.0.gz"));

    auto messages = Lines(Gunzip(m_logDir / "trace.log.0.gz"));
    const auto active = Messages(m_logDir / "trace.log");
    for (auto& line : messages)
        line = line.substr(line.find("]: ") + 3);
    messages.insert(messages.end(), active.begin(), active.end());
    ASSERT_EQ(messages.size(), static_cast<size_t>(threads * perThread));
    // Each thread's records arrive whole and in its own order.
    int next[threads] = {};
    const std::regex record("thread ([0-9]) record ([0-9]+) y{1000}");
    for (const auto& message : messages)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(message, match, record)) << message.substr(0, 80);
        const int t = std::stoi(match[1]);
        ASSERT_LT(t, threads);
        EXPECT_EQ(std::stoi(match[2]), next[t]++);
    }
}

TEST_F(LogRotationTest, EighthCompressedFileEvictsTheOldestOfThisRun)
{
    // Left by an earlier run: outside the collector's count, never deleted.
    ::Test::WriteAll(m_logDir / "trace.log.12.gz", "earlier run");
    {
        LogManager manager("trace.log");
        const int written = WriteUntil(m_logDir / "trace.log.6.gz");
        EXPECT_THAT(FileNames(m_logDir), ElementsAre("trace.log", "trace.log.0.gz", "trace.log.1.gz",
                                                     "trace.log.12.gz", "trace.log.2.gz", "trace.log.3.gz",
                                                     "trace.log.4.gz", "trace.log.5.gz", "trace.log.6.gz"));
        const std::string oldest = Gunzip(m_logDir / "trace.log.0.gz");
        EXPECT_THAT(oldest, HasSubstr("]: record 0 x"));
        WriteUntil(m_logDir / "trace.log.7.gz", written);
    }
    EXPECT_THAT(FileNames(m_logDir), ElementsAre("trace.log", "trace.log.1.gz", "trace.log.12.gz",
                                                 "trace.log.2.gz", "trace.log.3.gz", "trace.log.4.gz",
                                                 "trace.log.5.gz", "trace.log.6.gz", "trace.log.7.gz"));
    EXPECT_TRUE(::Test::ReadAll(m_logDir / "trace.log.12.gz") == "earlier run");
}

TEST_F(LogRotationTest, RestartNumbersRotatedFilesFromZeroAgain)
{
    const std::string earlier = "earlier run";
    ::Test::WriteAll(m_logDir / "trace.log.0.gz", earlier);
    ::Test::WriteAll(m_logDir / "trace.log.1.gz", earlier);
    {
        LogManager manager("trace.log");
        WriteUntil([&] { return fs::file_size(m_logDir / "trace.log.0.gz") != earlier.size(); });
    }
    EXPECT_THAT(FileNames(m_logDir), ElementsAre("trace.log", "trace.log.0.gz", "trace.log.1.gz"));
    EXPECT_THAT(Gunzip(m_logDir / "trace.log.0.gz"), HasSubstr("]: record 0 x"));
    EXPECT_TRUE(::Test::ReadAll(m_logDir / "trace.log.1.gz") == earlier);
}

TEST_F(LogRotationTest, FailedCompressionKeepsTheRotatedFile)
{
    // A folder in the way of the compressed file makes compression fail.
    fs::create_directory(m_logDir / "trace.log.0.gz");
    ::Test::WriteAll(m_logDir / "trace.log.0.gz" / "keep", "");
    int records = 0;
    {
        LogManager manager("trace.log");
        records = WriteUntil(m_logDir / "trace.log.0");
    }
    EXPECT_THAT(FileNames(m_logDir), ElementsAre("trace.log", "trace.log.0", "trace.log.0.gz"));
    const auto lines = SystemLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith(std::to_string(LOG_ERR) + " Logging internal error: "));
    EXPECT_THAT(lines[0], HasSubstr("trace.log.0"));

    // Nothing lost: the kept file and the active one hold every record.
    const auto rotated = Messages(m_logDir / "trace.log.0");
    const auto active = Messages(m_logDir / "trace.log");
    EXPECT_EQ(static_cast<int>(rotated.size() + active.size()), records);
    ASSERT_FALSE(active.empty());
    EXPECT_THAT(active.front(), StartsWith("record " + std::to_string(rotated.size()) + " "));
}

TEST_F(LogRotationTest, ExistingContentCountsTowardsTheRotationSize)
{
    struct Case
    {
        const char* what;
        std::uintmax_t existing;
    };
    const Case cases[] = {{"just below the limit", LogManager::RotationSize - 100},
                          {"already past the limit", LogManager::RotationSize + 4096}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_logDir / "trace.log");
        fs::remove_all(m_logDir / "trace.log.0.gz");
        const std::string earlier(c.existing, 'e');
        ::Test::WriteAll(m_logDir / "trace.log", earlier);
        {
            LogManager manager("trace.log");
            // The first record lands in the file that is open; the next one
            // finds it full.
            OVIK_LOG(info) << "first of this run " << std::string(200, 'x');
            OVIK_LOG(info) << "second of this run";
        }
        EXPECT_THAT(FileNames(m_logDir), ElementsAre("trace.log", "trace.log.0.gz"));
        const std::string rotated = Gunzip(m_logDir / "trace.log.0.gz");
        EXPECT_TRUE(rotated.compare(0, earlier.size(), earlier) == 0);
        EXPECT_THAT(rotated.substr(earlier.size()), HasSubstr("]: first of this run x"));
        EXPECT_THAT(Messages(m_logDir / "trace.log"), ElementsAre("second of this run"));
    }
}
} // namespace
