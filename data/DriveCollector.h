#pragma once

#include "data/DriveTypes.h"
#include "data/IDriveCollector.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Util
{
class IFileSystem;
class ISystemApiWrapper;
class ITimer;
class IUtilFactory;
} // namespace Util

namespace Data
{
// Samples the I/O counters of /proc/diskstats once per period on its own timer
// and lists the mounted file systems, the space of a path and the size of a
// folder on request. Nothing here throws to the caller; every getter may be
// called from any thread.
class DriveCollector : public IDriveCollector
{
  public:
    // Throws when a platform service cannot be made (the factory turns that
    // into an empty pointer). A period below one second is raised to one.
    DriveCollector(const Util::IUtilFactory& utilFactory, const std::chrono::seconds& period);
    ~DriveCollector() override;
    DriveCollector(const DriveCollector&) = delete;
    DriveCollector& operator=(const DriveCollector&) = delete;

    void Stop() override;
    std::optional<std::vector<Types::DriveInfo>> GetDrivesList() const override;
    std::optional<std::vector<Types::DiskActivity>> GetDiskActivity() override;
    std::optional<Types::DiskSpace> GetDiskSpace(const std::string& path) override;
    std::optional<std::uint64_t> GetFolderSize(const std::string& path) override;

  private:
    struct DiskCounters
    {
        std::uint64_t reads = 0;
        std::uint64_t writes = 0;
        double sectorsRead = 0.0;
        double sectorsWritten = 0.0;
    };
    struct DiskRates
    {
        std::uint64_t readsPerSecond = 0;
        std::uint64_t writesPerSecond = 0;
        double sectorsReadPerSecond = 0.0;
        double sectorsWrittenPerSecond = 0.0;
    };

    std::map<std::string, DiskCounters> ReadDiskStats() const;
    void UpdateDiskActivity();
    static bool IsReportedFileSystem(const std::string& type);
    static bool IsSystemMount(const std::string& mountPoint);
    static bool IsRemoteFileSystem(const std::string& type);
    bool IsRemovable(const std::string& device) const;
    static bool IsEncryptedFileSystem(const std::string& type);

    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::unique_ptr<Util::ISystemApiWrapper> m_systemApi;
    std::unique_ptr<Util::ITimer> m_timer;
    std::chrono::seconds m_period;

    std::mutex m_mutex;
    std::map<std::string, DiskCounters> m_previousSample;
    std::map<std::string, DiskRates> m_currentActivity;

    // Set while a failure is being reported, so a lasting fault is logged once
    // rather than at every period or query.
    mutable std::atomic<bool> m_statsFailureLogged{false};
    mutable std::atomic<bool> m_mountTableFailureLogged{false};
};
} // namespace Data
