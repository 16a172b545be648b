#include "tests/support/LogCapture.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

namespace logging = boost::log;

namespace Test
{
namespace
{
class CaptureBackend : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding>
{
  public:
    explicit CaptureBackend(std::shared_ptr<LogCapture::Store> store) : m_store(std::move(store)) {}

    void consume(const logging::record_view& record)
    {
        LogLine line;
        if (auto severity = logging::extract<logging::trivial::severity_level>("Severity", record))
            line.severity = *severity;
        if (auto message = record[logging::expressions::smessage])
            line.message = *message;
        std::lock_guard<std::mutex> lock(m_store->mutex);
        m_store->lines.push_back(std::move(line));
    }

  private:
    std::shared_ptr<LogCapture::Store> m_store;
};
} // namespace

LogCapture::LogCapture() : m_store(std::make_shared<Store>())
{
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<CaptureBackend>>(
        boost::make_shared<CaptureBackend>(m_store));
    m_sink = sink;
    logging::core::get()->add_sink(m_sink);
}

LogCapture::~LogCapture()
{
    logging::core::get()->remove_sink(m_sink);
}

std::vector<LogLine> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_store->mutex);
    return m_store->lines;
}

std::vector<std::string> LogCapture::Messages(logging::trivial::severity_level severity) const
{
    std::vector<std::string> messages;
    std::lock_guard<std::mutex> lock(m_store->mutex);
    for (const auto& line : m_store->lines)
        if (line.severity == severity)
            messages.push_back(line.message);
    return messages;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_store->mutex);
    m_store->lines.clear();
}
} // namespace Test
