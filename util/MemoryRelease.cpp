#include "util/MemoryRelease.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace
{
struct StoreConnections
{
    std::mutex mutex;
    std::vector<sqlite3*> open;
};

StoreConnections& Connections()
{
    static StoreConnections* connections = new StoreConnections; // used until the last close
    return *connections;
}

// SQLite destroys a function's data when its connection closes: the
// connection leaves the list then. Called with the connection's own mutex
// held.
void ConnectionClosed(void* connection)
{
    StoreConnections& connections = Connections();
    const std::lock_guard<std::mutex> lock(connections.mutex);
    connections.open.erase(std::remove(connections.open.begin(), connections.open.end(), connection),
                           connections.open.end());
}

void NoValue(sqlite3_context* context, int, sqlite3_value**)
{
    sqlite3_result_null(context);
}

// Run by SQLite for each connection it opens.
int ConnectionOpened(sqlite3* connection, const char**, const sqlite3_api_routines*)
{
    StoreConnections& connections = Connections();
    {
        const std::lock_guard<std::mutex> lock(connections.mutex);
        connections.open.push_back(connection);
    }
    // Only for its destructor (run at once, unlisting it, should the call
    // fail); a query that calls it gets NULL.
    sqlite3_create_function_v2(connection, "ovik_listed_connection", 0, SQLITE_UTF8, connection, NoValue,
                               nullptr, nullptr, ConnectionClosed);
    return SQLITE_OK;
}

void ReleaseStoreCaches()
{
    StoreConnections& connections = Connections();
    const std::lock_guard<std::mutex> lock(connections.mutex);
    for (sqlite3* connection : connections.open)
    {
        // A connection busy on another thread (a statement, its busy wait,
        // its close) is passed over: its pages go at the next release. One
        // opened without its own mutex may be in use unseen: never touched.
        sqlite3_mutex* const held = sqlite3_db_mutex(connection);
        if (held == nullptr || sqlite3_mutex_try(held) != SQLITE_OK)
            continue;
        sqlite3_db_release_memory(connection);
        sqlite3_mutex_leave(held);
    }
}
} // namespace

namespace Util
{
void ReleaseFreeMemory()
{
    ReleaseStoreCaches();
    malloc_trim(0);
}

void ListStoreConnections()
{
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(ConnectionOpened));
}

std::size_t ReleaseBurstMemory()
{
    ReleaseFreeMemory();
    // Read-only mappings of files, with whether they hold pages of their own
    // (Anonymous): a copy the loader relocated (RELRO) or a debugger's
    // breakpoint in code, which the file does not have.
    struct Range
    {
        unsigned long start;
        unsigned long end;
        bool ownPages;
    };
    std::vector<Range> ranges;
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (smaps == nullptr)
        return 0;
    char line[4096 + 256];
    bool candidate = false;
    while (std::fgets(line, sizeof line, smaps) != nullptr)
    {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        int pathAt = 0;
        unsigned long anonymous = 0;
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, permissions, &pathAt) >= 3 &&
            pathAt > 0)
        {
            // Only read-only mappings of files: writable ones hold the
            // program's own data.
            candidate = line[pathAt] == '/' && std::strchr(permissions, 'w') == nullptr && end > start;
            if (candidate)
                ranges.push_back({start, end, true});
        }
        else if (candidate && std::sscanf(line, "Anonymous: %lu kB", &anonymous) == 1)
        {
            ranges.back().ownPages = anonymous != 0;
            candidate = false;
        }
    }
    std::fclose(smaps);
    std::size_t released = 0;
    bool pageOut = true;
    for (const Range& range : ranges)
    {
        void* const address = reinterpret_cast<void*>(range.start);
        const std::size_t size = range.end - range.start;
        // The file's pages alone: out of this process's page tables, shared
        // or not, to come back from the page cache at their next use; the
        // kernel would page out only the pages no other process maps, and
        // every process that maps a library shares its code. Pages of the
        // mapping's own would be lost that way: the kernel may only page
        // those out (to swap, where there is one).
        if (!range.ownPages && madvise(address, size, MADV_DONTNEED) == 0)
            released += size;
        else if (pageOut && madvise(address, size, MADV_PAGEOUT) == 0)
            released += size;
        else
            pageOut = false; // a kernel without it refuses every range alike
    }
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
