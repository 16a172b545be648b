#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Types
{
// What kind of computer this is. Text fields stay empty unless a source filled them.
struct SystemData
{
    std::string manufacturer;
    std::string model;
    std::string dnsHostName;
    std::string domain;
    std::string version;
    std::string serialNumber;
    std::string uuid;
    std::string status;
};

struct ProcessorData
{
    std::string manufacturer;
    std::string name;
    std::string currentSpeed; // as the source states it, e.g. "3200 MHz"
    std::string maxSpeed;
    std::uint32_t processorCount = 1;
    std::uint32_t coreCount = 1;
    std::uint32_t logicalProcessorCount = 1;
};

struct BiosData
{
    std::string name;
    std::string manufacturer;
    std::string version;
    std::string biosRevision;
    std::string firmwareRevision;
    std::optional<std::chrono::system_clock::time_point> releaseDate;
    std::string smbiosMajorVersion;
    std::string smbiosMinorVersion;
};
} // namespace Types
