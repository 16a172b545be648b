// The agent daemon ovik.

#include "BuildIdentity.h"
#include "daemon/Daemon.h"
#include "util/MemoryRelease.h"

#include <malloc.h>
#include <sqlite3.h>

int main(int argc, char** argv)
{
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
