#pragma once

#include <boost/log/sinks/sink.hpp>
#include <boost/log/trivial.hpp>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Test
{
// One record seen by a LogCapture: its severity (empty when the record had
// none) and its message text.
struct LogLine
{
    std::optional<boost::log::trivial::severity_level> severity;
    std::string message;
};

// Collects every record that reaches the logging core while it is alive, from
// any thread. The core's own filter still applies (a record it drops is not
// seen). Captures may overlap; each sees the records of its own lifetime.
class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // The messages of one severity, in the order they were logged.
    std::vector<std::string> Messages(boost::log::trivial::severity_level severity) const;
    void Clear();

    struct Store
    {
        mutable std::mutex mutex;
        std::vector<LogLine> lines;
    };

  private:
    std::shared_ptr<Store> m_store;
    boost::shared_ptr<boost::log::sinks::sink> m_sink;
};
} // namespace Test
