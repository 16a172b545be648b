#pragma once

#include <boost/log/sinks/sink.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

// The one process-wide logger. Every record is opened on it with an explicit
// severity: OVIK_LOG(info) << "text";
BOOST_LOG_GLOBAL_LOGGER(vantrel_logger,
                        boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>)

// While one lives on a thread, that thread's records below warning are left
// out, whatever the core's filter: the command threads that a flood of one
// command in one answer starts write their warnings and errors only, and the
// dispatcher sums up the rest in one line. Nests; restores what was before.
class QuietRecords
{
  public:
    QuietRecords() : m_previous(t_quiet) { t_quiet = true; }
    ~QuietRecords() { t_quiet = m_previous; }
    QuietRecords(const QuietRecords&) = delete;
    QuietRecords& operator=(const QuietRecords&) = delete;

    static bool Drops(boost::log::trivial::severity_level level)
    {
        return t_quiet && level < boost::log::trivial::warning;
    }

  private:
    static inline thread_local bool t_quiet = false;
    bool m_previous;
};

// The outer loop runs its body once or not at all, and, unlike an if, leaves
// no else for the caller's own if to meet.
#define OVIK_LOG(level)                                                                                      \
    for (bool ovikLogOpen = !::QuietRecords::Drops(::boost::log::trivial::level); ovikLogOpen;               \
         ovikLogOpen = false)                                                                                \
    BOOST_LOG_SEV(vantrel_logger::get(), ::boost::log::trivial::level)

// The records of a thread that carries it (BOOST_LOG_SCOPED_THREAD_TAG(
// ServiceLogAttribute, true) for the scope of the record: the sinks choose a
// record when it is opened) also go to the service manager's log from warning
// on, as errors always do: what the administrator must act on though the
// agent goes on.
constexpr const char* ServiceLogAttribute = "ServiceLog";

// Sets the logging core up for the life of the process: the rotating and
// compressing trace log, the console sink for tagged records, errors on
// standard error (a service manager's log), the exception
// handler and the "info" threshold. It also owns the trace switch, which lets
// every severity through for at most a day.
class LogManager
{
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr const char* DefaultLogDirectory = "/var/log/ovik";
    static constexpr std::uintmax_t RotationSize = 5 * 1024 * 1024;
    static constexpr std::uintmax_t MaxStoredSize = 10 * 1024 * 1024;
    static constexpr std::uintmax_t MinFreeSpace = 100 * 1024 * 1024;
    static constexpr std::uintmax_t MaxStoredFiles = 7;
    static constexpr std::chrono::hours TracePeriod{24};

    // The daemon passes only the file name; tests also hand in a folder and a
    // clock for the trace switch.
    explicit LogManager(const std::string& fileName,
                        const std::filesystem::path& logDirectory = DefaultLogDirectory,
                        Clock clock = nullptr);
    // Takes both sinks off the core (closing the file without a final
    // rotation) and turns logging off, so nothing is written after this.
    ~LogManager();

    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    void EnableTraceLogs(bool enable);
    void CheckTraceLogsExpiry();
    bool TraceLogsEnabled();

    static void SetDefaultFilter();

    // Brings the logging core back to its untouched state: no sinks, no
    // filter, no common attributes, no exception handler, logging on.
    static void ResetCore();

    // Where internal logging errors go; the system log unless replaced.
    using SystemLogWriter = void (*)(int priority, const char* text);
    static void SetSystemLogWriter(SystemLogWriter writer);

  private:
    boost::shared_ptr<boost::log::sinks::sink> m_fileSink;
    boost::shared_ptr<boost::log::sinks::sink> m_consoleSink;
    boost::shared_ptr<boost::log::sinks::sink> m_errorSink;
    std::chrono::system_clock::time_point m_traceExpiry;
    bool m_traceEnabled = false;
    std::mutex m_traceMutex;
    Clock m_clock;
};

// Installed on the logging core: a failure inside logging becomes one line in
// the system log, and logging goes on with the next record.
void HandleLoggingException();
