// The agent daemon ovik.

#include "BuildIdentity.h"
#include "daemon/Daemon.h"
#include "util/MemoryRelease.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sqlite3.h>

namespace
{
// The C library keeps up to seven freed blocks of each size for each thread
// that freed them, for that thread alone: an idle agent's threads held 160
// KiB so, resident and out of malloc_trim's reach (the main thread 100 KiB),
// a fifth of its heap. It takes that setting only from the environment as
// the program starts, so the service's unit sets it (ovik.service); the
// agent's children start without it, with the environment they would have
// had. Tunables an administrator set otherwise are left as they are.
void ForgetOwnTunables()
{
    constexpr const char* Variable = "GLIBC_TUNABLES";
    if (const char* const set = std::getenv(Variable);
        set != nullptr && std::strcmp(set, "glibc.malloc.tcache_count=0") == 0)
        unsetenv(Variable);
}
} // namespace

int main(int argc, char** argv)
{
    ForgetOwnTunables();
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
