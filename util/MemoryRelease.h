#pragma once

#include <cstddef>

namespace Util
{
// Gives back the allocator's free memory, what a burst of allocations left
// idle in its arenas, and the page caches of the open SQLite stores (listed
// once ListStoreConnections ran): a store's pages, read again from the
// file when next used, stay cached in the process up to 2 MiB a store
// otherwise, though an idle agent does not touch its stores.
void ReleaseFreeMemory();
// From here on every SQLite connection the process opens is listed while it
// is open, for ReleaseFreeMemory. Called once, before any store opens.
void ListStoreConnections();
// Gives back what a burst of work (the start-up, a full registration) left
// resident: the allocator's free memory, and the pages of the program's and
// its libraries' files that the burst touched (code and tables run once),
// those other processes map too included. Those pages stay in the page cache;
// the few the idle cycle uses come back at their next use. A read-only
// mapping with copies of its own (relocated) is only paged out, where the
// kernel can. Returns the bytes of file mappings handed back to the kernel.
std::size_t ReleaseBurstMemory();
// Gives back the pages of the calling thread's stack below its current frame:
// what the deepest call of a burst touched stays resident for the thread's
// life otherwise, though an idle thread waits a few hundred bytes deep. A
// thread calls it as it goes back to waiting; the pages come back zeroed at
// their next use.
void ReleaseUnusedStack();
} // namespace Util
