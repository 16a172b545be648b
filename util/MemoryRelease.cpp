#include "util/MemoryRelease.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace Util
{
void ReleaseFreeMemory()
{
    malloc_trim(0);
}

std::size_t ReleaseBurstMemory()
{
    ReleaseFreeMemory();
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return 0;
    std::size_t released = 0;
    char line[4096 + 256];
    while (std::fgets(line, sizeof line, maps) != nullptr)
    {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        int pathAt = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, permissions, &pathAt) < 3 ||
            pathAt <= 0)
            continue;
        // Only read-only mappings of files: writable ones hold the program's
        // own data, which the kernel could only move to swap.
        if (line[pathAt] != '/' || std::strchr(permissions, 'w') != nullptr || end <= start)
            continue;
        if (madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) != 0)
            break; // a kernel without it refuses every range alike
        released += end - start;
    }
    std::fclose(maps);
    return released;
}

__attribute__((noinline)) void ReleaseUnusedStack()
{
    // The low end of this thread's stack, asked once per thread (for the
    // first thread the C library reads /proc/self/maps for it).
    thread_local std::uintptr_t low = 0;
    thread_local bool asked = false;
    if (!asked)
    {
        asked = true;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0)
        {
            void* address = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0)
                low = reinterpret_cast<std::uintptr_t>(address);
            pthread_attr_destroy(&attributes);
        }
    }
    if (low == 0)
        return;
    // This function's own frame (never inlined, so it is not a caller's) and
    // the call into the kernel below lie within a kilobyte under the frame
    // address; that stays. It is the thread's own stack even where a
    // sanitizer keeps locals elsewhere.
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t end = (frame - 1024) & ~(page - 1);
    // No more than a megabyte below the frame: the first thread's stack
    // grows on demand, and the kernel keeps that much below it free of other
    // mappings; where it is not mapped yet the call gives back what is
    // mapped and says ENOMEM.
    constexpr std::uintptr_t reach = 1 << 20;
    const std::uintptr_t start = frame - low > reach ? (frame - reach) & ~(page - 1) : low;
    if (end <= start)
        return;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}
} // namespace Util
