#include "util/FinishedThreads.h"

#include "util/MemoryRelease.h"

#include <new>

namespace Util
{
void FinishedThreads::Add(pthread_t self)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished.push_back(self);
}

void FinishedThreads::JoinAll()
{
    std::vector<pthread_t> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        finished.swap(m_finished);
    }
    for (pthread_t thread : finished)
        pthread_join(thread, nullptr);
}

namespace
{
struct ThreadStart
{
    void* (*routine)(void*);
    void* argument;
};

void* RunThenReleaseStack(void* start)
{
    const ThreadStart what = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    void* const result = what.routine(what.argument);
    // The C library keeps an ended thread's stack for the next thread with
    // the pages its body touched; these threads come and go (commands,
    // watchers), and the agent idles between them.
    ReleaseUnusedStack();
    return result;
}
} // namespace

bool StartJoinableThread(void* (*routine)(void*), void* argument)
{
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr)
        return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunThenReleaseStack, start) == 0)
        return true;
    delete start;
    return false;
}
} // namespace Util
