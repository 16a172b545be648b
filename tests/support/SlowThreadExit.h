#pragma once

// Stands for a thread's exit clean-up (the TLS library's per-thread state, for
// one): a thread-local object whose destructor runs after the thread's body,
// when the thread ends, and takes its time. A test marks a thread with
//
//   static thread_local ::Test::SlowThreadExit mark;
//
// (or lets MarkThreadsThatLog do it) and, once a wait for the thread has
// returned, checks that the clean-up of every marked thread has run.

#include <atomic>
#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

namespace Test
{
struct SlowThreadExit
{
    SlowThreadExit();
    ~SlowThreadExit();

    // Threads marked, and those whose clean-up has run to its end.
    static std::atomic<int>& Marked();
    static std::atomic<int>& Done();
    static void Reset();
};

// While it lives, marks each thread that logs a message beginning with prefix:
// for threads whose body the test cannot reach.
class MarkThreadsThatLog
{
  public:
    explicit MarkThreadsThatLog(std::string prefix);
    ~MarkThreadsThatLog();
    MarkThreadsThatLog(const MarkThreadsThatLog&) = delete;
    MarkThreadsThatLog& operator=(const MarkThreadsThatLog&) = delete;

  private:
    boost::shared_ptr<boost::log::sinks::sink> m_sink;
};
} // namespace Test
