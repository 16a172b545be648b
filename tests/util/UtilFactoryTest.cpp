#include "util/UtilFactory.h"

#include "tests/support/Sandbox.h"
#include "util/IFileDownloader.h"
#include "util/IFileSystem.h"
#include "util/IPackageManager.h"
#include "util/IProcessFactory.h"
#include "util/ISystemApiWrapper.h"
#include "util/ITimer.h"
#include "util/ScopeGuard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
// The daemon's way of holding the factory: a constant object set up before main.
const Util::UtilFactory g_factory;
} // namespace

TEST(UtilFactoryTest, EveryCreateGivesANewIndependentObject)
{
    auto files = g_factory.CreateFileSystem();
    auto otherFiles = g_factory.CreateFileSystem();
    ASSERT_NE(files, nullptr);
    ASSERT_NE(otherFiles, nullptr);
    EXPECT_NE(files.get(), otherFiles.get());
    files.reset();
    ::Test::TempDir dir;
    EXPECT_TRUE(otherFiles->Exists(dir.Path()));

    auto processes = g_factory.CreateProcessFactory();
    auto otherProcesses = g_factory.CreateProcessFactory();
    ASSERT_NE(processes, nullptr);
    ASSERT_NE(otherProcesses, nullptr);
    EXPECT_NE(processes.get(), otherProcesses.get());
    processes.reset();
    auto run = otherProcesses->CreateShellProcess("echo still here");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->GetOutput(), "still here\n");

    // A new timer is idle; two timers run on their own.
    auto timer = g_factory.CreateTimer();
    auto otherTimer = g_factory.CreateTimer();
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(otherTimer, nullptr);
    std::atomic<int> calls{0};
    otherTimer->FireRepeatedly(5ms, [&] { ++calls; });
    timer.reset();
    for (int i = 0; i < 1000 && calls < 3; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(calls.load(), 3);
    otherTimer->Stop();

    EXPECT_NE(g_factory.CreateFileDownloader(), nullptr);
    EXPECT_NE(g_factory.CreateSystemApiWrapper(), nullptr);

    // Built through the factory, the package manager finds this machine's tool.
    auto packages = g_factory.CreatePackageManager();
    ASSERT_NE(packages, nullptr);
    EXPECT_TRUE(packages->IsRebootRequired().has_value());
}

TEST(SystemApiWrapperTest, CallsPassThroughWithTheirErrors)
{
    const auto api = g_factory.CreateSystemApiWrapper();
    ASSERT_NE(api, nullptr);

    errno = 0;
    EXPECT_EQ(api->Sysctl(nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(api->ReservedMountCall(), -1);
    EXPECT_EQ(api->ReservedSysctlCall(), -1);

    EXPECT_EQ(api->Kill(getpid(), 0), 0);
    errno = 0;
    EXPECT_EQ(api->Kill(-2147483647, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    errno = 0;
    EXPECT_EQ(api->Close(-1), -1);
    EXPECT_EQ(errno, EBADF);

    struct statvfs root = {};
    EXPECT_EQ(api->StatVfs("/", &root), 0);
    EXPECT_GT(root.f_blocks, 0u);
    EXPECT_EQ(api->StatVfs("/nonexistent/path", &root), -1);

    FILE* mounts = api->SetMntEnt("/proc/self/mounts", "r");
    ASSERT_NE(mounts, nullptr);
    struct mntent entry = {};
    char buffer[4096];
    bool sawRoot = false;
    while (api->GetMntEntR(mounts, &entry, buffer, sizeof buffer) != nullptr)
        sawRoot = sawRoot || std::strcmp(entry.mnt_dir, "/") == 0;
    EXPECT_EQ(api->EndMntEnt(mounts), 1);
    EXPECT_TRUE(sawRoot);

    const int socket = api->Socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(socket, 0);
    struct ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    EXPECT_EQ(api->Ioctl(socket, SIOCGIFFLAGS, &request), 0);
    EXPECT_NE(request.ifr_flags & IFF_LOOPBACK, 0);
    EXPECT_EQ(api->Close(socket), 0);

    api->SetUtxEnt();
    for (int i = 0; i < 1000 && api->GetUtxEnt() != nullptr; ++i)
    {
    }
    api->EndUtxEnt();
}

TEST(SystemApiWrapperTest, InterfaceListIsNullWhenTheCallFails)
{
    const auto api = g_factory.CreateSystemApiWrapper();
    ASSERT_NE(api, nullptr);

    struct ifaddrs* list = api->GetIfAddrs();
    ASSERT_NE(list, nullptr);
    bool sawLoopback = false;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next)
        sawLoopback = sawLoopback || std::strcmp(entry->ifa_name, "lo") == 0;
    api->FreeIfAddrs(list);
    EXPECT_TRUE(sawLoopback);

    // With no descriptor left, the call cannot open its netlink socket.
    struct rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    struct rlimit none = limit;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    struct ifaddrs* failed = api->GetIfAddrs();
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(failed, nullptr);
}
