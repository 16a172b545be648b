#include "util/MemoryRelease.h"

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>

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
} // namespace Util
