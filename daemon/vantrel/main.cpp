// The agent daemon ovik.

#include "BuildIdentity.h"
#include "daemon/Daemon.h"
#include "util/MemoryRelease.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

namespace
{
constexpr const char* TunablesVariable = "GLIBC_TUNABLES";
constexpr const char* NoThreadCaches = "glibc.malloc.tcache_count=0";

// The C library keeps up to seven freed blocks of each size for each thread
// that freed them, for that thread alone: an idle agent's threads held 160
// KiB so, resident and out of malloc_trim's reach (the main thread 100 KiB),
// a fifth of its heap. It takes that setting only from the environment as
// the program starts, so the agent starts itself once more with it, before
// anything else runs; the variable is then taken out again, and the agent's
// children start without it. Tunables an administrator set are left as they
// are, and so is a run under valgrind, whose guest the program is.
void StartWithoutThreadCaches(char** argv)
{
    if (const char* const set = std::getenv(TunablesVariable); set != nullptr)
    {
        if (std::strcmp(set, NoThreadCaches) == 0)
            unsetenv(TunablesVariable);
        return;
    }
    if (const char* const preload = std::getenv("LD_PRELOAD");
        preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
        return;
    // By its own path, not /proc/self/exe: the process keeps its name.
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    self[length] = '\0';
    if (setenv(TunablesVariable, NoThreadCaches, 1) != 0)
        return;
    execv(self, argv);
    unsetenv(TunablesVariable); // it could not start again (its file replaced): on as it is
}
} // namespace

int main(int argc, char** argv)
{
    StartWithoutThreadCaches(argv);
    // The agent runs for months with a handful of mostly idle threads. One
    // malloc arena per thread (glibc's default) keeps freed memory of each
    // thread apart, and the dynamic mmap threshold moves large blocks (a SOAP
    // context is about 160 KiB) into the heap for good after the first one is
    // freed; both let the resident size creep up over hours. One arena and a
    // fixed threshold give large blocks back to the system as soon as they are
    // freed: a second arena held 300 KiB at idle, half of it free in small
    // pieces between the blocks its threads still used, and the threads
    // seldom allocate at the same moment.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // SQLite gives each connection 20 pages of cache up front (about 87 KiB,
    // all touched); the agent's stores are small and mostly idle, so pages
    // are taken one at a time as they are read. Before any store is opened:
    // the setting is refused once SQLite is initialised.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    // And the pages they read are given back after each burst.
    Util::ListStoreConnections();
    return RunDaemon(argc, argv, OVIK_BUILD_IDENTITY);
}
