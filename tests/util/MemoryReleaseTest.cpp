#include "util/MemoryRelease.h"

#include "tests/support/Sandbox.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/vfs.h>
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
