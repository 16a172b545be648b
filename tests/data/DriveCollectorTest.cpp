#include "data/DriveCollector.h"

#include "common/LogManager.h"
#include "data/DataFactory.h"
#include "tests/support/FakeSystemApiWrapper.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyTmpfs.h"
#include "util/UtilFactory.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct Fixture
{
    Fixture()
    {
        factory.makeSystemApiWrapper = [api = api] { return api->Share(); };
    }

    Data::DriveCollector Make(std::chrono::seconds period = std::chrono::seconds(10))
    {
        return Data::DriveCollector(factory, period);
    }

    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    std::shared_ptr<::Test::FakeSystemApiWrapper> api = std::make_shared<::Test::FakeSystemApiWrapper>();
    ::Test::FakeUtilFactory factory{system};
};

std::vector<std::string> Devices(const std::vector<Types::DiskActivity>& activity)
{
    std::vector<std::string> devices;
    for (const auto& entry : activity)
        devices.push_back(entry.device);
    return devices;
}

TEST(DriveCollector, DiskActivityFromTwoSamples)
{
    Fixture f;
    f.system->AddFile("/proc/diskstats", ::Test::ReadFixture("data/diskstats_1.txt"));
    // The kernel's sector counts are in 512-byte units whatever the device's
    // own sector size: these files must not scale the rates.
    f.system->AddFile("/sys/block/sdb/queue/hw_sector_size", "4096\n");
    f.system->AddFile("/sys/block/nvme0n1/queue/hw_sector_size", "4096\n");
    auto collector = f.Make();

    ASSERT_THAT(f.system->Timers(), SizeIs(1));
    EXPECT_EQ(f.system->Timers()[0].delay, std::chrono::milliseconds(10000));
    EXPECT_TRUE(f.system->Timers()[0].repeating);
    EXPECT_FALSE(collector.GetDiskActivity().has_value());

    f.system->AddFile("/proc/diskstats", ::Test::ReadFixture("data/diskstats_2.txt"));
    f.system->FireTimers();
    auto activity = collector.GetDiskActivity();

    // gone vanished, sdd is new, cut and bad are not device lines.
    ASSERT_TRUE(activity.has_value());
    ASSERT_THAT(Devices(*activity), ElementsAre("dm-0", "loop0", "nvme0n1", "sda", "sda1", "sdb", "sdc"));
    struct Expected
    {
        std::uint64_t reads, writes, bytesRead, bytesWritten;
    };
    const std::vector<Expected> expected = {
        {0, 0, 0, 0},
        {0, 0, 0, 0},
        {10, 1, 104857, 5120},     // 4096-byte device, still 512-byte units
        {150, 10, 1048576, 52428}, // 1500 reads, 20480 sectors of 512 bytes over 10 s
        {0, 0, 409, 0},            // fractions truncate
        {100, 5, 1048576, 26214},  // 4096-byte device: 20480 and 512 units of 512 bytes
        {0, 0, 0, 0},              // every counter went back: re-attached
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const auto& got = (*activity)[i];
        EXPECT_EQ(got.readsPerSecond, expected[i].reads) << got.device;
        EXPECT_EQ(got.writesPerSecond, expected[i].writes) << got.device;
        EXPECT_EQ(got.bytesReadPerSecond, expected[i].bytesRead) << got.device;
        EXPECT_EQ(got.bytesWrittenPerSecond, expected[i].bytesWritten) << got.device;
    }

    collector.Stop();
    EXPECT_FALSE(f.system->Timers()[0].armed);
    EXPECT_TRUE(collector.GetDiskActivity().has_value()) << "the last rates stay readable";
}

TEST(DriveCollector, CounterGoingBackGivesZeroNotAHugeRate)
{
    // One counter falling is enough: the device was re-attached, so the other
    // differences mean nothing either.
    const std::vector<std::string> secondSamples = {
        "8 0 sda 10 0 100000 0 500000 0 900000 0 0 0 0\n", // reads fell
        "8 0 sda 99999 0 10 0 500000 0 900000 0 0 0 0\n",  // sectors read fell
        "8 0 sda 99999 0 100000 0 10 0 900000 0 0 0 0\n",  // writes fell
        "8 0 sda 99999 0 100000 0 500000 0 10 0 0 0 0\n",  // sectors written fell
    };
    for (const auto& second : secondSamples)
    {
        Fixture f;
        f.system->AddFile("/proc/diskstats", "8 0 sda 50000 0 50000 0 400000 0 400000 0 0 0 0\n");
        auto collector = f.Make(std::chrono::seconds(1));
        f.system->AddFile("/proc/diskstats", second);
        f.system->FireTimers();

        auto activity = collector.GetDiskActivity();
        ASSERT_TRUE(activity.has_value());
        ASSERT_THAT(*activity, SizeIs(1));
        EXPECT_EQ((*activity)[0].readsPerSecond, 0u) << second;
        EXPECT_EQ((*activity)[0].writesPerSecond, 0u) << second;
        EXPECT_EQ((*activity)[0].bytesReadPerSecond, 0u) << second;
        EXPECT_EQ((*activity)[0].bytesWrittenPerSecond, 0u) << second;
    }
}

TEST(DriveCollector, BadDiskStatsGiveNoRatesUntilTwoGoodSamples)
{
    Fixture f;
    f.system->AddFile("/proc/diskstats", ::Test::ReadFixture("data/diskstats_1.txt"));
    auto collector = f.Make();
    ::Test::LogCapture log;

    const std::vector<std::optional<std::string>> badContents = {
        std::nullopt, // unreadable
        "",
        "   8       0 sda 10000 200\n",
        std::string("8 0 sd\0a 1 2 3 4\x01 5 6 7", 23),
        "8 0 " + std::string(100000, 'x') + " 1 2 3 4 5 6 7 8 9 10 11\n",
        "8 0 sda 99999999999999999999999 0 1 0 1 0 1 0 0 0 0\n", // beyond 64 bits
    };
    for (const auto& content : badContents)
    {
        if (content)
            f.system->AddFile("/proc/diskstats", *content);
        else
            ::Test::FakeFileSystem(f.system).Remove("/proc/diskstats", false);
        f.system->FireTimers();
        EXPECT_FALSE(collector.GetDiskActivity().has_value());
    }
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre(HasSubstr("Failed to read disk counters")));

    f.system->AddFile("/proc/diskstats", ::Test::ReadFixture("data/diskstats_1.txt"));
    f.system->FireTimers();
    EXPECT_FALSE(collector.GetDiskActivity().has_value()) << "the sample before was bad";
    f.system->AddFile("/proc/diskstats", ::Test::ReadFixture("data/diskstats_2.txt"));
    f.system->FireTimers();
    EXPECT_TRUE(collector.GetDiskActivity().has_value());
}

struct statvfs Space(unsigned long flags = 0, unsigned long fsid = 0x1234)
{
    struct statvfs space;
    std::memset(&space, 0, sizeof(space));
    space.f_bsize = 4096;
    space.f_frsize = 1024; // not the unit of the sizes
    space.f_blocks = 1000;
    space.f_bfree = 400;
    space.f_bavail = 300;
    space.f_fsid = fsid;
    space.f_flag = flags;
    return space;
}

TEST(DriveCollector, MountTableWithPseudoRemoteEncryptedAndOddNames)
{
    Fixture f;
    f.api->SetMountTable(::Test::SourceDir() / "tests/fixtures/data/mtab_mixed.txt");
    for (const char* path : {"/sys", "/proc", "/dev", "/", "/run", "/boot/efi", "/tmp/caps",
                             "/var/lib/docker/overlay2/abc/merged", "/mnt/nfs", "/mnt/nfs4", "/mnt/share",
                             "/media/usb stick", "/secret", "/mnt/card\ttab", "/data", "/srv/bind"})
        f.api->SetStatVfs(path, Space());
    f.api->SetStatVfs("/home", Space(ST_RDONLY, 77));
    f.system->AddFile("/sys/block/sda/removable", "0\n");
    f.system->AddFile("/sys/block/sdb/removable", "1\n");
    f.system->AddFile("/sys/block/mmcblk0/removable", "1\n"); // looked up as "mmc"
    auto collector = f.Make();

    auto drives = collector.GetDrivesList();

    ASSERT_TRUE(drives.has_value());
    std::vector<std::string> mountPoints;
    for (const auto& drive : *drives)
        mountPoints.push_back(drive.mountPoint);
    // Pseudo file systems (TMPFS in capitals too) and the stale mount are left
    // out; the bind mount of /data is listed again.
    EXPECT_THAT(mountPoints,
                ElementsAre("/", "/boot/efi", "/home", "/mnt/nfs", "/mnt/nfs4", "/mnt/share",
                            "/media/usb stick", "/secret", "/mnt/card\ttab", "/data", "/srv/bind"));
    ASSERT_THAT(*drives, SizeIs(11));

    struct Flags
    {
        std::string device, type;
        bool system, readOnly, remote, removable, encrypted;
    };
    const std::vector<Flags> expected = {
        {"/dev/mapper/vg0-root", "ext4", true, false, false, false, false},
        {"/dev/sda1", "vfat", true, false, false, false, false},
        {"/dev/sda2", "xfs", false, true, false, false, false},
        {"fileserver:/export/home", "nfs", false, false, true, false, false},
        {"fileserver:/export/data", "nfs4", false, false, false, false, false},
        {"//winbox/share", "cifs", false, false, false, false, false},
        {"/dev/sdb1", "vfat", false, false, false, true, false},
        {"/dev/mapper/luks-0f3a", "crypto_LUKS", false, false, false, false, true},
        {"/dev/mmcblk0p1", "ext4", false, false, false, false, false},
        {"/dev/nvme0n1p2", "ext4", false, false, false, false, false},
        {"/dev/nvme0n1p2", "ext4", false, false, false, false, false},
    };
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const auto& drive = (*drives)[i];
        const auto& want = expected[i];
        EXPECT_EQ(drive.device, want.device) << drive.mountPoint;
        EXPECT_EQ(drive.fileSystemType, want.type) << drive.mountPoint;
        EXPECT_EQ(drive.isSystem, want.system) << drive.mountPoint;
        EXPECT_EQ(drive.isReadOnly, want.readOnly) << drive.mountPoint;
        EXPECT_EQ(drive.isRemote, want.remote) << drive.mountPoint;
        EXPECT_EQ(drive.isRemovable, want.removable) << drive.mountPoint;
        EXPECT_EQ(drive.isEncrypted, want.encrypted) << drive.mountPoint;
    }
    // Block counts times f_bsize.
    EXPECT_EQ((*drives)[0].totalBytes, 4096000u);
    EXPECT_EQ((*drives)[0].freeBytes, 1638400u);
    EXPECT_EQ((*drives)[0].availableBytes, 1228800u);
    EXPECT_EQ((*drives)[0].fileSystemId, 0x1234u);
    EXPECT_EQ((*drives)[2].fileSystemId, 77u);

    EXPECT_THAT(f.api->MountTablesOpened(), ElementsAre("/etc/mtab"));
    EXPECT_EQ(f.api->OpenMountTables(), 0);
}

TEST(DriveCollector, SystemMountsAndEmptyOrMissingMountTable)
{
    Fixture f;
    ::Test::TempDir dir;
    ::Test::WriteAll(dir / "mtab", "/dev/vda1 /bootstrap ext4 rw 0 0\n/dev/vda2 /boot ext4 rw 0 0\n"
                                   "/dev/vda3 /srv/boot ext4 rw 0 0\n");
    for (const char* path : {"/bootstrap", "/boot", "/srv/boot"})
        f.api->SetStatVfs(path, Space());
    f.api->SetMountTable(dir / "mtab");
    auto collector = f.Make();

    auto drives = collector.GetDrivesList();
    ASSERT_TRUE(drives.has_value());
    ASSERT_THAT(*drives, SizeIs(3));
    EXPECT_TRUE((*drives)[0].isSystem) << "a plain prefix test";
    EXPECT_TRUE((*drives)[1].isSystem);
    EXPECT_FALSE((*drives)[2].isSystem);

    ::Test::WriteAll(dir / "mtab", "");
    drives = collector.GetDrivesList();
    ASSERT_TRUE(drives.has_value());
    EXPECT_THAT(*drives, IsEmpty());

    ::Test::LogCapture log;
    f.api->SetMountTable(std::nullopt);
    EXPECT_FALSE(collector.GetDrivesList().has_value());
    EXPECT_FALSE(collector.GetDrivesList().has_value());
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre(HasSubstr("Failed to open the mount table /etc/mtab")));
}

TEST(DriveCollector, DiskSpaceOfTheFileSystemHoldingAPath)
{
    OVIK_REQUIRE_SANDBOX();
    Fixture f;
    auto collector = f.Make();
    ::Test::TempDir dir;
    std::filesystem::create_directory(dir / "small");
    ::Test::TinyTmpfs tmpfs(dir / "small", 1024 * 1024);
    ::Test::WriteAll(tmpfs.Path() / "file", std::string(8192, 'x'));

    for (const auto& path : {tmpfs.Path(), tmpfs.Path() / "file", tmpfs.Path() / "not/yet/created",
                             tmpfs.Path() / "file/below/a/file"})
    {
        auto space = collector.GetDiskSpace(path.string());
        ASSERT_TRUE(space.has_value()) << path;
        EXPECT_EQ(space->capacity, 1024u * 1024u) << path;
        EXPECT_EQ(space->free, 1024u * 1024u - 8192u) << path;
        EXPECT_EQ(space->available, space->free) << path;
    }
    // The folder above the small file system answers for its own.
    auto outer = collector.GetDiskSpace((dir / "elsewhere").string());
    ASSERT_TRUE(outer.has_value());
    EXPECT_NE(outer->capacity, 1024u * 1024u);

    EXPECT_FALSE(collector.GetDiskSpace("no-such-relative-folder/below").has_value());
    EXPECT_FALSE(collector.GetDiskSpace("").has_value());
}

TEST(DriveCollector, FolderSizeAddsRegularFilesBelow)
{
    Fixture f;
    auto collector = f.Make();
    ::Test::TempDir dir;
    namespace fs = std::filesystem;
    const auto root = dir / "tree";
    fs::create_directories(root / "sub/deeper");
    fs::create_directories(root / "empty");
    ::Test::WriteAll(root / "a.txt", std::string(100, 'a'));
    ::Test::WriteAll(root / "sub/b.bin", std::string(1000, 'b'));
    ::Test::WriteAll(root / "sub/deeper/c", std::string(10, 'c'));
    fs::create_symlink(root / "a.txt", root / "link-to-file");        // counts as the file it names
    fs::create_directory_symlink(root / "sub", root / "link-to-dir"); // not followed
    fs::create_directory_symlink(root, root / "sub/loop");            // not followed either
    fs::create_symlink(root / "nothing", root / "dangling");

    EXPECT_EQ(collector.GetFolderSize(root.string()), std::optional<std::uint64_t>(1210));
    EXPECT_EQ(collector.GetFolderSize((root / "empty").string()), std::optional<std::uint64_t>(0));
    EXPECT_FALSE(collector.GetFolderSize((root / "missing").string()).has_value());
    EXPECT_FALSE(collector.GetFolderSize((root / "a.txt").string()).has_value()) << "not a folder";
}

TEST(DriveCollector, FolderSizeSkipsAFolderItCannotEnter)
{
    ::Test::TempDir dir;
    namespace fs = std::filesystem;
    const auto root = dir / "tree";
    fs::create_directories(root / "locked");
    ::Test::WriteAll(root / "open.txt", std::string(300, 'o'));
    ::Test::WriteAll(root / "locked/secret", std::string(5000, 's'));
    fs::permissions(dir.Path(), fs::perms::all);
    fs::permissions(root, fs::perms::all);
    fs::permissions(root / "locked", fs::perms::none);

    // Root enters every folder, so the walk runs as an ordinary user in a child.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        Fixture f;
        auto collector = f.Make();
        const auto size = collector.GetFolderSize(root.string());
        _exit(size == std::optional<std::uint64_t>(300) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(root / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong size, 2: could not change user";
}

TEST(DriveCollector, FactoryGivesNothingWithoutPlatformServices)
{
    Fixture f;
    f.factory.makeFileSystem = [] { return std::unique_ptr<Util::IFileSystem>(); };
    EXPECT_EQ(Data::DataFactory::Instance().CreateDriveCollector(f.factory, std::chrono::seconds(10)),
              nullptr);

    Fixture g;
    EXPECT_NE(Data::DataFactory::Instance().CreateDriveCollector(g.factory, std::chrono::seconds(10)),
              nullptr);
}

TEST(DriveCollector, ConcurrentReadersDuringSampling)
{
    Fixture f;
    f.api->SetMountTable(::Test::SourceDir() / "tests/fixtures/data/mtab_mixed.txt");
    f.api->SetStatVfs("/", Space());
    f.api->SetStatVfs("/home", Space());
    f.system->AddFile("/proc/diskstats", ::Test::ReadFixture("data/diskstats_1.txt"));
    auto collector = f.Make();
    // The logger is made on first use, by the daemon's main thread before any
    // other; made here by racing readers, the sanitizer cannot see the
    // library's own once-guard.
    vantrel_logger::get();

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(
            [&]
            {
                while (!done)
                {
                    auto activity = collector.GetDiskActivity();
                    if (activity)
                    {
                        EXPECT_THAT(*activity, SizeIs(7));
                    }
                    auto drives = collector.GetDrivesList();
                    ASSERT_TRUE(drives.has_value());
                    EXPECT_THAT(*drives, SizeIs(2));
                }
            });
    for (int i = 0; i < 200; ++i)
    {
        f.system->AddFile("/proc/diskstats",
                          ::Test::ReadFixture(i % 2 ? "data/diskstats_1.txt" : "data/diskstats_2.txt"));
        f.system->FireTimers();
    }
    done = true;
    for (auto& reader : readers)
        reader.join();
}

// This machine, through the real platform services.
TEST(DriveCollector, ThisMachinesDrivesAndActivity)
{
    Util::UtilFactory factory;
    auto collector = Data::DataFactory::Instance().CreateDriveCollector(factory, std::chrono::seconds(1));
    ASSERT_NE(collector, nullptr);

    auto drives = collector->GetDrivesList();
    ASSERT_TRUE(drives.has_value());
    bool sawRoot = false;
    for (const auto& drive : *drives)
    {
        std::cout << "drive " << drive.device << " on " << drive.mountPoint << " (" << drive.fileSystemType
                  << ") total=" << drive.totalBytes << " free=" << drive.freeBytes
                  << " available=" << drive.availableBytes << " system=" << drive.isSystem
                  << " readOnly=" << drive.isReadOnly << " removable=" << drive.isRemovable << "\n";
        EXPECT_NE(drive.fileSystemType, "proc");
        EXPECT_NE(drive.fileSystemType, "tmpfs");
        EXPECT_LE(drive.availableBytes, drive.totalBytes) << drive.mountPoint;
        if (drive.mountPoint == "/")
        {
            sawRoot = true;
            EXPECT_TRUE(drive.isSystem);
            EXPECT_GT(drive.totalBytes, 0u);
        }
    }
    EXPECT_TRUE(sawRoot);

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto activity = collector->GetDiskActivity();
    collector->Stop();
    ASSERT_TRUE(activity.has_value());
    EXPECT_FALSE(activity->empty());
    for (const auto& entry : *activity)
        std::cout << "disk " << entry.device << " reads/s=" << entry.readsPerSecond
                  << " writes/s=" << entry.writesPerSecond << " read B/s=" << entry.bytesReadPerSecond
                  << " written B/s=" << entry.bytesWrittenPerSecond << "\n";
}

// The longest line read, padded with further counters, and lines that almost
// match; the results are all that is checked.
TEST(DriveCollector, WorstLinesAtTheLineLimit)
{
    constexpr std::size_t limit = 4096;
    const auto padded = [](std::string line, const char* pad = " 0")
    {
        while (line.size() + 2 <= limit)
            line += pad;
        return line;
    };
    const auto stats = [&](const std::string& reads, const std::string& sectors)
    {
        return std::string(limit, '1') + "\n" + padded("8 0", " 1 x") + "\n" +
               padded("8 0 " + std::string(2000, 's'), " 1 x") + "\n" +
               padded("8 0 sda " + reads + " 0 " + sectors + " 0 0 0 0") + "\n";
    };
    Fixture f;
    f.system->AddFile("/proc/diskstats", stats("100", "1000"));
    auto collector = f.Make();
    f.system->AddFile("/proc/diskstats", stats("200", "3000"));
    f.system->FireTimers();
    const auto activity = collector.GetDiskActivity();
    ASSERT_TRUE(activity);
    ASSERT_THAT(Devices(*activity), ElementsAre("sda"));
    EXPECT_EQ((*activity)[0].readsPerSecond, 10u);
    EXPECT_EQ((*activity)[0].bytesReadPerSecond, 102400u);
}
} // namespace
