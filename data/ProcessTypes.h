#pragma once

#include <cstdint>
#include <string>

namespace Types
{
// One running process as ps reports it.
struct ProcessInfo
{
    std::int32_t pid = 0;
    double cpuPercent = 0.0;
    double memoryPercent = 0.0;
    std::uint64_t residentSize = 0; // bytes
    std::uint32_t threadCount = 0;
    std::uint64_t cpuTime = 0; // whole seconds of processor time
    std::string user;
    std::string command; // program and arguments
};
} // namespace Types
