#include "util/FinishedThreads.h"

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

bool StartJoinableThread(void* (*routine)(void*), void* argument)
{
    pthread_t thread;
    return pthread_create(&thread, nullptr, routine, argument) == 0;
}
} // namespace Util
