#include "util/MemoryRelease.h"

#include "tests/support/Sandbox.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <string>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// The resident kilobytes of the mapping that starts at `address`.
long ResidentKb(const void* address)
{
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
    std::ifstream smaps("/proc/self/smaps");
    bool inMapping = false;
    for (std::string line; std::getline(smaps, line);)
    {
        if (line.rfind(start, 0) == 0)
            inMapping = true;
        else if (inMapping && line.rfind("Rss:", 0) == 0)
            return std::stol(line.substr(4));
    }
    return -1;
}

// The resident pages of [address, address + size). The kernel merges an
// anonymous mapping with a neighbour of the same protections into one entry of
// smaps, so that entry's figure can hold the neighbour's pages too.
std::size_t ResidentPages(void* address, std::size_t size)
{
    std::vector<unsigned char> pages((size + 4095) / 4096);
    if (mincore(address, size, pages.data()) != 0)
        return 0;
    std::size_t resident = 0;
    for (unsigned char page : pages)
        resident += page & 1;
    return resident;
}

bool KernelPagesOutOnRequest()
{
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return false;
    const bool pagesOut = madvise(page, 4096, 21 /* MADV_PAGEOUT */) == 0;
    munmap(page, 4096);
    return pagesOut;
}

struct Mapping
{
    void* address = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping()
    {
        if (address != MAP_FAILED)
            munmap(address, size);
    }
};
// The bounds of the calling thread's stack.
bool StackOfThisThread(std::uintptr_t& low, std::uintptr_t& high)
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return false;
    void* address = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &address, &size) == 0;
    pthread_attr_destroy(&attributes);
    low = reinterpret_cast<std::uintptr_t>(address);
    high = low + size;
    return known;
}

// Writes 512 KiB of the stack below the caller's frame, as a deep call of a
// burst does, and returns the lowest address written.
__attribute__((noinline)) std::uintptr_t TouchDeepStack()
{
    volatile char deep[512 * 1024];
    for (std::size_t i = 0; i < sizeof deep; i += 1024)
        deep[i] = static_cast<char>(i);
    return reinterpret_cast<std::uintptr_t>(&deep[0]);
}

struct StackRelease
{
    bool onStack = false;
    std::size_t residentBefore = 0;
    std::size_t residentAfter = 0;
    bool frameKept = false;
    bool touchedAgain = false;
};

// On the calling thread: a deep burst, then the release; the pages between
// the burst's lowest address and this frame, before and after.
StackRelease ReleaseAfterADeepBurst()
{
    StackRelease result;
    volatile char frame[8192];
    for (std::size_t i = 0; i < sizeof frame; ++i)
        frame[i] = static_cast<char>(i * 3 + 1);
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    const std::uintptr_t deepest = TouchDeepStack() & ~std::uintptr_t(4095);
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(&frame[0]) & ~std::uintptr_t(4095);
    // A sanitizer may keep the buffers off the thread's stack: nothing to see then.
    result.onStack =
        StackOfThisThread(low, high) && deepest >= low && here < high && deepest + (256 << 10) < here;
    if (!result.onStack)
        return result;
    // Up to 16 KiB below this frame: the release's own frame lies there.
    const std::size_t span = here - 16384 - deepest;
    result.residentBefore = ResidentPages(reinterpret_cast<void*>(deepest), span);
    Util::ReleaseUnusedStack();
    result.residentAfter = ResidentPages(reinterpret_cast<void*>(deepest), span);
    result.frameKept = true;
    for (std::size_t i = 0; i < sizeof frame; ++i)
        result.frameKept = result.frameKept && frame[i] == static_cast<char>(i * 3 + 1);
    result.touchedAgain = (TouchDeepStack() & ~std::uintptr_t(4095)) == deepest;
    return result;
}
} // namespace

// A thread's stack after a deep burst: the release takes the pages below the
// caller's frame, on a thread of its own and on the first thread (whose stack
// grows on demand), and what the caller holds stays as it was.
TEST(MemoryRelease, TheStackBelowTheCallersFrameLeavesTheResidentSet)
{
    StackRelease onThread;
    std::thread([&] { onThread = ReleaseAfterADeepBurst(); }).join();
    const StackRelease onFirst = ReleaseAfterADeepBurst();
    for (const auto& [name, release] :
         {std::pair{"a thread", onThread}, std::pair{"the first thread", onFirst}})
    {
        SCOPED_TRACE(name);
        if (!release.onStack)
            GTEST_SKIP() << "the buffers are not on the thread's stack (a sanitizer's)";
        EXPECT_GE(release.residentBefore, 100u);
        EXPECT_EQ(release.residentAfter, 0u);
        EXPECT_TRUE(release.frameKept);
        EXPECT_TRUE(release.touchedAgain);
    }
}

namespace
{
// The bytes of a connection's page cache.
int CacheBytes(sqlite3* connection)
{
    int used = 0;
    int highest = 0;
    sqlite3_db_status(connection, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
}

// A store of `rows` rows of 1 KiB, read through once.
sqlite3* ReadStore(const std::filesystem::path& file, int rows)
{
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        return connection;
    sqlite3_exec(connection, "CREATE TABLE t (v BLOB)", nullptr, nullptr, nullptr);
    const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(rows) + ") INSERT INTO t SELECT zeroblob(1024) FROM n";
    sqlite3_exec(connection, fill.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(connection, "SELECT sum(length(v)) FROM t", nullptr, nullptr, nullptr);
    return connection;
}
} // namespace

// The stores' page caches go with the release, each open connection's, once
// the process lists them: not one that is busy on another thread (passed over,
// not waited for), and a closed one is no longer touched.
TEST(MemoryRelease, TheOpenStoresGiveBackTheirPageCaches)
{
    Util::ListStoreConnections();
    const std::filesystem::path folder = ::Test::BinaryDir() / ("store-caches-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    sqlite3* first = ReadStore(folder / "first.db", 200);
    sqlite3* busy = ReadStore(folder / "busy.db", 200);
    sqlite3* closed = ReadStore(folder / "closed.db", 200);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(sqlite3_close(closed), SQLITE_OK);
    EXPECT_GE(CacheBytes(first), 100 << 10);
    EXPECT_GE(CacheBytes(busy), 100 << 10);

    // Another thread holds the busy connection, as a statement in progress does.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool done = false;
    std::thread holder(
        [&]
        {
            sqlite3_mutex_enter(sqlite3_db_mutex(busy));
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return done; });
            sqlite3_mutex_leave(sqlite3_db_mutex(busy));
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    Util::ReleaseFreeMemory();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_LT(CacheBytes(first), 16 << 10);
    EXPECT_GE(CacheBytes(busy), 100 << 10);

    Util::ReleaseFreeMemory();
    EXPECT_LT(CacheBytes(busy), 16 << 10);
    // What was given back reads the same.
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(first, "SELECT count(*), sum(length(v)) FROM t", -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 200);
    EXPECT_EQ(sqlite3_column_int(statement, 1), 200 * 1024);
    sqlite3_finalize(statement);
    sqlite3_close(first);
    sqlite3_close(busy);
    std::filesystem::remove_all(folder);
}

// A file mapped read-only and read through once, as code and tables run at
// start-up are: the release takes its pages out of the resident set, and they
// read the same when used again. Writable memory stays as it was.
TEST(MemoryRelease, FilePagesReadOnceLeaveTheResidentSet)
{
    // Pages of a memory file system have nowhere to go but swap: the file
    // lives in the build tree, on disk.
    const std::filesystem::path path = ::Test::BinaryDir() / ("memory-release-" + std::to_string(getpid()));
    struct statfs fileSystem;
    ASSERT_EQ(statfs(::Test::BinaryDir().c_str(), &fileSystem), 0);
    if (fileSystem.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "the build tree is on tmpfs";
    if (!KernelPagesOutOnRequest())
        GTEST_SKIP() << "this kernel cannot page out on request";
    constexpr std::size_t size = 4 << 20;
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7 + 1);
        // Written back before the test: the kernel does not page out pages
        // that are dirty or still being written, and a busy machine may not
        // have written them yet.
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        ASSERT_EQ(write(out, bytes.data(), size), static_cast<ssize_t>(size));
        ASSERT_EQ(fdatasync(out), 0);
        close(out);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::filesystem::remove(path);
    ASSERT_GE(fd, 0);
    Mapping file{mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0), size};
    close(fd);
    ASSERT_NE(file.address, MAP_FAILED);
    Mapping data{mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), 1 << 20};
    ASSERT_NE(data.address, MAP_FAILED);
    std::memset(data.address, 1, data.size);

    const auto* bytes = static_cast<const volatile unsigned char*>(file.address);
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; i += 4096)
        sum += bytes[i];
    ASSERT_GE(ResidentKb(file.address), 4000) << sum;

    EXPECT_GE(Util::ReleaseBurstMemory(), size);
    // A page that another processor still holds in its batch of new pages is
    // not yet on the kernel's lists and is skipped; a later release takes it.
    long resident = ResidentKb(file.address);
    for (int again = 0; again < 5 && resident >= 512; ++again)
    {
        usleep(100000);
        Util::ReleaseBurstMemory();
        resident = ResidentKb(file.address);
    }
    EXPECT_LT(resident, 512);
    EXPECT_EQ(ResidentPages(data.address, data.size), data.size / 4096);
    for (std::size_t i : {std::size_t(0), size / 2 + 3, size - 1})
        EXPECT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + 1)) << i;
}

// Code that other processes run too, as every library's is: the release takes
// the pages out of this process's resident set though they stay mapped
// elsewhere, and they read the same when used again. A read-only mapping
// holding copies of its own (a relocated one, made writable, written, made
// read-only again, as the loader does) keeps what was written.
TEST(MemoryRelease, SharedFilePagesLeaveTheResidentSetAndCopiesOfItsOwnStay)
{
    const std::filesystem::path path =
        ::Test::BinaryDir() / ("memory-release-shared-" + std::to_string(getpid()));
    constexpr std::size_t size = 1 << 20;
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 5 + 3);
        std::ofstream(path, std::ios::binary).write(bytes.data(), size);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::filesystem::remove(path);
    ASSERT_GE(fd, 0);
    Mapping code{mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0), size};
    Mapping relocated{mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0), size};
    close(fd);
    ASSERT_NE(code.address, MAP_FAILED);
    ASSERT_NE(relocated.address, MAP_FAILED);
    static_cast<unsigned char*>(relocated.address)[3 * 4096 + 5] = 0xa5;
    ASSERT_EQ(mprotect(relocated.address, size, PROT_READ), 0);

    const auto* bytes = static_cast<const volatile unsigned char*>(code.address);
    const auto readThrough = [&]
    {
        unsigned sum = 0;
        for (std::size_t i = 0; i < size; i += 4096)
            sum += bytes[i];
        return sum;
    };
    // Another process maps the same pages until told to end.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(toChild[1]);
        close(fromChild[0]);
        const unsigned sum = readThrough();
        char byte = static_cast<char>(sum);
        (void)!write(fromChild[1], &byte, 1);
        (void)!read(toChild[0], &byte, 1);
        _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    // The child ends as its pipe closes, however the test ends.
    struct Ended
    {
        pid_t child;
        int toChild;
        int fromChild;
        ~Ended()
        {
            close(toChild);
            close(fromChild);
            waitpid(child, nullptr, 0);
        }
    } ended{child, toChild[1], fromChild[0]};
    char byte = 0;
    ASSERT_EQ(read(fromChild[0], &byte, 1), 1);
    const unsigned sum = readThrough();
    ASSERT_GE(ResidentKb(code.address), 1000);

    Util::ReleaseBurstMemory();
    const long resident = ResidentKb(code.address);
    EXPECT_LT(resident, 64);
    EXPECT_EQ(readThrough(), sum);
    EXPECT_EQ(bytes[size / 2 + 1], static_cast<unsigned char>((size / 2 + 1) * 5 + 3));
    const auto* copy = static_cast<const volatile unsigned char*>(relocated.address);
    EXPECT_EQ(copy[3 * 4096 + 5], 0xa5);
    EXPECT_EQ(copy[3 * 4096 + 6], static_cast<unsigned char>((3 * 4096 + 6) * 5 + 3));
}
