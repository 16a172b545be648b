#pragma once

// Threads that a shutdown waits for count themselves out when their body is
// done, but they have not ended then: their exit clean-up (thread-local
// destructors, the TLS library's per-thread state of an upload among them)
// runs after. Such threads are started joinable and list themselves here
// before they count themselves out; the waits (and the next start, so that
// they do not pile up) join the listed ones. Once a wait has seen the count at
// zero and joined them, nothing of those threads runs beside the process's own
// exit.
//
//   void* body(void*) { ...; finished.Add(pthread_self()); CountOut(); return nullptr; }
//   Util::StartJoinableThread(body, argument);
//   WaitForCountZero(); finished.JoinAll();

#include <mutex>
#include <pthread.h>
#include <vector>

namespace Util
{
class FinishedThreads
{
  public:
    // Called by the thread itself, before it counts itself out.
    void Add(pthread_t self);
    // Joins every thread listed so far; each is at most in its exit clean-up.
    void JoinAll();

  private:
    std::mutex m_mutex;
    std::vector<pthread_t> m_finished;
};

// Starts routine(argument) on a joinable thread; false when it could not
// start. Once routine returns, the thread gives back the stack pages it
// touched (ReleaseUnusedStack) before it ends.
bool StartJoinableThread(void* (*routine)(void*), void* argument);
} // namespace Util
