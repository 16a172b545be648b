#pragma once

#include "data/DriveTypes.h"
#include "data/IStoppableCollector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Data
{
class IDriveCollector : public IStoppableCollector
{
  public:
    ~IDriveCollector() override = default;

    void Stop() override = 0;
    virtual std::optional<std::vector<Types::DriveInfo>> GetDrivesList() const = 0;
    virtual std::optional<std::vector<Types::DiskActivity>> GetDiskActivity() = 0;
    virtual std::optional<Types::DiskSpace> GetDiskSpace(const std::string& path) = 0;
    // Bytes.
    virtual std::optional<std::uint64_t> GetFolderSize(const std::string& path) = 0;
};
} // namespace Data
