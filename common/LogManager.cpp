#include "common/LogManager.h"

#include "util/Archive.h"
#include "util/StringUtils.h"

#include <atomic>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <cstdlib>
#include <iostream>
#include <syslog.h>

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(vantrel_logger,
                                boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>)

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

namespace
{
void WriteToSystemLog(int priority, const char* text)
{
    syslog(priority, "%s", text);
}

std::atomic<LogManager::SystemLogWriter> systemLogWriter{&WriteToSystemLog};

void ReportInternalError(const std::string& text)
{
    systemLogWriter.load()(LOG_ERR, text.c_str());
}

// Gives every rotated trace file its number, compresses it and only then hands
// it to the standard collector, so the collector's limits count and evict only
// the ".gz" files of this run. The numbering is kept here because the sink's
// own counter starts at 1; rotated files are numbered from 0 at every start.
class LoggerFileCollectorProxy : public sinks::file::collector
{
  public:
    explicit LoggerFileCollectorProxy(boost::shared_ptr<sinks::file::collector> collector)
        : m_collector(std::move(collector))
    {
    }

    // Called by the sink with the closed active file.
    void store_file(const boost::filesystem::path& path) override
    {
        const boost::filesystem::path numbered = path.string() + "." + std::to_string(m_counter++);
        boost::system::error_code error;
        boost::filesystem::rename(path, numbered, error);
        if (error)
        {
            // The sink opens the same file again and appends to it.
            ReportInternalError("Logging internal error: failed to rotate " + path.string() + ": " +
                                error.message());
            return;
        }

        const boost::filesystem::path archive = numbered.string() + ".gz";
        try
        {
            Util::CreateArchive(Util::ArchiveFormat::Gzip, numbered.string(), archive.string());
        }
        catch (const std::exception& e)
        {
            // The rotated file stays as it is, uncompressed and outside the
            // collector's count: losing log lines is worse than using disk.
            if (boost::filesystem::is_regular_file(archive, error))
                boost::filesystem::remove(archive, error);
            ReportInternalError("Logging internal error: failed to compress " + numbered.string() + ": " +
                                e.what());
            return;
        }
        try
        {
            m_collector->store_file(archive);
        }
        catch (const std::exception& e)
        {
            // Both copies stay; the next rotation goes on as usual.
            ReportInternalError("Logging internal error: failed to store " + archive.string() + ": " +
                                e.what());
            return;
        }
        boost::filesystem::remove(numbered, error);
    }

    uintmax_t scan_for_files(sinks::file::scan_method method, const boost::filesystem::path& pattern,
                             unsigned int* counter) override
    {
        return m_collector->scan_for_files(method, pattern, counter);
    }

  private:
    boost::shared_ptr<sinks::file::collector> m_collector;
    unsigned int m_counter = 0; // the sink calls store_file under its own lock
};

boost::shared_ptr<sinks::sink> MakeFileSink(const std::filesystem::path& logDirectory,
                                            const std::string& fileName, const logging::formatter& formatter)
{
    const boost::filesystem::path directory(logDirectory.string());
    auto backend = boost::make_shared<sinks::text_file_backend>(
        logging::keywords::file_name = directory / fileName,
        logging::keywords::open_mode = std::ios_base::out | std::ios_base::app,
        logging::keywords::rotation_size = LogManager::RotationSize,
        logging::keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        logging::keywords::auto_flush = true, logging::keywords::enable_final_rotation = false,
        logging::keywords::auto_newline_mode = sinks::insert_if_missing);
    // The sink counts only what it wrote itself; an appended file's earlier
    // content must count too, or trace.log grows past the limit with every
    // restart. The size is known once, when the file is opened.
    sinks::text_file_backend* const rawBackend = backend.get();
    const boost::filesystem::path activeFile = directory / fileName;
    backend->set_open_handler(
        [rawBackend, activeFile](sinks::text_file_backend::stream_type&)
        {
            boost::system::error_code error;
            const uintmax_t existing = boost::filesystem::file_size(activeFile, error);
            if (error || existing == 0)
                rawBackend->set_rotation_size(LogManager::RotationSize);
            else
                rawBackend->set_rotation_size(
                    existing < LogManager::RotationSize ? LogManager::RotationSize - existing : 1);
        });
    backend->set_file_collector(boost::make_shared<LoggerFileCollectorProxy>(sinks::file::make_collector(
        logging::keywords::target = directory, logging::keywords::max_size = LogManager::MaxStoredSize,
        logging::keywords::min_free_space = LogManager::MinFreeSpace,
        logging::keywords::max_files = LogManager::MaxStoredFiles)));

    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
    sink->set_formatter(formatter);
    return sink;
}

const char* const commonAttributes[] = {"LineID", "TimeStamp", "ProcessID", "ThreadID"};
} // namespace

void HandleLoggingException()
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        ReportInternalError(std::string("Logging internal error: ") + e.what());
    }
    catch (...)
    {
        ReportInternalError("Logging internal unknown error");
    }
}

LogManager::LogManager(const std::string& fileName, const std::filesystem::path& logDirectory, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now))
{
    const auto core = logging::core::get();
    core->set_logging_enabled(true);
    logging::add_common_attributes();

    const logging::formatter formatter = expr::format("%1% [%2%]: %3%") %
                                         expr::attr<boost::posix_time::ptime>("TimeStamp") %
                                         logging::trivial::severity % expr::smessage;

    auto consoleBackend = boost::make_shared<sinks::text_ostream_backend>();
    consoleBackend->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));
    consoleBackend->auto_flush(true);
    auto consoleSink =
        boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(consoleBackend);
    consoleSink->set_formatter(formatter);
    consoleSink->set_filter(expr::has_attr("ConsoleLog") && !expr::has_attr("ConsoleLogDisable"));
    core->add_sink(consoleSink);
    m_consoleSink = consoleSink;

    // Errors also go to standard error, where a service manager keeps them in
    // its own log: an agent that cannot start says why there too, not only in
    // a file the administrator may not know of. In the journal's stream a
    // "<N>" prefix gives each line its priority.
    const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    auto errorBackend = boost::make_shared<sinks::text_ostream_backend>();
    errorBackend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    errorBackend->auto_flush(true);
    auto errorSink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(errorBackend);
    errorSink->set_formatter(
        [journal](const logging::record_view& record, logging::formatting_ostream& stream)
        {
            const auto level = logging::extract<logging::trivial::severity_level>("Severity", record);
            const bool fatal = level && *level >= logging::trivial::fatal;
            const bool warning = level && *level < logging::trivial::error;
            if (journal)
                stream << (fatal ? "<2>" : warning ? "<4>" : "<3>");
            else
                stream << (fatal ? "fatal: " : warning ? "warning: " : "error: ");
            stream << record[expr::smessage];
        });
    errorSink->set_filter(
        logging::trivial::severity >= logging::trivial::error ||
        (expr::has_attr(ServiceLogAttribute) && logging::trivial::severity >= logging::trivial::warning));
    core->add_sink(errorSink);
    m_errorSink = errorSink;

    // Without its file the daemon still runs; the reason goes to the system log.
    try
    {
        m_fileSink = MakeFileSink(logDirectory, fileName, formatter);
        core->add_sink(m_fileSink);
    }
    catch (const std::exception& e)
    {
        ReportInternalError(std::string("Logging internal error: ") + e.what());
    }

    core->set_exception_handler(&HandleLoggingException);
    EnableTraceLogs(false);
}

LogManager::~LogManager()
{
    const auto core = logging::core::get();
    core->set_logging_enabled(false);
    core->remove_sink(m_fileSink);
    core->remove_sink(m_consoleSink);
    core->remove_sink(m_errorSink);
}

void LogManager::EnableTraceLogs(bool enable)
{
    std::lock_guard<std::mutex> lock(m_traceMutex);
    if (!enable)
    {
        m_traceEnabled = false;
        SetDefaultFilter();
        return;
    }
    if (!m_traceEnabled)
    {
        m_traceEnabled = true;
        m_traceExpiry = m_clock() + TracePeriod;
        OVIK_LOG(info) << "Trace logs temporarily enabled until "
                       << Util::FormatTime(m_traceExpiry, "%Y-%m-%d %H:%M:%S");
    }
    logging::core::get()->reset_filter();
}

void LogManager::CheckTraceLogsExpiry()
{
    std::lock_guard<std::mutex> lock(m_traceMutex);
    if (!m_traceEnabled || !(m_traceExpiry < m_clock()))
        return;
    m_traceEnabled = false;
    SetDefaultFilter();
    OVIK_LOG(info) << "Trace logs disabled (expired at "
                   << Util::FormatTime(m_traceExpiry, "%Y-%m-%d %H:%M:%S") << ")";
}

bool LogManager::TraceLogsEnabled()
{
    std::lock_guard<std::mutex> lock(m_traceMutex);
    return m_traceEnabled;
}

void LogManager::SetDefaultFilter()
{
    logging::core::get()->set_filter(expr::has_attr(logging::trivial::severity) &&
                                     logging::trivial::severity >= logging::trivial::info);
}

void LogManager::ResetCore()
{
    const auto core = logging::core::get();
    core->remove_all_sinks();
    core->reset_filter();
    core->set_exception_handler(logging::core::exception_handler_type());
    auto attributes = core->get_global_attributes();
    for (const char* name : commonAttributes)
        attributes.erase(name);
    core->set_global_attributes(attributes);
    core->set_logging_enabled(true);
}

void LogManager::SetSystemLogWriter(SystemLogWriter writer)
{
    systemLogWriter.store(writer != nullptr ? writer : &WriteToSystemLog);
}
