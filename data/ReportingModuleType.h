#pragma once

#include <optional>

namespace Data
{
// The kinds of reporting module; 6 is not used.
enum class ReportingModuleType
{
    Core = 0,
    Drive = 1,
    Network = 2,
    Ip = 3,
    Assets = 4,
    Applications = 5,
    UserAccount = 7,
};

// The server knows a module by its type plus one (1 to 8); 0 means none.
constexpr int ToReportingModuleId(ReportingModuleType type)
{
    const int value = static_cast<int>(type);
    return value >= 0 && value <= 7 ? value + 1 : 0;
}

constexpr std::optional<ReportingModuleType> ToReportingModuleType(int moduleId)
{
    if (moduleId < 1 || moduleId > 8)
        return std::nullopt;
    return static_cast<ReportingModuleType>(moduleId - 1);
}
} // namespace Data
