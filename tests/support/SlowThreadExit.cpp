#include "tests/support/SlowThreadExit.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>
#include <utility>

namespace Test
{
SlowThreadExit::SlowThreadExit()
{
    ++Marked();
}

SlowThreadExit::~SlowThreadExit()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++Done();
}

std::atomic<int>& SlowThreadExit::Marked()
{
    static std::atomic<int> marked{0};
    return marked;
}

std::atomic<int>& SlowThreadExit::Done()
{
    static std::atomic<int> done{0};
    return done;
}

void SlowThreadExit::Reset()
{
    Marked() = 0;
    Done() = 0;
}

namespace
{
class Marker : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding>
{
  public:
    explicit Marker(std::string prefix) : m_prefix(std::move(prefix)) {}

    void consume(const boost::log::record_view& record)
    {
        const auto message = record[boost::log::expressions::smessage];
        if (!message || message->rfind(m_prefix, 0) != 0)
            return;
        // Made once per thread, the first time the thread gets here.
        static thread_local SlowThreadExit mark;
    }

  private:
    std::string m_prefix;
};
} // namespace

MarkThreadsThatLog::MarkThreadsThatLog(std::string prefix)
    : m_sink(boost::make_shared<boost::log::sinks::synchronous_sink<Marker>>(
          boost::make_shared<Marker>(std::move(prefix))))
{
    boost::log::core::get()->add_sink(m_sink);
}

MarkThreadsThatLog::~MarkThreadsThatLog()
{
    boost::log::core::get()->remove_sink(m_sink);
}
} // namespace Test
