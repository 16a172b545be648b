#pragma once

#include <cstdint>
#include <string>

namespace Types
{
// One mounted file system. Sizes are statvfs blocks times f_bsize.
struct DriveInfo
{
    std::string device; // the source as the mount table names it
    std::uint64_t fileSystemId = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t availableBytes = 0; // for unprivileged users
    std::string fileSystemType;       // as the mount table names it, case kept
    bool isSystem = false;            // "/" or below "/boot"
    bool isReadOnly = false;
    bool isRemote = false; // the type is exactly "nfs"
    bool isRemovable = false;
    bool isEncrypted = false; // the type contains "crypto"
    std::string mountPoint;
};

// Activity of one block device over the last sampling period.
struct DiskActivity
{
    std::string device; // as /proc/diskstats writes it, lower-cased
    std::uint64_t readsPerSecond = 0;
    std::uint64_t writesPerSecond = 0;
    std::uint64_t bytesReadPerSecond = 0;
    std::uint64_t bytesWrittenPerSecond = 0;
};

// Space of one file system, in bytes.
struct DiskSpace
{
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;
};
} // namespace Types
