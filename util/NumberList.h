#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace Util
{
// Calls visit with each decimal number of the file, in order: the kernel's
// lists of process numbers (a thread's children, a control group's members),
// separated by spaces or line ends. No lock, no allocation, so that the
// stop's hard end may call it: the text passes through a buffer on the
// stack, and a number may span two reads. False when the file cannot be
// opened.
template <typename Visit> bool ForEachNumberInFile(const char* path, Visit&& visit)
{
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    char text[4096];
    unsigned long long number = 0;
    bool inNumber = false;
    ssize_t count;
    while ((count = ::read(descriptor, text, sizeof text)) > 0)
        for (ssize_t at = 0; at < count; ++at)
        {
            if (text[at] >= '0' && text[at] <= '9')
            {
                number = number * 10 + static_cast<unsigned long long>(text[at] - '0');
                inNumber = true;
            }
            else if (inNumber)
            {
                visit(static_cast<pid_t>(number));
                number = 0;
                inNumber = false;
            }
        }
    if (inNumber)
        visit(static_cast<pid_t>(number));
    ::close(descriptor);
    return true;
}
} // namespace Util
