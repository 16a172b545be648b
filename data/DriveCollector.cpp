#include "data/DriveCollector.h"

#include "common/LogManager.h"
#include "data/CollectorText.h"
#include "util/IFileSystem.h"
#include "util/ISystemApiWrapper.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"
#include "util/LogText.h"
#include "util/ScopeGuard.h"
#include "util/StringUtils.h"
#include "util/TextPattern.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <sys/statvfs.h>
#include <system_error>

namespace Data
{
namespace
{
const char* const DiskStatsPath = "/proc/diskstats";
const char* const MountTablePath = "/etc/mtab";
constexpr int MountEntryBufferSize = 16384;
// The kernel counts /proc/diskstats sectors in 512-byte units whatever the
// device's own sector size.
constexpr std::uint32_t DiskStatsSectorSize = 512;

const Util::TextPattern& DiskStatsPattern()
{
    static const Util::TextPattern pattern(
        R"(^\s*\d+\s+\d+\s+([^\s]+)\s+(\d+)\s+\d+\s+(\d+)\s+\d+\s+(\d+)\s+\d+\s+(\d+))");
    return pattern;
}

// Truncated toward zero; garbled counters cannot push it past the type's range.
std::uint64_t ToBytes(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}
} // namespace

DriveCollector::DriveCollector(const Util::IUtilFactory& utilFactory, const std::chrono::seconds& period)
    : m_fileSystem(utilFactory.CreateFileSystem()), m_systemApi(utilFactory.CreateSystemApiWrapper()),
      m_timer(utilFactory.CreateTimer()), m_period(period)
{
    if (!m_fileSystem || !m_systemApi || !m_timer)
    {
        OVIK_LOG(error) << "Failed to create the drive collector: a platform service is unavailable";
        throw std::runtime_error("drive collector: platform service unavailable");
    }
    // The rates are divided by the period.
    if (m_period < std::chrono::seconds(1))
    {
        OVIK_LOG(warning) << "Disk sampling period of " << m_period.count() << " s raised to 1 s";
        m_period = std::chrono::seconds(1);
    }
    m_previousSample = ReadDiskStats();
    m_timer->FireRepeatedly(std::chrono::duration_cast<std::chrono::milliseconds>(m_period),
                            [this] { UpdateDiskActivity(); });
}

DriveCollector::~DriveCollector()
{
    // The callback uses the maps, so its thread must end before they go.
    m_timer->Stop();
}

void DriveCollector::Stop()
{
    m_timer->Stop();
}

std::optional<std::vector<Types::DriveInfo>> DriveCollector::GetDrivesList() const
{
    try
    {
        FILE* table = m_systemApi->SetMntEnt(MountTablePath, "r");
        if (table == nullptr)
        {
            ReportOnce(m_mountTableFailureLogged, std::string("Failed to open the mount table ") +
                                                      MountTablePath + ": " + std::strerror(errno));
            return std::nullopt;
        }
        m_mountTableFailureLogged = false;
        auto closer = Util::MakeScopeGuard([&] { m_systemApi->EndMntEnt(table); });

        std::vector<Types::DriveInfo> drives;
        std::vector<char> buffer(MountEntryBufferSize);
        struct mntent entry;
        while (m_systemApi->GetMntEntR(table, &entry, buffer.data(), MountEntryBufferSize) != nullptr)
        {
            if (entry.mnt_fsname == nullptr || entry.mnt_dir == nullptr || entry.mnt_type == nullptr)
                continue;
            if (!IsReportedFileSystem(entry.mnt_type))
                continue;
            struct statvfs space;
            std::memset(&space, 0, sizeof(space));
            if (m_systemApi->StatVfs(entry.mnt_dir, &space) != 0)
            {
                // A stale network mount or one without access; the others still count.
                OVIK_LOG(debug) << "Mount point left out, its space cannot be read: "
                                << Util::LogSafeText(entry.mnt_dir);
                continue;
            }
            Types::DriveInfo drive;
            drive.device = entry.mnt_fsname;
            drive.fileSystemId = space.f_fsid;
            drive.totalBytes = static_cast<std::uint64_t>(space.f_blocks) * space.f_bsize;
            drive.freeBytes = static_cast<std::uint64_t>(space.f_bfree) * space.f_bsize;
            drive.availableBytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_bsize;
            drive.fileSystemType = entry.mnt_type;
            drive.isSystem = IsSystemMount(entry.mnt_dir);
            drive.isReadOnly = (space.f_flag & ST_RDONLY) != 0;
            drive.isRemote = IsRemoteFileSystem(entry.mnt_type);
            drive.isRemovable = IsRemovable(entry.mnt_fsname);
            drive.isEncrypted = IsEncryptedFileSystem(entry.mnt_type);
            drive.mountPoint = entry.mnt_dir;
            drives.push_back(std::move(drive));
        }
        return drives;
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Failed to list the mounted drives: " << error.what();
        return std::nullopt;
    }
}

std::optional<std::vector<Types::DiskActivity>> DriveCollector::GetDiskActivity()
{
    try
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_currentActivity.empty())
            return std::nullopt;
        std::vector<Types::DiskActivity> result;
        result.reserve(m_currentActivity.size());
        for (const auto& [device, rates] : m_currentActivity)
        {
            Types::DiskActivity activity;
            activity.device = device;
            activity.readsPerSecond = rates.readsPerSecond;
            activity.writesPerSecond = rates.writesPerSecond;
            activity.bytesReadPerSecond = ToBytes(rates.sectorsReadPerSecond * DiskStatsSectorSize);
            activity.bytesWrittenPerSecond = ToBytes(rates.sectorsWrittenPerSecond * DiskStatsSectorSize);
            result.push_back(std::move(activity));
        }
        return result;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

std::optional<Types::DiskSpace> DriveCollector::GetDiskSpace(const std::string& path)
{
    try
    {
        std::filesystem::path current(path);
        std::error_code error;
        for (;;)
        {
            const auto status = std::filesystem::status(current, error);
            if (status.type() != std::filesystem::file_type::not_found)
                break;
            // A path not created yet is answered by the file system that would hold it.
            if (!current.has_parent_path() || current.parent_path() == current)
                return std::nullopt;
            current = current.parent_path();
        }
        if (error)
            return std::nullopt;
        const auto info = std::filesystem::space(current, error);
        if (error)
            return std::nullopt;
        return Types::DiskSpace{info.capacity, info.free, info.available};
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

std::optional<std::uint64_t> DriveCollector::GetFolderSize(const std::string& path)
{
    try
    {
        namespace fs = std::filesystem;
        std::error_code error;
        // Links to folders are not followed, so a link cycle cannot trap the walk.
        fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied, error);
        if (error)
            return std::nullopt;
        std::uint64_t total = 0;
        for (const fs::recursive_directory_iterator end; walk != end;)
        {
            std::error_code entryError;
            if (walk->is_regular_file(entryError))
            {
                const auto size = walk->file_size(entryError);
                if (!entryError && size != static_cast<std::uintmax_t>(-1))
                    total += size;
            }
            walk.increment(error);
            if (error)
                return std::nullopt;
        }
        return total;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

std::map<std::string, DriveCollector::DiskCounters> DriveCollector::ReadDiskStats() const
{
    std::map<std::string, DiskCounters> counters;
    const auto content = m_fileSystem->ReadFile(DiskStatsPath);
    if (!content)
    {
        ReportOnce(m_statsFailureLogged,
                   std::string("Failed to read disk counters: ") + DiskStatsPath + " cannot be read");
        return counters;
    }
    try
    {
        for (const auto& rawLine : Util::SplitString(*content, '\n'))
        {
            const std::string line = Util::ToLower(Util::Trim(rawLine));
            if (line.size() > MaxLineLength)
                continue;
            const auto found = DiskStatsPattern().Search(line);
            if (!found)
                continue;
            const auto& match = *found;
            const auto reads = Util::ParseUInt64(match[2]);
            const auto sectorsRead = Util::ParseUInt64(match[3]);
            const auto writes = Util::ParseUInt64(match[4]);
            const auto sectorsWritten = Util::ParseUInt64(match[5]);
            if (!reads || !sectorsRead || !writes || !sectorsWritten)
                continue;
            counters[match[1]] = DiskCounters{*reads, *writes, static_cast<double>(*sectorsRead),
                                              static_cast<double>(*sectorsWritten)};
        }
    }
    catch (const std::exception&)
    {
        // Out of memory: a partial sample would give wrong rates later, so none.
        counters.clear();
    }
    if (counters.empty())
        ReportOnce(m_statsFailureLogged,
                   std::string("Failed to read disk counters: no device line in ") + DiskStatsPath);
    else
        m_statsFailureLogged = false;
    return counters;
}

void DriveCollector::UpdateDiskActivity()
{
    try
    {
        auto sample = ReadDiskStats();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_currentActivity.clear();
        if (sample.empty())
        {
            m_previousSample.clear();
            return;
        }
        const auto seconds = static_cast<std::uint64_t>(m_period.count());
        const auto divisor = static_cast<double>(m_period.count());
        for (const auto& [device, now] : sample)
        {
            const auto found = m_previousSample.find(device);
            if (found == m_previousSample.end())
                continue;
            const DiskCounters& before = found->second;
            DiskRates rates;
            // A counter that went back means the device was re-attached (or the
            // counter wrapped): the difference means nothing, so the period counts as idle.
            const bool reset = now.reads < before.reads || now.writes < before.writes ||
                               now.sectorsRead < before.sectorsRead ||
                               now.sectorsWritten < before.sectorsWritten;
            if (!reset)
            {
                rates.readsPerSecond = (now.reads - before.reads) / seconds;
                rates.writesPerSecond = (now.writes - before.writes) / seconds;
                rates.sectorsReadPerSecond = (now.sectorsRead - before.sectorsRead) / divisor;
                rates.sectorsWrittenPerSecond = (now.sectorsWritten - before.sectorsWritten) / divisor;
            }
            m_currentActivity.emplace(device, rates);
        }
        m_previousSample = std::move(sample);
    }
    catch (const std::exception&)
    {
        // Out of memory on the timer thread: keep what is stored; the next period tries again.
    }
}

bool DriveCollector::IsReportedFileSystem(const std::string& type)
{
    static const std::set<std::string> pseudoFileSystems = {
        "none",        "vmware-vmblock",   "debugfs",    "devtmpfs",  "proc",      "sysfs",      "tmpfs",
        "squashfs",    "devpts",           "cgroup",     "cgroup2",   "fusectl",   "rootfs",     "udev",
        "binfmt_misc", "gvfs-fuse-daemon", "securityfs", "selinuxfs", "systemd-1", "mqueue",     "hugetlbfs",
        "configfs",    "pstore",           "gvfsd-fuse", "sys",       "sunrpc",    "rpc_pipefs", "autofs",
        "tracefs",     "fuse.gvfsd-fuse",  "bpf",        "nsfs",      "efivarfs",  "overlay",    "ramfs"};
    return pseudoFileSystems.count(Util::ToLower(type)) == 0;
}

bool DriveCollector::IsSystemMount(const std::string& mountPoint)
{
    return mountPoint == "/" || Util::StartsWith(mountPoint, "/boot");
}

bool DriveCollector::IsRemoteFileSystem(const std::string& type)
{
    return type == "nfs";
}

bool DriveCollector::IsRemovable(const std::string& device) const
{
    static const std::string devicePrefix = "/dev/";
    if (!Util::StartsWith(device, devicePrefix))
        return false;
    // sdb1 is removable when its disk sdb is.
    const std::string disk = device.substr(devicePrefix.size(), 3);
    const auto content = m_fileSystem->ReadFile("/sys/block/" + disk + "/removable");
    return content && content->find('1') != std::string::npos;
}

bool DriveCollector::IsEncryptedFileSystem(const std::string& type)
{
    return type.find("crypto") != std::string::npos;
}
} // namespace Data
